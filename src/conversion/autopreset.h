// The automatic preset choice: a picture whose colour steps are mostly soft
// (shaded) is an illustration, one that changes colour in few hard steps is
// an icon. Measured on a copy reduced to fit 640 x 640, median filtered and
// cut to 32 colours.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "raster/image.h"

namespace velkin::conversion {

// Soft-step share at or above which a picture counts as an illustration.
inline constexpr double SOFT_SHARE = 0.385;
// The analysis copy fits within SIDE x SIDE pixels.
inline constexpr int SIDE = 640;

// sRGB (0..255) to CIE L*a*b* (D65) in double precision: the tracer's
// conversion formula and constants, computed in doubles.
std::array<double, 3> _lab(const std::array<double, 3>& rgb);

// Of the neighbouring pixel pairs of the analysis copy whose palette indices
// differ, the share of soft steps (4 < dE < 20) among the visible ones
// (dE > 4); 0 when there is none. The picture is decoded as stored (no
// orientation) and composited over white. Decoding errors propagate.
double soft_share(const std::filesystem::path& src);

// "illustration" when soft_share(src) >= SOFT_SHARE, else "icon"; any
// ordinary error while measuring gives "icon".
std::string choose(const std::filesystem::path& src);

namespace detail {

// The analysis size of a w x h picture: unchanged when both sides are at
// most SIDE, else SIDE on the limiting side and the whole number next to
// the exact other side that keeps the aspect ratio closer (at least 1).
std::pair<int, int> analysis_size(int w, int h);

// 3 x 3 median of every channel, edge pixels repeated beyond the border.
raster::Image<std::uint8_t> median3(const raster::Image<std::uint8_t>& img);

struct Quantised {
    raster::Image<std::uint8_t> index;             // one palette index per pixel
    std::vector<std::array<std::uint8_t, 3>> palette;
};

// Median cut of an RGB picture to at most `colours` colours, no dithering:
// the box holding most pixels is split at the pixel median of its widest
// channel until there are enough boxes or none can be split; a box's colour
// is the mean of its pixels and every pixel takes its box's index.
Quantised median_cut(const raster::Image<std::uint8_t>& rgb, int colours);

// The counting of soft_share over an index image whose indices name rows
// of `lab` (L*a*b* colours): horizontal pairs, then vertical ones.
double step_share(const raster::Image<std::uint8_t>& index, const std::vector<std::array<double, 3>>& lab);

// The same for a quantisation, its palette converted with _lab.
double step_share(const Quantised& q);

}  // namespace detail

}  // namespace velkin::conversion
