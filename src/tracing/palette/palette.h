// The ink palette of a trace: a deterministic weighted k-means over the
// colour histogram of the picture's flat areas, outlier inks for colour areas
// no ink reaches, merging of near inks, pruning of small ones and fill inks
// for large flat areas the palette still misses.
//
// Determinism: the only random numbers come from a generator seeded anew in
// every build_palette call, and every sum runs in a fixed order, so the same
// picture and arguments give bit-identical palettes in every run and process.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/random.h"
#include "raster/image.h"
#include "tracing/palette/lab_image.h"

namespace velkin::tracing {

// The inks of one trace: k >= 1 rows of (L*, a*, b*), float32, in the order
// they were built (never sorted). An ink's row index is its label.
using InkPalette = std::vector<Lab>;

inline constexpr std::size_t NEAREST_CHUNK = 262144;

// ---------------------------------------------------------- nearest ink

// For each of n colours (3n floats, interleaved) the index of the nearest of
// k >= 1 centres (3k floats), written to out[0 .. n). The choice is made on
// the float32 score |c|^2 - 2 x . c (the squared distance minus |x|^2);
// among equal smallest scores the lowest index wins. Rows are handled in
// blocks of `chunk`; a row's result does not depend on its block.
void _nearest(const float* x, std::size_t n, const float* centers, std::size_t k, std::int32_t* out,
              std::size_t chunk = NEAREST_CHUNK);

// The same over lists; double input is rounded to float32 first. An empty
// `centers` is a caller error (ValueError).
std::vector<std::int32_t> _nearest(std::span<const Lab> x, std::span<const Lab> centers,
                                   std::size_t chunk = NEAREST_CHUNK);
std::vector<std::int32_t> _nearest(std::span<const Lab64> x, std::span<const Lab64> centers,
                                   std::size_t chunk = NEAREST_CHUNK);

// ---------------------------------------------------------- weighted k-means

struct KMeansResult {
    std::vector<Lab64> centers;  // k' centres, in seeding order
    std::vector<double> counts;  // total weight nearest to each, all > 0
};

// Weighted k-means++ seeding from `rng` (one uniform draw per seeded centre;
// a draw takes the first index whose cumulative probability exceeds the
// draw), stopped early when the weighted squared distances sum to 1e-9 or
// less, then `_lloyd`; centres that end with no weight are dropped.
// 1 <= k' <= max(1, min(k, n)); k <= 0 counts as 1. `weights` (n values,
// each > 0) default to 1. An empty x gives an empty result.
KMeansResult _kmeans(std::span<const Lab64> x, std::int64_t k, core::Rng& rng,
                     std::optional<std::span<const double>> weights = std::nullopt, int iters = 30);

// Weighted Lloyd iteration: at most `iters` rounds of nearest-centre
// assignment (float32 search) and weighted means (float64); a centre without
// members stays; stops once no coordinate moved by 0.01 or more. Row order
// is kept; iters <= 0 gives `centers` back unchanged.
std::vector<Lab64> _lloyd(std::span<const Lab64> x, std::span<const double> w, std::vector<Lab64> centers,
                          int iters = 30);

// ---------------------------------------------------------- flat area

// valid AND (largest per-channel range over the size x size window < 20).
// Invalid pixels' colours still enter their valid neighbours' windows.
raster::Mask _flat_mask(const raster::ImageF& rgb, const raster::Mask& valid, int size);

// ---------------------------------------------------------- fill inks

// Appends up to 16 inks (one per pass) for colour areas that no ink reaches:
// among the 64 heaviest entries farther than `gate` (strictly) from their
// nearest ink, the one whose ball of entries within FILL_PEAK_DE weighs most
// (the earlier on equal weight) is taken; the ball's weighted mean becomes an
// ink when the ball weighs at least FILL_AREA x min_px and the ball's pixels
// inside `base` keep, after one erosion by the 21-cell 5 x 5 disc, at least
// FILL_CORE x FILL_AREA x min_px pixels (x step^2). A failing ball's entries
// are never candidates again; so are, after an ink is added, the ball's
// entries within FILL_PEAK_DE of that ink (see palette.cpp). When a pass
// finds nothing with passes left, the remaining passes take a second look:
// an entry is then far when it lies at least FILL_PEAK_DE from its ink's
// heaviest entry and farther than min(gate, SECOND_LOOK_DE) from the
// weighted mean of the ink's entries within FILL_PEAK_DE of that entry (the
// colour the ink mostly stands for); a second-look pass that finds nothing
// ends the search. In the second look a ball that keeps no such core, and
// whose ink lies farther than twice that distance from every ink and
// dominant colour, is taken when the valid pixels nearer its ink than any other ink,
// kept by a 3 x 3 majority, keep that core and it is at least FILL_CORE of
// them; balls the first look turned down for want of a core are weighed
// again there.
// `centers` come back first, in order, as float32. x / w / used describe the
// histogram entries (L*a*b* mean, weight in full-picture pixels, 15-bit
// colour code); rgb / base / valid are on the sampled grid whose pixels
// stand for step x step picture pixels.
InkPalette _flat_fill_inks(std::span<const Lab64> centers, std::span<const Lab64> x, std::span<const double> w,
                           std::span<const std::int32_t> used, const raster::ImageF& rgb, const raster::Mask& base,
                           const raster::Mask& valid, int step, double gate, double min_px);

// ---------------------------------------------------------- the palette

// The inks of a picture. rgb: H x W x 3 on 0..255 (not modified); valid:
// H x W, the pixels that may contribute; colors: the detail level 1..100;
// min_px: the smallest weight (full-picture pixels) of an outlier group or a
// final ink; fills <= 0 switches the fill inks off, otherwise their gate is
// the merge distance x fills; fine: full-resolution flat mask (window 3) and
// 64 outlier rounds instead of 32. A picture without usable pixels gives the
// single white ink (100, 0, 0). Shape mismatches: ValueError.
InkPalette build_palette(const raster::ImageF& rgb, const raster::Mask& valid, std::int64_t colors,
                         double min_px = 25.0, std::uint64_t seed = 0, double fills = 0.6, bool fine = false);

namespace detail {

// The merge distance and the k-means ink count of a detail level.
double merge_distance(std::int64_t colors);
std::int64_t max_inks(std::int64_t colors);

// The sampling step of a picture whose sides are `longer` and `shorter`.
int sampling_step(int longer, int shorter);
// Whether a picture counts every valid pixel rather than its flat ones
// (`grid_shorter`: the sampled grid's shorter side).
bool thin_strip(int longer, int shorter, int grid_shorter);

// The sampled colour histogram of the palette build.
struct ColourHistogram {
    int step = 1;                    // sampling step
    raster::ImageF rgb;              // the sampled picture; empty when step is 1 (the picture itself)
    raster::Mask base;               // the pixels counted (flat, or valid)
    raster::Mask valid;              // the valid pixels of the sampled grid
    std::vector<std::int32_t> used;  // occupied 15-bit codes, ascending
    std::vector<Lab64> x;            // L*a*b* of each used bin's mean colour
    std::vector<double> w;           // each used bin's count x step x step
};
ColourHistogram colour_histogram(const raster::ImageF& rgb, const raster::Mask& valid, bool fine);

// The 15-bit code of a colour: channels clipped to 0..255, truncated,
// shifted right by 3, red in bits 14..10, green 9..5, blue 4..0.
std::int32_t colour_code(float r, float g, float b);

// Merges the nearest pair of inks closer than merge_de (strictly; the first
// pair in (i, j) scan order among equal distances) into their count-weighted
// mean at the lower position, until no pair is that close. Edits in place.
void merge_inks(std::vector<Lab64>& inks, std::vector<double>& counts, double merge_de);

}  // namespace detail

}  // namespace velkin::tracing
