/*
 * Joins a run-time probe of the processor, made once and kept, with a process-wide atomic switch;
 * AVX2 counts as enabled only when both agree.
 */
#include "core/cpu.h"

#include <atomic>

namespace velkin::core {

namespace {
std::atomic<bool> g_allowed{true};

bool processor_has_avx2() noexcept {
    static const bool yes = __builtin_cpu_supports("avx2");
    return yes;
}
}  // namespace

bool avx2_enabled() noexcept { return g_allowed.load(std::memory_order_relaxed) && processor_has_avx2(); }

void allow_avx2(bool allowed) noexcept { g_allowed.store(allowed, std::memory_order_relaxed); }

}  // namespace velkin::core
