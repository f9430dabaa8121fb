// The processor's wide instructions. A few hot loops have AVX2 forms, taken
// only where the processor has them; both forms give the same results, and
// the tests turn the wide ones off to compare.
#pragma once

namespace velkin::core {

// Whether the AVX2 forms may run: the processor has them and they are allowed.
bool avx2_enabled() noexcept;
// false: the plain forms everywhere from now on; true: the AVX2 forms again
// where the processor has them.
void allow_avx2(bool allowed) noexcept;

}  // namespace velkin::core
