// A one-way flag that threads and signal handlers can raise and that waits can
// be woken by: set() is async-signal-safe, so a SIGINT handler may call it
// (on Windows the console's Ctrl+C handler, which runs on a thread of its own).
#pragma once

namespace velkin::platform {

class Event {
public:
    Event();  // throws OSError when no pipe can be made
    ~Event();
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;

    // Raises the flag and wakes every wait. Async-signal-safe.
    void set() noexcept;
    bool is_set() const noexcept;
    // Lowers the flag again (not from a signal handler).
    void clear() noexcept;

    // Waits until the flag is raised or `seconds` have passed (negative or NaN:
    // no wait); returns whether it is raised.
    bool wait_for(double seconds) const;

    // Readable while the flag is raised: for poll() together with other
    // descriptors.
    int wait_fd() const noexcept { return fds_[0]; }

private:
    int fds_[2] = {-1, -1};
    void* handle_ = nullptr;  // Windows: a manual-reset event that wait_for waits on
    volatile int flag_ = 0;  // sig_atomic_t-like; read/written with atomics
};

}  // namespace velkin::platform
