#include "core/parallel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/interrupt.h"

using namespace velkin::core;

namespace {

struct BudgetGuard {
    int saved = thread_budget();
    ~BudgetGuard() { set_thread_budget(saved); }
};

TEST(Parallel, EveryIndexOnceWhateverTheBudget) {
    BudgetGuard g;
    for (int threads : {1, 2, 7, 32}) {
        set_thread_budget(threads);
        for (std::size_t n : {0u, 1u, 5u, 1000u}) {
            std::vector<int> hits(n, 0);
            parallel_for(n, [&](std::size_t i) { ++hits[i]; });
            for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(hits[i], 1) << threads << " threads, n " << n;
        }
        for (std::size_t n : {1u, 3u, 999u, 4096u}) {
            std::vector<int> hits(n, 0);
            parallel_blocks(n, 16, [&](std::size_t b, std::size_t e) {
                ASSERT_LT(b, e);
                for (std::size_t i = b; i < e; ++i) ++hits[i];
            });
            for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(hits[i], 1) << threads << " threads, n " << n;
        }
    }
}

TEST(Parallel, LowestFailingIndexIsRethrownAfterAllEnded) {
    BudgetGuard g;
    set_thread_budget(8);
    std::atomic<int> ran{0};
    try {
        parallel_for(200, [&](std::size_t i) {
            ++ran;
            if (i % 50 == 17) throw std::runtime_error("index " + std::to_string(i));
        });
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "index 17");
    }
    EXPECT_EQ(ran.load(), 200);
    // The pool is usable again afterwards.
    std::atomic<int> again{0};
    parallel_for(100, [&](std::size_t) { ++again; });
    EXPECT_EQ(again.load(), 100);
}

// An interrupted call stops the loop: no further index starts, and the
// interruption is what reaches the caller even when a lower index failed
// with an ordinary error (which a caller would report as a failed picture).
TEST(Parallel, AnInterruptionEndsTheLoopAndOutranksFailures) {
    BudgetGuard g;
    set_thread_budget(8);
    std::atomic<int> ran{0};
    // Later indices wait for the interruption, so a busy machine that holds
    // back the interrupted thread cannot let the others finish the loop.
    std::atomic<bool> thrown{false};
    EXPECT_THROW(parallel_for(100000,
                              [&](std::size_t i) {
                                  ++ran;
                                  if (i == 3) throw std::runtime_error("index 3");
                                  if (i == 40) {
                                      thrown = true;
                                      throw Interrupted();
                                  }
                                  if (i > 40) {
                                      while (!thrown) std::this_thread::yield();
                                      std::this_thread::sleep_for(std::chrono::microseconds(200));
                                  }
                              }),
                 Interrupted);
    EXPECT_LT(ran.load(), 100000);
    std::atomic<int> again{0};
    parallel_for(100, [&](std::size_t) { ++again; });
    EXPECT_EQ(again.load(), 100);
    // One thread: the loop ends at the interrupted index.
    set_thread_budget(1);
    ran = 0;
    EXPECT_THROW(parallel_for(1000,
                              [&](std::size_t i) {
                                  ++ran;
                                  if (i == 40) throw Interrupted();
                              }),
                 Interrupted);
    EXPECT_EQ(ran.load(), 41);
}

// The raised flag stops the loops of a thread that asked for it (a trace)
// at their next index, nested ones included, and no other thread's loops.
TEST(Parallel, TheInterruptFlagStopsOnlyInterruptibleLoops) {
    BudgetGuard g;
    struct Lowered {
        ~Lowered() { clear_interrupt(); }
    } lowered;
    for (int threads : {1, 6}) {
        SCOPED_TRACE(threads);
        set_thread_budget(threads);
        request_interrupt();
        std::atomic<int> ran{0};
        parallel_for(50, [&](std::size_t) { ++ran; });
        parallel_blocks(500, 10, [&](std::size_t, std::size_t) { ++ran; });
        EXPECT_GT(ran.load(), 50);
        {
            InterruptibleScope scope;
            ran = 0;
            EXPECT_THROW(parallel_for(50, [&](std::size_t) { ++ran; }), Interrupted);
            EXPECT_THROW(parallel_blocks(500, 10, [&](std::size_t, std::size_t) { ++ran; }), Interrupted);
            EXPECT_EQ(ran.load(), 0);
            clear_interrupt();
            // Raised half-way: the nested loops of later indices stop too.
            EXPECT_THROW(parallel_for(40,
                                      [&](std::size_t i) {
                                          if (i == 5) request_interrupt();
                                          parallel_for(10, [&](std::size_t) { ++ran; });
                                      }),
                         Interrupted);
            EXPECT_LT(ran.load(), 400);
            clear_interrupt();
            ran = 0;
            parallel_for(30, [&](std::size_t) { ++ran; });
            EXPECT_EQ(ran.load(), 30);
        }
    }
}

TEST(Parallel, NestedAndConcurrentLoopsRunSerially) {
    BudgetGuard g;
    set_thread_budget(6);
    std::vector<int> grid(40 * 40, 0);
    parallel_for(40, [&](std::size_t r) { parallel_for(40, [&](std::size_t c) { ++grid[r * 40 + c]; }); });
    for (int v : grid) ASSERT_EQ(v, 1);
    // Two threads of the caller's own each running a loop.
    std::vector<int> a(500, 0), b(500, 0);
    std::thread t([&] { parallel_for(500, [&](std::size_t i) { ++a[i]; }); });
    parallel_for(500, [&](std::size_t i) { ++b[i]; });
    t.join();
    for (std::size_t i = 0; i < 500; ++i) ASSERT_TRUE(a[i] == 1 && b[i] == 1);
}

// Stores into a buffer: every item once, in blocks of whole items, whatever
// the size (below and above the size that is split), and never interrupted.
TEST(Parallel, StoresCoverEveryItemOnceAndAreNeverInterrupted) {
    BudgetGuard g;
    struct Lowered {
        ~Lowered() { clear_interrupt(); }
    } lowered;
    for (int threads : {1, 6})
        for (std::size_t item : {1, 4, 12})
            for (std::size_t n : {std::size_t(0), std::size_t(1000), (std::size_t(5) << 20) / item + 7}) {
                SCOPED_TRACE(std::to_string(threads) + " threads, " + std::to_string(n) + " x " + std::to_string(item));
                set_thread_budget(threads);
                std::vector<std::uint8_t> seen(n, 0);
                std::atomic<int> blocks{0};
                InterruptibleScope scope;
                request_interrupt();
                parallel_stores(n, item, [&](std::size_t i0, std::size_t i1) {
                    ++blocks;
                    for (std::size_t i = i0; i < i1; ++i) ++seen[i];
                });
                clear_interrupt();
                for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(seen[i], 1) << i;
                EXPECT_EQ(blocks.load() > 1, threads > 1 && n * item >= (std::size_t(4) << 20));
            }
}

TEST(Parallel, BudgetBelowOneCountsAsOne) {
    BudgetGuard g;
    set_thread_budget(0);
    EXPECT_EQ(thread_budget(), 1);
    set_thread_budget(-5);
    EXPECT_EQ(thread_budget(), 1);
}

}  // namespace
