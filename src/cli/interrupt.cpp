#include "cli/interrupt.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <csignal>
#include <iostream>

#include "core/interrupt.h"
#include "platform/signals.h"

namespace velkin::cli {

namespace {

std::atomic<platform::Event*> g_event{nullptr};
std::atomic<int> g_guarded{0};
std::atomic<int> g_installed{0};
std::atomic<platform::Event*> g_abort{nullptr};
std::atomic<int> g_termination{0};

static_assert(std::atomic<platform::Event*>::is_always_lock_free);
static_assert(std::atomic<int>::is_always_lock_free);

extern "C" void on_sigint(int) {
    const int saved = errno;
    platform::Event* ev = g_event.load();
    // A second Ctrl+C while the first is still being answered (a pool
    // waiting for its busy workers) ends the process as outside a run.
    if (g_guarded.load() && ev && !ev->is_set()) {
        // A conversion running in this process stops at its next look at
        // the flag; the batch then unwinds.
        core::request_interrupt();
        ev->set();
        errno = saved;
        return;
    }
    static const char report[] = "KeyboardInterrupt\n";
    platform::write_error(report, sizeof report - 1);
    platform::raise_default(SIGINT, false);  // delivered when the handler returns
    errno = saved;
}

extern "C" void on_terminate(int sig) {
    const int saved = errno;
    platform::Event* ev = g_event.load();
    platform::Event* abort = g_abort.load();
    int none = 0;
    if (g_guarded.load() && ev && abort && g_termination.compare_exchange_strong(none, sig)) {
        abort->set();
        core::request_interrupt();
        ev->set();
        errno = saved;
        return;
    }
    platform::raise_default(sig, false);  // delivered when the handler returns
    errno = saved;
}

}  // namespace

platform::Event& abort_event() {
    static platform::Event* ev = [] {
        auto* e = new platform::Event();  // lives as long as the process
        g_abort.store(e);
        return e;
    }();
    return *ev;
}

int termination_signal() { return g_termination.load(); }

void reraise_termination() {
    const int sig = g_termination.load();
    if (sig == 0) return;
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    platform::raise_default(sig, true);
}

platform::Event& interrupt_event() {
    static platform::Event* ev = [] {
        auto* e = new platform::Event();  // lives as long as the process
        g_event.store(e);
        return e;
    }();
    return *ev;
}

void install_interrupt_handler() {
    interrupt_event();
    abort_event();
    if (g_installed.exchange(1)) return;
    platform::install_termination_handlers(on_sigint, on_terminate);
}

InterruptScope::InterruptScope() {
    interrupt_event().clear();
    core::clear_interrupt();
    g_guarded.store(1);
}

InterruptScope::~InterruptScope() {
    g_guarded.store(0);
    core::clear_interrupt();
}

bool interrupt_guarded() { return g_guarded.load() != 0; }

}  // namespace velkin::cli
