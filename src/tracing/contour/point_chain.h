// PointChain: points (x, y) in pixels in order along an outline or a piece of
// one, x along the columns, y along the rows (downwards); pixel (r, c) covers
// x in [c, c + 1] and y in [r, r + 1]. A closed ring does not repeat its
// first point at its end unless a caller appends it (and then says so).
// Rings from iso_contours have at least 4 points and keep the region on
// their right-hand side as drawn (outer outlines clockwise on screen).
#pragma once

#include <vector>

#include "core/shapes.h"

namespace velkin::tracing::contour {

using PointChain = std::vector<Point>;

}  // namespace velkin::tracing::contour
