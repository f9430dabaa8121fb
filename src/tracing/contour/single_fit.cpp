#include "tracing/contour/single_fit.h"

#include <algorithm>
#include <cmath>
#include <tuple>

#include "core/errors.h"
#include "core/numeric.h"
#include "tracing/contour/curves.h"
#include "tracing/contour/vec2.h"

namespace velkin::tracing::contour {

namespace {

Bezier generate_on(std::span<const Point> P, std::span<const double> u, Point p0, Point p3, Point t1, Point t2) {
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

// B(u) at one parameter, term for term as _bez computes it for a list.
inline Point bez_at(const Bezier& p, double u) {
    const double mt = 1.0 - u;
    const double b0 = mt * mt * mt, b1 = 3.0 * mt * mt * u, b2 = 3.0 * mt * u * u, b3 = u * u * u;
    return b0 * p[0] + b1 * p[1] + b2 * p[2] + b3 * p[3];
}

std::pair<double, int> max_err_of(std::span<const Point> P, const Bezier& bez, std::span<const double> u) {
    double best = 0.0;
    int k = -1;
    for (std::size_t i = 0; i < u.size() && i < P.size(); ++i) {
        const double d = dist(bez_at(bez, u[i]), P[i]);
        if (std::isnan(d)) return {d, (int)i};  // numpy's argmax stops at the first NaN
        if (k < 0 || d > best) {
            best = d;
            k = (int)i;
        }
    }
    return {best, std::max(k, 0)};
}

// The reparametrisation of _reparam, written over u in place (each step
// reads only its own parameter before writing it).
void reparam_in_place(std::span<const Point> P, const Bezier& bez, std::span<double> u) {
    const std::size_t n = u.size();
    const Point d0 = bez[1] - bez[0], d1 = bez[2] - bez[1], d2 = bez[3] - bez[2];
    const Point a = bez[2] - 2.0 * bez[1] + bez[0], b = bez[3] - 2.0 * bez[2] + bez[1];
    for (std::size_t i = 0; i < n; ++i) {
        const double t = u[i], mt = 1.0 - t;
        const Point B = bez_at(bez, t);
        const Point D1 = (3.0 * mt * mt) * d0 + (6.0 * mt * t) * d1 + (3.0 * t * t) * d2;
        const Point D2 = (6.0 * (1.0 - t)) * a + (6.0 * t) * b;
        const Point diff = B - P[i];
        const double num = dot(diff, D1);
        const double den = dot(D1, D1) + dot(diff, D2);
        double o = t;
        if (std::fabs(den) > 1e-12) o = t - num / den;
        // numpy.clip keeps NaN.
        if (o < 0.0) o = 0.0;
        if (o > 1.0) o = 1.0;
        u[i] = o;
    }
    if (n == 0) return;
    u[0] = 0.0;
    u[n - 1] = 1.0;
    // Running maximum; a NaN, once met, stays (numpy.maximum.accumulate).
    for (std::size_t i = 1; i < n; ++i) {
        const double x = u[i - 1], y = u[i];
        u[i] = (std::isnan(x) || std::isnan(y)) ? std::nan("") : std::max(x, y);
    }
}

}  // namespace

Bezier _generate(const PointChain& P, std::span<const double> u, Point p0, Point p3, Point t1, Point t2) {
    return generate_on(P, u, p0, p3, t1, t2);
}

std::pair<double, int> _max_err(const PointChain& P, const Bezier& bez, std::span<const double> u) {
    return max_err_of(P, bez, u);
}

std::vector<double> _reparam(const PointChain& P, const Bezier& bez, std::span<const double> u) {
    std::vector<double> out(u.begin(), u.end());
    reparam_in_place(P, bez, out);
    return out;
}

namespace detail {

SingleFit single_on(std::span<const Point> P, std::vector<double> u, Point t1, Point t2) {
    const std::size_t n = P.size();
    if (n == 0) throw core::ValueError("cannot fit a cubic to an empty chain");
    if (u.size() != n) throw core::ValueError("arc positions and chain differ in length");
    const double total = u[n - 1];
    if (total > 0.0) {
        for (std::size_t i = 0; i < n; ++i) u[i] = u[i] / total;
    } else {
        u = core::linspace(0.0, 1.0, (std::int64_t)n);
    }
    SingleFit best;
    best.bez = generate_on(P, u, P[0], P[n - 1], t1, t2);
    std::tie(best.e, best.split) = max_err_of(P, best.bez, u);
    for (int it = 0; it < 8; ++it) {
        reparam_in_place(P, best.bez, u);
        const Bezier nb = generate_on(P, u, P[0], P[n - 1], t1, t2);
        const auto [ne, nsplit] = max_err_of(P, nb, u);
        if (ne >= best.e - 0.0001) break;
        best.bez = nb;
        best.e = ne;
        best.split = nsplit;
    }
    return best;
}

}  // namespace detail

SingleFit _single(const PointChain& P, Point t1, Point t2) {
    if (P.empty()) throw core::ValueError("cannot fit a cubic to an empty chain");
    return detail::single_on(P, _arc(P), t1, t2);
}

}  // namespace velkin::tracing::contour
