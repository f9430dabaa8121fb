/*
 * Installs process-wide signal handlers with sigaction, ends the process through a signal's
 * default action, and writes straight to descriptor 2.
 */
#include "platform/signals.h"

#include <signal.h>
#include <unistd.h>

namespace velkin::platform {

void install_termination_handlers(SignalHandler on_interrupt, SignalHandler on_terminate) {
    struct sigaction sa {};
    // The empty mask blocks only the signal being handled, so a SIGTERM can still interrupt the
    // SIGINT handler.
    sa.sa_handler = on_interrupt;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &sa, nullptr);
    struct sigaction term {};
    term.sa_handler = on_terminate;
    sigemptyset(&term.sa_mask);
    term.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &term, nullptr);
    ::sigaction(SIGHUP, &term, nullptr);
}

void raise_default(int sig, bool unblock) {
    ::signal(sig, SIG_DFL);
    // Inside its own handler a signal is blocked, so without this the raise stays pending until
    // the handler returns.
    if (unblock) {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, sig);
        ::sigprocmask(SIG_UNBLOCK, &set, nullptr);
    }
    ::raise(sig);
}

void write_error(const char* text, std::size_t size) noexcept {
    ssize_t ignored = ::write(2, text, size);
    (void)ignored;
}

}  // namespace velkin::platform
