#include "batch/asyncpool.h"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/event.h"

namespace velkin::batch {

JobResult Conversion::get() const {
    if (result) return *result;
    if (error) std::rethrow_exception(error);
    throw core::RuntimeError("the conversion has no outcome");
}

namespace detail {

// Everything the pool object and its result thread share. The thread holds
// its own reference, so a pool destroyed inside a completion leaves the state
// alive until the thread is done with it.
struct AsyncState {
    struct Queued {
        WorkerTask task;
        AsyncPool::Completion done;
    };

    // Guarded by mu.
    std::mutex mu;
    std::condition_variable changed;  // workers_gone or ended became true
    std::deque<Queued> queue;         // accepted, not yet handed to a worker
    std::uint64_t next_id = 1;
    bool shut = false;     // no new submissions
    bool cancel = false;   // the queue is to be cancelled
    bool dropped = false;  // kill the workers, fail what is open
    bool broken = false;   // a worker died
    bool workers_gone = false;
    bool ended = false;
    std::thread::id thread;  // the result thread

    // Set only while mu is held: the result thread clears it under mu before
    // it looks at the queue, so a wake-up can never fall between its look and
    // its wait (a byte left in the pipe with the flag down would make next()
    // spin).
    platform::Event wake;

    // Fixed before the thread starts.
    std::vector<pid_t> pids;

    // The result thread's alone.
    std::optional<WorkerPool> pool;
    std::map<std::uint64_t, AsyncPool::Completion> running;  // by task id, so by submission order
};

}  // namespace detail

namespace {

using detail::AsyncState;

// The live pools, for end_all. Never destroyed: a result thread may still
// deregister while the program's statics are torn down.
struct Registry {
    std::mutex mu;
    std::vector<std::weak_ptr<AsyncState>> live;
};

Registry& registry() {
    static Registry* r = new Registry;
    return *r;
}

void enrol(const std::shared_ptr<AsyncState>& s) {
    Registry& r = registry();
    std::lock_guard<std::mutex> lk(r.mu);
    std::erase_if(r.live, [](const std::weak_ptr<AsyncState>& w) { return w.expired(); });
    r.live.push_back(s);
}

void withdraw(const std::shared_ptr<AsyncState>& s) {
    Registry& r = registry();
    std::lock_guard<std::mutex> lk(r.mu);
    std::erase_if(r.live, [&](const std::weak_ptr<AsyncState>& w) {
        return w.expired() || (!w.owner_before(s) && !s.owner_before(w));
    });
}

std::exception_ptr worker_lost() { return std::make_exception_ptr(BrokenProcessPool(WORKER_LOST_TEXT)); }

struct Delivery {
    AsyncPool::Completion done;
    Conversion what;
};

// Calls the completions in order. A completion's own failure is its own
// business: it must not end the thread that serves the others.
void deliver(std::vector<Delivery>& out) {
    for (auto& d : out) {
        if (!d.done) continue;
        try {
            d.done(d.what);
        } catch (...) {
        }
        d.done = nullptr;  // whatever it holds goes now, with no lock of ours held
    }
    out.clear();
}

Conversion failed(std::exception_ptr e) { return Conversion{std::nullopt, std::move(e)}; }

void mark_ended(const std::shared_ptr<AsyncState>& s) {
    withdraw(s);
    std::lock_guard<std::mutex> lk(s->mu);
    s->workers_gone = true;
    s->ended = true;
    s->changed.notify_all();
}

// How long the thread sleeps on the wake event when nothing runs; any wake-up
// ends the sleep at once.
constexpr double IDLE_SLEEP_SECONDS = 3600.0;

// The result thread.
void run(std::shared_ptr<AsyncState> s) {
    WorkerPool& pool = *s->pool;
    std::vector<Delivery> out;
    for (;;) {
        std::vector<AsyncState::Queued> handout;
        std::deque<AsyncState::Queued> orphans;
        bool drop = false, finish = false;
        {
            std::lock_guard<std::mutex> lk(s->mu);
            s->wake.clear();
            if (s->dropped) {
                drop = true;
                orphans.swap(s->queue);
            } else if (s->broken || (s->shut && s->cancel)) {
                const bool broken = s->broken;
                for (auto& q : s->queue)
                    out.push_back({std::move(q.done),
                                   failed(broken ? worker_lost() : std::make_exception_ptr(CancelledError()))});
                s->queue.clear();
            } else {
                for (int n = pool.idle(); n > 0 && !s->queue.empty(); --n) {
                    handout.push_back(std::move(s->queue.front()));
                    s->queue.pop_front();
                }
            }
            // Nothing can be added once the pool is shut or broken.
            finish = drop || ((s->shut || s->broken) && s->queue.empty() && handout.empty() && s->running.empty());
        }

        if (drop) {
            try {
                pool.terminate();
            } catch (...) {
            }
            {
                std::lock_guard<std::mutex> lk(s->mu);
                s->workers_gone = true;
                s->changed.notify_all();
            }
            for (auto& [id, done] : s->running) out.push_back({std::move(done), failed(worker_lost())});
            s->running.clear();
            for (auto& q : orphans) out.push_back({std::move(q.done), failed(worker_lost())});
            orphans.clear();
        }

        for (auto& q : handout) {
            const std::uint64_t id = q.task.id;
            try {
                pool.submit(q.task);
                s->running.emplace(id, std::move(q.done));
            } catch (...) {
                out.push_back({std::move(q.done), failed(std::current_exception())});
            }
        }
        handout.clear();

        if (finish) {
            deliver(out);
            if (!drop) {
                try {
                    pool.close();
                } catch (...) {
                    try {
                        pool.terminate();
                    } catch (...) {
                    }
                }
            }
            mark_ended(s);
            return;
        }
        if (!out.empty()) {
            // The completions may have submitted, shut down or dropped.
            deliver(out);
            continue;
        }

        if (s->running.empty()) {
            s->wake.wait_for(IDLE_SLEEP_SECONDS);
            continue;
        }
        WorkerPool::Outcome o;
        try {
            o = pool.next({&s->wake});
        } catch (...) {
            // The channels cannot be watched any more: give up on everything.
            std::lock_guard<std::mutex> lk(s->mu);
            s->broken = s->shut = s->dropped = true;
            continue;
        }
        if (o.kind == WorkerPool::Outcome::Died) {
            // Any death breaks the pool; the other workers' conversions still
            // come in.
            std::lock_guard<std::mutex> lk(s->mu);
            s->broken = true;
        }
        if (o.kind == WorkerPool::Outcome::Woken || !o.task) continue;
        auto it = s->running.find(*o.task);
        if (it == s->running.end()) continue;
        Delivery d{std::move(it->second), {}};
        s->running.erase(it);
        if (o.kind == WorkerPool::Outcome::Result)
            d.what.result = std::move(o.result);
        else
            d.what.error = worker_lost();
        out.push_back(std::move(d));
        deliver(out);
    }
}

}  // namespace

AsyncPool::AsyncPool(int workers, std::filesystem::path program) : state_(std::make_shared<AsyncState>()) {
    AsyncState& s = *state_;
    s.pool.emplace(workers, std::move(program));
    s.pids = s.pool->pids();
    enrol(state_);
    std::thread t;
    try {
        t = std::thread(run, state_);
    } catch (const std::system_error& e) {
        withdraw(state_);
        s.pool->terminate();
        throw core::OSError(std::string("cannot start the process pool's thread: ") + e.what());
    }
    {
        std::lock_guard<std::mutex> lk(s.mu);
        s.thread = t.get_id();
    }
    // The thread owns its share of the state; nobody ever waits for the
    // thread object itself (join() waits for `ended`).
    t.detach();
}

AsyncPool::~AsyncPool() {
    std::lock_guard<std::mutex> lk(state_->mu);
    if (!state_->shut) {
        state_->shut = true;
        state_->dropped = true;
    }
    state_->wake.set();
}

void AsyncPool::submit(WorkerTask task, Completion done) {
    AsyncState& s = *state_;
    std::lock_guard<std::mutex> lk(s.mu);
    if (s.broken) throw BrokenProcessPool(POOL_BROKEN_TEXT);
    if (s.shut) throw core::RuntimeError(AFTER_SHUTDOWN_TEXT);
    task.id = s.next_id++;
    s.queue.push_back({std::move(task), std::move(done)});
    s.wake.set();
}

void AsyncPool::shutdown(bool wait, bool cancel_pending) {
    AsyncState& s = *state_;
    std::unique_lock<std::mutex> lk(s.mu);
    s.shut = true;
    if (cancel_pending) s.cancel = true;
    s.wake.set();
    if (!wait || std::this_thread::get_id() == s.thread) return;
    s.changed.wait(lk, [&] { return s.ended; });
}

bool AsyncPool::broken() const {
    std::lock_guard<std::mutex> lk(state_->mu);
    return state_->broken;
}

std::vector<pid_t> AsyncPool::pids() const { return state_->pids; }

void AsyncPool::join() {
    AsyncState& s = *state_;
    std::unique_lock<std::mutex> lk(s.mu);
    if (std::this_thread::get_id() == s.thread)
        throw core::RuntimeError("cannot join the process pool's thread from one of its completions");
    s.changed.wait(lk, [&] { return s.ended; });
}

void AsyncPool::end_all() {
    std::vector<std::shared_ptr<AsyncState>> live;
    {
        Registry& r = registry();
        std::lock_guard<std::mutex> lk(r.mu);
        for (const auto& w : r.live)
            if (auto s = w.lock()) live.push_back(std::move(s));
    }
    for (const auto& s : live) {
        std::lock_guard<std::mutex> lk(s->mu);
        s->shut = s->dropped = s->broken = true;
        s->wake.set();
    }
    for (const auto& s : live) {
        std::unique_lock<std::mutex> lk(s->mu);
        // A result thread cannot wait for itself; it ends its workers as soon
        // as the completion that called this returns.
        if (std::this_thread::get_id() == s->thread) continue;
        s->changed.wait(lk, [&] { return s->workers_gone; });
    }
}

}  // namespace velkin::batch
