// Blend-band split: thin components of an in-between ink lying between two
// other inks, whose colours ramp from the one to the other across the
// component, are divided between those two inks.
#pragma once

#include <array>
#include <vector>

#include "raster/image.h"
#include "tracing/cleanup/common.h"
#include "tracing/constants.h"

namespace velkin::tracing::cleanup {

// With r = max(1, max_thick / 2): core pixels lie farther than r - 0.5 from
// every pixel that has a 4-neighbour of another label; loose pixels lie
// farther than r from every core pixel (all pixels are loose when there is
// no core). Ink by ink in ascending order, the 8-connected components of the
// loose pixels of the ink (labels as left by the splits so far) are tested:
// at least BAND_MIN_PX pixels; no transparent 8-neighbour; own ink at most
// BAND_OWN of the ring; thickness at most max_thick; the two most frequent
// neighbour inks a, b covering at least BAND_SIDES and together 1 -
// BAND_OTHERS of the other-ink ring pixels; the component's mean L*a*b*
// colour at position t in BAND_T on the line from a's colour to b's and
// within blend_de of it; its pixels' colour positions rising from a's side
// to b's by at least BAND_RAMP and correlating with the spatial position u
// (distance to a / (distance to a + distance to b), measured inside the
// component's box) by at least BAND_CORR. Such a component gives its pixels
// with u below the share of pixels on a's side of the colour midpoint to a,
// the others to b. Ink colours are means over the current labels, computed
// when first asked for and again after a split gave the ink pixels.
// Edits lbl in place; returns whether any pixel changed (false at once for
// max_thick <= 0 or n_ink < 2). rgb: H x W x 3, else ValueError.
bool split_blend_bands(LabelImage& lbl, const raster::ImageF& rgb, int n_ink, double max_thick,
                       double blend_de = BLEND_DE);

namespace detail {
// The pixels whose Euclidean distance (between centres, as the exact
// distance transform gives it) to some set pixel of `seed` is at most
// `reach`; the picture's edge is no seed. Small reaches test the offsets of a
// disc, large ones threshold the distance transform.
raster::Mask within_distance(const raster::Mask& seed, double reach);
// The same into `out`, with `gap` as scratch; each keeps its memory when it
// already has the seed's shape.
void within_distance_into(const raster::Mask& seed, double reach, raster::Mask& out, raster::Mask& gap);

// An upper bound on |raster-order double sum - exact sum| over n
// non-negative pixels whose exact sum is at most `total` (the classic bound
// of a running sum, (n - 1) * 2^-53 * total, a little widened).
double running_sum_bound(long long n, double total);

// Whether the float32 mean RgbSum::mean gives for the raster-order sum of an
// ink's non-negative pixels is est.mean(), known without that sum: est holds
// the exact count and per channel sums within err[c] of the exact sums. True
// when every sum the raster order can give rounds to est's mean.
bool mean_is_certain(const RgbSum& est, const std::array<double, 3>& err);

// For every set pixel of `own` (a mask over `box` of lbl), in raster
// order, the distance to the nearest pixel of label ink[j] inside the box,
// as raster::distance_transform_edt of the box's mask "not ink[j]" gives it
// there (infinity everywhere when the box holds none), into dist[j].
void ink_distances(const LabelImage& lbl, const raster::Box& box, const raster::Mask& own, const std::int32_t ink[2],
                   std::vector<double> dist[2]);

// label_loose_components with the pixels to label given as a mask (H x W,
// else ValueError): the components of lbl over the set pixels of `keep`.
// Made in components.cpp, with the other labellings.
void label_masked_components(const LabelImage& lbl, int n_labels, const raster::Mask& keep, Components& out);

// raster::label_sizes (but for the unset pixels' count, left 0) and
// raster::find_objects of one labelling with `count` components, in one scan.
void sizes_and_boxes(const raster::ImageI& labels, int count, std::vector<long long>& sizes,
                     std::vector<raster::Box>& boxes);
}  // namespace detail

}  // namespace velkin::tracing::cleanup
