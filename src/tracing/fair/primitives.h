// Primitive replacement: a smooth closed outline that is really a rounded
// box (circle, pill, rounded rectangle) or an ellipse is redrawn as that
// exact shape. The fits work in a local frame centred on the shape with its
// own axes; the outlines they build run with positive signed area.
#pragma once

#include <optional>
#include <vector>

#include "core/shapes.h"
#include "tracing/fair/measures.h"

namespace velkin::tracing::fair {

// An axis-aligned rounded box centred on the origin and its fit error (the
// largest absolute distance of a point from its outline).
struct BoxFit {
    double a = 0.0;   // half-width along x
    double b = 0.0;   // half-height along y
    double rr = 0.0;  // corner radius, 0 <= rr <= min(a, b)
    double e = 0.0;
};

// An axis-aligned ellipse centred on the origin and its fit error (the
// largest radial gap of a point from it).
struct EllipseFit {
    double a = 0.0;
    double b = 0.0;
    double e = 0.0;
};

// The principal frame of a point set: the mean and the unit direction of
// largest spread, snapped onto (1, 0) or (0, 1) when within AXIS_DEG of a
// picture axis.
struct Frame {
    Point c;
    Point u;
};

// Signed distance of every point of q from the outline of the rounded box
// (a, b, rr) centred on the origin: negative inside.
std::vector<double> _box_dist(const SampleArray& q, double a, double b, double rr);

// a, b = the 0.995 quantiles of |x| and |y|; the radius the first of 24
// evenly spaced shares 0.08 .. 1.0 of min(a, b) with the smallest error.
// An empty q -> IndexError.
BoxFit _fit_box(const SampleArray& q);

// Least squares x^2 s0 + y^2 s1 = 1 (minimum-norm solution, singular
// values up to eps x max(N, 2) of the largest count as zero); no value
// unless both coefficients are positive.
std::optional<EllipseFit> _fit_ellipse(const SampleArray& q);

// The rounded box from (-(a - rr), -b): sides (left out when their half
// length is not above 1e-9) and four corner cubics with handles KAPPA x rr.
Subpath _box_loop(double a, double b, double rr);

// The ellipse from (a, 0): four cubic quarter arcs.
Subpath _ellipse_loop(double a, double b);

// Mean and principal axis of P (at least one row).
Frame _frame(const SampleArray& P);

// The rounded box or ellipse that replaces the closed outline sampled by P
// (its first row repeated at the end), or no value: fewer than 12 rows,
// no extent along a local axis, or a best error above
// min(tol, PRIM_SHARE x half the smaller extent). The result runs with
// positive signed area in picture coordinates whatever the input's
// direction and ends exactly at its start.
std::optional<Subpath> primitive(const SampleArray& P, double tol);

}  // namespace velkin::tracing::fair
