// Stroke colour unification: where a thin line of the picture is split
// between two inks closer than `max_de`, every connected piece of the two
// inks' thin parts that holds pixels of both goes wholly to the ink with more
// pixels in it (the lower ink on a tie). Thick areas and all other inks stay.
#pragma once

#include "raster/image.h"
#include "tracing/cleanup/common.h"

namespace velkin::tracing::cleanup {

// lbl: inks 0 .. n_ink - 1 (labels from n_ink up are never read as inks nor
// written). rgb: H x W x 3 on 0..255. max_thick: width in pixels below which
// a part of an ink is thin (the disk of radius max(1, max_thick / 2) decides
// what is thin). max_de: L*a*b* distance; pairs strictly closer are handled,
// nearest first (ties by the lower inks). Ink colours are fixed when the
// call starts. Edits lbl in place; returns false when nothing changed.
bool unify_lines(LabelImage& lbl, const raster::ImageF& rgb, int n_ink, double max_thick, double max_de);

}  // namespace velkin::tracing::cleanup
