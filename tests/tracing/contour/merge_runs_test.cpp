// Short-run merging: runs of short segments that hug their chord become
// one line; closed outlines rotate at the seam, open chains never do.
#include <gtest/gtest.h>

#include <vector>

#include "core/errors.h"
#include "tracing/contour/merge_runs.h"

using namespace velkin::tracing::contour;
using velkin::Point;
using velkin::Segment;
using velkin::Subpath;

namespace {

Segment L(double x, double y) { return Segment::line(Point{x, y}); }
Segment C(Point c1, Point c2, Point p) { return Segment::cubic(c1, c2, p); }

// A closed outline: a long edge to (10, 0), three short collinear steps to
// (11.5, 0), then back around through (11.5, 10) and (0, 10).
std::vector<Segment> with_short_run(double bump) {
    return {L(10, 0), L(10.5, bump), L(11, 0), L(11.5, 0), L(11.5, 10), L(0, 10), L(0, 0)};
}

}  // namespace

TEST(MergeShortRuns, FewSegmentsOrAllShortComeBackAsTheyAre) {
    const std::vector<Segment> two{L(0.1, 0), L(0, 0)};
    EXPECT_EQ(_merge_short_runs(Point{0, 0}, two, 1.0, 0.3), (Subpath{Point{0, 0}, two}));
    const std::vector<Segment> tiny{L(0.1, 0), L(0.1, 0.1), L(0, 0.1), L(0, 0)};
    EXPECT_EQ(_merge_short_runs(Point{0, 0}, tiny, 1.0, 0.3), (Subpath{Point{0, 0}, tiny}));
    // No short segment, or min_len <= 0: the same segments.
    const std::vector<Segment> square{L(10, 0), L(10, 10), L(0, 10), L(0, 0)};
    EXPECT_EQ(_merge_short_runs(Point{0, 0}, square, 1.0, 0.3).segs, square);
    EXPECT_EQ(_merge_short_runs(Point{0, 0}, square, 0.0, 0.0).segs, square);
}

TEST(MergeShortRuns, CollinearShortRunBecomesOneLine) {
    const Subpath out = _merge_short_runs(Point{0, 0}, with_short_run(0.0), 1.0, 1.0 / 3.0);
    const std::vector<Segment> want{L(10, 0), L(11.5, 0), L(11.5, 10), L(0, 10), L(0, 0)};
    EXPECT_EQ(out.segs, want);
    EXPECT_EQ(out.start, (Point{0, 0}));
}

TEST(MergeShortRuns, JunctionExactlyAtTolMergesFartherDoesNot) {
    // The inner junctions (10.5, bump) and (11, 0) against the chord y = 0.
    EXPECT_EQ(_merge_short_runs(Point{0, 0}, with_short_run(0.25), 1.0, 0.25).segs.size(), 5u);
    EXPECT_EQ(_merge_short_runs(Point{0, 0}, with_short_run(0.2501), 1.0, 0.25).segs,
              with_short_run(0.2501));
}

TEST(MergeShortRuns, CubicsAreJudgedByTheirEndsOnly) {
    std::vector<Segment> segs{L(10, 0), C(Point{10, 50}, Point{10.5, -50}, Point{10.5, 0}),
                              C(Point{10.5, 9}, Point{11, 9}, Point{11, 0}), L(11, 10), L(0, 10), L(0, 0)};
    const Subpath out = _merge_short_runs(Point{0, 0}, segs, 1.0, 0.1);
    const std::vector<Segment> want{L(10, 0), L(11, 0), L(11, 10), L(0, 10), L(0, 0)};
    EXPECT_EQ(out.segs, want);
}

TEST(MergeShortRuns, SingleShortSegmentAndClosedRunStay) {
    const std::vector<Segment> one{L(10, 0), L(10.5, 0), L(10.5, 10), L(0, 10), L(0, 0)};
    EXPECT_EQ(_merge_short_runs(Point{0, 0}, one, 1.0, 0.3).segs, one);
    // A run that comes back to its own first point (chord 0) stays.
    const std::vector<Segment> loop{L(10, 0), L(10.5, 0), L(10, 0.2), L(10, 0), L(10, 10), L(0, 10), L(0, 0)};
    EXPECT_EQ(_merge_short_runs(Point{0, 0}, loop, 1.0, 0.3).segs, loop);
}

TEST(MergeShortRuns, ClosedRunAcrossTheStartRotates) {
    // Start (0, 0) sits inside a short collinear run: the last two and the
    // first two segments are short.
    const std::vector<Segment> segs{L(0.5, 0), L(1, 0), L(10, 0), L(10, 10), L(-1, 10), L(-1, 0), L(-0.5, 0),
                                    L(0, 0)};
    const Subpath out = _merge_short_runs(Point{0, 0}, segs, 0.8, 0.2);
    EXPECT_EQ(out.start, (Point{-1, 0}));  // the end of the last segment that is not short
    const std::vector<Segment> want{L(1, 0), L(10, 0), L(10, 10), L(-1, 10), L(-1, 0)};
    EXPECT_EQ(out.segs, want);

    // Not merged (the run bends): rotated all the same, the run first.
    std::vector<Segment> bent = segs;
    bent[0] = L(0.5, 0.5);
    const Subpath kept = _merge_short_runs(Point{0, 0}, bent, 0.8, 0.2);
    EXPECT_EQ(kept.start, (Point{-1, 0}));
    const std::vector<Segment> rotated{L(-0.5, 0), L(0, 0), L(0.5, 0.5), L(1, 0),
                                       L(10, 0),   L(10, 10), L(-1, 10), L(-1, 0)};
    EXPECT_EQ(kept.segs, rotated);
}

TEST(MergeShortRuns, OpenChainIsNeverRotated) {
    // An open chain whose first and last segments are short, once with two
    // distinct ends and once with both ends at the same junction.
    for (const Point last : {Point{-1, 5}, Point{0, 0}}) {
        const std::vector<Segment> segs{L(0.5, 0), L(10, 0), L(10, 10), L(-1, 10), L(last.x, last.y + 0.4),
                                        L(last.x, last.y)};
        const Subpath out = _merge_short_runs(Point{0, 0}, segs, 0.8, 0.2, false);
        EXPECT_EQ(out.start, (Point{0, 0}));
        EXPECT_EQ(out.segs, segs);
        // As a closed outline the same list would be rotated.
        EXPECT_NE(_merge_short_runs(Point{0, 0}, segs, 0.8, 0.2, true).start, (Point{0, 0}));
    }
    // Open runs inside the chain still merge, and both ends stay put.
    const std::vector<Segment> inner{L(0.4, 0), L(10, 0), L(10.3, 0), L(10.6, 0), L(20, 0), L(20, 0.4)};
    const Subpath out = _merge_short_runs(Point{0, 0}, inner, 0.5, 0.1, false);
    const std::vector<Segment> want{L(0.4, 0), L(10, 0), L(10.6, 0), L(20, 0), L(20, 0.4)};
    EXPECT_EQ(out.segs, want);
    EXPECT_EQ(out.start, (Point{0, 0}));
}

TEST(MergeShortRuns, SegmentWithoutPointsRaises) {
    std::vector<Segment> segs{L(10, 0), L(10, 10), L(0, 10)};
    segs[1].count = 0;
    EXPECT_THROW(_merge_short_runs(Point{0, 0}, segs, 1.0, 0.3), velkin::core::ValueError);
}
