// Curve and chain primitives: evaluation of a cubic and its derivatives,
// direction normalisation, arc length and the start tangent of a chain.
#pragma once

#include <optional>
#include <span>
#include <vector>

#include "tracing/contour/bezier.h"
#include "tracing/contour/point_chain.h"

namespace velkin::tracing::contour {

// B(t[i]) for every parameter.
std::vector<Point> _bez(const Bezier& p, std::span<const double> t);
// dB/dt at every parameter: 3 mt^2 (c1 - p0) + 6 mt t (c2 - c1) + 3 t^2 (p3 - c2).
std::vector<Point> _bez_d1(const Bezier& p, std::span<const double> t);
// d2B/dt2 at every parameter: 6 (1 - t) (c2 - 2 c1 + p0) + 6 t (p3 - 2 c2 + c1).
std::vector<Point> _bez_d2(const Bezier& p, std::span<const double> t);

// v divided by its length, or no vector when the length is not above 1e-12
// (NaN included).
std::optional<Point> _unit(Point v);

// The arc position of every point: 0 for the first, then the running sum of
// the step lengths.
std::vector<double> _arc(const PointChain& P);

// The unit direction from P[0] towards the first point whose arc position
// is at least min(span, half the chain's length), never P[0] itself (at
// most the last point). No vector when that direction has no length, or
// when P has fewer than two points. `s` is _arc(P) (another size ->
// ValueError). For the end tangent call it on the reversed chain with the
// distances from the end.
std::optional<Point> _tangent_at_start(const PointChain& P, std::span<const double> s, double span);

}  // namespace velkin::tracing::contour
