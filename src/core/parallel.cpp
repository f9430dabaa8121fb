#include "core/parallel.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "core/interrupt.h"

namespace velkin::core {

namespace {

int processors() {
    // The processors online (glibc's get_nprocs, as sysconf tells them).
    const long n = static_cast<long>(std::thread::hardware_concurrency());
    return n < 1 ? 1 : (int)std::min<long>(n, 256);
}

int initial_budget() {
    if (const char* v = std::getenv("VELKIN_THREADS")) {
        char* end = nullptr;
        const long n = std::strtol(v, &end, 10);
        if (end != v && *end == '\0' && n >= 1) return (int)std::min<long>(n, 256);
    }
    return processors();
}

std::atomic<int> g_budget{0};
thread_local bool t_inside = false;

// A pool thread's own wake-up: a flag under its own lock. (Not the standard
// semaphore: with the MinGW runtime a thread waiting on one was never woken.)
class Wake {
public:
    void post() {
        {
            std::lock_guard<std::mutex> lock(m_);
            posted_ = true;
        }
        cv_.notify_one();
    }
    void wait() {
        std::unique_lock<std::mutex> lock(m_);
        cv_.wait(lock, [&] { return posted_; });
        posted_ = false;
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    bool posted_ = false;
};

// One loop at a time: the pool threads sleep until a loop is posted, take
// indices from a shared counter and report when they leave it.
class Pool {
public:
    ~Pool() {
        {
            std::lock_guard<std::mutex> lock(m_);
            stop_ = true;
        }
        for (auto& w : wakes_) w->post();
        for (std::thread& t : threads_) t.join();
    }

    // False when another loop is running; the caller then runs serially.
    bool run(std::size_t n, int threads, const std::function<void(std::size_t)>& fn) {
        std::unique_lock<std::mutex> busy(run_m_, std::try_to_lock);
        if (!busy.owns_lock()) return false;
        const int helpers = std::min<int>(threads - 1, (int)std::min<std::size_t>(n - 1, 255));
        grow(helpers);
        {
            std::lock_guard<std::mutex> lock(m_);
            fn_ = &fn;
            n_ = n;
            next_.store(0);
            first_error_ = n;
            error_ = nullptr;
            interrupted_ = nullptr;
            stopping_.store(false);
            interruptible_ = detail::t_interruptible;
            active_ = helpers;
        }
        // Only the threads this loop uses are woken: a small loop on a large
        // machine costs no wake-ups of threads that would find nothing to do.
        for (int r = 0; r < helpers; ++r) wakes_[(std::size_t)r]->post();
        work();
        std::unique_lock<std::mutex> lock(m_);
        done_.wait(lock, [&] { return active_ == 0; });
        fn_ = nullptr;
        // An interruption outranks every failure: the caller is to stop, not
        // to report what went wrong on the way.
        std::exception_ptr e = interrupted_ ? interrupted_ : error_;
        error_ = nullptr;
        interrupted_ = nullptr;
        lock.unlock();
        if (e) std::rethrow_exception(e);
        return true;
    }

private:
    void grow(int helpers) {
        while ((int)threads_.size() < helpers) {
            wakes_.push_back(std::make_unique<Wake>());
            Wake* wake = wakes_.back().get();
            threads_.emplace_back([this, wake] { loop(*wake); });
        }
    }

    void loop(Wake& wake) {
        t_inside = true;
        for (;;) {
            wake.wait();
            {
                std::lock_guard<std::mutex> lock(m_);
                if (stop_) return;
            }
            work();
            std::lock_guard<std::mutex> lock(m_);
            if (--active_ == 0) done_.notify_all();
        }
    }

    void work() {
        const bool was_inside = t_inside;
        const bool was_interruptible = detail::t_interruptible;
        t_inside = true;
        // Loops nested in this one (run serially here) look at the flag as
        // the loop's owner does.
        detail::t_interruptible = interruptible_;
        for (;;) {
            // Once a call was interrupted the loop is given up: its outcome
            // is thrown away anyway.
            if (stopping_.load(std::memory_order_relaxed)) break;
            const std::size_t i = next_.fetch_add(1);
            if (i >= n_) break;
            try {
                check_interrupt();
                (*fn_)(i);
            } catch (const Interrupted&) {
                std::lock_guard<std::mutex> lock(m_);
                if (!interrupted_) interrupted_ = std::current_exception();
                stopping_.store(true, std::memory_order_relaxed);
            } catch (...) {
                std::lock_guard<std::mutex> lock(m_);
                if (i < first_error_) {
                    first_error_ = i;
                    error_ = std::current_exception();
                }
            }
        }
        t_inside = was_inside;
        detail::t_interruptible = was_interruptible;
    }

    std::mutex run_m_;
    std::mutex m_;
    std::condition_variable done_;
    // One wake-up per pool thread, by rank (a thread keeps its own); the
    // vector only grows, while run_m_ is held.
    std::vector<std::unique_ptr<Wake>> wakes_;
    std::vector<std::thread> threads_;
    const std::function<void(std::size_t)>* fn_ = nullptr;
    std::size_t n_ = 0;
    std::atomic<std::size_t> next_{0};
    std::size_t first_error_ = 0;
    std::exception_ptr error_;
    std::exception_ptr interrupted_;
    std::atomic<bool> stopping_{false};
    bool interruptible_ = false;
    int active_ = 0;
    bool stop_ = false;
};

Pool& pool() {
    static Pool p;
    return p;
}

void serial(std::size_t n, const std::function<void(std::size_t)>& fn) {
    for (std::size_t i = 0; i < n; ++i) {
        check_interrupt();
        fn(i);
    }
}

}  // namespace

int thread_budget() {
    int b = g_budget.load();
    if (b == 0) {
        b = initial_budget();
        int expected = 0;
        if (!g_budget.compare_exchange_strong(expected, b)) b = expected;
    }
    return b;
}

void set_thread_budget(int threads) { g_budget.store(std::clamp(threads, 1, 256)); }

void parallel_for(std::size_t n, const std::function<void(std::size_t)>& fn) {
    if (n == 0) return;
    const int threads = thread_budget();
    if (n == 1 || threads <= 1 || t_inside) return serial(n, fn);
    if (!pool().run(n, threads, fn)) serial(n, fn);
}

void parallel_blocks(std::size_t n, std::size_t grain, const std::function<void(std::size_t, std::size_t)>& fn) {
    if (n == 0) return;
    grain = std::max<std::size_t>(grain, 1);
    const std::size_t want = (std::size_t)thread_budget() * 4;
    const std::size_t block = std::max(grain, (n + want - 1) / want);
    const std::size_t blocks = (n + block - 1) / block;
    parallel_for(blocks, [&](std::size_t b) { fn(b * block, std::min(n, (b + 1) * block)); });
}

void parallel_stores(std::size_t n, std::size_t item_bytes, const std::function<void(std::size_t, std::size_t)>& fn) {
    // Below a few MiB one thread sets the bytes faster than the pool wakes.
    constexpr std::size_t SPLIT_AT = std::size_t(4) << 20;
    constexpr std::size_t GRAIN = std::size_t(1) << 20;
    item_bytes = std::max<std::size_t>(item_bytes, 1);
    if (n < SPLIT_AT / item_bytes || t_inside || thread_budget() <= 1) {
        if (n > 0) fn(0, n);
        return;
    }
    const bool was = detail::t_interruptible;
    detail::t_interruptible = false;
    try {
        parallel_blocks(n, std::max<std::size_t>(GRAIN / item_bytes, 1), fn);
    } catch (...) {
        detail::t_interruptible = was;
        throw;
    }
    detail::t_interruptible = was;
}

}  // namespace velkin::core
