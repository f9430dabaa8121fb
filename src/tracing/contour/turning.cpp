/*
 * Measures how directions change along a path by summing atan2(cross, dot) between successive
 * directions: point differences for chains, sampled derivatives for cubics. The chain functions
 * build on signed_turns: the profile accumulates its absolute values, the half-way index bisects
 * that profile, and the convexity test sets the signed sum against the absolute one. For cubics,
 * turn_at_most tries a cheap upper bound and leaves undecided cases to _turn.
 */
#include "tracing/contour/turning.h"

#include <cmath>

#include "core/numeric.h"
#include "tracing/contour/curves.h"
#include "tracing/contour/vec2.h"

namespace velkin::tracing::contour {

namespace detail {

// Entry i belongs to point i + 1. For (0,0), (1,0), (1,1) the cross product is 1 and the dot 0,
// giving +pi/2; the reverse bend gives -pi/2.
std::vector<double> signed_turns(const PointChain& P) {
    std::vector<double> ang;
    if (P.size() < 3) return ang;
    ang.reserve(P.size() - 2);
    for (std::size_t i = 1; i + 1 < P.size(); ++i) {
        const Point a = P[i] - P[i - 1], b = P[i + 1] - P[i];
        ang.push_back(std::atan2(a.x * b.y - a.y * b.x, a.x * b.x + a.y * b.y));
    }
    return ang;
}

}  // namespace detail

double _turn(const Bezier& bez) {
    const std::vector<double> t = core::linspace(0.0, 1.0, 33);
    const std::vector<Point> D = _bez_d1(bez, t);
    std::vector<Point> tang;
    tang.reserve(D.size());
    for (const Point& d : D) {
        const double L = norm(d);
        // Dropping a vanishing derivative, as at t = 0 when the first two control points coincide,
        // means the next turn is measured between the neighbours that remain.
        if (L > 1e-12) tang.push_back(d / L);
    }
    if (tang.size() < 2) return 0.0;
    double total = 0.0;
    for (std::size_t i = 1; i < tang.size(); ++i) {
        const Point a = tang[i - 1], b = tang[i];
        total += std::fabs(std::atan2(a.x * b.y - a.y * b.x, a.x * b.x + a.y * b.y));
    }
    return total;
}

bool turn_at_most(const Bezier& bez, double limit) {
    // The sum of |cross| / dot of the derivatives kept (the same as _turn's
    // unit tangents' but for rounding) bounds the turning from above when
    // every dot is positive; it is taken only with a margin far wider than
    // that rounding, and a derivative only where its length is clearly on
    // one side of 1e-12.
    static const std::vector<double> t = core::linspace(0.0, 1.0, 33);
    const Point d0 = bez[1] - bez[0], d1 = bez[2] - bez[1], d2 = bez[3] - bez[2];
    double bound = 0.0;
    bool have = false, sure = std::isfinite(limit);
    Point prev{0.0, 0.0};
    for (std::size_t i = 0; i < t.size() && sure; ++i) {
        const double u = t[i], mt = 1.0 - u;
        const Point d = (3.0 * mt * mt) * d0 + (6.0 * mt * u) * d1 + (3.0 * u * u) * d2;
        const double sq = d.x * d.x + d.y * d.y;
        // Written as a negation so that a NaN also ends the shortcut.
        if (!(sq < 1e100)) {
            sure = false;
        } else if (sq < 1e-24 * (1.0 - 1e-6)) {
            continue;  // skipped
        } else if (!(sq > 1e-24 * (1.0 + 1e-6))) {
            sure = false;
        } else {
            if (have) {
                const double c = prev.x * d.y - prev.y * d.x, k = prev.x * d.x + prev.y * d.y;
                // At a right angle or beyond, |cross| / dot no longer bounds the angle, so only
                // _turn can answer.
                if (!(k > 0.0)) {
                    sure = false;
                    break;
                }
                bound += std::fabs(c) / k;
            }
            prev = d;
            have = true;
        }
    }
    // A bound that is too large proves nothing: a 45 degree turn adds 1 here but only 0.785 to the
    // real sum. Hence a miss goes on to _turn instead of returning false.
    if (sure && bound * (1.0 + 1e-9) + 1e-12 < limit) return true;
    return _turn(bez) <= limit;
}

std::vector<double> _turn_profile(const PointChain& P) {
    const std::size_t N = P.size();
    if (N < 2) return std::vector<double>(N, 0.0);
    std::vector<double> c;
    c.reserve(N);
    c.push_back(0.0);
    double run = 0.0;
    for (double a : detail::signed_turns(P)) {
        run += std::fabs(a);
        c.push_back(run);
    }
    // The last point has no turn of its own; repeating the total keeps one entry per point. Three
    // sides of a square give 0, pi/2, pi, pi.
    c.push_back(run);
    return c;
}

int _half_turn_index(const PointChain& P) {
    const std::vector<double> c = _turn_profile(P);
    const int N = (int)P.size();
    if (N == 0) return 0;
    const double total = c[N - 1];
    // On a straight chain the bisection for 0 would pick index 0 instead of the middle.
    if (total <= 1e-9) return N / 2;
    return (int)core::bisect_left(c, total / 2.0);
}

bool _has_inflection(const Bezier& bez) {
    const std::vector<double> t = core::linspace(0.02, 0.98, 25);
    const std::vector<Point> D1 = _bez_d1(bez, t), D2 = _bez_d2(bez, t);
    std::vector<double> k(t.size());
    double scale = 0.0;
    for (std::size_t i = 0; i < t.size(); ++i) {
        k[i] = D1[i].x * D2[i].y - D1[i].y * D2[i].x;
        if (std::isnan(k[i])) return false;  // nothing passes a NaN scale
        scale = std::max(scale, std::fabs(k[i]));
    }
    if (scale <= 1e-12) return false;
    bool any = false;
    double lo = 0.0, hi = 0.0;
    for (double v : k) {
        // The threshold is relative, so scaling the cubic does not change which samples count;
        // small wobbles around zero cannot fake a sign change.
        if (!(std::fabs(v) > 0.02 * scale)) continue;
        if (!any) {
            lo = hi = v;
            any = true;
        } else {
            lo = std::min(lo, v);
            hi = std::max(hi, v);
        }
    }
    return any && lo < 0.0 && hi > 0.0;
}

bool _is_convex(const PointChain& P) {
    double tot = 0.0, sum = 0.0;
    for (double a : detail::signed_turns(P)) {
        tot += std::fabs(a);
        sum += a;
    }
    if (tot < 1e-9) return true;
    // Turns of 1.0 and -0.05 give 0.95 / 1.05 = 0.90 and pass; 1.0 and -0.1 give 0.82 and fail.
    // The absolute value accepts either direction.
    return std::fabs(sum) >= 0.85 * tot;
}

}  // namespace velkin::tracing::contour
