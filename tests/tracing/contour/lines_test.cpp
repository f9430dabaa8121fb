// Line-fit primitives, the straight-run test, find_lines and facets.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "contour_fixtures.h"
#include "tracing/contour/curves.h"
#include "tracing/contour/facets.h"
#include "tracing/contour/find_lines.h"
#include "tracing/contour/lines.h"
#include "tracing/contour/vec2.h"

using namespace velkin::tracing::contour;
using velkin::Point;

namespace {
constexpr double PI = std::numbers::pi;
// Unit vector at an angle in degrees from the x axis. With y running down, a positive angle turns
// clockwise on screen.
Point dir(double deg) { return Point{std::cos(deg * PI / 180), std::sin(deg * PI / 180)}; }
}  // namespace

TEST(LineFit, CentroidAndOrientedDirection) {
    // Two points 3 across and 4 down, so the direction is (3, 4) / 5 = (0.6, 0.8), pointing from
    // the first point to the last.
    auto [c, u] = _line_fit(std::vector<Point>{{1, 1}, {4, 5}});
    EXPECT_TRUE((c == Point{2.5, 3}));
    EXPECT_NEAR(u.x, 0.6, 1e-15);
    EXPECT_NEAR(u.y, 0.8, 1e-15);
    // The same kind of line walked right to left gives (-1, 0): the sign follows the order of the
    // points, which later decides which way a run points.
    auto [c2, u2] = _line_fit(std::vector<Point>{{5, 2}, {3, 2}, {1, 2}});
    EXPECT_TRUE((u2 == Point{-1, 0}));
    EXPECT_TRUE((c2 == Point{3, 2}));
    auto [c3, u3] = _line_fit(std::vector<Point>{{0, 0}, {0, 1}, {0, 3}});
    EXPECT_TRUE((u3 == Point{0, 1}));
    // Coincident and isotropic points still give a unit vector.
    for (const std::vector<Point>& pts :
         {std::vector<Point>{{2, 2}, {2, 2}, {2, 2}}, std::vector<Point>{{0, 0}, {1, 0}, {1, 1}, {0, 1}}}) {
        // Neither set has a preferred direction, since its spread is zero or equal both ways. Only
        // the length of the result is checked, so which direction comes back is left open.
        auto [cc, uu] = _line_fit(pts);
        EXPECT_NEAR(norm(uu), 1.0, 1e-15);
    }
}

// The result must equal the wanted vector exactly, so a snapped direction has a true zero in one
// component and keeps its sign. Without a limit, 1 degree off an axis snaps and 1.5 degrees does
// not. The diagonal is 45 degrees from both axes, within its limit of 50, and the tie goes to the
// vertical. A limit of 0 turns snapping off, and 31 degrees stays put under a limit of 30.
TEST(AxisSnap, Cases) {
    struct Case {
        Point u;
        std::optional<double> limit;
        Point want;
    };
    const Point off1 = {std::sin(1.0 * PI / 180), -std::cos(1.0 * PI / 180)};
    const Point off15 = {std::sin(1.5 * PI / 180), std::cos(1.5 * PI / 180)};
    const Point diag = {-std::sqrt(0.5), std::sqrt(0.5)};
    for (const Case& c : {Case{{-1, 0}, std::nullopt, {-1, 0}}, Case{off1, std::nullopt, {0, -1}},
                          Case{off15, std::nullopt, off15}, Case{diag, 50.0, {0, 1}}, Case{off1, 0.0, off1},
                          Case{dir(31), 30.0, dir(31)}})
        EXPECT_TRUE(_axis_snap(c.u, c.limit) == c.want) << c.u.x << "," << c.u.y;
}

TEST(Direction, StraightIsConstantAndACircleTurnsOnceWithoutJumps) {
    const PointChain line = contour_test::segment_points({0, 0}, {10, -10}, 12);
    for (double a : _direction(line, 2.0, false)) EXPECT_NEAR(a, -PI / 4, 1e-12);
    // The ring's tangent passes the angle where atan2 jumps by a full turn, so a profile that was
    // not unwrapped would show a step of about 2 pi. Dropping the repeated last point leaves 60
    // points, 6 degrees or about 0.105 rad apart.
    PointChain circle = contour_test::arc_points(0, 0, 10, PI - 0.1, 3 * PI - 0.1, 61);
    circle.pop_back();
    const auto th = _direction(circle, 1.5, true);
    for (std::size_t i = 1; i < th.size(); ++i) {
        EXPECT_GT(th[i] - th[i - 1], 0.0);
        EXPECT_LT(th[i] - th[i - 1], 0.2);
    }
    // The closing step from the last point to the first is not in the profile, so it covers 59 of
    // the 60 steps rather than a full turn.
    EXPECT_NEAR(th.back() - th.front(), 2 * PI * 59 / 60, 1e-9);
}

TEST(RunTest, WindowChecks) {
    // Twelve points one pixel apart along x, with a direction profile the
    // test is handed directly.
    PointChain P = contour_test::segment_points({0, 0}, {11, 0}, 12);
    detail::RunTest t{P, std::vector<double>(12, 0.0), std::vector<double>(12), 0.5, 3.0, 1600.0};
    // Arc length equals the index, so window lengths can be read off the indices below.
    for (int i = 0; i < 12; ++i) t.s_arc[i] = i;
    EXPECT_FALSE(t.check(2, 5).has_value());  // 3 points
    // The second index is exclusive: the window holds points 2 to 5, whose centroid is x = 3.5.
    const auto ok = t.check(2, 6);            // 4 points, 3 pixels long
    ASSERT_TRUE(ok.has_value());
    EXPECT_TRUE((ok->first == Point{3.5, 0}));
    EXPECT_TRUE((ok->second == Point{1, 0}));

    // Direction trend: 4 degrees over the window fails, 2 degrees passes.
    for (auto [deg, pass] : {std::pair{4.0, false}, std::pair{2.0, true}}) {
        // The points stay perfectly straight, so only the direction profile can make this window
        // fail.
        detail::RunTest tt = t;
        for (int i = 0; i < 12; ++i) tt.theta[i] = (deg * PI / 180) * i / 11.0;
        EXPECT_EQ(tt.check(0, 12).has_value(), pass) << deg;
    }
    // Band: points exactly `band` from their line pass, a little more fails.
    for (auto [off, pass] : {std::pair{0.5, true}, std::pair{0.6, false}}) {
        // The window 4 to 7 has y values 0, off, off, 0, so each point lies off / 2 from the
        // fitted line. With 0.5 the band is 0.25 and exactly met; with 0.6 it is 0.29 against a
        // distance of 0.3. The radius limit of 1 keeps the bow test from deciding, as 3^2 / (8 *
        // 0.6) is still about 1.9.
        PointChain Q = P;
        // Symmetric bumps keep the fitted line on y = off / 2.
        Q[5].y = off;
        Q[6].y = off;
        detail::RunTest tb{Q, t.theta, t.s_arc, off / 2 + (pass ? 0.0 : -0.01), 3.0, 1.0};
        EXPECT_EQ(tb.check(4, 8).has_value(), pass) << off;
    }
}

TEST(RunTest, BowTest) {
    // A chord of 100 pixels whose middle half lies `bend` off it: radius
    // 100^2 / (8 bend) against min_radius 1600.
    for (auto [bend, pass] : {std::pair{0.78, true}, std::pair{0.8, false}, std::pair{0.15, true}}) {
        // A bend of 0.78 gives a radius of about 1603 and passes, 0.8 gives 1562.5 and fails. The
        // band of 2 is wide enough that the bow alone decides.
        PointChain P;
        for (int i = 0; i <= 100; ++i) P.push_back(Point{i - 50.0, (i == 0 || i == 100) ? 0.0 : -bend});
        detail::RunTest t{P, std::vector<double>(P.size(), 0.0), _arc(P), 2.0, 5.0, 1600.0};
        EXPECT_EQ(t.check(0, (int)P.size()).has_value(), pass) << bend;
    }
    // Coincident ends skip the bow test.
    PointChain loop = {{0, 0}, {3, 0.5}, {4, 1}, {3, 1.5}, {0, 0}};
    // A chord of length zero would give a radius of 0, far below the limit of 1e9, so passing
    // shows that the bow is not judged here.
    detail::RunTest t{loop, std::vector<double>(5, 0.0), _arc(loop), 5.0, 1.0, 1e9};
    EXPECT_TRUE(t.check(0, 5).has_value());
}

TEST(FindLines, StraightChainsGiveOneRunWithoutTheEndPoints) {
    // Seven points are too few for a run, even when perfectly straight.
    EXPECT_TRUE(find_lines(contour_test::segment_points({0, 0}, {6, 0}, 7), 1.0, 2.0, 0.5, 3.0, 2.5).empty());
    const PointChain P = contour_test::segment_points({0, 0}, {11 * dir(30).x, 11 * dir(30).y}, 12);
    // A third argument of 0 turns the search off: the same chain gives a run with 5 below.
    EXPECT_TRUE(find_lines(P, 1.0, 0.0, 0.5, 3.0, 2.5).empty());
    const LineRuns runs = find_lines(P, 1.0, 5.0, 0.5, 3.0, 2.5);
    ASSERT_EQ(runs.size(), 1u);
    // Of the indices 0 to 11 the run takes 1 to 10, leaving both chain ends outside it.
    EXPECT_EQ(runs[0].i0, 1);
    EXPECT_EQ(runs[0].i1, 10);
    EXPECT_NEAR(dist(runs[0].a, P[1]), 0.0, 1e-12);
    EXPECT_NEAR(dist(runs[0].b, P[10]), 0.0, 1e-12);
    EXPECT_NEAR(dist(runs[0].u, dir(30)), 0.0, 1e-12);

    // Right to left along the x axis: snapped, exactly (-1, 0).
    const PointChain R = contour_test::segment_points({11, 3}, {0, 3}, 12);
    const LineRuns r = find_lines(R, 1.0, 5.0, 0.5, 3.0, 2.5);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_TRUE((r[0].u == Point{-1, 0}));
    EXPECT_EQ(r[0].a.y, 3.0);
}

TEST(FindLines, TwoSidesOfAnElbowAreTwoRunsThatShareNoPoint) {
    PointChain P = contour_test::segment_points({0, 0}, {20, 0}, 21);
    const PointChain down = contour_test::segment_points({20, 0}, {20, 20}, 21);
    // Skips the first point of the second side, because the corner (20, 0) already ends the first
    // side.
    P.insert(P.end(), down.begin() + 1, down.end());
    const LineRuns runs = find_lines(P, 1.0, 8.0, 0.5, 3.0, 1.0);
    ASSERT_EQ(runs.size(), 2u);
    // Strictly less: the corner point may belong to one run at most.
    EXPECT_LT(runs[0].i1, runs[1].i0);
    EXPECT_TRUE((runs[0].u == Point{1, 0}));
    EXPECT_TRUE((runs[1].u == Point{0, 1}));
    EXPECT_GE(runs[0].i0, 1);
    EXPECT_LE(runs[1].i1, (int)P.size() - 2);
}

TEST(DropFacets, PairsCloseAndAlignedAreDropped) {
    std::vector<double> s;
    for (int i = 0; i < 100; ++i) s.push_back(i);
    // The end points stay at the origin, so the cases differ only in indices and direction.
    auto run = [](int i0, int i1, double deg) { return LineRun{i0, i1, {}, {}, dir(deg)}; };
    struct Case {
        const char* what;
        LineRuns runs;
        std::size_t kept;
    };
    // Arc length equals the index and min_len is 10, so the largest gap that still pairs is 20:
    // from 10 to 30 pairs, from 10 to 31 does not. Runs are compared with their neighbours, so in
    // the chain the middle run ties both others to it, while a third run 55 degrees off survives
    // alone. Direction counts with its sign, so 180 degrees apart is not aligned.
    const Case cases[] = {
        {"none", {}, 0},
        {"single", {run(0, 10, 0)}, 1},
        {"10 degrees, close", {run(0, 10, 0), run(20, 30, 10)}, 0},
        {"20 degrees", {run(0, 10, 0), run(20, 30, 20)}, 2},
        {"gap above 2 min_len", {run(0, 10, 0), run(31, 40, 5)}, 2},
        {"gap exactly 2 min_len", {run(0, 10, 0), run(30, 40, 5)}, 0},
        {"overlapping runs are tested", {run(0, 10, 0), run(8, 40, 5)}, 0},
        {"a chain of facets", {run(0, 10, 0), run(20, 30, 5), run(40, 50, 10)}, 0},
        {"only the first pair", {run(0, 10, 0), run(20, 30, 5), run(40, 50, 60)}, 1},
        {"opposite directions", {run(0, 10, 0), run(20, 30, 180)}, 2},
    };
    for (const Case& c : cases) EXPECT_EQ(drop_facets(c.runs, s, 10.0).size(), c.kept) << c.what;
    // An angle limit of 0 keeps even a pair 1 degree apart, which the default limit would drop.
    EXPECT_EQ(drop_facets({run(0, 10, 0), run(20, 30, 1)}, s, 10.0, 0.0).size(), 2u);
}
