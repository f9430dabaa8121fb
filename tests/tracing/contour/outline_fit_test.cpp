// Drawn shapes through extraction, smoothing, corners, straight runs and
// curve fitting together.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "contour_fixtures.h"
#include "tracing/contour/arcs.h"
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

using namespace velkin::tracing::contour;
using velkin::Point;

namespace {

constexpr double PI = std::numbers::pi;

// The step from the last point back to the first counts too, as the chain is a closed ring. The
// argument order matters: std::max returns its first argument when the comparison is false, so a
// NaN sum also gives 1e-6, while the swapped order would return NaN.
double mean_spacing(const PointChain& P) {
    double s = 0.0;
    for (std::size_t i = 0; i < P.size(); ++i) s += dist(P[(i + 1) % P.size()], P[i]);
    return std::max(1e-6, s / (double)P.size());
}

// The largest distance of the chain's points from the cubics (sampled).
double worst_distance(const PointChain& P, const BezierList& cubics) {
    // Each cubic gives 201 samples, at t = 0, 0.005 and so on to 1, joined into one polyline. The
    // distance is measured one way, from the chain's points to that polyline.
    std::vector<double> t;
    for (int i = 0; i <= 200; ++i) t.push_back(i / 200.0);
    std::vector<Point> samples;
    for (const Bezier& b : cubics) {
        const auto q = _bez(b, t);
        samples.insert(samples.end(), q.begin(), q.end());
    }
    double worst = 0.0;
    for (const Point& p : P) {
        double best = 1e300;
        for (std::size_t k = 0; k + 1 < samples.size(); ++k) {
            const std::vector<Point> one = {p};
            best = std::min(best, _seg_dist(one, samples[k], samples[k + 1])[0]);
        }
        worst = std::max(worst, best);
    }
    return worst;
}

// C++ % keeps the sign of i, so n is added before the second %: with n = 160, -2 gives 158 and 163
// gives 3.
int core_mod(int i, int n) { return ((i % n) + n) % n; }

}  // namespace

TEST(OutlineFit, BlurredCircleIsOneSmoothClosedOutline) {
    const auto rings = contour_test::trace_rings(
        contour_test::draw(50, 50, [](int r, int c) { return std::hypot(r + 0.5 - 25, c + 0.5 - 25) <= 15; }), 0.5);
    ASSERT_EQ(rings.size(), 1u);
    const PointChain& P = rings[0];
    EXPECT_GT(contour_test::shoelace(P), 0.0);
    EXPECT_TRUE(find_corners(P, 3.0, PI / 3, 0.6).empty());

    const double spacing = mean_spacing(P);
    // Sigma is counted in points, so dividing by the spacing fixes the smoothing at 1.5 px along
    // the ring: with points 0.5 px apart sigma is 3.
    const PointChain raw = smooth_closed(P, 1.5 / spacing);
    const CircleFit circle = fit_circle(raw);
    EXPECT_NEAR(circle.c.x, 25.0, 0.1);
    EXPECT_NEAR(circle.c.y, 25.0, 0.1);
    EXPECT_NEAR(circle.r, 15.0, 0.5);
    EXPECT_LT(circle.err, 0.5);
    const BezierList arcs = arc_cubics(circle.c, circle.r, circle.c + Point{circle.r, 0}, circle.c + Point{circle.r, 0}, {0, 1});
    EXPECT_EQ(arcs.size(), 4u);

    // Opened at point 0 and fitted all the way round with the chord that
    // straddles the seam as its tangent.
    PointChain R = raw;
    R.push_back(raw.front());
    const std::vector<double> s = _arc(R);
    const int n = (int)raw.size();
    int k = 1;
    while (k < (int)s.size() && s[k] < 1.0) ++k;
    // k is the first point at least 1 px of arc past the seam. Since R[n] repeats R[0], R[n - k]
    // lies as many points before the seam as R[k] lies after it: k = 3 takes R[3] and R[n - 3].
    const Point t = *_unit(R[k] - R[n - k]);
    // The end tangent points back into the chain, hence -t. With both tangents on one line, the
    // last cubic meets the first without a kink.
    const BezierList cubics = fit_open(R, t, -t, 0.5, PI / 2, 1.0);
    EXPECT_GE(cubics.size(), 4u);
    EXPECT_LE(cubics.size(), 8u);
    EXPECT_LT(worst_distance(R, cubics), 0.5);
    EXPECT_TRUE(cubics.front()[0] == cubics.back()[3]);
    // Smooth everywhere, the seam included.
    for (std::size_t i = 0; i < cubics.size(); ++i) {
        const Bezier& a = cubics[i];
        const Bezier& b = cubics[(i + 1) % cubics.size()];
        EXPECT_NEAR(_cross(*_unit(a[3] - a[2]), *_unit(b[1] - b[0])), 0.0, 1e-9);
    }
    for (const velkin::Segment& seg : _emit(cubics, 0.04)) EXPECT_TRUE(seg.is_cubic());
}

TEST(OutlineFit, BlurredSquareHasFourCornersAndFourAxisRuns) {
    const auto rings = contour_test::trace_rings(
        contour_test::draw(60, 60, [](int r, int c) { return r >= 10 && r < 50 && c >= 10 && c < 50; }), 1.0);
    ASSERT_EQ(rings.size(), 1u);
    const PointChain& P = rings[0];
    const int n = (int)P.size();
    // Points about a pixel apart: a corner window of 6 (the trace's 3 at
    // scale 2) gives each flank enough points.
    auto [corners, fix] = _corners_and_fixes(P, 6.0, PI / 3, 0.6, 0.5, 4.0);
    ASSERT_EQ(corners.size(), 4u);
    ASSERT_EQ(fix.size(), 4u);

    const double spacing = mean_spacing(P);
    // Clockwise on screen: right, down, left, up; each side's line.
    std::vector<std::pair<Point, double>> sides;
    for (int q = 0; q < 4; ++q) {
        const int c0 = corners[q], c1 = corners[(q + 1) % 4];
        const CornerFix& f0 = fix.at(c0);
        const CornerFix& f1 = fix.at(c1);
        // Each corner and the points its fix covers on this side are left out; the fix's own point
        // x stands in for them.
        PointChain piece = {f0.x};
        // i may run past n on the side that crosses the ring's start, so it is wrapped for
        // comparing and indexing. With n = 160, c0 = 120, fwd = 2, c1 = 5 and back = 2 it goes
        // from 123 to 162 (point 2) and stops at point 3. The stop is a test for equality, so the
        // start must not already lie beyond it.
        for (int i = c0 + f0.fwd + 1; core_mod(i, n) != core_mod(c1 - f1.back, n); ++i) piece.push_back(P[core_mod(i, n)]);
        piece.push_back(f1.x);
        const PointChain smooth = smooth_open(piece, 1.5 / spacing);
        const LineRuns runs = drop_flat_spots(smooth, find_lines(smooth, spacing, 10.0, 1.5, 3.0, 2.5, 800.0), false,
                                              10.0, 1.0);
        ASSERT_EQ(runs.size(), 1u) << "side " << q;
        const Point u = runs[0].u;
        EXPECT_TRUE(u.x == 0.0 || u.y == 0.0) << u.x << "," << u.y;
        EXPECT_EQ(std::fabs(u.x) + std::fabs(u.y), 1.0);
        const double along = u.x != 0.0 ? runs[0].a.y : runs[0].a.x;
        // With y pointing down, clockwise travel goes right along the top (y = 10) and up the left
        // side (x = 10); the other two sides lie at 50, the far edge of the last filled pixel, 49.
        EXPECT_NEAR(along, (u.x > 0 || u.y < 0) ? 10.0 : 50.0, 0.1);
        EXPECT_GT(dist(runs[0].a, runs[0].b), 30.0);
        sides.push_back({u, along});
    }
    // The four directions turn clockwise on screen.
    for (int q = 0; q < 4; ++q) EXPECT_GT(_cross(sides[q].first, sides[(q + 1) % 4].first), 0.0);
}

TEST(OutlineFit, DegenerateRingsGiveDegenerateAnswers) {
    const double nan = std::nan("");
    PointChain with_nan = contour_test::square_ring(0, 0, 20, 20);
    with_nan[7] = Point{nan, 3};
    const PointChain same(12, Point{4, 4});
    for (const PointChain& P : {with_nan, same}) {
        const double spacing = mean_spacing(P);
        if (P == same) {
            EXPECT_EQ(spacing, 1e-6);
        }
        EXPECT_NO_THROW(find_corners(P, 3.0, PI / 3, 0.6));
        EXPECT_NO_THROW(_corners_and_fixes(P, 3.0, PI / 3, 0.6, 0.5, 2.0));
        PointChain R = P;
        R.push_back(P.front());
        const LineRuns runs = find_lines(R, spacing, 5.0, 1.0, 3.0, 2.5);
        EXPECT_NO_THROW(drop_flat_spots(R, runs, true, 5.0, 1.0));
        // The directions are given outright, since a ring of coincident points has no chord to
        // take them from.
        const BezierList cubics = fit_open(R, {1, 0}, {-1, 0}, 0.5, PI / 2, 1.0);
        EXPECT_FALSE(cubics.empty());
    }
    EXPECT_EQ(fit_circle(with_nan).r, 0.0);
    // The coincident ring smoothed with its floored spacing stays in place.
    for (const Point& p : smooth_closed(same, 1.5 / 1e-6)) EXPECT_TRUE((p == Point{4, 4}) || dist(p, {4, 4}) < 1e-12);
}
