// Fairing of whole outlines: the loop driver and traced drawn shapes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "fair_fixtures.h"
#include "tracing/fair/fair.h"

using namespace velkin::tracing::fair;
using velkin::Point;
using velkin::Segment;
using velkin::Subpath;

namespace {

Subpath polygon(const std::vector<Point>& pts) {
    Subpath s{pts[0], {}};
    for (std::size_t i = 1; i < pts.size(); ++i) s.segs.push_back(Segment::line(pts[i]));
    s.segs.push_back(Segment::line(pts[0]));
    return s;
}

}  // namespace

TEST(FairLoop, OffEmptyAndTooShortOutlinesComeBackAsGiven) {
    const Subpath tri = polygon({{0, 0}, {10, 0}, {10, 10}});
    const std::vector<Subpath> sub = {tri, Subpath{{3, 3}, {}}};
    EXPECT_EQ(fair_subpaths(sub, 0.0, 0.0), sub);
    EXPECT_EQ(fair_subpaths(sub, -1.0, 0.0), sub);
    EXPECT_TRUE(fair_subpaths({}, 1.5, 0.6).empty());
    // One cubic closing on itself; two segments of which one has no length.
    const Subpath one{{0, 0}, {Segment::cubic({10, 0}, {10, 10}, {0, 0})}};
    EXPECT_EQ(fair_loop(one.start, one.segs, 1.5, 0.6), one);
    const Subpath dup{{0, 0}, {Segment::line({0, 0}), Segment::cubic({10, 0}, {10, 10}, {0, 0})}};
    EXPECT_EQ(fair_loop(dup.start, dup.segs, 1.5, 0.6), dup);
    // Without corners and without straightening nothing is refitted.
    const Subpath smooth = fair_test::smooth_loop(fair_test::rings_of(60, 80, [](double x, double y) {
        return std::hypot((x - 40) / 30, (y - 30) / 20) <= 1.0;
    })[0]);
    EXPECT_EQ(fair_loop(smooth.start, smooth.segs, 0.0, 0.6), smooth);
}

TEST(FairLoop, PolygonsKeepTheirLinesFromTheFirstCorner) {
    const Subpath square = polygon({{0, 0}, {20, 0}, {20, 20}, {0, 20}});
    EXPECT_EQ(fair_loop(square.start, square.segs, 1.5, 0.6), square);

    // The first corner is the join at (20, 0): the loop starts there, and the
    // line before it joins the piece that closes the loop, as one line.
    const Subpath s = polygon({{10, 0}, {20, 0}, {20, 40}, {-10, 40}, {-10, 0}});
    const Subpath got = fair_loop(s.start, s.segs, 1.5, 0.0);
    const std::vector<Segment> want = {Segment::line({20, 40}), Segment::line({-10, 40}), Segment::line({-10, 0}),
                                       Segment::line({20, 0})};
    EXPECT_EQ(got.start, (Point{20, 0}));
    EXPECT_EQ(got.segs, want);
}

TEST(FairLoop, OpenLoopIsClosedBeforeCutting) {
    // A raw polygon that stops one vertex short of its start gets its
    // closing line, and the corner at the start is kept.
    const Subpath open{{0, 0}, {Segment::line({10, 0.2}), Segment::line({20, 0}), Segment::line({20, 20}),
                                Segment::line({0, 20})}};
    const Subpath got = fair_loop(open.start, open.segs, 1.5, 0.0);
    const std::vector<Segment> want = {Segment::line({20, 0}), Segment::line({20, 20}), Segment::line({0, 20}),
                                       Segment::line({0, 0})};
    EXPECT_EQ(got.start, (Point{0, 0}));
    EXPECT_EQ(got.segs, want);
}

TEST(FairLoop, CornerFreeLoopIsStraightenedFromItsSharpestJoin) {
    // A regular 24-gon with one vertex pulled out a little: no join turns by
    // more than 20 degrees, no primitive fits, the loop starts at the
    // sharpest join.
    std::vector<Point> pts;
    for (int k = 0; k < 24; ++k) {
        const double a = 2 * 3.141592653589793 * k / 24, r = k == 5 ? 100.5 : 100.0;
        pts.push_back(Point{r * std::cos(a), r * std::sin(a)});
    }
    const Subpath loop = polygon(pts);
    const Subpath got = fair_loop(loop.start, loop.segs, 0.05, 0.0);
    EXPECT_EQ(got.start, pts[5]);
    EXPECT_EQ(got.segs.size(), 24u);
    EXPECT_EQ(got.segs.back().end(), pts[5]);
}

// The acceptance cases: traced drawn shapes.

TEST(FairTraced, RoundedBoxBecomesOneRoundedBoxPrimitive) {
    const auto rings = fair_test::rings_of(140, 200, [](double x, double y) {
        const double dx = std::max(std::fabs(x - 100) - 50, 0.0), dy = std::max(std::fabs(y - 70) - 20, 0.0);
        return std::fabs(x - 100) <= 80 && std::fabs(y - 70) <= 50 && std::hypot(dx, dy) <= 30;
    });
    ASSERT_EQ(rings.size(), 1u);
    const Subpath traced = fair_test::smooth_loop(rings[0]);
    ASSERT_GT(traced.segs.size(), 8u);
    const auto out = fair_subpaths({traced}, 1.5, 0.6, 0.0);
    ASSERT_EQ(out.size(), 1u);
    const Subpath& box = out[0];
    EXPECT_EQ(fair_test::count_kind(box, 'L'), 4);
    EXPECT_EQ(fair_test::count_kind(box, 'C'), 4);
    EXPECT_EQ(box.segs.back().end(), box.start);
    // Axis-aligned sides at the drawn edges.
    double top = 1e9, left = 1e9;
    for (const Segment& g : box.segs) {
        top = std::min(top, g.end().y);
        left = std::min(left, g.end().x);
    }
    EXPECT_NEAR(top, 20.0, 0.7);
    EXPECT_NEAR(left, 20.0, 0.7);
    EXPECT_EQ(box.start.y, top);
}

TEST(FairTraced, EllipseBecomesOneEllipse) {
    const auto rings = fair_test::rings_of(120, 200, [](double x, double y) {
        return std::hypot((x - 100) / 70, (y - 60) / 40) <= 1.0;
    });
    ASSERT_EQ(rings.size(), 1u);
    const Subpath traced = fair_test::smooth_loop(rings[0]);
    ASSERT_GT(traced.segs.size(), 4u);
    const auto out = fair_subpaths({traced}, 1.5, 0.6, 0.0);
    const Subpath& e = out[0];
    ASSERT_EQ(e.segs.size(), 4u);
    EXPECT_EQ(fair_test::count_kind(e, 'C'), 4);
    // Starts at the end of the long half-axis, then passes the short one.
    EXPECT_NEAR(std::fabs(e.start.x - 100), 70.0, 0.7);
    EXPECT_NEAR(e.start.y, 60.0, 0.7);
    EXPECT_NEAR(std::fabs(e.segs[0].end().y - 60), 40.0, 0.7);
    EXPECT_GT(fair_test::shoelace(e), 0.0);
}

TEST(FairTraced, WobblyStraightEdgeBecomesOneLine) {
    // A quadrilateral whose top edge climbs by one pixel every 20 columns:
    // a staircase that the blur turns into a wobbly line. Traced with its
    // corners cut as corners.
    auto inside = [](double x, double y) {
        const double top = 20 + std::floor((x - 20) / 20);
        return x >= 20 && x <= 180 && y >= top && y <= 80;
    };
    const auto rings = fair_test::rings_of(100, 200, inside);
    ASSERT_EQ(rings.size(), 1u);
    const auto& ring = rings[0];
    std::vector<std::size_t> cuts;
    for (Point q : {Point{20, 20}, Point{180, 27}, Point{180, 80}, Point{20, 80}})
        cuts.push_back(fair_test::nearest(ring, q));
    std::sort(cuts.begin(), cuts.end());
    const Subpath traced = fair_test::loop_with_corners(ring, cuts);
    ASSERT_GT(traced.segs.size(), 8u);

    const Subpath got = fair_subpaths({traced}, 1.5, 0.6, 0.0)[0];
    ASSERT_EQ(got.segs.size(), 4u);
    EXPECT_EQ(fair_test::count_kind(got, 'L'), 4);
    // The top edge is one line from corner to corner.
    int top_lines = 0;
    Point from = got.start;
    for (const Segment& g : got.segs) {
        if (from.y < 30 && g.end().y < 30 && std::fabs(g.end().x - from.x) > 150) ++top_lines;
        from = g.end();
    }
    EXPECT_EQ(top_lines, 1);
}
