/*
 * Routes Ctrl+C and Ctrl+Break to the event of the latest scope through a process-wide pointer.
 * Each scope restores the pointer it replaced, so scopes must end in reverse order of their start.
 */
#include "platform/interrupt.h"

#include <windows.h>

#include <atomic>

#include "platform/windows_text.h"

namespace velkin::platform {

namespace {

std::atomic<Event*> g_target{nullptr};

// Runs on a thread the console starts for the event.
BOOL WINAPI on_console_event(DWORD type) {
    // FALSE passes the event to the next handler, by default the one that ends the process.
    if (type != CTRL_C_EVENT && type != CTRL_BREAK_EVENT) return FALSE;
    Event* e = g_target.load();
    if (!e) return FALSE;
    e->set();
    return TRUE;
}

}  // namespace

struct InterruptScope::Saved {};

InterruptScope::InterruptScope(Event& event) : previous_event_(nullptr), saved_(nullptr) {
    previous_event_ = g_target.exchange(&event);
    if (!::SetConsoleCtrlHandler(on_console_event, TRUE)) {
        const DWORD err = ::GetLastError();
        g_target.store(previous_event_);
        throw_last_error("cannot handle Ctrl+C", err);
    }
}

InterruptScope::~InterruptScope() {
    ::SetConsoleCtrlHandler(on_console_event, FALSE);
    g_target.store(previous_event_);
}

}  // namespace velkin::platform
