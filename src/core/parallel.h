// Work spread over threads inside one conversion. The calls here only ever
// split work whose parts do not touch each other, and every result lands in
// the slot of its own index, so a trace gives the same bytes with one thread
// or with many.
#pragma once

#include <cstddef>
#include <functional>

namespace velkin::core {

// Threads one conversion may use at once, the calling thread included. It
// starts as the processor count (or VELKIN_THREADS when that is a whole
// number of at least 1); a worker process of a pool of n gets its share.
int thread_budget();
void set_thread_budget(int threads);  // below 1 counts as 1

// Calls fn(i) for every i in [0, n): the calling thread and up to
// thread_budget() - 1 pool threads each take the next index until none is
// left. Returns when every call has ended. When calls throw, the exception
// of the lowest index is rethrown (the others are dropped) after all ended;
// a call that throws Interrupted (core/interrupt.h) ends the loop early (no
// further index is started) and that is what is rethrown. Under an
// InterruptibleScope of the calling thread every index first looks at the
// interrupt flag.
// A call made from inside fn, or while another thread's loop is running,
// runs its indices in order on the calling thread.
void parallel_for(std::size_t n, const std::function<void(std::size_t)>& fn);

// Splits [0, n) into blocks of at least `grain` items (about four per
// thread) and calls fn(begin, end) for each block.
void parallel_blocks(std::size_t n, std::size_t grain, const std::function<void(std::size_t, std::size_t)>& fn);

// Calls fn(begin, end) over the n items (of item_bytes each) of a fresh or
// reused buffer, in blocks side by side when the buffer is large enough to pay for the threads
// (the kernel's page faults and zeroing of fresh pages are then shared out
// rather than all taken by the calling thread). For plain stores that cannot
// fail: no block looks at the interrupt flag, so a picture being made is
// never left half set by a Ctrl+C.
void parallel_stores(std::size_t n, std::size_t item_bytes, const std::function<void(std::size_t, std::size_t)>& fn);

}  // namespace velkin::core
