// The pool with completions, on real worker processes of this test program
// running the stand-in conversion (fake_convert.h): "hold" pictures keep their
// worker busy until the test lets them go, so every test knows exactly what
// runs where.
#include "batch/asyncpool.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "platform/process.h"
#include "tmpdir.h"
#include "tracing/options.h"

using namespace velkin::batch;
using velkin::batch::testing::TempDir;
using velkin::batch::testing::touch;
namespace fs = std::filesystem;

namespace {

constexpr auto LONG_WAIT = std::chrono::seconds(60);

// One conversion of picture in/<name>; `colors` comes back as the result's paths.
WorkerTask task_for(const std::string& name, int colors = 1) {
    touch("in/" + name);
    auto options = velkin::tracing::TraceOptions().to_json();
    options["colors"] = colors;
    // The pool numbers the tasks itself: the same id for all must not matter.
    return {7, "in/" + name, "out/" + name + ".svg", options, {"svg"}};
}

// What a completion saw, read on the result thread itself: the copies of a
// Conversion share one error object, whose count libstdc++ keeps where
// ThreadSanitizer cannot see it.
struct Seen {
    std::optional<JobResult> result;
    std::string kind = "result";  // or the error's kind
    std::string text;             // the error's text
    std::string message;          // the failure message a user would see
    JobResult get() const {
        EXPECT_TRUE(result.has_value()) << message;
        return result.value_or(JobResult{});
    }
};

Seen seen_in(const Conversion& c) {
    Seen s;
    EXPECT_NE(c.result.has_value(), static_cast<bool>(c.error));
    try {
        JobResult r = c.get();
        if (c.result) {
            EXPECT_EQ(r, *c.result);
        }
        s.result = std::move(r);
    } catch (const velkin::core::Error& e) {
        s.kind = e.kind();
        s.text = e.what();
        s.message = velkin::core::failure_message(e);
    } catch (...) {
        s.kind = "other";
    }
    return s;
}

std::pair<std::string, std::string> outcome_of(const Seen& s) { return {s.kind, s.text}; }

// What the completions received, in arrival order.
class Outcomes {
public:
    AsyncPool::Completion done(const std::string& tag) {
        return [this, tag](const Conversion& c) {
            Seen s = seen_in(c);
            // Notified under the lock: a waiter that saw enough may end the
            // test and destroy this at once.
            std::lock_guard<std::mutex> lk(mu_);
            got_.emplace_back(tag, std::move(s));
            cv_.notify_all();
        };
    }
    bool wait_for(std::size_t n) {
        std::unique_lock<std::mutex> lk(mu_);
        return cv_.wait_for(lk, LONG_WAIT, [&] { return got_.size() >= n; });
    }
    std::vector<std::pair<std::string, Seen>> all() const {
        std::lock_guard<std::mutex> lk(mu_);
        return got_;
    }
    std::vector<std::string> tags() const {
        std::vector<std::string> out;
        for (const auto& [tag, c] : all()) out.push_back(tag);
        return out;
    }
    // The one outcome of `tag` (fails the test when there is none or more).
    Seen of(const std::string& tag) const {
        std::vector<Seen> found;
        for (const auto& [t, c] : all())
            if (t == tag) found.push_back(c);
        EXPECT_EQ(found.size(), 1u) << tag;
        return found.empty() ? Seen{} : found.front();
    }

private:
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::vector<std::pair<std::string, Seen>> got_;
};

// Waits until the "hold" conversion of in/<name> runs; its worker's pid.
pid_t started(const std::string& name) {
    const fs::path pid_file = "in/" + name + ".pid";
    const auto until = std::chrono::steady_clock::now() + LONG_WAIT;
    // Read again until it gives a number: right after the worker's rename
    // the file can exist and not yet be readable (seen under Wine).
    for (;;) {
        pid_t pid = -1;
        if (fs::exists(pid_file)) std::ifstream(pid_file) >> pid;
        if (pid > 0 || std::chrono::steady_clock::now() >= until) return pid;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

void release(const std::string& name) { touch("in/" + name + ".go"); }

bool gone(pid_t pid) { return !velkin::platform::process_exists(pid); }

bool all_gone(const std::vector<pid_t>& pids) {
    for (pid_t p : pids)
        if (!gone(p)) return false;
    return true;
}

// For a pool that can no longer be joined (it was destroyed): its thread
// closes and reaps right after the last completion.
bool all_gone_soon(const std::vector<pid_t>& pids) {
    const auto until = std::chrono::steady_clock::now() + LONG_WAIT;
    while (!all_gone(pids) && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return all_gone(pids);
}

}  // namespace

TEST(AsyncPool, EveryConversionFromManyThreadsCompletesOnceWithItsOwnResult) {
    TempDir t;
    Outcomes got;
    AsyncPool pool(2);
    ASSERT_EQ(pool.pids().size(), 2u);
    constexpr int THREADS = 3, EACH = 8;
    std::vector<std::thread> submitters;
    for (int k = 0; k < THREADS; ++k)
        submitters.emplace_back([&, k] {
            for (int i = 0; i < EACH; ++i) {
                const int n = k * EACH + i + 1;
                pool.submit(task_for("p" + std::to_string(n) + ".png", n), got.done(std::to_string(n)));
            }
        });
    for (auto& th : submitters) th.join();
    ASSERT_TRUE(got.wait_for(THREADS * EACH));
    pool.shutdown(true);

    std::map<std::string, int> seen;
    for (const auto& [tag, c] : got.all()) {
        ++seen[tag];
        ASSERT_TRUE(c.result.has_value()) << tag << " " << c.message;
        const JobResult& r = *c.result;
        EXPECT_TRUE(r.ok) << r.message;
        EXPECT_EQ(r.src, "in/p" + tag + ".png");
        EXPECT_EQ(r.dst, "out/p" + tag + ".png.svg");
        EXPECT_EQ(r.paths, std::stoi(tag));
    }
    EXPECT_EQ(seen.size(), std::size_t(THREADS * EACH));
    for (const auto& [tag, n] : seen) EXPECT_EQ(n, 1) << tag;
    EXPECT_TRUE(all_gone(pool.pids()));
}

TEST(AsyncPool, ConversionsBeyondTheWorkersWaitInSubmissionOrder) {
    TempDir t;
    Outcomes got;
    AsyncPool pool(2);
    pool.submit(task_for("hold1.png"), got.done("hold1"));
    pool.submit(task_for("hold2.png"), got.done("hold2"));
    for (const char* q : {"q1", "q2", "q3"}) pool.submit(task_for(std::string(q) + ".png"), got.done(q));
    const pid_t first = started("hold1.png");
    ASSERT_GT(started("hold2.png"), 0);
    // Both workers are held: the rest can only be waiting.
    EXPECT_TRUE(got.all().empty());

    release("hold1.png");
    ASSERT_TRUE(got.wait_for(4));
    EXPECT_EQ(got.tags(), (std::vector<std::string>{"hold1", "q1", "q2", "q3"}));
    for (const char* q : {"q1", "q2", "q3"}) EXPECT_EQ(got.of(q).get().preset, "pid:" + std::to_string(first));

    release("hold2.png");
    ASSERT_TRUE(got.wait_for(5));
    EXPECT_TRUE(got.of("hold2").get().ok);
    pool.shutdown(true);
    EXPECT_TRUE(all_gone(pool.pids()));
}

TEST(AsyncPool, ACompletionMaySubmitAgainUnderItsCallersLock) {
    TempDir t;
    Outcomes got;
    std::mutex app;  // the caller's own lock, taken by every completion
    AsyncPool pool(2);
    constexpr int FIRST = 6;
    {
        // Submitting while holding the lock the completions wait for.
        std::lock_guard<std::mutex> lk(app);
        for (int i = 1; i <= FIRST; ++i) {
            const std::string name = "f" + std::to_string(i);
            pool.submit(task_for(name + ".png", i), [&, name, i](const Conversion& c) {
                std::lock_guard<std::mutex> g(app);
                got.done(name)(c);
                pool.submit(task_for("again-" + name + ".png", 50 + i), got.done("again-" + name));
            });
        }
    }
    ASSERT_TRUE(got.wait_for(2 * FIRST));
    {
        std::lock_guard<std::mutex> lk(app);
        pool.shutdown(false);
    }
    pool.join();
    EXPECT_EQ(got.all().size(), std::size_t(2 * FIRST));
    for (int i = 1; i <= FIRST; ++i) {
        EXPECT_EQ(got.of("f" + std::to_string(i)).get().paths, i);
        EXPECT_EQ(got.of("again-f" + std::to_string(i)).get().paths, 50 + i);
    }
    EXPECT_TRUE(all_gone(pool.pids()));
}

// A completion on the result thread ends its own pool while another
// conversion runs and one waits.
TEST(AsyncPool, ACompletionMayEndItsOwnPool) {
    struct Case {
        const char* what;
        bool destroy;              // drop the pool; otherwise shutdown(wait=true)
        const char* queued_kind;   // what the waiting conversion gets
        const char* running_kind;  // what the conversion held on the other worker gets
    };
    const Case cases[] = {
        {"destroyed", true, "BrokenProcessPool", "BrokenProcessPool"},
        {"shut down and waited for", false, "CancelledError", "result"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir t;
        Outcomes got;
        std::mutex app;
        auto pool = std::make_unique<AsyncPool>(2);
        const std::vector<pid_t> pids = pool->pids();
        pool->submit(task_for("hold-running.png"), got.done("running"));
        pool->submit(task_for("hold-ender.png"), [&](const Conversion& conv) {
            std::lock_guard<std::mutex> g(app);
            got.done("ender")(conv);
            if (c.destroy)
                pool.reset();
            else
                pool->shutdown(true);
        });
        ASSERT_GT(started("hold-running.png"), 0);
        ASSERT_GT(started("hold-ender.png"), 0);
        pool->submit(task_for("queued.png"), got.done("queued"));

        release("hold-ender.png");
        if (!c.destroy) {
            // The waiting one is cancelled while the other is still held.
            ASSERT_TRUE(got.wait_for(2));
            EXPECT_EQ(got.tags(), (std::vector<std::string>{"ender", "queued"}));
            release("hold-running.png");
            pool->join();
        }
        ASSERT_TRUE(got.wait_for(3));
        EXPECT_EQ(outcome_of(got.of("queued")).first, c.queued_kind);
        EXPECT_TRUE(got.of("ender").get().ok);
        EXPECT_EQ(outcome_of(got.of("running")).first, c.running_kind);
        // A dropped pool reaps its workers before it delivers.
        EXPECT_TRUE(all_gone(pids));
        std::lock_guard<std::mutex> g(app);
        EXPECT_EQ(pool == nullptr, c.destroy);
    }
}

TEST(AsyncPool, AKilledWorkerFailsOnlyItsConversionAndBreaksThePool) {
    TempDir t;
    Outcomes got;
    AsyncPool pool(2);
    pool.submit(task_for("hold-victim.png"), got.done("victim"));
    pool.submit(task_for("hold-other.png"), got.done("other"));
    pool.submit(task_for("queued.png"), got.done("queued"));
    const pid_t victim = started("hold-victim.png");
    const pid_t other = started("hold-other.png");
    ASSERT_GT(victim, 0);
    ASSERT_GT(other, 0);

    ASSERT_TRUE(velkin::platform::send_signal(victim, velkin::platform::KILL_SIGNAL));
    ASSERT_TRUE(got.wait_for(2));
    const auto lost = outcome_of(got.of("victim"));
    EXPECT_EQ(lost.first, "BrokenProcessPool");
    EXPECT_EQ(lost.second, WORKER_LOST_TEXT);
    EXPECT_EQ(outcome_of(got.of("queued")), lost);
    EXPECT_TRUE(pool.broken());
    try {
        pool.submit(task_for("late.png"), got.done("late"));
        ADD_FAILURE() << "a broken pool took a conversion";
    } catch (const BrokenProcessPool& e) {
        EXPECT_STREQ(e.kind(), "BrokenProcessPool");
        EXPECT_STREQ(e.what(), POOL_BROKEN_TEXT);
    }

    // The live worker's conversion still comes in whole; then the pool ends
    // by itself.
    release("hold-other.png");
    pool.join();
    const JobResult r = got.of("other").get();
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.preset, "pid:" + std::to_string(other));
    EXPECT_EQ(got.all().size(), 3u);
    EXPECT_TRUE(all_gone(pool.pids()));
}

TEST(AsyncPool, DroppedWhileConvertingReturnsAtOnceAndFailsWhatIsOpen) {
    TempDir t;
    Outcomes got;
    std::mutex app;
    auto pool = std::make_unique<AsyncPool>(2);
    const std::vector<pid_t> pids = pool->pids();
    for (const char* name : {"hold-a", "hold-b", "waiting"})
        pool->submit(task_for(std::string(name) + ".png"), [&, name](const Conversion& c) {
            { std::lock_guard<std::mutex> g(app); }  // waits for the caller's lock
            got.done(name)(c);
        });
    ASSERT_GT(started("hold-a.png"), 0);
    ASSERT_GT(started("hold-b.png"), 0);

    // Dropped while holding the lock its completions need: the destructor
    // must wait neither for them nor for the held conversions.
    std::chrono::duration<double> took{};
    {
        std::lock_guard<std::mutex> g(app);
        const auto t0 = std::chrono::steady_clock::now();
        pool.reset();
        took = std::chrono::steady_clock::now() - t0;
    }
    EXPECT_LT(took.count(), 1.0);

    ASSERT_TRUE(got.wait_for(3));
    for (const char* name : {"hold-a", "hold-b", "waiting"}) {
        const auto o = outcome_of(got.of(name));
        EXPECT_EQ(o.first, "BrokenProcessPool") << name;
        EXPECT_EQ(o.second, WORKER_LOST_TEXT) << name;
    }
    AsyncPool::end_all();
    EXPECT_TRUE(all_gone(pids));
}

TEST(AsyncPool, ShutdownWithoutWaitingFinishesWhatRuns) {
    struct Case {
        const char* what;
        bool cancel_pending;
        bool destroy;              // destroyed right after shutdown
        const char* waiting_kind;  // what the conversion waiting for the worker gets
    };
    const Case cases[] = {
        {"cancelling", true, false, "CancelledError"},
        {"cancelling, then destroyed", true, true, "CancelledError"},
        {"keeping the queue", false, false, "result"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir t;
        Outcomes got;
        auto pool = std::make_unique<AsyncPool>(1);
        const std::vector<pid_t> pids = pool->pids();
        pool->submit(task_for("hold-running.png", 9), got.done("running"));
        pool->submit(task_for("waiting.png", 4), got.done("waiting"));
        ASSERT_GT(started("hold-running.png"), 0);

        pool->shutdown(false, c.cancel_pending);
        try {
            pool->submit(task_for("late.png"), got.done("late"));
            ADD_FAILURE() << "a shut pool took a conversion";
        } catch (const velkin::core::Error& e) {
            EXPECT_STREQ(e.kind(), "RuntimeError");
            EXPECT_STREQ(e.what(), "cannot schedule new futures after shutdown");
        }
        if (c.cancel_pending) {
            // Cancelled at once, while the running one is still held.
            ASSERT_TRUE(got.wait_for(1));
            EXPECT_EQ(got.tags(), std::vector<std::string>{"waiting"});
            EXPECT_EQ(got.of("waiting").message, "CancelledError");
        }
        if (c.destroy) pool.reset();

        release("hold-running.png");
        ASSERT_TRUE(got.wait_for(2));
        if (pool) {
            pool->join();
            EXPECT_TRUE(all_gone(pids));
        } else {
            EXPECT_TRUE(all_gone_soon(pids));
        }
        EXPECT_EQ(got.of("running").get().paths, 9);
        EXPECT_EQ(outcome_of(got.of("waiting")).first, c.waiting_kind);
        EXPECT_EQ(got.all().size(), 2u);
    }
}

TEST(AsyncPool, EndAllEndsTheWorkersOfEveryLivePool) {
    TempDir t;
    Outcomes got;
    AsyncPool pool(2);
    pool.submit(task_for("hold-a.png"), got.done("a"));
    ASSERT_GT(started("hold-a.png"), 0);

    AsyncPool::end_all();
    EXPECT_TRUE(all_gone(pool.pids()));
    ASSERT_TRUE(got.wait_for(1));
    EXPECT_EQ(outcome_of(got.of("a")).first, "BrokenProcessPool");
    EXPECT_THROW(pool.submit(task_for("late.png"), got.done("late")), BrokenProcessPool);
    pool.join();
}
