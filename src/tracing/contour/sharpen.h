// Corner sharpening: blur-rounded corners of a closed outline rebuilt as
// the crossing point of straight lines fitted to their two flanks.
#pragma once

#include <optional>
#include <span>
#include <vector>

#include "core/shapes.h"
#include "tracing/contour/corner_fix.h"
#include "tracing/contour/point_chain.h"

namespace velkin::tracing::contour {

// One flank of a corner: a point of the fitted flank line (the centroid of
// the points it was fitted to), its unit direction pointing away from the
// corner, and the number k of walked points next to the corner that lie
// off the line (the rounded zone).
struct Flank {
    Point cen;
    Point u;
    int k = 0;
};

// Walks from corner c in direction `step` (-1 or +1) around the loop P,
// at most `stop` points and no further than `reach` of arc (s: the n + 1
// arc positions of the closed loop, the last the loop length), and fits the
// flank: the far half of the walk must lie within tol of one line, the walk
// must read as off-line points followed only by on-line points, and the
// on-line part must not bulge like a circle of radius below 2 * reach.
// No flank for fewer than 6 walked or 4 far points, or when a test fails.
// c outside the loop -> IndexError; a loop of length 0 -> ZeroDivisionError.
std::optional<Flank> _flank(const PointChain& P, std::span<const double> s, int c, int step, double reach, int stop,
                            double tol);

// The fix table of the given corners (ascending, distinct; each bounded by
// its neighbours in the list, cyclically) of the closed loop P: a corner
// gets an entry when both flanks fit, they run between 15 degrees and
// pi - min_angle apart (inclusive), they cross within `radius` of the
// corner point, the rounded zone is at most SHARPEN_ARC * radius of arc and
// every replaced point lies within max(2 tol, 0.2 radius) of the rebuilt
// corner's two edges. Empty for radius <= 0, no corners, fewer than 8
// points or a loop of zero length. A corner index outside the loop ->
// IndexError.
FixTable sharpen_corners(const PointChain& P, const std::vector<int>& corners, double window, double min_angle,
                         double tol, double radius);

}  // namespace velkin::tracing::contour
