// Small outline geometry shared by the corner, line, fillet and assembly
// code: the 2-D cross product, point-to-segment distances and the points of
// a piece between two straight runs.
#pragma once

#include <span>
#include <vector>

#include "core/shapes.h"
#include "tracing/contour/line_run.h"
#include "tracing/contour/point_chain.h"

namespace velkin::tracing::contour {

// a.x * b.y - a.y * b.x.
inline double _cross(Point a, Point b) { return a.x * b.y - a.y * b.x; }

// The distance of every point to the segment from a to b (to a alone when
// the segment is shorter than 1e-6, i.e. |b - a|^2 < 1e-12).
std::vector<double> _seg_dist(std::span<const Point> pts, Point a, Point b);

// The points of `piece` from A's last point to B's first point, both
// included (none when B starts before A ends). With wrap (the join across
// the seam of a closed piece whose last row repeats its first, A the last
// run and B the first): rows A.i1 .. K - 1, then rows 1 .. B.i0. Indices
// beyond the piece are cut off as slices are.
PointChain _gap_points(const PointChain& piece, const LineRun& A, const LineRun& B, bool wrap);

// The end point of a well-formed segment; ValueError for a segment without
// points or a cubic without exactly three.
Point end_of(const Segment& s);

}  // namespace velkin::tracing::contour
