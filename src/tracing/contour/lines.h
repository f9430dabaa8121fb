// Line-fit primitives shared by the straight-run search and the corner
// sharpening: the tangent direction profile of a chain, the least-squares
// line through points, and snapping of a direction onto an image axis.
#pragma once

#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "core/shapes.h"
#include "tracing/contour/point_chain.h"

namespace velkin::tracing::contour {

// The tangent angle (atan2(dy, dx), radians) at every point of P after
// smoothing it by sig_pts points (smooth_closed or smooth_open, no
// unshrink): central differences around the ring when closed, the
// numerical gradient along the chain otherwise; then unwrapped along the
// chain, so a closed ring's first and last angle differ by its total
// turning. An open chain needs at least two points (ValueError).
std::vector<double> _direction(const PointChain& P, double sig_pts, bool closed);

// (centroid, unit direction of largest spread of the centred points), the
// total-least-squares line. The direction is oriented from the first point
// towards the last; when they are at the same place along the line it
// keeps the sign of the principal axis (x component positive, or (0, 1)).
// Coincident or isotropic points still give a unit vector. No points ->
// ValueError.
std::pair<Point, Point> _line_fit(std::span<const Point> P);

// The axis (vertical first, then horizontal) within limit_deg degrees of u
// (|u . axis| >= cos limit), signed to u's side; otherwise u itself.
// No limit means AXIS_SNAP_DEG; a limit of 0 or less returns u.
Point _axis_snap(Point u, std::optional<double> limit_deg = std::nullopt);

}  // namespace velkin::tracing::contour
