// Drawn-feature restore: after a vote between two inks, the pieces of either
// ink that the vote took for the most part are given back whole when their
// interior differs clearly in colour from the other ink around them.
#pragma once

#include <array>
#include <cstdint>

#include "raster/image.h"
#include "tracing/cleanup/common.h"

namespace velkin::tracing::cleanup {

// All images cover one box. For ink k = pair[0] (pieces of masks[0]), then
// k = pair[1] (masks[1]): every 8-connected piece of which fewer than
// DRAWN_SHARE of its pixels still carry k in `voted` is lost. With
// near = max(1, round-half-even(sigma / 3.5)), inside the piece's box grown
// by 4 near (cut to the images): the interior is the piece eroded near times
// by the 3 x 3 square (the whole piece when that leaves nothing); the ring
// holds the pixels of the other ink in `before` at chessboard distance
// near + 1 .. 3 near from the piece. When the ring is not empty and the
// L*a*b* distance of the mean colours of interior and ring reaches
// max(DRAWN_MIN_DE, DRAWN_DE x de), every pixel of the piece takes k in
// `voted`. `before`, `rgb` and `masks` are only read.
void _keep_drawn(LabelImage& voted, const LabelImage& before, const raster::ImageF& rgb,
                 std::array<std::int32_t, 2> pair, const std::array<const raster::Mask*, 2>& masks, double de,
                 double sigma);

namespace detail {
// max(1, round-half-even(sigma / 3.5)), clamped to a size a box can use.
int drawn_near(double sigma);
}  // namespace detail

}  // namespace velkin::tracing::cleanup
