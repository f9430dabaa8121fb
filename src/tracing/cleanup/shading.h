// Shading smoothing: the border between two inks only a shade apart is
// smoothed by a Gaussian majority vote inside the area the two inks share,
// pair by pair, with the drawn features the vote swallowed given back.
#pragma once

#include <cstdint>

#include "raster/image.h"
#include "tracing/cleanup/common.h"

namespace velkin::tracing::cleanup {

// Off when sigma <= 0.05, n_ink < 2 or max_de <= 0. Ink colours (L*a*b* of
// the mean colour) and boxes are taken once, from the input. For every pair
// i < j of inks with pixels whose colour distance de is below max_de (or,
// with flat_de > max_de and flat_radius > 0, below flat_de: then only on
// flat pixels, where every channel varies by less than FLAT_RANGE over the
// (2 ceil(flat_radius) + 1)-square), inside the union of the two inks' boxes
// grown by ceil(3 sigma) + 1: when at least 32 pixels of j touch i (8
// directions), every pixel of i or j (flat ones only, for the far pairs)
// takes i where the Gaussian of i's mask (sigma, nearest border at the box's
// edge) is at least that of j's, else j; then _keep_drawn restores drawn
// pieces. Each pair reads the labels as left by the earlier pairs.
// Edits lbl in place; returns whether any label changed.
// rgb: H x W x 3, else ValueError.
bool smooth_shading(LabelImage& lbl, const raster::ImageF& rgb, int n_ink, double sigma, double max_de,
                    double flat_de = 0.0, double flat_radius = 0.0);

namespace detail {
// The vote over one box: every pixel of `both` takes i where the Gaussian of
// mi (nearest border at the box's edge, float32 results) is at least that of
// mj, else j; other pixels of `voted` are left alone. The values are those of
// raster::gaussian_filter over the whole box, computed only where both masks
// lie within the kernel's reach.
void shading_vote(const raster::Mask& mi, const raster::Mask& mj, const raster::Mask& both, double sigma,
                  std::int32_t i, std::int32_t j, LabelImage& voted);

// smooth_shading with every pair taking the vote over its whole box and
// _keep_drawn over the box: what the windowed vote and the floods from the
// changes must reproduce exactly.
bool smooth_shading_whole_box(LabelImage& lbl, const raster::ImageF& rgb, int n_ink, double sigma, double max_de,
                              double flat_de = 0.0, double flat_radius = 0.0);
}  // namespace detail

}  // namespace velkin::tracing::cleanup
