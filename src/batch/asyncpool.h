// A process pool that calls back: conversions are queued from any thread and
// each one's completion is called, exactly once, when its worker answered,
// died, or the pool gave up on it. Built on WorkerPool (the same workers,
// wire form and reaping): one background thread per pool, the result thread,
// makes every WorkerPool call, hands queued conversions to idle workers in
// submission order and calls the completions one after another, holding no
// lock of the pool while it does. A completion may therefore take its
// caller's own lock and, inside it, submit to this very pool, shut it down or
// destroy it.
#pragma once

#include <sys/types.h>

#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "batch/jobs.h"
#include "batch/pool.h"
#include "core/errors.h"

namespace velkin::batch {

namespace detail {
struct AsyncState;  // what the pool and its result thread share
}

// The outcome handed to a completion: the JobResult, or the error that kept
// the conversion from delivering one.
struct Conversion {
    std::optional<JobResult> result;
    std::exception_ptr error;  // set when result is empty
    JobResult get() const;     // the result, or rethrows the error
};

// Raised for conversions of a pool that broke (a worker died) or was
// dropped, and by submit() on a broken pool.
class BrokenProcessPool : public core::RuntimeError {
public:
    explicit BrokenProcessPool(const std::string& text) : core::RuntimeError(text) {}
    const char* kind() const noexcept override { return "BrokenProcessPool"; }
};

// The error of a conversion that shutdown() took off the queue before a
// worker had it. Its text is empty: the failure message is "CancelledError".
class CancelledError : public core::Error {
public:
    explicit CancelledError(const std::string& text = {}) : core::Error(text) {}
    const char* kind() const noexcept override { return "CancelledError"; }
};

// The text of a conversion lost with its worker or its dropped pool.
inline constexpr const char* WORKER_LOST_TEXT =
    "A process in the process pool was terminated abruptly while the future was running or pending.";
// The text submit() raises once the pool is broken.
inline constexpr const char* POOL_BROKEN_TEXT =
    "A child process terminated abruptly, the process pool is not usable anymore";
// The text submit() raises after shutdown().
inline constexpr const char* AFTER_SHUTDOWN_TEXT = "cannot schedule new futures after shutdown";

class AsyncPool {
public:
    using Completion = std::function<void(const Conversion&)>;

    // Starts the worker processes (throws OSError as WorkerPool does) and the
    // result thread.
    explicit AsyncPool(int workers, std::filesystem::path program = {});
    // Returns at once, whatever runs. Without an earlier shutdown() the pool
    // is dropped: its thread kills every worker (process groups included),
    // reaps them, fails every conversion not yet delivered with
    // BrokenProcessPool and delivers those completions. After shutdown() the
    // thread carries on as shutdown() says. Safe on the result thread.
    ~AsyncPool();
    AsyncPool(const AsyncPool&) = delete;
    AsyncPool& operator=(const AsyncPool&) = delete;

    // Queues one conversion and returns at once; `done` is called on the
    // result thread. The pool numbers its tasks itself: task.id is replaced.
    // Throws BrokenProcessPool (POOL_BROKEN_TEXT) once the pool is broken,
    // RuntimeError (AFTER_SHUTDOWN_TEXT) after shutdown().
    void submit(WorkerTask task, Completion done);

    // No new submissions. With cancel_pending, conversions no worker has yet
    // are cancelled (CancelledError); without, they still run. Conversions
    // already running finish and get their real results; then the workers are
    // closed and reaped and the thread ends. `wait` blocks until then (so
    // the caller must not hold a lock a completion takes); on the result
    // thread (inside a completion) it never blocks.
    void shutdown(bool wait, bool cancel_pending = true);

    // A worker has died: no more submissions are taken.
    bool broken() const;
    // The worker processes' ids as started (they stay listed once reaped).
    std::vector<pid_t> pids() const;

    // Blocks until the result thread has ended: every completion delivered,
    // every worker reaped. Only a pool that was shut down or broke ends. Like
    // shutdown(wait=true), not while holding a lock a completion takes.
    // Throws RuntimeError on the result thread itself.
    void join();

    // For the program's exit path: drops every pool still alive (those
    // dropped already and still finishing too) and waits until all their
    // workers are killed and reaped; their open conversions get
    // BrokenProcessPool. The completions may still be delivered after it
    // returns. A result thread that is inside a completion gets there only
    // when that completion returns: do not call this while holding a lock a
    // completion may wait for.
    static void end_all();

private:
    std::shared_ptr<detail::AsyncState> state_;
};

}  // namespace velkin::batch
