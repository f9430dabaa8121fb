/*
 * Measures the arc positions of the loop once, then takes each corner by itself: _flank walks away
 * from it both ways and fits a line to each side, and the crossing of the two lines becomes the
 * new corner point. P is only read; the result is a table keyed by corner index. A corner that
 * fails a test is left out and does not affect the others.
 */
#include "tracing/contour/sharpen.h"

#include <algorithm>
#include <cmath>
#include <tuple>

#include "core/errors.h"
#include "core/numeric.h"
#include "tracing/contour/constants.h"
#include "tracing/contour/lines.h"
#include "tracing/contour/outline.h"
#include "tracing/contour/vec2.h"

namespace velkin::tracing::contour {

namespace {

// (cen, u) of the points, u turned to point from P[first] to P[last].
std::pair<Point, Point> fit_oriented(const PointChain& pts, Point first, Point last) {
    auto [cen, u] = _line_fit(pts);
    // Callers pass the walk's nearest point as first and its furthest as last, so u points away
    // from the corner in both walking directions.
    if (dot(last - first, u) < 0.0) u = -u;
    return {cen, u};
}

}  // namespace

// Fits twice: first to the far half of the walk, which the rounding reaches least, to tell on-line
// points from off-line ones, then to all the on-line points for the line it returns.
std::optional<Flank> _flank(const PointChain& P, std::span<const double> s, int c, int step, double reach, int stop,
                            double tol) {
    const int n = (int)P.size();
    if (c < 0 || c >= n || s.size() != P.size() + 1) throw core::IndexError("corner index out of range");
    const double total = s.back();
    std::vector<int> idx;
    std::vector<double> dists;
    int j = c;
    for (int it = 0; it < stop; ++it) {
        j = (int)core::floormod((long long)j + step, n);
        // Multiplying by step makes the distance positive when walking backwards too: with s[c] =
        // 2, s[j] = 98, step -1 and total 100, -96 wraps to 4.
        const double d = core::floormod((s[j] - s[c]) * step, total);
        if (d > reach) break;
        idx.push_back(j);
        dists.push_back(d);
    }
    if (idx.size() < 6) return std::nullopt;
    const double last_d = dists.back();
    PointChain outer;
    std::vector<char> is_outer(idx.size(), 0);
    for (std::size_t q = 0; q < idx.size(); ++q) {
        if (dists[q] >= 0.5 * last_d) {
            outer.push_back(P[idx[q]]);
            is_outer[q] = 1;
        }
    }
    if (outer.size() < 4) return std::nullopt;
    const Point first = P[idx.front()], last = P[idx.back()];
    auto [cen, u] = fit_oriented(outer, first, last);
    std::vector<double> off(idx.size());
    double worst_outer = 0.0;
    for (std::size_t q = 0; q < idx.size(); ++q) {
        const Point p = P[idx[q]];
        off[q] = std::fabs(dot(p - cen, Point{-u.y, u.x}));
        // std::max would drop a NaN given as its second argument, so it is stored directly; the
        // negated test below then refuses the flank.
        if (is_outer[q]) worst_outer = std::isnan(off[q]) ? off[q] : std::max(worst_outer, off[q]);
        if (std::isnan(worst_outer)) break;
    }
    if (!(worst_outer <= tol)) return std::nullopt;
    // With tol 0.5, offsets 0.9, 0.6, 0.2, 0.1 give k = 2; one more offset above tol after those
    // would refuse the flank.
    std::size_t k = 0;
    while (k < idx.size() && !(off[k] <= tol)) ++k;
    for (std::size_t q = k + 1; q < idx.size(); ++q)
        if (!(off[q] <= tol)) return std::nullopt;
    if (k >= idx.size()) return std::nullopt;
    PointChain pts;
    for (std::size_t q = k; q < idx.size(); ++q) pts.push_back(P[idx[q]]);
    std::tie(cen, u) = fit_oriented(pts, first, last);

    const Point chord = pts.back() - pts.front();
    const double clen = norm(chord);
    if (clen > 1e-9) {
        const std::size_t L = pts.size();
        std::vector<double> mid;
        for (std::size_t q = L / 4; q <= (3 * L) / 4 && q < L; ++q)
            mid.push_back(dot(pts[q] - pts.front(), Point{-chord.y, chord.x}) / clen);
        // The median offset of the middle half from the chord stands for the arc's height h, and
        // chord squared over 8h is its radius. Chord 10 and bend 0.5 give 25, refused when reach
        // is 15 because 25 < 30.
        const double bend = std::fabs(core::median(mid));
        if (bend > 0.15 && clen * clen / (8.0 * bend) < 2.0 * reach) return std::nullopt;
    }
    return Flank{cen, u, (int)k};
}

FixTable sharpen_corners(const PointChain& P, const std::vector<int>& corners, double window, double min_angle,
                         double tol, double radius) {
    FixTable table;
    const int n = (int)P.size();
    if (radius <= 0.0 || corners.empty() || n < 8) return table;
    for (int c : corners)
        if (c < 0 || c >= n) throw core::IndexError("corner index out of range");
    std::vector<double> s(n + 1, 0.0);
    // The index i % n makes the last step run from P[n - 1] back to P[0], so s[n] is the whole
    // loop.
    for (int i = 1; i <= n; ++i) s[i] = s[i - 1] + dist(P[i % n], P[i - 1]);
    const double total = s[n];
    if (!(total > 0.0)) return table;
    const double reach = 2.0 * window;
    const double depth_max = py_max(2.0 * tol, 0.2 * radius);
    const double cos_max = std::cos(radians(15.0));
    // Both directions point away from the corner, so a straight outline has cosine -1. The cosine
    // falls as the angle grows, hence the smallest angle sets cos_max and the largest cos_min.
    const double cos_min = std::cos(3.141592653589793 - min_angle);
    const int m = (int)corners.size();
    auto at = [&](long long i) { return P[(std::size_t)core::floormod(i, (long long)n)]; };
    auto s_at = [&](long long i) { return s[(std::size_t)core::floormod(i, (long long)n)]; };

    for (int i = 0; i < m; ++i) {
        const int c = corners[i];
        const int prev = corners[(std::size_t)core::floormod(i - 1, m)];
        const int next = corners[(std::size_t)core::floormod(i + 1, m)];
        const long long gap_back = m > 1 ? core::floormod(c - prev, n) : n;
        const long long gap_fwd = m > 1 ? core::floormod(next - c, n) : n;
        double arc_back = core::floormod(s[c] - s[prev], total);
        double arc_fwd = core::floormod(s[next] - s[c], total);
        // A lone corner is its own neighbour, and its zero arc then means the full loop.
        if (arc_back == 0.0) arc_back = total;
        if (arc_fwd == 0.0) arc_fwd = total;
        // Stopping at four fifths of the way keeps the walk short of the neighbouring corner. A
        // gap of 7 points allows only 5 steps, too few for a flank.
        const auto A = _flank(P, s, c, -1, py_min(reach, 0.8 * arc_back),
                              (int)std::max<long long>(1, (4 * gap_back) / 5), tol);
        const auto B = _flank(P, s, c, +1, py_min(reach, 0.8 * arc_fwd),
                              (int)std::max<long long>(1, (4 * gap_fwd) / 5), tol);
        if (!A || !B) continue;
        const Point ca = A->cen, ua = A->u, cb = B->cen, ub = B->u;
        const int ka = A->k, kb = B->k;
        const double cosang = dot(ua, ub);
        if (cosang > cos_max || cosang < cos_min) continue;
        const double den = _cross(ua, ub);
        if (std::fabs(den) < 1e-9) continue;
        // Crossing ca + t * ua = cb + r * ub with ub removes r and leaves t; den is zero for
        // parallel lines, hence the check before dividing.
        const double t = _cross(cb - ca, ub) / den;
        const Point x = ca + t * ua;
        if (dist(x, P[c]) > radius) continue;
        const double arc = core::floormod(s[c] - s_at((long long)c - ka), total) +
                           core::floormod(s_at((long long)c + kb) - s[c], total);
        if (arc > SHARPEN_ARC * radius) continue;
        // These are the nearest on-line points, just outside the replaced ones: for c = 10 and ka
        // = 2, points 8 and 9 go and pa is P[7].
        const Point pa = at((long long)c - ka - 1), pb = at((long long)c + kb + 1);
        PointChain gone;
        for (int q = -ka; q <= kb; ++q) gone.push_back(at((long long)c + q));
        const std::vector<double> da = _seg_dist(gone, pa, x), db = _seg_dist(gone, x, pb);
        double worst = 0.0;
        bool bad = false;
        for (std::size_t q = 0; q < gone.size(); ++q) {
            // Each replaced point is measured to the nearer of the two new edges, so the worst of
            // these is how far the outline moves there.
            const double d = std::min(da[q], db[q]);
            if (std::isnan(d) || std::isnan(da[q]) || std::isnan(db[q])) {
                bad = true;
                break;
            }
            worst = std::max(worst, d);
        }
        if (bad || worst > depth_max) continue;
        table[c] = CornerFix{x, ka, kb};
    }
    return table;
}

}  // namespace velkin::tracing::contour
