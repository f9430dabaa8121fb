#include "core/heap.h"

#include <climits>  // also brings the C library's __GLIBC__

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace velkin::core {

void keep_freed_buffers() {
#if defined(__GLIBC__)
    mallopt(M_MMAP_THRESHOLD, 128 << 20);
    mallopt(M_TRIM_THRESHOLD, 256 << 20);
    mallopt(M_ARENA_MAX, 1);
#endif
}

}  // namespace velkin::core
