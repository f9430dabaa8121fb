// Circle fits, arcs as cubics, fillets and the outline helpers.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>

#include "contour_fixtures.h"
#include "tracing/contour/arcs.h"
#include "tracing/contour/curves.h"
#include "tracing/contour/fillet.h"
#include "tracing/contour/outline.h"
#include "tracing/contour/vec2.h"

using namespace velkin::tracing::contour;
using velkin::Point;

namespace {
constexpr double PI = std::numbers::pi;
const double INF = std::numeric_limits<double>::infinity();
}  // namespace

TEST(FitCircle, SampledCircleEmptyAndCollinear) {
    const PointChain P = contour_test::arc_points(3, -2, 7.5, 0.3, 2.0, 30);
    const CircleFit f = fit_circle(P);
    EXPECT_NEAR(f.c.x, 3, 1e-9);
    EXPECT_NEAR(f.c.y, -2, 1e-9);
    EXPECT_NEAR(f.r, 7.5, 1e-9);
    EXPECT_LT(f.err, 1e-9);
    // No points, one point and a NaN coordinate all give radius 0 with infinite error, so a caller
    // that compares err with a finite tolerance rejects them without a separate check.
    for (const PointChain& degenerate : {PointChain{}, PointChain{{0, 0}}, PointChain{{std::nan(""), 1}, {2, 3}}}) {
        const CircleFit d = fit_circle(degenerate);
        EXPECT_EQ(d.r, 0.0);
        EXPECT_EQ(d.err, INF);
    }
    // Collinear points give their centroid (1, 0) and the root mean square distance to it: (1 + 0
    // + 1) / 3 = 2/3, root 0.816. The error is the largest gap between a point's distance and r,
    // here |0 - 0.816| at the middle point.
    const CircleFit line = fit_circle(PointChain{{0, 0}, {1, 0}, {2, 0}});
    EXPECT_NEAR(line.c.x, 1, 1e-12);
    EXPECT_NEAR(line.c.y, 0, 1e-12);
    EXPECT_NEAR(line.r, std::sqrt(2.0 / 3), 1e-12);
    EXPECT_NEAR(line.err, std::sqrt(2.0 / 3), 1e-12);
}

TEST(ArcCubics, SweepsGiveTheirCubicCounts) {
    const Point c{2, 1};
    const double r = 4;
    auto on = [&](double deg) { return Point{c.x + r * std::cos(deg * PI / 180), c.y + r * std::sin(deg * PI / 180)}; };
    // t only picks the way round. The sweep is cut at about 90 degrees with a little slack, so 92
    // still fits one cubic while 95 needs two. Equal ends mean a full circle (four), (0, -1)
    // reaches 90 degrees the long way through 270 (three), and the radial (1, 0), which favours
    // neither way, counts as increasing.
    struct Case {
        double end_deg;
        Point t;
        std::size_t count;
    };
    // Starting at angle 0 towards increasing angle ((0, 1) there).
    for (const Case& k : {Case{90, {0, 1}, 1}, Case{92, {0, 1}, 1}, Case{95, {0, 1}, 2}, Case{180, {0, 1}, 2},
                          Case{270, {0, 1}, 3}, Case{0, {0, 1}, 4}, Case{90, {0, -1}, 3}, Case{90, {1, 0}, 1}}) {
        const BezierList out = arc_cubics(c, r, on(0), on(k.end_deg), k.t);
        ASSERT_EQ(out.size(), k.count) << k.end_deg << " t.y " << k.t.y;
        // Exact equality is meant: the outer ends must be the caller's own points, not values
        // recomputed from an angle, or neighbouring segments would no longer meet exactly.
        EXPECT_TRUE(out.front()[0] == on(0));
        EXPECT_TRUE(out.back()[3] == on(k.end_deg));
        for (std::size_t i = 0; i + 1 < out.size(); ++i) {
            EXPECT_TRUE(out[i][3] == out[i + 1][0]);
            EXPECT_NEAR(dist(out[i][3], c), r, 1e-12);
        }
        // Every sample stays on the circle to the usual cubic accuracy.
        for (const Bezier& b : out)
            for (const Point& p : _bez(b, std::vector<double>{0.25, 0.5, 0.75}))
                EXPECT_NEAR(dist(p, c), r, 2e-3 * r);
    }
    // 95 degrees: two cubics of 47.5 degrees.
    const BezierList two = arc_cubics(c, r, on(0), on(95), {0, 1});
    EXPECT_NEAR(std::atan2(two[0][3].y - c.y, two[0][3].x - c.x), 47.5 * PI / 180, 1e-12);
}

TEST(ArcCubics, QuarterHandlesAndFullCircle) {
    // A quarter of radius 10 has handles of 10 * 4/3 * tan(22.5 degrees) = 5.5228. The tangent (0,
    // 5) is not a unit vector, and its length must not change the handles.
    const BezierList q = arc_cubics({0, 0}, 10, {10, 0}, {0, 10}, {0, 5});
    ASSERT_EQ(q.size(), 1u);
    EXPECT_NEAR(q[0][1].x, 10, 1e-12);
    EXPECT_NEAR(q[0][1].y, 5.522847498307936, 1e-12);
    EXPECT_NEAR(q[0][2].x, 5.522847498307936, 1e-12);
    EXPECT_NEAR(q[0][2].y, 10, 1e-12);
    // A start off the circle still starts the first cubic.
    const BezierList off = arc_cubics({0, 0}, 10, {10.3, 0}, {10.3, 0}, {0, -1});
    ASSERT_EQ(off.size(), 4u);
    EXPECT_TRUE((off[0][0] == Point{10.3, 0}));
    EXPECT_TRUE((off[3][3] == Point{10.3, 0}));
    EXPECT_LT(off[0][3].y, 0.0);  // runs towards decreasing angle
    EXPECT_THROW(arc_cubics({0, 0}, 1, {std::nan(""), 0}, {0, 1}, {0, 1}), velkin::core::ValueError);
}

TEST(Fillet, QuarterCircleJoin) {
    // The two lines cross at (15, 0), and a circle of radius 5 touches them 5 before and 5 after
    // that corner, at (10, 0) and (15, 5).
    const FilletLine l1{{0, 0}, {10, 0}, {1, 0}};
    const FilletLine l2{{15, 5}, {15, 15}, {0, 1}};
    const PointChain pts = contour_test::arc_points(10, 5, 5, -PI / 2, 0, 8);
    const auto f = fillet(l1, l2, pts, 0.01);
    ASSERT_TRUE(f.has_value());
    EXPECT_NEAR(f->r, 5, 1e-9);
    EXPECT_NEAR(dist(f->c, {10, 5}), 0, 1e-9);
    EXPECT_NEAR(dist(f->T1, {10, 0}), 0, 1e-9);
    EXPECT_NEAR(dist(f->T2, {15, 5}), 0, 1e-9);
    EXPECT_FALSE(fillet(l1, l2, PointChain(pts.begin(), pts.begin() + 3), 1.0).has_value());
    // The first run would keep less than a fifth of its length.
    EXPECT_FALSE(fillet(FilletLine{{9.5, 0}, {14, 0}, {1, 0}}, l2, pts, 0.01).has_value());
    // Join points off the circle beyond the tolerance.
    PointChain bumped = pts;
    bumped[4] = bumped[4] + Point{0.4, -0.4};
    EXPECT_FALSE(fillet(l1, l2, bumped, 0.05).has_value());
}

TEST(Fillet, ParallelRuns) {
    const FilletLine l1{{0, 0}, {10, 0}, {1, 0}};
    const PointChain half = contour_test::arc_points(10, 5, 5, -PI / 2, PI / 2, 12);
    // Parallel lines have no crossing to measure from. Their offset fixes the radius, 10 / 2 = 5,
    // but leaves the centre free along x, so the join points have to place it at 10.
    const auto u = fillet(l1, FilletLine{{10, 10}, {0, 10}, {-1, 0}}, half, 0.01);
    ASSERT_TRUE(u.has_value());
    EXPECT_NEAR(u->r, 5, 1e-9);
    EXPECT_NEAR(dist(u->c, {10, 5}), 0, 1e-6);
    // A step (both runs the same way) and a U-turn without offset.
    EXPECT_FALSE(fillet(l1, FilletLine{{12, 4}, {20, 4}, {1, 0}}, half, 10).has_value());
    EXPECT_FALSE(fillet(l1, FilletLine{{10, 0}, {0, 0}, {-1, 0}}, half, 10).has_value());
}

TEST(OutlineHelpers, CrossSegDistGapPoints) {
    EXPECT_EQ(_cross({1, 0}, {0, 1}), 1.0);
    EXPECT_EQ(_cross({0, 1}, {1, 0}), -1.0);
    EXPECT_EQ(_cross({2, 4}, {1, 2}), 0.0);
    const std::vector<Point> pts = {{5, 3}, {12, 0}, {-2, -1}, {4, 0}};
    EXPECT_EQ(_seg_dist(pts, {0, 0}, {10, 0}), (std::vector<double>{3, 2, std::hypot(2, 1), 0}));
    // A segment only 1e-7 long is treated as the single point (1, 1). The exact comparison would
    // fail if its tiny extent entered the distances.
    EXPECT_EQ(_seg_dist(pts, {1, 1}, {1, 1 + 1e-7}), (std::vector<double>{std::hypot(4, 2), std::hypot(11, 1),
                                                                        std::hypot(3, 2), std::hypot(3, 1)}));
    EXPECT_TRUE(_seg_dist({}, {0, 0}, {1, 1}).empty());

    PointChain piece;
    for (int i = 0; i < 10; ++i) piece.push_back(Point{(double)i, 0});
    piece.push_back(piece.front());  // K = 11, first point repeated
    // Each point's x equals its index, so the expected chains below read directly as index ranges,
    // both ends included.
    const LineRun A{1, 4, {}, {}, {}}, B{4, 7, {}, {}, {}}, C{3, 5, {}, {}, {}};
    EXPECT_EQ(_gap_points(piece, A, B, false), (PointChain{{4, 0}}));
    EXPECT_TRUE(_gap_points(piece, B, C, false).empty());
    const LineRun last{6, 8, {}, {}, {}}, first{2, 4, {}, {}, {}};
    // The wrapped gap runs from index 8 through the seam to index 2. Index 10 repeats index 0, so
    // (0, 0) must appear once, not twice.
    EXPECT_EQ(_gap_points(piece, last, first, true), (PointChain{{8, 0}, {9, 0}, {0, 0}, {1, 0}, {2, 0}}));
}
