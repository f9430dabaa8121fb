// The label image: one ink index per pixel from the palette, the edge mask,
// the anti-alias resolution of edge pixels and the Gaussian label smoothing
// of the pixel-tracer engine.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "raster/image.h"
#include "tracing/constants.h"
#include "tracing/palette/lab_image.h"
#include "tracing/palette/palette.h"

namespace velkin::tracing {

// int32 H x W: 0 .. n_ink - 1 are rows of the InkPalette; n_ink marks a
// transparent pixel (only with the transparent background, written by the
// trace after assign_labels). Passes take a label image and return the one
// to continue with.
using LabelImage = raster::ImageI;

// Rows of the colour lookup grid: 2^(3 LUT_BITS) = 2,097,152.
inline constexpr std::size_t LUT_ROWS = std::size_t(1) << (3 * LUT_BITS);

// The process-wide table of the L*a*b* values (3 floats per row) of the
// centres of the 2 x 2 x 2 cubes of 8-bit colours: row (r << 14) | (g << 7) | b
// holds srgb_to_lab(2r + 0.5, 2g + 0.5, 2b + 0.5). The values are made in
// blocks of 8 x 8 x 8 cubes on first need (assign_labels makes only the
// blocks its picture uses), each block once per process under a lock
// (concurrent callers wait for it), never rebuilt, kept until exit; this
// call makes every block and, once, this row-ordered copy of them all.
const float* lut_lab();

// Each pixel's ink: channels clipped to [0, 255], truncated to 8 bits, cut
// to 7 bits; the pixel takes the ink nearest (float32 score, lowest index on
// ties) to its cube's centre colour: the result of _nearest over the whole
// table, worked out for the table blocks the picture's pixels fall in, then
// one look-up per pixel. rgb: H x W x 3. palette_lab: k >= 1 inks (else
// ValueError). Values 0 .. k - 1 only.
LabelImage assign_labels(const raster::ImageF& rgb, std::span<const Lab> palette_lab);

// Pixels whose 3 x 3 window (cut to the picture) spans `threshold` or more
// in some RGB channel (0..255 units; channels are not added). A step between
// two flat areas marks one pixel on each side.
raster::Mask edge_mask(const raster::ImageF& rgb, double threshold = 20.0);

// Reconsiders every edge pixel carrying an ink label (< n_ink): among the
// pairs of inks i < j that both occur within `radius` pixels (Chebyshev) and
// whose RGB mean colours (taken from their non-edge pixels, else from all
// their pixels) differ, the pair whose segment passes nearest the pixel's
// colour wins if that distance plus the pixel's margin is strictly below the
// distance to its current ink's mean colour; the pixel then takes i when the
// projection lies below the midpoint, else j. The margin is 0 on thin parts
// of the pixel's own ink (no (radius + 1)-square wholly in the ink covers it)
// and `margin` elsewhere. edges: the edge mask, or null for edge_mask(rgb).
// Transparent pixels (label n_ink) never change nor count towards an ink.
// Returns a new label image; `*changed` (when given) is false when there was
// nothing to do (n_ink < 2, no edge pixel with an ink label) and the result
// is a copy of lbl. Shape mismatch or negative radius: ValueError.
LabelImage resolve_antialias(const LabelImage& lbl, const raster::ImageF& rgb, int n_ink, int radius,
                             const raster::Mask* edges = nullptr, double margin = 12.0, bool* changed = nullptr);

// The same on lbl itself: afterwards lbl holds what resolve_antialias would
// return (every pixel decided on the labels from before). Returns `changed`.
bool resolve_antialias_in_place(LabelImage& lbl, const raster::ImageF& rgb, int n_ink, int radius,
                                const raster::Mask* edges = nullptr, double margin = 12.0);

// Every pixel takes the label whose 0/1 mask, blurred by a Gaussian of
// `sigma` (nearest border, columns then rows, float32 intermediate), is
// highest there; ties go to the lower label. Masks come from lbl only; labels
// outside 0 .. n_labels - 1 count as no label. With sigma <= 0.05 or
// n_labels < 2 the result is a copy of lbl and `*changed` is false.
LabelImage smooth_labels(const LabelImage& lbl, int n_labels, double sigma, bool* changed = nullptr);

namespace detail {
// How many times this process has set up the lookup table (0 or 1); its
// blocks are filled afterwards, each once.
int lut_builds();
// Every table row's ink, as assign_labels uses them: equal to _nearest of
// the whole table (found block by block, scoring only the inks that can win).
std::vector<std::int32_t> lut_inks(std::span<const Lab> palette_lab);
// The colour sums resolve_antialias takes its ink colours from: for every
// ink the double sum of its pixels' colours off the edge (rows 0 .. n_ink - 1)
// and on it (rows n_ink .. 2 n_ink - 1), each equal to the sum added up in
// pixel order, and the pixel counts alike.
struct InkColourSums {
    std::vector<std::array<double, 3>> sum;
    std::vector<std::size_t> count;
};
InkColourSums ink_colour_sums(const LabelImage& lbl, const raster::ImageF& rgb, int n_ink,
                              const raster::Mask& edges);
}  // namespace detail

}  // namespace velkin::tracing
