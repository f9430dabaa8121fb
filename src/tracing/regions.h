// Region building: the cleaned label image becomes the list of regions to
// trace, one per 8-connected piece of every ink, holes filled, largest
// first, optionally grown under the regions drawn after it; with shared-border
// tracing also the region-id image and the colours and areas by region id.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "raster/image.h"
#include "tracing/abut/cracks.h"
#include "tracing/geometry/underlap.h"
#include "tracing/options.h"
#include "tracing/palette/labels.h"

namespace velkin::tracing {

using RegionIdMap = abut::RegionIdMap;

// The mean colour (float64 sums and division) of the pixels of pixels_rgb
// under mask_inner when it holds a set pixel, else under mask_all. The masks
// have the picture's height and width; mask_all must hold a set pixel (an
// empty mask_all gives NaN channels).
std::array<double, 3> mean_colour(const raster::ImageF& pixels_rgb, const raster::Mask& mask_all,
                                  const raster::Mask& mask_inner);

// What region building leaves for the region loop.
struct RegionSet {
    std::vector<InkRegion> regions;             // drawing order, largest area first
    std::optional<RegionIdMap> rid;             // only with opt.abut: ids before sorting, -1 elsewhere
    std::vector<std::array<double, 3>> abut_rgb;  // by region id (only with rid)
    std::vector<std::int64_t> abut_area;          // by region id (only with rid)
};

// The working values of the trace that region building reads. col: the
// h x w x 3 colour picture; lbl: the cleaned labels (0 .. n_ink - 1 inks,
// n_ink transparent); edges: the colour-edge mask; scale: the trace scale.
struct RegionInputs {
    const TraceOptions* opt = nullptr;
    const raster::ImageF* col = nullptr;
    const LabelImage* lbl = nullptr;
    int n_ink = 1;
    const raster::Mask* edges = nullptr;
    bool has_transparency = false;
    double scale = 1.0;
};

// Shape mismatches between col, lbl and edges: ValueError.
RegionSet build_regions(const RegionInputs& in);

namespace detail {

// Ink index -> mean colour from its pixels off the colour edges (all its
// pixels when every one lies on an edge); no value for an ink without pixels.
std::vector<std::optional<std::array<double, 3>>> ink_colours(const raster::ImageF& col, const LabelImage& lbl,
                                                              int n_ink, const raster::Mask& edges);

// The snap table: every present ink to pure black or white (the nearer, black
// on a tie) when each lies within bw_snap (L*a*b*) of one of them; otherwise
// empty. bw_snap <= 0: empty.
std::vector<std::optional<std::array<double, 3>>> snap_table(
    const std::vector<std::optional<std::array<double, 3>>>& ink_rgbs, double bw_snap);

// The per-channel median of the rim of col (first row, last row, first
// column, last column; corners twice), the mean of the two middle values
// for an even count, in single precision.
std::array<float, 3> rim_median(const raster::ImageF& col);

// The 8-connected pieces of the inks 0 .. n_ink - 1 of a label image (other
// values belong to no piece), numbered in the raster order of their first
// pixels as label_values numbers them, kept as row runs.
struct InkPieces {
    struct Run {
        int y, c0, c1;       // row, columns [c0, c1)
        std::int32_t piece;  // its piece; -1 for the runs in `clear`
    };
    std::vector<Run> runs;                  // every ink pixel once, in raster order
    std::vector<std::int32_t> ink;          // by piece
    std::vector<raster::Box> box;           // by piece
    std::vector<std::size_t> first;         // piece p's runs: order[first[p] .. first[p + 1])
    std::vector<std::size_t> order;         // run indices by piece, each piece's in raster order
    std::vector<Run> clear;                 // the runs of value n_ink, in raster order
    std::vector<std::size_t> clear_row;     // row y's clear runs: clear[clear_row[y] .. clear_row[y + 1])
};
InkPieces ink_pieces(const LabelImage& lbl, int n_ink);

// binary_fill_holes with edge-neighbour background: the set pixels of m
// (as 1) plus every unset pixel from which no path of unset edge
// neighbours leads to the border.
raster::Mask filled_holes(const raster::Mask& m);

}  // namespace detail

}  // namespace velkin::tracing
