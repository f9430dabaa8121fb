// Flicker merge: a connected piece of an ink whose mean colour lies within
// `max_de` of the colour that a neighbouring ink shows in a thin band around
// the piece goes wholly to that ink. Only inks that cover at least
// FLICKER_ALONG of the piece's inked border are considered, the nearest
// wins (the lower ink on a tie). Pieces are handled smallest first and every
// merge is seen by the pieces handled after it.
#pragma once

#include "raster/image.h"
#include "tracing/cleanup/common.h"

namespace velkin::tracing::cleanup {

// lbl: inks 0 .. n_ink - 1, transparent label n_ink (never merged, never
// counted). rgb: H x W x 3 on 0..255. band: radius in pixels of the band in
// which a neighbour's colour is sampled (below 1 counts as 1). Distances are
// float32. Edits lbl in place; returns false when no piece merged.
bool merge_flicker(LabelImage& lbl, const raster::ImageF& rgb, int n_ink, double max_de, double band);

}  // namespace velkin::tracing::cleanup
