// How the process's heap treats the large buffers of a conversion. A trace
// makes and drops many whole-picture buffers, pass after pass; handed back
// to the system at once, each new one costs a page fault per page (and the
// kernel's zeroing) again, a good part of a trace's processor time.
#pragma once

namespace velkin::core {

// Buffers up to 128 MiB come from the heap and stay there when freed, for
// the next pass to reuse; one heap for all threads, so that the pool threads
// keep no heaps of their own. Call at the start of the process, before any
// thread runs. Without the GNU C library: nothing.
void keep_freed_buffers();

// Hands the freed memory the heap keeps back to the system; called after
// each conversion, so a long-lived process does not hold the peak of its
// largest picture.
void release_freed_buffers();

}  // namespace velkin::core
