// Wisp and dirt removal: thin pieces of an ink that its solid body does not
// cover (wisps) and whole components of at most `dirt_px` pixels (dirt
// islands) go to the neighbouring ink whose colour is nearest to the piece's
// mean colour when that is within the limit (`sliver_de` instead of `max_de`
// for slivers that run along the target and next to a strongly different
// ink), or, for pieces thin enough, to the nearer end of a two-ink blend that
// the piece's colour lies on. Repeats while pieces move, at most `passes`
// times (at least once).
#pragma once

#include <optional>

#include "raster/image.h"
#include "tracing/cleanup/common.h"

namespace velkin::tracing::cleanup {

// lbl: inks 0 .. n_labels - 1; labels from n_labels up (the transparent
// label) are never cleaned, never receive pixels and are never candidates.
// rgb: H x W x 3 on 0..255. min_thick: thickness up to which a piece is thin
// (also the solid-body disk: radius max(1, min_thick / 2)). max_de, sliver_de
// and the blend distance BLEND_DE are L*a*b* distances. blend_thick: no value
// means max(2, min_thick / 1.5). An ink's colour is taken from the label
// image as it is when the colour is first needed and is then kept for the
// call. Edits lbl in place; returns false when nothing moved.
// n_labels above 32767: ValueError.
bool remove_wisps(LabelImage& lbl, const raster::ImageF& rgb, int n_labels, double min_thick, double max_de,
                  double dirt_px = 0.0, int passes = 3, double sliver_de = 0.0,
                  std::optional<double> blend_thick = std::nullopt);

}  // namespace velkin::tracing::cleanup
