/*
 * Turns one closed ring of points into a closed outline, choosing between two routes by whether
 * corners are found. With corners, the ring is cut at them and each piece is smoothed and fitted
 * on its own, which keeps the corners sharp. Without corners, the ring is smoothed as a whole and
 * tried as a circle, then as straight runs joined together, then as a single smooth curve. Both
 * routes rotate the ring so that their chosen start is index 0 and repeat that point at the end,
 * so later indices count from there and not from the caller's first point.
 */
#include "tracing/contour/fit_loop.h"

#include <climits>
#include <cmath>
#include <vector>

#include "core/errors.h"
#include "core/numeric.h"
#include "raster/filters.h"
#include "tracing/contour/arcs.h"
#include "tracing/contour/assemble.h"
#include "tracing/contour/cleanup_segments.h"
#include "tracing/contour/corner_fixes.h"
#include "tracing/contour/corners.h"
#include "tracing/contour/curves.h"
#include "tracing/contour/emit.h"
#include "tracing/contour/find_lines.h"
#include "tracing/contour/fit_open.h"
#include "tracing/contour/flat_spots.h"
#include "tracing/contour/outline.h"
#include "tracing/contour/smooth.h"
#include "tracing/contour/vec2.h"

namespace velkin::tracing::contour {

namespace detail {

int seam_index(const PointChain& raw, int w) {
    const std::size_t n = raw.size();
    if (n == 0) throw core::ValueError("attempt to get argmax of an empty sequence");
    std::vector<double> bend(n);
    for (std::size_t i = 0; i < n; ++i) {
        const Point d_prev = raw[i] - raw[(i + n - 1) % n];
        const Point d_next = raw[(i + 1) % n] - raw[i];
        // atan2 of cross and dot gives the turning angle without normalising the steps; a
        // right-angle turn gives about 1.571 to either side, and a repeated point gives 0.
        bend[i] = std::fabs(std::atan2(_cross(d_prev, d_next), dot(d_prev, d_next)));
    }
    const std::vector<double> sm = raster::uniform_filter1d(bend, w, raster::BorderMode::Wrap);
    // numpy.argmax: the first largest value, or the first NaN.
    std::size_t best = 0;
    for (std::size_t i = 0; i < n; ++i) {
        if (std::isnan(sm[i])) return (int)i;
        if (sm[i] > sm[best]) best = i;
    }
    return (int)best;
}

}  // namespace detail

namespace {

// The working values of one fit_loop call.
struct Loop {
    const PointChain& P;
    // fit_loop fills these fields by position, so their order must match its initialiser; two
    // swapped doubles would still compile.
    double err, max_turn, corner_window, corner_angle, corner_conc, curve_sigma;
    double line_len, line_band, line_dev, detect_sigma, arc_tol, line_radius, min_seg, sharpen, unshrink;
    bool small_loops;

    // The values below are derived by fit_loop after construction and must be set before either
    // route runs. sig_pts is the smoothing width in points, not pixels.
    int n = 0;
    double tan_span = 1.0;
    double eps_line = 0.02;
    double spacing = 1e-6;
    double sig_pts = 0.0;

    // The straight runs of a piece, flat spots of round curves dropped.
    LineRuns lines_in(const PointChain& piece, bool closed = false) const {
        if (line_len <= 0.0) return {};
        const LineRuns runs = find_lines(piece, spacing, line_len, line_band, line_dev, detect_sigma, line_radius);
        return drop_flat_spots(piece, runs, closed, line_len, arc_tol);
    }

    Subpath clean(Point start, const std::vector<Segment>& segs) const { return clean_segments(start, segs, min_seg); }

    std::optional<Subpath> without_corners() const;
    Subpath with_corners(const std::vector<int>& corners, const FixTable& fix) const;
};

std::optional<Subpath> Loop::without_corners() const {
    if (n == 0) throw core::ValueError("attempt to get argmax of an empty sequence");
    double sig = sig_pts;
    // A loop of 48 points is smoothed by at most 2 points, since a wider filter would shrink it
    // and wash out its shape.
    if (small_loops) sig = py_min(sig, n / SMALL_LOOP_SHARE);
    const PointChain raw = smooth_closed(P, sig, unshrink);

    if (arc_tol > 0.0) {
        const CircleFit circ = fit_circle(raw);
        const Point c = circ.c;
        const double r = circ.r;
        bool round_raw = true;
        // Roundness is also checked on the unsmoothed ring, because smoothing alone can make a
        // small angular loop look like a circle.
        if (small_loops) round_raw = fit_circle(P).err <= ROUND_SHARE * r;
        if (circ.err <= arc_tol && r > 0.5 && round_raw) {
            Point mean{0.0, 0.0};
            for (const Point& p : raw) mean = mean + p;
            mean = mean / (double)n;
            // Points spread all around a circle average out near its centre. A mean far from it
            // shows they cover mainly one side; with r = 20 and arc_tol = 1 the limit is 5.
            if (dist(c, mean) <= py_max(arc_tol, 0.25 * r)) {
                const Point start = c + Point{r, 0.0};
                std::size_t i = 0;
                double best = dist(raw[0], start);
                for (std::size_t k = 1; k < raw.size(); ++k) {
                    const double d = dist(raw[k], start);
                    if (d < best) {
                        best = d;
                        i = k;
                    }
                }
                // The circle starts at its rightmost point, where the tangent is vertical, so the
                // sign of travel.y at the nearest ring point is enough to keep the ring's
                // direction.
                const Point travel = raw[(i + 1) % n] - raw[(i + n - 1) % n];
                const Point t = travel.y >= 0.0 ? Point{0.0, 1.0} : Point{0.0, -1.0};
                const BezierList bez = arc_cubics(c, r, start, start, t);
                return clean(start, _emit(bez, eps_line));
            }
        }
    }

    // Open the ring at its point of most bend.
    const std::int64_t w64 = std::max<std::int64_t>(3, core::to_int64_checked(3.0 * tan_span / spacing));
    // The window is at least 3 points; a tan_span of 4 at spacing 1 gives 12. Its size is checked
    // before the cast to int, which could not hold a larger value.
    if (w64 > INT_MAX) throw core::MemoryError("seam filter window too long");
    const int seam = detail::seam_index(raw, (int)w64);
    PointChain Q(raw.size());
    for (int i = 0; i < n; ++i) Q[(std::size_t)i] = raw[(std::size_t)((i + seam) % n)];
    PointChain R = Q;
    R.push_back(Q[0]);

    const LineRuns lines = lines_in(R, true);
    if (!lines.empty()) {
        // Open it again where its first straight run starts.
        const int i0 = lines[0].i0;
        // i0 indexes Q in the copies below, so it must be a valid ring index.
        if (i0 < 0 || i0 >= n) throw core::IndexError("run index out of range");
        PointChain Q2;
        Q2.reserve((std::size_t)n + 1);
        for (int i = i0; i < n; ++i) Q2.push_back(Q[(std::size_t)i]);
        for (int i = 0; i < i0; ++i) Q2.push_back(Q[(std::size_t)i]);
        Q2.push_back(Q[(std::size_t)(i0 % n)]);
        LineRuns lines2 = lines;
        // The runs move with the points: when the first starts at 12, a run at 20 to 50 becomes 8
        // to 38.
        for (LineRun& run : lines2) {
            run.i0 -= i0;
            run.i1 -= i0;
        }
        const Subpath sp = _assemble(Q2, lines2, true, err, max_turn, tan_span, eps_line, arc_tol);
        return clean(sp.start, sp.segs);
    }

    // One smooth curve from the seam around to the seam, leaving and
    // arriving along the chord that straddles the seam.
    const std::vector<double> s = _arc(R);
    // If the arc never reaches tan_span, j stays past the end, which makes the test on n below
    // fail and selects the first step as direction.
    std::size_t j = R.size();
    for (std::size_t k = 0; k < s.size(); ++k)
        if (s[k] >= tan_span) {
            j = k;
            break;
        }
    const int k = std::max(1, (int)j);
    std::optional<Point> t;
    // R[n] repeats R[0], so R[n - k] lies k points before the seam: with n = 100 and k = 4 the
    // chord runs from R[96] to R[4].
    if (n > 2 * k)
        t = _unit(R[(std::size_t)k] - R[(std::size_t)(n - k)]);
    else
        t = _unit(R[1] - R[0]);
    if (!t) return std::nullopt;
    // The end direction points back into the chain, so passing t and -t gives both ends the same
    // tangent line and the curve closes without a kink.
    const BezierList bez = fit_open(R, *t, -*t, err, max_turn, tan_span);
    return clean(R[0], _emit(bez, eps_line));
}

// Fits the stretches between neighbouring corners one by one and chains their segments. corners
// must not be empty and must follow ring order from its first entry, since each piece runs forward
// from one to the next.
Subpath Loop::with_corners(const std::vector<int>& corners, const FixTable& fix_in) const {
    const int c0 = corners.front();
    for (int c : corners)
        if (c < 0 || c >= n) throw core::IndexError("corner index out of range");
    PointChain Q((std::size_t)n + 1);
    for (int i = 0; i < n; ++i) Q[(std::size_t)i] = P[(std::size_t)((i + c0) % n)];
    Q[(std::size_t)n] = Q[0];
    FixTable fix;
    for (const auto& [key, f] : fix_in) {
        if (f.back < 0 || f.fwd < 0) throw core::ValueError("corner fix with a negative point count");
        // Fix keys are shifted just as the corners are: with n = 100 and c0 = 12, key 5 becomes
        // 93.
        fix[(int)core::floormod(key - c0, n)] = f;
    }
    std::vector<int> cs;
    cs.reserve(corners.size() + 1);
    for (int c : corners) cs.push_back((int)core::floormod(c - c0, n));
    // The closing n makes the last piece run back to the first corner. Corners 12, 40 and 90 of
    // 100 points become 0, 28, 78 and 100, and a lone corner gives one piece around the whole
    // ring.
    cs.push_back(n);

    std::vector<Segment> segs;
    for (std::size_t e = 0; e + 1 < cs.size(); ++e) {
        const int a = cs[e], b = cs[e + 1];
        const auto ia = fix.find(a);
        // The modulo maps the closing n to 0, so the last piece ends on the same fix the first one
        // starts with.
        const auto ib = fix.find(b % n);
        const CornerFix* fa = ia == fix.end() ? nullptr : &ia->second;
        const CornerFix* fb = ib == fix.end() ? nullptr : &ib->second;
        PointChain piece;
        if (fa || fb) {
            // A fix replaces the contour points next to its corner: with a = 28 and fwd = 3, the
            // piece is fa->x followed by the points from 32 on.
            const long long lo = fa ? (long long)a + fa->fwd + 1 : a;
            const long long hi = fb ? (long long)b - fb->back - 1 : b;
            if (fa) piece.push_back(fa->x);
            // When the fixes use up the whole stretch, hi is below lo and only the rebuilt points
            // remain.
            if (hi >= lo)
                for (long long i = lo; i <= hi && i <= n; ++i) piece.push_back(Q[(std::size_t)i]);
            if (fb) piece.push_back(fb->x);
        } else {
            // Both corners are included, so neighbouring pieces share the point where they meet.
            piece.assign(Q.begin() + a, Q.begin() + b + 1);
        }
        const PointChain sm = smooth_open(piece, sig_pts, unshrink);
        if (sm.size() < 2) continue;
        // A line stores only its end, as it begins where the previous segment stopped; pieces this
        // short or straight need no curve fit.
        if (sm.size() <= 3 || _is_straight(sm, err)) {
            segs.push_back(Segment::line(sm.back()));
            continue;
        }
        const Subpath part = _assemble(sm, lines_in(sm), false, err, max_turn, tan_span, eps_line, arc_tol);
        segs.insert(segs.end(), part.segs.begin(), part.segs.end());
    }
    const auto i0 = fix.find(0);
    // The start must be the point the last piece ends on, which is the rebuilt one when corner 0
    // has a fix.
    const Point start = i0 != fix.end() ? i0->second.x : Q[0];
    return clean(start, segs);
}

}  // namespace

std::optional<Subpath> fit_loop(const PointChain& P, double err, double max_turn, double corner_window,
                                double corner_angle, double corner_conc, double curve_sigma, double line_len,
                                double line_band, double line_dev, double detect_sigma, double arc_tol,
                                double line_radius, double min_seg, double sharpen, double unshrink,
                                bool small_loops) {
    Loop L{P,         err,          max_turn, corner_window, corner_angle, corner_conc, curve_sigma,
           line_len,  line_band,    line_dev, detect_sigma,  arc_tol,      line_radius, min_seg,
           sharpen,   unshrink,     small_loops};
    // The ring stays below half the int range so that sums such as i + seam and i + n - 1 cannot
    // overflow before the modulo.
    if (P.size() > (std::size_t)INT_MAX / 2) throw core::MemoryError("ring too long");
    L.n = (int)P.size();
    L.tan_span = py_max(1.0, corner_window / 3.0);
    L.eps_line = py_max(0.02, err * 0.08);
    double total = 0.0;
    for (int i = 0; i < L.n; ++i) total += dist(P[(std::size_t)((i + 1) % L.n)], P[(std::size_t)i]);
    // The floor keeps the divisions by spacing finite when all points coincide.
    L.spacing = py_max(1e-06, L.n > 0 ? total / L.n : std::nan(""));
    L.sig_pts = curve_sigma / L.spacing;

    auto [corners, fix] = _corners_and_fixes(P, corner_window, corner_angle, corner_conc, err, sharpen);

    if (small_loops && corners.empty() && corner_angle > 0.0) {
        const double length = L.spacing * L.n;
        const CircleFit circ = fit_circle(P);
        // With a corner_window of 10, loops shorter than 120 qualify; one of length 96 is searched
        // again with a window of 6.
        if (length < SMALL_LOOP_LEN * corner_window && circ.err > ROUND_SHARE * circ.r) {
            corners = find_corners(P, length / 16.0, corner_angle, corner_conc);
            // Fixes belong to the first search, so corners found by the second are used as they
            // are.
            fix.clear();
        }
    }

    // If the second search also finds nothing, the loop still goes the cornerless way.
    if (!corners.empty()) return L.with_corners(corners, fix);
    return L.without_corners();
}

}  // namespace velkin::tracing::contour
