/*
 * Evaluates cubics from their control points and measures point chains. The derivative functions
 * take the control point differences once and only weight them per parameter. For chains, _arc
 * supplies the positions that _tangent_at_start searches, and _unit turns the chord found there
 * into a direction or reports that it has none.
 */
#include "tracing/contour/curves.h"

#include <algorithm>
#include <cmath>

#include "core/errors.h"
#include "core/numeric.h"
#include "tracing/contour/vec2.h"

namespace velkin::tracing::contour {

std::vector<Point> _bez(const Bezier& p, std::span<const double> t) {
    std::vector<Point> out(t.size());
    for (std::size_t i = 0; i < t.size(); ++i) {
        const double u = t[i], mt = 1.0 - u;
        const double b0 = mt * mt * mt, b1 = 3.0 * mt * mt * u, b2 = 3.0 * mt * u * u, b3 = u * u * u;
        out[i] = b0 * p[0] + b1 * p[1] + b2 * p[2] + b3 * p[3];
    }
    return out;
}

std::vector<Point> _bez_d1(const Bezier& p, std::span<const double> t) {
    std::vector<Point> out(t.size());
    const Point d0 = p[1] - p[0], d1 = p[2] - p[1], d2 = p[3] - p[2];
    for (std::size_t i = 0; i < t.size(); ++i) {
        const double u = t[i], mt = 1.0 - u;
        out[i] = (3.0 * mt * mt) * d0 + (6.0 * mt * u) * d1 + (3.0 * u * u) * d2;
    }
    return out;
}

std::vector<Point> _bez_d2(const Bezier& p, std::span<const double> t) {
    std::vector<Point> out(t.size());
    const Point a = p[2] - 2.0 * p[1] + p[0], b = p[3] - 2.0 * p[2] + p[1];
    for (std::size_t i = 0; i < t.size(); ++i) {
        const double u = t[i];
        out[i] = (6.0 * (1.0 - u)) * a + (6.0 * u) * b;
    }
    return out;
}

std::optional<Point> _unit(Point v) {
    const double n = std::hypot(v.x, v.y);
    if (n > 1e-12) return v / n;
    return std::nullopt;
}

std::vector<double> _arc(const PointChain& P) {
    std::vector<double> s(P.size(), 0.0);
    for (std::size_t i = 1; i < P.size(); ++i) s[i] = s[i - 1] + dist(P[i], P[i - 1]);
    return s;
}

std::optional<Point> _tangent_at_start(const PointChain& P, std::span<const double> s, double span) {
    if (s.size() != P.size()) throw core::ValueError("arc positions and chain differ in length");
    const std::size_t N = P.size();
    if (N < 2) return std::nullopt;
    const double half = 0.5 * s[N - 1];
    // Half the length caps the span, so on a short chain the estimate stays within the half next
    // to the start.
    const double v = half < span ? half : span;
    std::size_t k = core::bisect_left(s, v);
    // Index 0 would give a zero chord, so at least 1 is taken. Positions 0, 2, 5, 10 with span 3
    // give v = 3 and k = 2.
    k = std::max<std::size_t>(1, std::min(k, N - 1));
    return _unit(P[k] - P[0]);
}

}  // namespace velkin::tracing::contour
