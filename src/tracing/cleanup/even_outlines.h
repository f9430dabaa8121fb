// Outline evening: a dark outline whose inner border toward its fill is only
// a gradient in the picture keeps its usual stroke width there; the outline
// pixels deeper than that width, counted from the outline's outer side, go
// to the fill.
#pragma once

#include "raster/image.h"
#include "tracing/cleanup/common.h"

namespace velkin::tracing::cleanup {

// Ink pairs with at least min_border soft 4-neighbour pixel pairs (local
// colour range over a win x win square, win = max(3, round-half-even(window)
// | 1), below EVEN_SOFT x the larger per-channel difference of the two
// inks' mean colours, at least 1.0) are visited by (lower ink, higher ink).
// The darker ink (luminance 0.299 R + 0.587 G + 0.114 B of its mean colour;
// the higher index on equal luminance) is the outline d, the other the fill
// f. d's usual width w is 2 x the median distance-to-another-label over its
// ridge pixels (3 x 3 maxima of that distance no deeper than max_width / 2;
// at least 50 of them, else d is skipped). The soft fill pixels touching d
// (8 directions) are the border; inside the border pixels' box grown by
// ceil(4 w) + 2, pixels of d where the picture is soft, within 2.5 w of a
// border pixel and deeper than w but no deeper than 3 w from a pixel of a
// third label (the transparent label counts; the picture's edge and pixels
// beyond the box do not) take f. A box without a third label changes
// nothing. Every test reads the labels as they were on entry; a pixel chosen
// by two pairs ends with the fill of the pair visited last.
// Edits lbl in place; returns false, with lbl untouched, when max_width <= 0,
// n_ink < 2 or nothing changes. rgb: H x W x 3, else ValueError.
bool even_outlines(LabelImage& lbl, const raster::ImageF& rgb, int n_ink, double max_width, double window,
                   double min_border);

namespace detail {
// The Euclidean distance transform of m (unset pixels 0) where it is at most
// `limit` (0 <= limit <= 24), +infinity on set pixels farther from every
// unset one.
raster::ImageD bounded_distance(const raster::Mask& m, double limit);
}  // namespace detail

}  // namespace velkin::tracing::cleanup
