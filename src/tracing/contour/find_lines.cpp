/*
 * Scans an open chain from front to back and turns each stretch that passes a straightness test
 * into a run with a fitted line. The main loop proposes a window from the smoothed directions and
 * RunTest::check accepts or refuses it. Widening, retreating and trimming then move the window's
 * ends, while snapping and refitting move only its line. Directions and arc positions are worked
 * out once for the call, so a window is just a pair of indices, with its end exclusive in check
 * but inclusive in LineRun.
 */
#include "tracing/contour/find_lines.h"

#include <algorithm>
#include <cmath>
#include <tuple>

#include "core/errors.h"
#include "core/numeric.h"
#include "tracing/contour/constants.h"
#include "tracing/contour/curves.h"
#include "tracing/contour/facets.h"
#include "tracing/contour/lines.h"
#include "tracing/contour/vec2.h"

namespace velkin::tracing::contour {

namespace {

// The largest distance of the points from the line (c, u); NaN when any
// distance is NaN.
double worst_offset(std::span<const Point> pts, Point c, Point u) {
    const Point nu = detail::normal(u);
    double worst = 0.0;
    for (const Point& p : pts) {
        const double d = std::fabs(dot(p - c, nu));
        // std::max would keep the old worst when d is NaN, so the NaN is handed back at once and
        // fails the callers' <= band tests.
        if (std::isnan(d)) return d;
        worst = std::max(worst, d);
    }
    return worst;
}

// |median| of the signed chord offsets of the middle half of pts (indices
// N / 4 .. 3N / 4 inclusive), or 0 when the chord is 1e-9 or shorter; also
// returns the chord length.
std::pair<double, double> mid_bend(std::span<const Point> pts) {
    const Point chord = pts.back() - pts.front();
    const double clen = norm(chord);
    if (!(clen > 1e-9)) return {0.0, clen};
    const std::size_t N = pts.size();
    std::vector<double> mid;
    for (std::size_t q = N / 4; q <= (3 * N) / 4 && q < N; ++q)
        mid.push_back(dot(pts[q] - pts.front(), Point{-chord.y, chord.x}) / clen);
    // The offsets keep their sign up to here, so noise on both sides of the chord largely cancels,
    // while a bow, which lies on one side, survives.
    return {std::fabs(core::median(mid)), clen};
}

}  // namespace

namespace detail {

std::optional<std::pair<Point, Point>> RunTest::check(int i, int j) const {
    const int n = (int)P.size();
    if (i < 0 || j > n || i >= j) throw core::IndexError("run window out of range");
    if (j - i < 4) return std::nullopt;
    const double L = s_arc[j - 1] - s_arc[i];
    if (L < min_len) return std::nullopt;

    const std::size_t m = (std::size_t)(j - i);
    double mean = 0.0;
    for (int k = i; k < j; ++k) mean += s_arc[k];
    mean /= (double)m;
    std::vector<double> ss(m), th(theta.begin() + i, theta.begin() + j);
    for (std::size_t k = 0; k < m; ++k) ss[k] = s_arc[i + k] - mean;
    // Slope times L is the drift over the whole run: 0.001 radians per pixel passes over 50 pixels
    // (0.05) but not over 60 (0.06), the cap being about 0.052.
    const double slope = core::polyfit1(ss, th).slope;
    if (std::fabs(slope) * L > cap) return std::nullopt;

    const std::span<const Point> pts(P.data() + i, m);
    const auto [c, u] = _line_fit(pts);
    if (!(worst_offset(pts, c, u) <= band)) return std::nullopt;

    const auto [bend, clen] = mid_bend(pts);
    // With a bulge of 0.2 and a min_radius of 1600, a chord of 40 gives a radius of 1000 and is
    // refused, while a chord of 60 gives 2250 and passes.
    if (clen > 1e-9 && bend > 0.15 && clen * clen / (8.0 * bend) < min_radius) return std::nullopt;
    return std::make_pair(c, u);
}

}  // namespace detail

LineRuns find_lines(const PointChain& P, double spacing, double min_len, double band, double max_dev_deg,
                    double detect_sigma, double min_radius) {
    LineRuns runs;
    const int n = (int)P.size();
    if (n < 8 || min_len <= 0.0) return runs;
    const detail::RunTest test{P, _direction(P, detect_sigma / spacing, false), _arc(P), band, min_len, min_radius};
    const std::vector<double>& theta = test.theta;
    const std::vector<double>& s_arc = test.s_arc;
    const double dev = radians(max_dev_deg);
    // The slack at the ends is tighter than the band but at least half a point step: band 1 and
    // spacing 1 give 0.5.
    const double end_tol = py_max(0.25 * band, 0.5 * spacing);

    int i = 1;
    while (i < n - 2) {
        // Seed: the longest stretch from i whose directions spread by at
        // most 2 dev, short of the last point.
        int j = i + 1;
        double lo = theta[i], hi = theta[i];
        while (j < n - 1 && py_max(hi, theta[j]) - py_min(lo, theta[j]) <= 2.0 * dev) {
            lo = py_min(lo, theta[j]);
            hi = py_max(hi, theta[j]);
            ++j;
        }
        // Shrink until the window passes.
        int jj = j;
        std::optional<std::pair<Point, Point>> found;
        while (jj > i + 3 && s_arc[jj - 1] - s_arc[i] >= min_len) {
            found = test.check(i, jj);
            if (found) break;
            // Only the far end moves, to 85 percent of the length rounded down, so 20 points
            // become 17, then 14. Rounding down makes even a window of 4 shrink, which ends the
            // loop.
            jj = i + (int)((double)(jj - i) * 0.85);
        }
        if (!found) {
            ++i;
            continue;
        }
        auto [c, u] = *found;
        int i0 = i, i1 = jj - 1;
        const int base0 = i, base1 = jj - 1;
        // Widening stops short of this index, so a run cannot take points from the one before it,
        // nor point 0 when it is the first.
        const int prev_end = runs.empty() ? 0 : runs.back().i1;

        // Widen onto the points close to the line.
        const Point nu = detail::normal(u);
        // Widening measures against the seed window's line throughout; the line is not refitted as
        // points are added.
        auto off = [&](int k) { return std::fabs(dot(P[k] - c, nu)); };
        while (i0 - 1 > prev_end && off(i0 - 1) <= end_tol) --i0;
        while (i1 + 1 < n - 1 && off(i1 + 1) <= end_tol) ++i1;

        // Retreat towards the base window until the run passes again.
        auto ok = test.check(i0, i1 + 1);
        while (!ok && (i0 != base0 || i1 != base1)) {
            // Each end gives back a twelfth of the current run, at least one point, and is clamped
            // to the base window, which has already passed.
            const int step = std::max(1, (i1 - i0) / 12);
            i0 = std::min(i0 + step, base0);
            i1 = std::max(i1 - step, base1);
            ok = test.check(i0, i1 + 1);
        }
        if (!ok) ok = found;
        std::tie(c, u) = *ok;

        // Trim stray end points, never below min_len.
        auto off_line = [&](int k) { return std::fabs(dot(P[k] - c, detail::normal(u))); };
        while (i0 < i1 && off_line(i0) > end_tol && s_arc[i1] - s_arc[i0 + 1] >= min_len) ++i0;
        while (i1 > i0 && off_line(i1) > end_tol && s_arc[i1 - 1] - s_arc[i0] >= min_len) --i1;

        // Axis snap: the vertical axis first; the first axis close enough
        // in direction decides.
        bool snapped = false;
        const std::span<const Point> pts(P.data() + i0, (std::size_t)(i1 - i0 + 1));
        if (AXIS_SNAP_DEG > 0.0 && i1 > i0) {
            const double snap_tol = py_max(1.0, 0.4 * band);
            const double cap = std::cos(radians(AXIS_SNAP_DEG));
            for (const Point ax : {Point{0.0, 1.0}, Point{1.0, 0.0}}) {
                // The absolute value lets a run travelling either way along the axis match; a
                // cosine below the cap means too large an angle.
                if (std::fabs(dot(u, ax)) < cap) continue;
                std::vector<double> xs, ys;
                for (const Point& p : pts) {
                    xs.push_back(p.x);
                    ys.push_back(p.y);
                }
                const Point med{core::median(xs), core::median(ys)};
                const Point nax = detail::normal(ax);
                std::vector<double> d;
                for (const Point& p : pts) d.push_back(std::fabs(dot(p - med, nax)));
                // Medians and the 95 percent quantile let a few stray points exist without
                // blocking the snap.
                if (core::quantile(d, 0.95) <= snap_tol) {
                    c = med;
                    // The sign keeps the direction of travel: a run heading towards negative x
                    // gets (-1, 0), not (1, 0).
                    u = dot(u, ax) > 0.0 ? ax : -ax;
                    snapped = true;
                }
                break;
            }
        }

        // Inner refit without the ends.
        if (!snapped) {
            // An eighth is left out at each end, where a neighbouring bend can pull the fit: with
            // i1 - i0 = 40, k is 5 and 31 points remain.
            const int k = (i1 - i0) / 8;
            if (k > 0 && (i1 - i0) - 2 * k >= 4) {
                const std::span<const Point> inner(P.data() + i0 + k, (std::size_t)(i1 - i0 - 2 * k + 1));
                auto [c2, u2] = _line_fit(inner);
                if (dot(u2, u) < 0.0) u2 = -u2;
                // All points of the run are tested, the left-out ends too; if one falls outside
                // the band, the earlier line stays.
                if (worst_offset(pts, c2, u2) <= band) {
                    c = c2;
                    u = u2;
                }
            }
        }

        // The end points are projected onto the final line, so a and b lie exactly on it even
        // where the contour points do not.
        const Point a = c + u * dot(P[i0] - c, u);
        const Point b = c + u * dot(P[i1] - c, u);
        runs.push_back(LineRun{i0, i1, a, b, u});
        // The scan resumes past both the seed window and the run, so it always advances, even when
        // trimming pulled i1 back below jj.
        i = std::max(jj, i1 + 1);
    }
    return drop_facets(runs, s_arc, min_len);
}

}  // namespace velkin::tracing::contour
