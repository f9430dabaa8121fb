// Hairline removal: a connected piece of an ink that is nowhere thicker than
// `max_thick`, runs between two other inks (the second most frequent ink
// around it holds at least HAIRLINE_SIDES of its ring), is not lighter than
// both of them by more than HAIRLINE_LIGHT in L* and lies within HAIRLINE_DE
// of at least one of them is split between its surroundings: each pixel
// takes the label of the nearest pixel outside every removed piece. Pieces
// touching transparent pixels stay.
#pragma once

#include "raster/image.h"
#include "tracing/cleanup/common.h"

namespace velkin::tracing::cleanup {

// lbl: inks 0 .. n_ink - 1, transparent label n_ink. rgb: H x W x 3 on
// 0..255. Every decision reads the label image as it was when the call
// began; the removal happens at once at the end. Edits lbl in place;
// returns false when nothing was removed (max_thick <= 0, n_ink < 2, no
// piece qualified).
bool remove_hairlines(LabelImage& lbl, const raster::ImageF& rgb, int n_ink, double max_thick);

}  // namespace velkin::tracing::cleanup
