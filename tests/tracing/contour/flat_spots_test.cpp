#include "tracing/contour/flat_spots.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "contour_fixtures.h"
#include "tracing/contour/curves.h"
#include "tracing/contour/vec2.h"

using namespace velkin::tracing::contour;
using velkin::Point;

namespace {

constexpr double PI = std::numbers::pi;

// The run over points i0 .. i1 of P, ends on the chord.
LineRun chord_run(const PointChain& P, int i0, int i1) { return LineRun{i0, i1, P[i0], P[i1], *_unit(P[i1] - P[i0])}; }

// A square with straight sides of length L (one point per pixel) and
// corners rounded by quarter circles of radius r, clockwise on screen from
// the start of the top side, as a closed ring with its first point
// repeated; and the four sides as runs without their end points.
std::pair<PointChain, LineRuns> rounded_square(int L, double r) {
    PointChain P;
    LineRuns runs;
    const Point axes[4] = {{1, 0}, {0, 1}, {-1, 0}, {0, -1}};
    Point at{r, 0};
    for (int k = 0; k < 4; ++k) {
        const int start = (int)P.size();
        for (int i = 0; i < L; ++i) P.push_back(at + (double)i * axes[k]);
        at = at + (double)L * axes[k];
        const int end = (int)P.size();  // the arc starts here
        runs.push_back(LineRun{start + 1, end - 1, P[start + 1], at - axes[k], axes[k]});
        const Point inward = axes[(k + 1) % 4];
        const Point c = at + r * inward;
        const double a0 = std::atan2(at.y - c.y, at.x - c.x);
        const PointChain arc = contour_test::arc_points(c.x, c.y, r, a0, a0 + PI / 2, 12);
        P.insert(P.end(), arc.begin(), arc.end() - 1);
        at = arc.back();
    }
    runs[0].i0 = 1;
    P.push_back(P.front());
    return {P, runs};
}

}  // namespace

TEST(FlatSpot, FlatPartOfALargeArcIsAFlatSpot) {
    const PointChain P = contour_test::arc_points(0, 0, 50, 0, 2.0, 101);  // one point per pixel
    EXPECT_TRUE(flat_spot(P, chord_run(P, 45, 55), 10.0));
    // Too little chain beyond an end: no flat spot.
    EXPECT_FALSE(flat_spot(P, chord_run(P, 0, 10), 10.0));
    EXPECT_FALSE(flat_spot(P, chord_run(P, 90, 100), 10.0));
    EXPECT_FALSE(flat_spot(P, chord_run(P, 3, 13), 10.0));
    // With a long walk the radius estimate stays near 50 against a long run.
    EXPECT_FALSE(flat_spot(P, chord_run(P, 5, 95), 4.0));
}

TEST(FlatSpot, StraightContinuationIsNoFlatSpot) {
    PointChain P = contour_test::segment_points({0, 0}, {30, 0}, 31);
    const PointChain bend = contour_test::arc_points(30, 20, 20, -PI / 2, 0, 20);
    P.insert(P.end(), bend.begin() + 1, bend.end());
    EXPECT_FALSE(flat_spot(P, chord_run(P, 10, 20), 8.0));
}

TEST(FlatSpot, ClosedRingWalksAcrossTheSeam) {
    PointChain ring = contour_test::arc_points(0, 0, 30, 0, 2 * PI, 121);  // last repeats first
    ring.back() = ring.front();
    EXPECT_TRUE(flat_spot(ring, chord_run(ring, 0, 8), 10.0, true));
    EXPECT_TRUE(flat_spot(ring, chord_run(ring, 112, 119), 10.0, true));
    // A ring shorter than 0.6 span: one round and no flat spot.
    EXPECT_FALSE(flat_spot(ring, chord_run(ring, 0, 8), 400.0, true));
}

TEST(DropFlatSpots, KeepsFlatSpotsOnlyBetweenRoundedJoins) {
    const PointChain arc = contour_test::arc_points(0, 0, 50, 0, 2.0, 101);
    const LineRuns lone = {chord_run(arc, 45, 55)};
    EXPECT_TRUE(drop_flat_spots(arc, {}, false, 10.0, 1.0).empty());
    EXPECT_TRUE(drop_flat_spots(arc, lone, false, 10.0, 1.0).empty());  // no join on either side
    const LineRuns plain = {chord_run(arc, 0, 10)};
    EXPECT_EQ(drop_flat_spots(arc, plain, false, 10.0, 0.0), plain);  // not flagged: kept

    // Short sides between wide rounded corners are flat spots whose joins
    // are fillets, the last one across the seam.
    auto [P, runs] = rounded_square(6, 12.0);
    for (const LineRun& run : runs) ASSERT_TRUE(flat_spot(P, run, 10.0, true));
    EXPECT_TRUE(detail::rounded(runs, P, 0.5, 3, 0, true));
    EXPECT_EQ(drop_flat_spots(P, runs, true, 10.0, 0.5), runs);
    EXPECT_TRUE(drop_flat_spots(P, runs, true, 10.0, 0.0).empty());
    // Open: the first run cannot be walked backwards (so it is no flat
    // spot), the last lacks its outer join and goes.
    EXPECT_EQ(drop_flat_spots(P, runs, false, 10.0, 0.5), LineRuns(runs.begin(), runs.begin() + 3));
    // A closed piece with a single run has no seam join either.
    EXPECT_TRUE(drop_flat_spots(P, LineRuns{runs[1]}, true, 10.0, 0.5).empty());

    // Joins turning by less than 40 degrees are not rounded.
    LineRuns bent = runs;
    bent[1].u = *_unit({std::cos(0.6), std::sin(0.6)});  // about 34 degrees from the top side
    EXPECT_FALSE(detail::rounded(bent, P, 5.0, 0, 1, false));
    EXPECT_TRUE(detail::rounded(runs, P, 0.5, 0, 1, false));
}
