// Segment clean-up: short segments absorbed into sharp corners, stretched
// neighbours or dragged ends; open chains keep both ends.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "core/errors.h"
#include "tracing/contour/cleanup_segments.h"

using namespace velkin::tracing::contour;
using velkin::Point;
using velkin::Segment;
using velkin::Subpath;

namespace {

Segment L(double x, double y) { return Segment::line(Point{x, y}); }
Segment C(Point c1, Point c2, Point p) { return Segment::cubic(c1, c2, p); }

void expect_near(Point a, Point b, double tol = 1e-9) {
    EXPECT_NEAR(a.x, b.x, tol);
    EXPECT_NEAR(a.y, b.y, tol);
}

}  // namespace

TEST(CleanSegments, NothingToDo) {
    const std::vector<Segment> segs{L(10, 0), L(10, 0.1), L(0, 10), L(0, 0)};
    EXPECT_EQ(clean_segments(Point{0, 0}, segs, 0.0), (Subpath{Point{0, 0}, segs}));
    EXPECT_EQ(clean_segments(Point{0, 0}, segs, -1.0), (Subpath{Point{0, 0}, segs}));
    const std::vector<Segment> one{L(0.1, 0)};
    EXPECT_EQ(clean_segments(Point{0, 0}, one, 5.0), (Subpath{Point{0, 0}, one}));
}

TEST(CleanSegments, BevelBetweenLinesBecomesSharpCorner) {
    const std::vector<Segment> segs{L(10, 0), L(10, 9), L(9, 10), L(0, 10), L(0, 0)};
    const Subpath out = clean_segments(Point{0, 0}, segs, 1.5);
    ASSERT_EQ(out.segs.size(), 4u);
    expect_near(out.segs[0].end(), Point{10, 0});
    expect_near(out.segs[1].end(), Point{10, 10});
    expect_near(out.segs[2].end(), Point{0, 10});
    expect_near(out.segs[3].end(), Point{0, 0});
    EXPECT_EQ(out.start, (Point{0, 0}));
}

TEST(CleanSegments, NextSegmentTakesBevelWithoutCorner) {
    struct Case {
        const char* name;
        std::vector<Segment> segs;
    };
    // A bevel between two lines that turn by only ~5.7 degrees, and one
    // whose crossing lies far away: the next line starts at (10, 0).
    // The second: the bevel turns up to (10.2, 1.4), then the line runs off
    // at 170 degrees; the lines cross some 8 px away.
    const double a = 170.0 * 3.141592653589793 / 180.0;
    const Point far{10.2 + 20.0 * std::cos(a), 1.4 + 20.0 * std::sin(a)};
    const std::vector<Case> cases{
        {"gentle turn", {L(10, 0), L(11, 0.1), L(20, 1.0), L(20, 10), L(0, 10), L(0, 0)}},
        {"far crossing", {L(10, 0), L(10.2, 1.4), L(far.x, far.y), L(0, 0)}},
    };
    for (const Case& c : cases) {
        const Subpath out = clean_segments(Point{0, 0}, c.segs, 1.5);
        ASSERT_EQ(out.segs.size(), c.segs.size() - 1) << c.name;
        EXPECT_EQ(out.segs[0], L(10, 0)) << c.name;
        EXPECT_EQ(out.segs[1], c.segs[2]) << c.name;
    }
    // A cubic after the bevel has its first handle moved with its start.
    const std::vector<Segment> segs{L(10, 0), L(11, 0.5), C(Point{14, 2}, Point{18, 2}, Point{20, 10}), L(0, 10),
                                    L(0, 0)};
    const Subpath out = clean_segments(Point{0, 0}, segs, 1.5);
    ASSERT_EQ(out.segs.size(), 4u);
    ASSERT_TRUE(out.segs[1].is_cubic());
    expect_near(out.segs[1].pts[0], Point{13, 1.5});
    expect_near(out.segs[1].pts[1], Point{18, 2});
}

TEST(CleanSegments, CubicBeforeShortSegmentIsDraggedWithinBudget) {
    const Point c1{3, -3}, c2{8, -3};
    const std::vector<Segment> segs{C(c1, c2, Point{10, 0}), L(10.8, 0.6), L(10.8, 10), L(0, 10), L(0, 0)};
    const Subpath out = clean_segments(Point{0, 0}, segs, 1.5);
    ASSERT_EQ(out.segs.size(), 4u);
    ASSERT_TRUE(out.segs[0].is_cubic());
    expect_near(out.segs[0].pts[0], c1);
    expect_near(out.segs[0].pts[1], Point{8.8, -2.4});
    expect_near(out.segs[0].pts[2], Point{10.8, 0.6});

    // Two short segments after the same cubic: the second would drag its
    // end by 1.0 + 1.0 > 1.5 in all, so it stays.
    const std::vector<Segment> two{C(c1, c2, Point{10, 0}), L(11, 0), L(11, 1), L(11, 10), L(0, 10), L(0, 0)};
    const Subpath kept = clean_segments(Point{0, 0}, two, 1.5);
    ASSERT_EQ(kept.segs.size(), 5u);
    expect_near(kept.segs[0].end(), Point{11, 0});
    expect_near(kept.segs[1].end(), Point{11, 1});
}

TEST(CleanSegments, ThresholdFollowsOutlineLength) {
    // 48 px of chords: min_len 5 is lowered to 2, so the 2.5 px segment
    // stays while the 1.9 px one at the end goes.
    const std::vector<Segment> segs{L(12, 0), L(12, 12), L(0, 12), L(0, 9.5), L(0, 1.9), L(0, 0)};
    const Subpath out = clean_segments(Point{0, 0}, segs, 5.0);
    const std::vector<Segment> want{L(12, 0), L(12, 12), L(0, 12), L(0, 9.5), L(0, 0)};
    EXPECT_EQ(out.segs, want);
}

TEST(CleanSegments, ClosedLoopShortFirstSegmentMovesStart) {
    // A short first segment after a cubic last segment (rule C across the seam).
    const std::vector<Segment> segs{L(0.5, 0), L(10, 0), L(10, 10), C(Point{5, 12}, Point{-2, 5}, Point{0, 0})};
    const Subpath out = clean_segments(Point{0, 0}, segs, 1.0);
    ASSERT_EQ(out.segs.size(), 3u);
    EXPECT_EQ(out.start, (Point{0.5, 0}));
    expect_near(out.segs.back().end(), Point{0.5, 0});
    expect_near(out.segs.back().pts[1], Point{-1.5, 5});
}

TEST(CleanSegments, OpenChainKeepsBothEnds) {
    // Short first and last segments of an open chain; also when the two
    // ends are the same point.
    for (const Point end : {Point{-3, 12}, Point{0, 0}}) {
        const std::vector<Segment> segs{L(0.5, 0), L(10, 0), L(10, 10), L(end.x + 0.6, end.y), L(end.x, end.y)};
        const Subpath out = clean_segments(Point{0, 0}, segs, 1.0, false);
        EXPECT_EQ(out.start, (Point{0, 0}));
        ASSERT_EQ(out.segs.size(), 3u);
        EXPECT_EQ(out.segs[0], L(10, 0));  // the next line now starts at the start
        EXPECT_EQ(out.segs.back(), L(end.x, end.y));
        // Closed, the same list would have its start moved.
        EXPECT_NE(clean_segments(Point{0, 0}, segs, 1.0, true).start, (Point{0, 0}));
    }
    // A cubic after a short first segment keeps its end and moves its first
    // handle with its start.
    const std::vector<Segment> segs{L(0.5, 0.5), C(Point{3, 3}, Point{8, 3}, Point{10, 0}), L(10, 10), L(0, 10)};
    const Subpath out = clean_segments(Point{0, 0}, segs, 1.0, false);
    ASSERT_EQ(out.segs.size(), 3u);
    EXPECT_EQ(out.start, (Point{0, 0}));
    expect_near(out.segs[0].pts[0], Point{2.5, 2.5});
    expect_near(out.segs[0].end(), Point{10, 0});
    EXPECT_EQ(out.segs.back(), L(0, 10));
}

TEST(CleanSegments, ZeroLengthSegmentGoesAndTwoAlwaysStay) {
    const std::vector<Segment> segs{L(10, 0), L(10, 0), L(10, 10), L(0, 10), L(0, 0)};
    EXPECT_EQ(clean_segments(Point{0, 0}, segs, 1.0).segs.size(), 4u);
    // All points equal: the threshold falls to 0 and nothing is absorbed.
    const std::vector<Segment> same{L(1, 1), L(1, 1), L(1, 1)};
    EXPECT_EQ(clean_segments(Point{1, 1}, same, 1.0).segs, same);
}

TEST(CleanSegments, SegmentWithoutPointsRaises) {
    std::vector<Segment> segs{L(10, 0), L(10, 10), L(0, 10)};
    segs[2].count = 0;
    EXPECT_THROW(clean_segments(Point{0, 0}, segs, 1.0), velkin::core::ValueError);
}
