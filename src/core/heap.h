// How the process's heap treats the large buffers of a conversion. A trace
// makes and drops many whole-picture buffers, pass after pass; handed back
// to the system at once, each new one costs a page fault per page (and the
// kernel's zeroing) again, a good part of a trace's processor time.
#pragma once

namespace velkin::core {

// Buffers up to 128 MiB come from the heap and stay there when freed, for
// the next pass (and the next picture of a worker) to reuse; the heap hands
// memory back to the system only when more than 256 MiB lie free at its
// end. One heap for all threads, so that the pool threads keep no heaps of
// their own. Call at the start of the process, before any thread runs.
// Without the GNU C library: nothing.
void keep_freed_buffers();

}  // namespace velkin::core
