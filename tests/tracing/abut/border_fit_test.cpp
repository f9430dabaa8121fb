/*
 * Pins how fit_chain turns a chain of lattice points into a start point plus segments. Open chains
 * come from walk or from a staircase built in place; a closed one comes from crack_chains on a
 * drawn disc and is compared with a direct fit_loop call. Straight results are compared exactly,
 * curved ones only by their ends and a few traits of their segments.
 */
#include "tracing/abut/border_fit.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "tracing/abut/cracks.h"
#include "tracing/contour/fit_loop.h"

namespace velkin::tracing::abut {
namespace {

using contour::PointChain;

// Lattice points from `from`, one unit step per letter of `moves`.
PointChain walk(Point from, const char* moves) {
    PointChain P{from};
    for (const char* m = moves; *m; ++m) {
        Point q = P.back();
        if (*m == 'E') q.x += 1;
        if (*m == 'W') q.x -= 1;
        if (*m == 'S') q.y += 1;
        if (*m == 'N') q.y -= 1;
        P.push_back(q);
    }
    return P;
}

TEST(FitChain, ShortOpenChainsBecomeOneLine) {
    const AbutParams p;
    struct Case {
        PointChain P;
        Point end;
    };
    // One, two and three points. A single point gives a line of zero length back to itself, not an
    // outline without segments, and the bend of "ES" at (4, 4) is dropped.
    const Case cases[] = {{{{3, 4}}, {3, 4}}, {walk({3, 4}, "E"), {4, 4}}, {walk({3, 4}, "ES"), {4, 5}}};
    for (const Case& c : cases) {
        const auto got = fit_chain(c.P, false, p);
        ASSERT_TRUE(got);
        EXPECT_EQ(*got, (Subpath{c.P.front(), {Segment::line(c.end)}}));
    }
    EXPECT_THROW(fit_chain({}, false, p), core::IndexError);
}

TEST(FitChain, ClosedChainIsTheLoopFitWithoutSharpening) {
    AbutParams p;
    p.min_seg = 0.7;
    p.small_loops = true;
    RegionIdMap m(24, 24, 1, 0);
    for (int r = 0; r < 24; ++r)
        for (int c = 0; c < 24; ++c)
            if (std::hypot(c + 0.5 - 11.7, r + 0.5 - 12.2) < 7.5) m(r, c) = 1;
    const std::vector<CrackChain> chains = crack_chains(m);
    // Chain 0 is the outline of the picture, chain 1 the disc, which stays clear of the picture's
    // edge.
    ASSERT_EQ(chains.size(), 2u);
    const PointChain& P = chains[1].points;
    // The 0.0 after min_seg is the one argument not taken from p; a closed chain must come out as
    // if it were zero.
    const auto want = contour::fit_loop(P, p.err, p.max_turn, p.corner_window, p.corner_angle, p.corner_conc,
                                        p.curve_sigma, p.line_len, p.line_band, p.line_dev, p.detect_sigma,
                                        p.arc_tol, p.line_radius, p.min_seg, 0.0, p.unshrink, p.small_loops);
    EXPECT_EQ(fit_chain(P, true, p), want);
}

TEST(FitChain, OpenChainIsCutAtItsLatticeCorner) {
    // 10 steps right, 9 down: 20 points with a corner at index 10.
    const PointChain P = walk({0, 0}, "EEEEEEEEEESSSSSSSSS");
    const auto got = fit_chain(P, false, AbutParams{});
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, (Subpath{{0, 0}, {Segment::line({10, 0}), Segment::line({10, 9})}}));
}

TEST(FitChain, CornerNearerThanAWindowToAnEndIsNoCut) {
    // The turn sits at index 2 of 20 points, inside the corner window.
    const PointChain P = walk({0, 0}, "EESSSSSSSSSSSSSSSSS");
    const auto got = fit_chain(P, false, AbutParams{});
    ASSERT_TRUE(got);
    EXPECT_EQ(got->start, P.front());
    ASSERT_FALSE(got->segs.empty());
    EXPECT_EQ(got->segs.back().end(), P.back());
    // A cut at the turn would leave a joint exactly on (2, 0).
    for (const Segment& s : got->segs) EXPECT_NE(s.end(), (Point{2, 0}));
}

TEST(FitChain, CurvedOpenChainKeepsBothEnds) {
    // A lattice staircase along a quarter circle of radius 20 about (0, 0).
    PointChain P{{0, 20}};
    while (!(P.back() == Point{20, 0})) {
        const Point q = P.back();
        const Point e{q.x + 1, q.y}, n{q.x, q.y - 1};
        const double de = std::fabs(std::hypot(e.x, e.y) - 20.0), dn = std::fabs(std::hypot(n.x, n.y) - 20.0);
        // Takes the step that stays nearer the circle, but goes right once y is 0 and up once x is
        // 20, so the walk reaches (20, 0) after 40 steps.
        P.push_back(q.y == 0 || (q.x < 20 && de <= dn) ? e : n);
    }
    const auto got = fit_chain(P, false, AbutParams{});
    ASSERT_TRUE(got);
    EXPECT_EQ(got->start, P.front());
    ASSERT_FALSE(got->segs.empty());
    EXPECT_EQ(got->segs.back().end(), P.back());
    // 41 / 4 is 10 in whole numbers, so at most nine segments may replace the 40 steps.
    EXPECT_LT(got->segs.size(), P.size() / 4);
    bool cubic = false;
    for (const Segment& g : got->segs) cubic = cubic || g.is_cubic();
    EXPECT_TRUE(cubic);
}

}  // namespace
}  // namespace velkin::tracing::abut
