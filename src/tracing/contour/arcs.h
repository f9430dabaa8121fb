// Circle fits and circle arcs written as cubics.
#pragma once

#include <numbers>
#include <span>

#include "core/shapes.h"
#include "tracing/contour/bezier.h"

namespace velkin::tracing::contour {

struct CircleFit {
    Point c;            // centre
    double r = 0.0;     // radius; 0 when the fit is degenerate
    double err = 0.0;   // largest radial deviation of the points; +inf when degenerate
};

// The algebraic least-squares circle 2 cx x + 2 cy y + s = x^2 + y^2
// (minimum-norm solution, singular values below eps * max(N, 3) of the
// largest cut), with r^2 = s + cx^2 + cy^2. r^2 <= 0 gives radius 0 and
// deviation +inf (also for no points: centre (0, 0)); so does a point set
// with a coordinate that is not finite. Collinear points are fitted too.
CircleFit fit_circle(std::span<const Point> P);

// The arc from p_start to p_end along the circle (c, r), leaving p_start
// the way t_start points (any length; at right angles to the circle's
// tangent, or zero, it runs towards increasing angle, clockwise on screen),
// as n = max(1, ceil(sweep / (1.03 max_step))) cubics of equal angle with
// handles of (4/3) tan(step / 4) r along the circle's tangents. The first
// cubic starts exactly at p_start and the last ends exactly at p_end; the
// joints lie on the circle. An end point at (or within 1e-6 rad past) the
// start gives the full circle. A non-finite sweep -> ValueError;
// max_step = 0 -> ZeroDivisionError.
BezierList arc_cubics(Point c, double r, Point p_start, Point p_end, Point t_start,
                      double max_step = std::numbers::pi / 2.0);

}  // namespace velkin::tracing::contour
