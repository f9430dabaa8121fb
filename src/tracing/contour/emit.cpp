/*
 * Decides when a straight line can stand for a chain or a cubic. Both tests measure a point's
 * offset as the cross product with the chord divided by its length, and _emit applies the cubic's
 * test to choose each output segment.
 */
#include "tracing/contour/emit.h"

#include <cmath>

#include "tracing/contour/vec2.h"

namespace velkin::tracing::contour {

bool _is_straight(const PointChain& P, double err) {
    if (P.empty()) return false;
    const Point a = P.front(), b = P.back(), d = b - a;
    const double L = norm(d);
    // Written as a negation so that a NaN length is refused too.
    if (!(L >= 1e-9)) return false;
    double worst = 0.0;
    for (const Point& p : P) {
        const double off = std::fabs((p.x - a.x) * d.y - (p.y - a.y) * d.x) / L;
        if (std::isnan(off)) return false;  // the largest distance is then NaN, which fails
        worst = std::max(worst, off);
    }
    return worst <= err;
}

bool _bez_is_line(const Bezier& bez, double eps) {
    const Point a = bez[0], b = bez[3], d = b - a;
    const double L = norm(d);
    if (L < 1e-9) return true;
    for (int k = 1; k <= 2; ++k) {
        const Point c = bez[k];
        const double off = std::fabs((c.x - a.x) * d.y - (c.y - a.y) * d.x) / L;
        if (off > eps) return false;
        // Position along the chord, 0 to 1. A control point 10 behind the start of a 100 long
        // chord gives -0.1, which keeps the cubic even with no sideways offset.
        const double tau = dot(c - a, d) / (L * L);
        if (tau < -0.05 || tau > 1.05) return false;
    }
    return true;
}

std::vector<Segment> _emit(std::span<const Bezier> beziers, double eps_line) {
    std::vector<Segment> out;
    out.reserve(beziers.size());
    for (const Bezier& bez : beziers) {
        if (_bez_is_line(bez, eps_line))
            out.push_back(Segment::line(bez[3]));
        else
            out.push_back(Segment::cubic(bez[1], bez[2], bez[3]));
    }
    return out;
}

}  // namespace velkin::tracing::contour
