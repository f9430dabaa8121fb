// Colour sums of runs of pixels whose values are whole numbers. Such sums
// are exact in any order (far below 2^53), so a run's sum added at once to
// a running sum of whole numbers gives the very double the pixels give added
// one after another; the run is summed in 32-bit lanes, eight pixels at a
// time.
#pragma once

#include <cstddef>
#include <cstdint>

namespace velkin::tracing {

// The sums of a run, all its pixels and those off the edge, per channel.
struct WholeRunSums {
    std::int64_t all[3] = {0, 0, 0};
    std::int64_t inner[3] = {0, 0, 0};
    long long n_inner = 0;
};

// The sums of the n pixels (interleaved RGB floats) from px, when every
// value of them is a whole number from 0 to 65535 (-0 counts as 0): then
// true and `out` holds them; false when one is not (out is then of no use).
// on_edge: one byte per pixel, the pixels with 0 count as inner; null for no
// inner sums. Only where core::avx2_enabled(): the AVX2 form.
bool whole_run_sums(const float* px, const std::uint8_t* on_edge, std::size_t n, WholeRunSums& out);

}  // namespace velkin::tracing
