// Where the contour engine writes a straight line instead of a curve, and
// the conversion of fitted cubics into outline segments.
#pragma once

#include <span>
#include <vector>

#include "core/shapes.h"
#include "tracing/contour/bezier.h"
#include "tracing/contour/point_chain.h"

namespace velkin::tracing::contour {

// Whether every point of P lies within err of the infinite line through its
// first and last point. A chain whose ends are less than 1e-9 apart is
// never straight (nor is an empty one).
bool _is_straight(const PointChain& P, double err);

// Whether a cubic is straight: true when its end points are less than 1e-9
// apart; otherwise both control points must lie within eps of the chord's
// line and project onto the chord between -0.05 and 1.05 of its length.
bool _bez_is_line(const Bezier& bez, double eps);

// One segment per cubic, in order: a line to the end point when the cubic
// is straight within eps_line, else the cubic's control points and end.
std::vector<Segment> _emit(std::span<const Bezier> beziers, double eps_line);

}  // namespace velkin::tracing::contour
