// How curves and chains turn: the turning of a cubic, the cumulative
// turning of a chain and its half-way point, inflections and convexity.
// Angles in radians; the angle between two vectors is atan2(cross, dot).
#pragma once

#include <vector>

#include "tracing/contour/bezier.h"
#include "tracing/contour/point_chain.h"

namespace velkin::tracing::contour {

// Total absolute turning of the cubic's tangent over 33 even samples of
// t in [0, 1]; samples whose derivative is not longer than 1e-12 are
// skipped. 0.0 when fewer than two samples remain.
double _turn(const Bezier& bez);

// _turn(bez) <= limit, the atan2s left out where the turning is clearly
// within the limit (atan x <= x bounds each sample's turn).
bool turn_at_most(const Bezier& bez, double limit);

// 0, the running sums of the absolute turning at the interior points, and
// the total once more: N values for N >= 2 points ([0, 0] for two points);
// N zeros for a shorter chain.
std::vector<double> _turn_profile(const PointChain& P);

// The first point at which the cumulative turning reaches half the total
// (bisection, lowest index among equals); N / 2 when the chain turns by at
// most 1e-9.
int _half_turn_index(const PointChain& P);

// Whether the curvature numerator D1 x D2 changes sign over 25 samples of t
// in [0.02, 0.98], ignoring samples of at most 2 percent of its largest
// magnitude. False for a cubic without curvature (largest at most 1e-12).
bool _has_inflection(const Bezier& bez);

// Whether the chain turns essentially one way: |sum of signed turns| is at
// least 0.85 of the sum of absolute turns. A chain that turns by less than
// 1e-9 in all counts as convex.
bool _is_convex(const PointChain& P);

namespace detail {
// Signed turning at each interior point (N - 2 values, none for N < 3).
std::vector<double> signed_turns(const PointChain& P);
}  // namespace detail

}  // namespace velkin::tracing::contour
