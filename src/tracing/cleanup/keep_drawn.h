// Drawn-feature restore: after a vote between two inks, the pieces of either
// ink that the vote took for the most part are given back whole when their
// interior differs clearly in colour from the other ink around them.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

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

// The colour test of one lost piece: the pixels of `ids` (rows of
// ids_stride entries) equal to c, whose
// bounding box is `ob`, inside `frame` (all images share one coordinate
// system; nothing outside the frame is read). Interior and ring as in
// _keep_drawn, the ring taken within ob grown by `grow` cut to the frame.
// True when the piece is to be given back. to_piece and to_out are scratch.
bool drawn_piece_differs(const std::int32_t* ids, std::size_t ids_stride, std::int32_t c, const LabelImage& before,
                         const raster::ImageF& rgb, const raster::Box& frame, const raster::Box& ob,
                         std::int32_t other, int near, long long grow, double threshold, std::vector<int>& to_piece,
                         std::vector<int>& to_out);
}  // namespace detail

}  // namespace velkin::tracing::cleanup
