// Separable resampling of 8-bit pictures (any channel count): bicubic
// (a = -0.5, two source pixels to each side) and Lanczos with three lobes.
// Output pixel centres map to (i + 0.5) / scale in source pixel units; when
// reducing, the filter's support widens by the reduction factor; taps beyond
// the border are dropped and the remaining weights rescaled to sum to 1.
// Results are rounded (halves to even) and limited to 0..255.
#pragma once

#include <cstdint>

#include "raster/image.h"

namespace velkin::raster {

enum class ResampleFilter { Bicubic, Lanczos3 };

Image<std::uint8_t> resample(const Image<std::uint8_t>& src, int out_width, int out_height,
                             ResampleFilter filter);

}  // namespace velkin::raster
