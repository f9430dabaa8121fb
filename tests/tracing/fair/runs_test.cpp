// Straight runs of consecutive segments replaced by single lines.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "core/random.h"
#include "tracing/fair/runs.h"

using namespace velkin::tracing::fair;
using velkin::Point;
using velkin::Segment;

namespace {

// A polyline piece of lines through the given points.
Piece lines(const std::vector<Point>& pts) {
    Piece p;
    for (std::size_t i = 1; i < pts.size(); ++i) p.push_back(FairSegment::line(pts[i - 1], pts[i]));
    return p;
}

Point dir(double deg) {
    const double a = deg * std::numbers::pi / 180.0;
    return Point{std::cos(a), std::sin(a)};
}

}  // namespace

TEST(FairRuns, WobblyStretchBecomesOneLineEndingExactlyAtItsEnd) {
    std::vector<Point> pts;
    for (int k = 0; k <= 10; ++k) pts.push_back(Point{10.0 * k, (k % 2 ? 0.3 : -0.2) * (k > 0 && k < 10)});
    const auto out = _straight_runs(lines(pts), 1.5);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0], Segment::line(pts.back()));
}

TEST(FairRuns, ShortestRunIsTwentyTolerances) {
    // 30 = RUN_MIN x 1.5 exactly: accepted; 29.9 is refused.
    EXPECT_EQ(_straight_runs(lines({{0, 0}, {10, 0}, {30, 0}}), 1.5).size(), 1u);
    EXPECT_EQ(_straight_runs(lines({{0, 0}, {10, 0}, {29.9, 0}}), 1.5).size(), 2u);
    // One segment never forms a run.
    EXPECT_EQ(_straight_runs(lines({{0, 0}, {100, 0}}), 1.5).size(), 1u);
}

TEST(FairRuns, JoinsWithTheNeighboursLimitTheTurn) {
    struct Case {
        double turn_in;   // degrees between the segment before and the stretch
        double turn_out;  // degrees between the stretch and the segment after
        std::size_t want;
    };
    const Case cases[] = {
        {15.0, 0.0, 3u},  // entry blocked at the second segment: only the last two join
        {8.0, 0.0, 2u},   // first segment on its own, the rest one line
        {0.0, 12.0, 3u},  // the exit turn leaves the first two joined, the last two alone
        {9.9, 9.9, 3u},   // both joins pass: before, the stretch, after
    };
    for (const Case& c : cases) {
        const Point d0 = dir(-c.turn_in), d2 = dir(c.turn_out);
        const Point a{0, 0}, b{40 * d0.x, 40 * d0.y};
        const Point m{b.x + 40, b.y}, e{b.x + 80, b.y};
        const Point f{e.x + 40 * d2.x, e.y + 40 * d2.y};
        const auto out = _straight_runs(lines({a, b, m, e, f}), 1.0);
        EXPECT_EQ(out.size(), c.want) << c.turn_in << " " << c.turn_out;
        EXPECT_EQ(out.back().end(), f);
    }
}

TEST(FairRuns, StraightCubicWithoutPartnerStaysACubic) {
    const Piece p = {FairSegment::cubic({0, 0}, {30, 0}, {60, 0}, {90, 0}),
                     FairSegment::line({90, 0}, {90, 90})};
    const auto out = _straight_runs(p, 1.0);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].kind, 'C');
}

TEST(FairRuns, FastWalkDecidesAsMeasuringEveryCandidateAfresh) {
    velkin::core::Rng rng(7);
    for (int trial = 0; trial < 60; ++trial) {
        Piece p;
        Point cur{rng.uniform() * 10, rng.uniform() * 10};
        double heading = rng.uniform() * 360.0;
        const int n = 5 + (int)(rng.uniform() * 40);
        for (int k = 0; k < n; ++k) {
            heading += (rng.uniform() - 0.5) * (trial % 3 == 0 ? 30.0 : 8.0);
            const double len = 2.0 + rng.uniform() * 15.0;
            const Point d = dir(heading);
            const Point nxt{cur.x + len * d.x + (rng.uniform() - 0.5) * 0.6, cur.y + len * d.y};
            if (rng.uniform() < 0.5) {
                p.push_back(FairSegment::line(cur, nxt));
            } else {
                const Point n1{-d.y, d.x};
                const double w = (rng.uniform() - 0.5) * 2.0;
                p.push_back(FairSegment::cubic(cur, {cur.x + len / 3 * d.x + w * n1.x, cur.y + len / 3 * d.y + w * n1.y},
                                               {nxt.x - len / 3 * d.x - w * n1.x, nxt.y - len / 3 * d.y - w * n1.y},
                                               nxt));
            }
            cur = nxt;
        }
        for (double tol : {0.0, 0.3, 1.0, 1.5, 4.0}) {
            EXPECT_EQ(_straight_runs(p, tol), detail::straight_runs_plain(p, tol)) << trial << " " << tol;
        }
    }
}
