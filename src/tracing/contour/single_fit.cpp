#include "tracing/contour/single_fit.h"

#include <algorithm>
#include <cmath>
#include <tuple>

#include "core/errors.h"
#include "core/numeric.h"
#include "tracing/contour/curves.h"
#include "tracing/contour/vec2.h"

namespace velkin::tracing::contour {

Bezier _generate(const PointChain& P, std::span<const double> u, Point p0, Point p3, Point t1, Point t2) {
    double c11 = 0.0, c12 = 0.0, c22 = 0.0, x1 = 0.0, x2 = 0.0;
    const std::size_t n = std::min(P.size(), u.size());
    for (std::size_t i = 0; i < n; ++i) {
        const double t = u[i], mt = 1.0 - t;
        const double b0 = mt * mt * mt, b1 = 3.0 * mt * mt * t, b2 = 3.0 * mt * t * t, b3 = t * t * t;
        const Point A1 = b1 * t1, A2 = b2 * t2;
        const Point R = P[i] - (b0 + b1) * p0 - (b2 + b3) * p3;
        c11 += dot(A1, A1);
        c12 += dot(A1, A2);
        c22 += dot(A2, A2);
        x1 += dot(R, A1);
        x2 += dot(R, A2);
    }
    const double det = c11 * c22 - c12 * c12;
    const double seg = dist(p0, p3);
    double a1 = seg / 3.0, a2 = seg / 3.0;
    if (std::fabs(det) > 1e-12) {
        const double alpha1 = (x1 * c22 - x2 * c12) / det;
        const double alpha2 = (c11 * x2 - c12 * x1) / det;
        if (alpha1 > 1e-6 * seg && alpha2 > 1e-6 * seg) {
            a1 = alpha1;
            a2 = alpha2;
        }
    }
    return Bezier{p0, p0 + a1 * t1, p3 + a2 * t2, p3};
}

std::pair<double, int> _max_err(const PointChain& P, const Bezier& bez, std::span<const double> u) {
    const std::vector<Point> Q = _bez(bez, u);
    double best = 0.0;
    int k = -1;
    for (std::size_t i = 0; i < Q.size() && i < P.size(); ++i) {
        const double d = dist(Q[i], P[i]);
        if (std::isnan(d)) return {d, (int)i};  // numpy's argmax stops at the first NaN
        if (k < 0 || d > best) {
            best = d;
            k = (int)i;
        }
    }
    return {best, std::max(k, 0)};
}

std::vector<double> _reparam(const PointChain& P, const Bezier& bez, std::span<const double> u) {
    const std::vector<Point> B = _bez(bez, u), D1 = _bez_d1(bez, u), D2 = _bez_d2(bez, u);
    std::vector<double> out(u.begin(), u.end());
    const std::size_t n = out.size();
    for (std::size_t i = 0; i < n; ++i) {
        const Point diff = B[i] - P[i];
        const double num = dot(diff, D1[i]);
        const double den = dot(D1[i], D1[i]) + dot(diff, D2[i]);
        if (std::fabs(den) > 1e-12) out[i] = u[i] - num / den;
        // numpy.clip keeps NaN.
        if (out[i] < 0.0) out[i] = 0.0;
        if (out[i] > 1.0) out[i] = 1.0;
    }
    if (n == 0) return out;
    out[0] = 0.0;
    out[n - 1] = 1.0;
    // Running maximum; a NaN, once met, stays (numpy.maximum.accumulate).
    for (std::size_t i = 1; i < n; ++i) {
        const double a = out[i - 1], b = out[i];
        out[i] = (std::isnan(a) || std::isnan(b)) ? std::nan("") : std::max(a, b);
    }
    return out;
}

SingleFit _single(const PointChain& P, Point t1, Point t2) {
    const std::size_t n = P.size();
    if (n == 0) throw core::ValueError("cannot fit a cubic to an empty chain");
    const std::vector<double> s = _arc(P);
    std::vector<double> u;
    if (s[n - 1] > 0.0) {
        u.resize(n);
        for (std::size_t i = 0; i < n; ++i) u[i] = s[i] / s[n - 1];
    } else {
        u = core::linspace(0.0, 1.0, (std::int64_t)n);
    }
    SingleFit best;
    best.bez = _generate(P, u, P[0], P[n - 1], t1, t2);
    std::tie(best.e, best.split) = _max_err(P, best.bez, u);
    for (int it = 0; it < 8; ++it) {
        u = _reparam(P, best.bez, u);
        const Bezier nb = _generate(P, u, P[0], P[n - 1], t1, t2);
        const auto [ne, nsplit] = _max_err(P, nb, u);
        if (ne >= best.e - 0.0001) break;
        best.bez = nb;
        best.e = ne;
        best.split = nsplit;
    }
    return best;
}

}  // namespace velkin::tracing::contour
