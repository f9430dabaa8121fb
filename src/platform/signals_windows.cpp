#include "platform/signals.h"

#include <windows.h>

#include <atomic>
#include <csignal>

namespace velkin::platform {

namespace {

std::atomic<SignalHandler> g_interrupt{nullptr};
std::atomic<SignalHandler> g_terminate{nullptr};

// The console runs this on a thread of its own. For the closing events the
// process is ended by the system once the handler returns (or after a few
// seconds): the terminate handler gets that long to stop the run.
BOOL WINAPI on_console_event(DWORD type) {
    switch (type) {
        case CTRL_C_EVENT:
        case CTRL_BREAK_EVENT:
            if (SignalHandler h = g_interrupt.load()) {
                h(SIGINT);
                return TRUE;
            }
            return FALSE;
        case CTRL_CLOSE_EVENT:
        case CTRL_LOGOFF_EVENT:
        case CTRL_SHUTDOWN_EVENT:
            if (SignalHandler h = g_terminate.load()) {
                h(SIGTERM);
                return TRUE;
            }
            return FALSE;
        default:
            return FALSE;
    }
}

}  // namespace

void install_termination_handlers(SignalHandler on_interrupt, SignalHandler on_terminate) {
    g_interrupt.store(on_interrupt);
    g_terminate.store(on_terminate);
    ::SetConsoleCtrlHandler(on_console_event, TRUE);
}

void raise_default(int sig, bool) {
    ::ExitProcess(sig == SIGINT ? static_cast<UINT>(0xC000013AL) : 128u + static_cast<UINT>(sig));
}

void write_error(const char* text, std::size_t size) noexcept {
    DWORD written = 0;
    ::WriteFile(::GetStdHandle(STD_ERROR_HANDLE), text, static_cast<DWORD>(size), &written, nullptr);
}

}  // namespace velkin::platform
