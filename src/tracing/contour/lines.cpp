/*
 * Derives directions from chain points in three independent steps: a smoothed tangent profile, a
 * total-least-squares line, and a snap to the image axes. Directions are unit vectors or atan2
 * angles in the image's x and y, and nothing is kept between calls.
 */
#include "tracing/contour/lines.h"

#include <cmath>

#include "core/errors.h"
#include "core/numeric.h"
#include "tracing/contour/constants.h"
#include "tracing/contour/smooth.h"
#include "tracing/contour/vec2.h"

namespace velkin::tracing::contour {

std::vector<double> _direction(const PointChain& P, double sig_pts, bool closed) {
    const std::size_t n = P.size();
    const PointChain Q = closed ? smooth_closed(P, sig_pts) : smooth_open(P, sig_pts);
    std::vector<double> ang(n);
    if (closed) {
        for (std::size_t i = 0; i < n; ++i) {
            // Adding n before subtracting 1 keeps the unsigned index from wrapping below zero at i
            // = 0.
            const Point d = Q[(i + 1) % n] - Q[(i + n - 1) % n];
            ang[i] = std::atan2(d.y, d.x);
        }
    } else {
        std::vector<double> xs(n), ys(n);
        for (std::size_t i = 0; i < n; ++i) {
            xs[i] = Q[i].x;
            ys[i] = Q[i].y;
        }
        const std::vector<double> gx = core::gradient(xs), gy = core::gradient(ys);
        for (std::size_t i = 0; i < n; ++i) ang[i] = std::atan2(gy[i], gx[i]);
    }
    // atan2 jumps by a full turn at the negative x axis; unwrapping makes a step from 3.1 to -3.1
    // continue at about 3.18.
    return core::unwrap(ang);
}

std::pair<Point, Point> _line_fit(std::span<const Point> P) {
    const std::size_t n = P.size();
    if (n == 0) throw core::ValueError("cannot fit a line to no points");
    double mx = 0.0, my = 0.0;
    for (const Point& p : P) {
        mx += p.x;
        my += p.y;
    }
    const Point c{mx / (double)n, my / (double)n};
    double sxx = 0.0, syy = 0.0, sxy = 0.0;
    for (const Point& p : P) {
        const double dx = p.x - c.x, dy = p.y - c.y;
        sxx += dx * dx;
        syy += dy * dy;
        sxy += dx * dy;
    }
    // The principal axis of the 2 x 2 scatter matrix: the first right
    // singular vector of the centred points.
    Point u;
    // Without covariance the axes are already principal. A tie goes to the horizontal, which also
    // covers coincident points, where all the sums are zero.
    if (sxy == 0.0) {
        u = sxx >= syy ? Point{1.0, 0.0} : Point{0.0, 1.0};
    } else {
        // Half the angle of (sxx - syy, 2 sxy) is the direction of largest spread: (0,0), (1,1),
        // (2,2) give atan2(4, 0) / 2, or 45 degrees.
        const double ang = 0.5 * std::atan2(2.0 * sxy, sxx - syy);
        u = Point{std::cos(ang), std::sin(ang)};
    }
    if (dot(P[n - 1] - P[0], u) < 0.0) u = -u;
    return {c, u};
}

Point _axis_snap(Point u, std::optional<double> limit_deg) {
    // An explicit 0 turns snapping off, whereas an absent limit falls back to the constant.
    const double lim = limit_deg ? *limit_deg : AXIS_SNAP_DEG;
    if (lim <= 0.0) return u;
    const double cap = std::cos(radians(lim));
    for (const Point ax : {Point{0.0, 1.0}, Point{1.0, 0.0}}) {
        const double d = dot(u, ax);
        // The absolute value accepts both senses of an axis and the sign restores the right one:
        // with a limit of 3 degrees (cap about 0.9986), (-0.9998, 0.02) becomes (-1, 0).
        if (std::fabs(d) >= cap) return d > 0.0 ? ax : -ax;
    }
    return u;
}

}  // namespace velkin::tracing::contour
