/*
 * Mirrors one atomic flag in two objects that can be waited on: a pipe holding a byte and a
 * manual-reset event. set() raises the flag before it signals them, and clear() lowers it before
 * it resets them. wait_for sleeps on the event but takes its answer from the flag.
 */
#include "platform/event.h"

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <chrono>
#include <cmath>

#include "core/errors.h"
#include "platform/process_windows.h"
#include "platform/windows_text.h"

namespace velkin::platform {

// The pipe makes the flag visible to wait_readable together with the
// workers' pipes; the event object serves wait_for.

Event::Event() {
    if (::_pipe(fds_, 4096, _O_BINARY | _O_NOINHERIT) != 0) throw core::OSError("cannot make an event pipe");
    // Manual reset lets one SetEvent release every waiter and stay signalled until clear().
    handle_ = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!handle_) {
        // Saved first, because the closes may overwrite it. They are done by hand since the
        // destructor does not run when a constructor throws.
        const DWORD err = ::GetLastError();
        ::_close(fds_[0]);
        ::_close(fds_[1]);
        throw_last_error("cannot make an event", err);
    }
    detail::mark_event_pipe(fds_[0], true);
}

Event::~Event() {
    // Unmarked before closing, as the descriptor number can be reused right afterwards.
    detail::mark_event_pipe(fds_[0], false);
    if (fds_[0] >= 0) ::_close(fds_[0]);
    if (fds_[1] >= 0) ::_close(fds_[1]);
    if (handle_) ::CloseHandle(handle_);
}

void Event::set() noexcept {
    // One byte per raising: the pipe can never fill up and block.
    if (__atomic_exchange_n(&flag_, 1, __ATOMIC_SEQ_CST) == 0) {
        char c = 1;
        DWORD written = 0;
        ::WriteFile(reinterpret_cast<HANDLE>(::_get_osfhandle(fds_[1])), &c, 1, &written, nullptr);
    }
    ::SetEvent(handle_);
    detail::wake_waits();  // the pipe is read by peeking: waits are woken here
}

bool Event::is_set() const noexcept { return __atomic_load_n(&flag_, __ATOMIC_SEQ_CST) != 0; }

void Event::clear() noexcept {
    if (__atomic_exchange_n(&flag_, 0, __ATOMIC_SEQ_CST) == 0) return;
    ::ResetEvent(handle_);
    HANDLE in = reinterpret_cast<HANDLE>(::_get_osfhandle(fds_[0]));
    DWORD avail = 0;
    char buf[64];
    // This pipe's reads block when it is empty, so only bytes that the peek has reported are read.
    while (::PeekNamedPipe(in, nullptr, 0, nullptr, &avail, nullptr) && avail > 0) {
        DWORD got = 0;
        if (!::ReadFile(in, buf, avail < sizeof buf ? avail : sizeof buf, &got, nullptr) || got == 0) break;
    }
}

bool Event::wait_for(double seconds) const {
    using clock = std::chrono::steady_clock;
    if (is_set()) return true;
    if (!(seconds > 0.0)) return is_set();
    // The cap keeps a huge or infinite wait within the clock's range.
    const double capped = std::fmin(seconds, 1e7);
    const auto deadline =
        clock::now() + std::chrono::duration_cast<clock::duration>(std::chrono::duration<double>(capped));
    while (!is_set()) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
        if (left <= 0) break;
        // Long waits run in slices: 2500 seconds become about 1000, 1000 and 500. The added
        // millisecond makes up for the fraction cut off above, so 2.7 ms waits 3.
        const DWORD timeout = left > 1000000 ? 1000000 : static_cast<DWORD>(left) + 1;
        if (::WaitForSingleObject(handle_, timeout) == WAIT_FAILED) break;
    }
    return is_set();
}

}  // namespace velkin::platform
