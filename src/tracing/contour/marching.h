// Marching-squares outline extraction: the closed sub-pixel outlines of the
// area where a sampled field is at least a level.
#pragma once

#include <cstdint>
#include <vector>

#include "raster/image.h"
#include "tracing/contour/point_chain.h"

namespace velkin::tracing::contour {

// The closed rings of the area f >= level (a sample exactly at the level is
// inside). Sample (i, j) stands at the point (x, y) = (j, i). Every ring
// point lies on a grid edge between an inside and an outside sample, placed
// by linear interpolation to the level, computed in the precision of the
// field (single precision for an ImageF, whose level is taken as a float).
// Rings keep the inside on their right-hand side as drawn with y downwards
// (outer outlines clockwise on screen, positive shoelace sum; holes the
// other way), have at least 4 points and do not repeat their first point.
// Saddle cells join their two inside corners when the mean of the cell's
// four samples is at least the level. Outlines that reach the first or last
// row or column do not close and are dropped. The ring order and each
// ring's first point follow from the fixed case order of the extraction.
// A field of fewer than two rows or columns gives no ring. f must have one
// channel (ValueError otherwise).
std::vector<PointChain> iso_contours(const raster::ImageF& f, double level = 0.5);
std::vector<PointChain> iso_contours(const raster::ImageD& f, double level = 0.5);

struct SampleSpan {
    int c0, c1;  // columns [c0, c1) of one row
};

// iso_contours of a single-precision field for which spans[i] lists, for
// every row i, sorted and disjoint column spans such that any two
// neighbouring samples (edge or corner) outside the spans lie on one side
// of the level: only the cells with a corner in a span are looked at, and
// the rings are those of iso_contours(f, level). A spans list that does
// not have one entry per row -> ValueError.
std::vector<PointChain> iso_contours_near(const raster::ImageF& f, double level,
                                         const std::vector<std::vector<SampleSpan>>& spans);

namespace detail {

// The id of the grid edge on side `which` ('T', 'B', 'L', anything else:
// 'R') of cell (i, j) in a field of H x W samples: horizontal edges
// r * W + c, vertical edges H * W + r * W + c. The two cells that share an
// edge give it the same id.
std::int64_t edge_id(char which, std::int64_t i, std::int64_t j, std::int64_t H, std::int64_t W);

}  // namespace detail

}  // namespace velkin::tracing::contour
