// One cubic through a chain with fixed end points and end directions, by
// least squares with Newton reparametrisation (Schneider's core step).
#pragma once

#include <span>
#include <utility>
#include <vector>

#include "tracing/contour/bezier.h"
#include "tracing/contour/point_chain.h"

namespace velkin::tracing::contour {

struct SingleFit {
    Bezier bez{};
    double e = 0.0;  // largest distance of a point from the curve at its parameter
    int split = 0;   // index of that point (the lowest of equal maxima)
};

// The best single cubic from P[0] to P[n - 1] leaving along t1 and arriving
// along t2 (t2 points from the end back into the curve): chord-length
// parameters (evenly spaced for a chain of zero length), a least-squares
// solve for the two handle lengths, then up to 8 reparametrisations, each
// kept only when it lowers the error by more than 0.0001. P must not be
// empty (ValueError).
SingleFit _single(const PointChain& P, Point t1, Point t2);

// The cubic [p0, p0 + a1 t1, p3 + a2 t2, p3] with least-squares handle
// lengths for the points at parameters u; both handles fall back to a third
// of the chord when the normal equations are singular (|det| <= 1e-12) or
// either length is not above 1e-6 of the chord.
Bezier _generate(const PointChain& P, std::span<const double> u, Point p0, Point p3, Point t1, Point t2);

// (largest distance between P[i] and B(u[i]), its index; the first of equal
// maxima, the first NaN if there is one).
std::pair<double, int> _max_err(const PointChain& P, const Bezier& bez, std::span<const double> u);

// One Newton step per point towards the nearest curve point, clipped to
// [0, 1], the ends pinned to 0 and 1, then made non-decreasing.
std::vector<double> _reparam(const PointChain& P, const Bezier& bez, std::span<const double> u);

namespace detail {

// _single on a chain whose arc positions (as _arc computes them) are
// already known; u is taken over as the working parameters.
SingleFit single_on(std::span<const Point> P, std::vector<double> u, Point t1, Point t2);

}  // namespace detail

}  // namespace velkin::tracing::contour
