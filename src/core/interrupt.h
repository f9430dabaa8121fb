// The request to stop the conversion running in this process (Ctrl+C, or
// SIGTERM/SIGHUP, on the command line). A signal handler raises the flag; the
// trace looks at it between its passes and inside its long loops and ends by
// throwing Interrupted, so a conversion in the calling process stops within a
// fraction of a second instead of running to its end.
//
// Interrupted derives from no error class on purpose: it is not a failure,
// and a handler that turns errors into a fallback ("go on without the
// enlargement", "this chain keeps its polyline", "this job failed") must not
// take it for one. Only catch (...) sees it; such handlers clean up and
// rethrow.
#pragma once

#include <atomic>

namespace velkin::core {

class Interrupted {
public:
    const char* what() const noexcept { return "interrupted"; }
};

namespace detail {
inline std::atomic<bool> g_interrupt_requested{false};
static_assert(std::atomic<bool>::is_always_lock_free);
}  // namespace detail

// Raises the flag. Async-signal-safe.
inline void request_interrupt() noexcept { detail::g_interrupt_requested.store(true, std::memory_order_relaxed); }

// Lowers it (at the start and end of a guarded run; never from a handler).
inline void clear_interrupt() noexcept { detail::g_interrupt_requested.store(false, std::memory_order_relaxed); }

// One relaxed load: cheap enough for every region, row block or pass.
inline bool interrupt_requested() noexcept {
    return detail::g_interrupt_requested.load(std::memory_order_relaxed);
}

namespace detail {
inline thread_local bool t_interruptible = false;
}  // namespace detail

// Throws Interrupted when the flag is raised and this thread runs under an
// InterruptibleScope (below); elsewhere it does nothing.
inline void check_interrupt() {
    if (interrupt_requested() && detail::t_interruptible) throw Interrupted();
}

// Whether this thread runs under an InterruptibleScope: a wait of its own
// (the upscaler's run) then ends early once the flag is raised.
inline bool interruptible_here() noexcept { return detail::t_interruptible; }

// While one lives on a thread (a trace), every index of parallel_for and
// every block of parallel_blocks started from that thread first looks at the
// flag, so the per-pixel and per-region loops of the trace stop without a
// check of their own. Elsewhere (the web server's threads) those loops never
// throw Interrupted. Scopes nest.
class InterruptibleScope {
public:
    InterruptibleScope() noexcept : was_(detail::t_interruptible) { detail::t_interruptible = true; }
    ~InterruptibleScope() { detail::t_interruptible = was_; }
    InterruptibleScope(const InterruptibleScope&) = delete;
    InterruptibleScope& operator=(const InterruptibleScope&) = delete;

private:
    bool was_;
};

}  // namespace velkin::core
