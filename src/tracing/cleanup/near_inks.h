// Near-ink merge: inks whose mean colours lie closer than a colour distance
// are folded together, the closest pair first, each merged ink measured by
// the colour of all its pixels together.
#pragma once

#include "raster/image.h"
#include "tracing/cleanup/common.h"

namespace velkin::tracing::cleanup {

// Repeatedly joins the two closest inks (CIE76 distance of the L*a*b* values
// of their mean colours, recomputed after every join) while that distance is
// below max_de; the ink with more pixels survives (the lower index on equal
// counts) and every pixel of a joined ink takes the survivor's label. Ties
// between equally close pairs go to the lower first index, then the lower
// second one. Labels are never renumbered; the transparent label n_ink and
// values outside 0 .. n_ink - 1 never change and enter no mean.
// Edits lbl in place; returns false, with lbl untouched, when max_de <= 0,
// n_ink < 2 or nothing merged. rgb: H x W x 3 on 0..255, else ValueError.
bool merge_near_inks(LabelImage& lbl, const raster::ImageF& rgb, int n_ink, double max_de);

}  // namespace velkin::tracing::cleanup
