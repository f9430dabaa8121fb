/*
 * A process-wide pointer names the event that SIGINT raises. Scopes nest by saving the previous
 * pointer and signal action and putting both back, so they must end in reverse order of their
 * start, and an event must outlive its scope.
 */
#include "platform/interrupt.h"

#include <signal.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>

#include "core/errors.h"

namespace velkin::platform {

namespace {

std::atomic<Event*> g_target{nullptr};

extern "C" void on_sigint(int) {
    if (Event* e = g_target.load()) e->set();
}

}  // namespace

struct InterruptScope::Saved {
    struct sigaction action;
};

InterruptScope::InterruptScope(Event& event) : previous_event_(nullptr), saved_(new Saved) {
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_sigint;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;  // no SA_RESTART: blocking waits see EINTR and look at the flag
    // Set before the handler is installed, so even the first signal finds its event.
    previous_event_ = g_target.exchange(&event);
    if (::sigaction(SIGINT, &sa, &saved_->action) != 0) {
        int err = errno;
        g_target.store(previous_event_);
        delete saved_;
        throw core::OSError(std::string("cannot handle Ctrl+C: ") + std::strerror(err));
    }
}

InterruptScope::~InterruptScope() {
    ::sigaction(SIGINT, &saved_->action, nullptr);
    g_target.store(previous_event_);
    delete saved_;
}

}  // namespace velkin::platform
