// Polygon rasterising into one-bit masks.
//
// Coordinates: pixel (row i, column j) stands for the point (x = j, y = i),
// i.e. pixel centres sit on whole numbers (the convention of PIL's
// ImageDraw). Callers whose pixel (r, c) covers [c, c + 1] x [r, r + 1] move
// their points by (-0.5, -0.5) first.
//
// Fill rule: a pixel is filled when its centre lies inside the polygon under
// the chosen rule. A centre exactly on an edge counts with a half-open
// convention: an edge covers the scanlines y with min(y0, y1) <= y <
// max(y0, y1) (horizontal edges cover none), and on a scanline the span
// between two crossings x_a <= x_b fills the columns j with x_a <= j < x_b.
// So a centre on a left or top edge is inside, on a right or bottom edge
// outside, and two polygons that share an edge never both fill a pixel.
// Rings are closed implicitly (the last point joins the first); a ring of
// fewer than 3 points fills nothing; what falls outside the mask is clipped.
// Points must be finite (ValueError otherwise).
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "core/shapes.h"
#include "raster/image.h"

namespace velkin::raster {

enum class FillRule {
    EvenOdd,  // inside where a ray crosses the rings an odd number of times
    NonZero,  // inside where the rings' winding number is not zero
};

// The pixels fill_polygons sets in an h x w mask, as spans: span(row,
// first column, end column) for every row from the top, each row's spans
// from the left, disjoint, none empty.
void polygon_spans(int h, int w, const std::vector<std::vector<Point>>& rings, FillRule rule,
                   const std::function<void(int, int, int)>& span);

// Sets the pixels inside the rings (all rings together under `rule`) to value.
void fill_polygons(Mask& m, const std::vector<std::vector<Point>>& rings, FillRule rule, std::uint8_t value = 1);
void fill_polygon(Mask& m, const std::vector<Point>& ring, FillRule rule = FillRule::EvenOdd, std::uint8_t value = 1);

// Sets the pixels of the closed outline: every edge drawn as an 8-connected
// one-pixel line between its end points rounded half to even to whole
// pixels (one pixel per step along the longer axis, the other coordinate
// rounded half to even). A ring of one point draws that pixel.
void draw_polygon_outline(Mask& m, const std::vector<Point>& ring, std::uint8_t value = 1);

}  // namespace velkin::raster
