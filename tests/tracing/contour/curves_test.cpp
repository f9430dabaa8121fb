// Curve primitives, the single-cubic fit, emission and turning measures.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "contour_fixtures.h"
#include "tracing/contour/curves.h"
#include "tracing/contour/emit.h"
#include "tracing/contour/single_fit.h"
#include "tracing/contour/turning.h"

using namespace velkin::tracing::contour;
using velkin::Point;
using velkin::Segment;

namespace {
constexpr double PI = std::numbers::pi;
// A quarter circle of radius 1 from (1, 0) to (0, 1) with the usual handles.
constexpr double KAPPA = 0.5522847498307936;
// Both handles are KAPPA long and tangent to the circle: straight up out of (1, 0), and level into
// (0, 1).
const Bezier QUARTER = {Point{1, 0}, Point{1, KAPPA}, Point{KAPPA, 1}, Point{0, 1}};
}  // namespace

// The first derivative at the ends is three times the outer control legs: 3 * (1, 2) = (3, 6) and
// 3 * (1, -3) = (3, -9). The ends must come out exact, hence the comparisons without a tolerance.
TEST(CurvePrimitives, EvaluationAndDerivativesAtTheEnds) {
    const Bezier p = {Point{0, 0}, Point{1, 2}, Point{3, 3}, Point{4, 0}};
    const std::vector<double> t = {0.0, 1.0};
    const auto B = _bez(p, t), D1 = _bez_d1(p, t);
    EXPECT_TRUE(B[0] == p[0]);
    EXPECT_TRUE(B[1] == p[3]);
    EXPECT_TRUE((D1[0] == Point{3, 6}));
    EXPECT_TRUE((D1[1] == Point{3, -9}));
    // Evenly spaced control points have zero second differences, so the second derivative vanishes
    // at each parameter tried.
    const Bezier line = {Point{0, 0}, Point{1, 0}, Point{2, 0}, Point{3, 0}};
    for (const Point& d : _bez_d2(line, std::vector<double>{0.0, 0.3, 1.0})) EXPECT_TRUE((d == Point{0, 0}));
    const auto mid = _bez(line, std::vector<double>{0.5});
    // At t = 0.5 the weights are 1, 3, 3, 1 over 8: (0 + 3 + 6 + 3) / 8 = 1.5.
    EXPECT_DOUBLE_EQ(mid[0].x, 1.5);
}

TEST(CurvePrimitives, UnitRefusesVectorsOfAtMostOneTrillionth) {
    struct Case {
        Point v;
        bool has;
    };
    // The limit itself is refused and twice the limit accepted. A NaN length compares false with
    // everything, so the check has to accept lengths above the limit rather than reject those
    // below it.
    for (const Case& c : {Case{{3, 4}, true}, Case{{0, 0}, false}, Case{{1e-12, 0}, false}, Case{{2e-12, 0}, true},
                          Case{{std::nan(""), 1}, false}}) {
        const auto u = _unit(c.v);
        EXPECT_EQ(u.has_value(), c.has) << c.v.x;
    }
    EXPECT_TRUE((*_unit({3, 4}) == Point{0.6, 0.8}));
}

TEST(CurvePrimitives, ArcLengthAndStartTangent) {
    // The result has one entry per point. A repeated point adds no length but keeps its entry, so
    // indices into the chain and into its arc lengths stay aligned.
    EXPECT_EQ(_arc({{0, 0}, {3, 4}, {3, 4}, {6, 8}}), (std::vector<double>{0, 5, 5, 10}));
    EXPECT_EQ(_arc({{2, 2}}), (std::vector<double>{0}));
    const PointChain line = {{0, 0}, {1, 0}, {2, 0}, {3, 0}, {4, 0}};
    const auto s = _arc(line);
    struct Case {
        double span;
        bool has;
        Point want;
    };
    // The spans fall between two points, exactly on one, at zero and far past the chain's length
    // of 4. Each must still settle on a usable point, never the first point itself.
    for (const Case& c : {Case{1.5, true, {1, 0}}, Case{1.0, true, {1, 0}}, Case{0.0, true, {1, 0}}, Case{100, true, {1, 0}}})
        EXPECT_TRUE(*_tangent_at_start(line, s, c.span) == c.want) << c.span;
    // The chosen point coinciding with the first gives no tangent.
    const PointChain back = {{0, 0}, {1, 0}, {0, 0}, {5, 0}};
    // The arc lengths are 0, 1, 2, 7, so the first point at least 1.5 along is index 2, which lies
    // back on the start.
    EXPECT_FALSE(_tangent_at_start(back, _arc(back), 1.5).has_value());
    EXPECT_FALSE(_tangent_at_start({{1, 1}, {1, 1}}, std::vector<double>{0, 0}, 1.0).has_value());
    // A span of 1 stays on the upright leg. Reaching as far as (1, 2) would tilt the tangent.
    const PointChain bent = {{0, 0}, {0, 1}, {0, 2}, {1, 2}, {2, 2}, {3, 2}};
    EXPECT_TRUE(*_tangent_at_start(bent, _arc(bent), 1.0) == (Point{0, 1}));
}

TEST(SingleCubicFit, TwoPointsAndStraightChains) {
    // The second tangent points back from the end into the curve, hence (-1, 0). With no inner
    // points to fit, the handles are a third of the chord of 3, at x = 1 and x = 2, and the error
    // is zero.
    const auto two = _single({{0, 0}, {3, 0}}, {1, 0}, {-1, 0});
    EXPECT_EQ(two.e, 0.0);
    EXPECT_EQ(two.split, 0);
    EXPECT_NEAR(two.bez[1].x, 1.0, 1e-15);
    EXPECT_NEAR(two.bez[2].x, 2.0, 1e-15);

    const auto line = _single(contour_test::segment_points({0, 0}, {9, 0}, 10), {1, 0}, {-1, 0});
    EXPECT_NEAR(line.e, 0.0, 1e-12);
    EXPECT_NEAR(line.bez[1].x, 3.0, 1e-9);
    EXPECT_NEAR(line.bez[2].x, 6.0, 1e-9);
    EXPECT_NEAR(line.bez[1].y, 0.0, 1e-12);
}

TEST(SingleCubicFit, QuarterCircleFitsClosely) {
    const PointChain P = contour_test::arc_points(0, 0, 10, 0, PI / 2, 25);
    // The end tangent (1, 0) again points backwards along the arc, from (0, 10) towards larger x.
    const auto fit = _single(P, {0, 1}, {1, 0});
    EXPECT_LT(fit.e, 0.02);
    EXPECT_TRUE(fit.bez[0] == P.front());
    EXPECT_TRUE(fit.bez[3] == P.back());
    // A handle only slides along its tangent, so the first keeps x = 10 and the second keeps y =
    // 10, whatever lengths the fit finds.
    EXPECT_NEAR(fit.bez[1].x, 10.0, 1e-12);  // handles along the given directions
    EXPECT_NEAR(fit.bez[2].y, 10.0, 1e-12);
    // The split index must lie strictly inside 0..24, so that cutting there leaves two shorter
    // chains.
    EXPECT_GT(fit.split, 0);
    EXPECT_LT(fit.split, 24);
}

TEST(SingleCubicFit, NegativeLeastSquaresHandleFallsBackToThirds) {
    // Points bulging against t1: the least-squares length along t1 comes out
    // negative, so both handles are a third of the chord.
    const PointChain P = {{0, 0}, {1, -2}, {3, -2}, {5, -1}, {6, 0}};
    // The chord is 6 long, so each handle is 2 along (0, 1): the control points are (0, 2) and (6,
    // 2).
    const Bezier b = _generate(P, std::vector<double>{0, 0.25, 0.5, 0.75, 1}, P[0], P[4], {0, 1}, {0, 1});
    EXPECT_DOUBLE_EQ(b[1].y, 2.0);
    EXPECT_DOUBLE_EQ(b[2].y, 2.0);
}

TEST(SingleCubicFit, ReparametrisationIsPinnedAndMonotone) {
    // On this cubic x = 6t, so the second point belongs near t = 5/6 and the third near t = 1/6.
    // Moving each parameter on its own would swap their order, which the result must not allow.
    const PointChain P = {{0, 0}, {5, 1}, {1, 1}, {6, 0}};
    const Bezier b = {Point{0, 0}, Point{2, 2}, Point{4, 2}, Point{6, 0}};
    const auto u = _reparam(P, b, std::vector<double>{0.0, 0.3, 0.6, 1.0});
    EXPECT_EQ(u.front(), 0.0);
    EXPECT_EQ(u.back(), 1.0);
    for (std::size_t i = 1; i < u.size(); ++i) EXPECT_LE(u[i - 1], u[i]);
    const auto [e, k] = _max_err({{0, 0}, {1, 1}, {2, -1}, {3, 0}},
                                 Bezier{Point{0, 0}, Point{1, 0}, Point{2, 0}, Point{3, 0}},
                                 std::vector<double>{0, 1.0 / 3, 2.0 / 3, 1});
    EXPECT_NEAR(e, 1.0, 1e-12);
    EXPECT_EQ(k, 1);  // equal maxima: the lowest index
}

TEST(SegmentEmission, StraightnessTests) {
    struct Chain {
        PointChain P;
        double err;
        bool want;
    };
    // Only the distance across the chord counts: the last chain overshoots its end by 2 and still
    // passes with its offset of 1. Coinciding ends give no chord direction, so such a chain is
    // refused even with a tolerance of 10.
    for (const Chain& c : {Chain{{{0, 0}, {5, 1}, {10, 0}}, 1.0, true}, Chain{{{0, 0}, {5, 1}, {10, 0}}, 0.99, false},
                           Chain{{{0, 0}, {5, 0.001}, {0, 0}}, 10.0, false}, Chain{{{0, 0}, {0, 1e-9}}, 0.0, true},
                           Chain{{{1, 1}, {1, 1}}, 5.0, false}, Chain{{{0, 0}, {12, 1}, {10, 0}}, 1.0, true}})
        EXPECT_EQ(_is_straight(c.P, c.err), c.want) << c.P[1].x << " " << c.err;
    struct Cubic {
        Bezier b;
        double eps;
        bool want;
    };
    const Bezier bow = {Point{0, 0}, Point{4, 0.5}, Point{6, 0.5}, Point{10, 0}};
    // The handles lie on the chord's line but run past its ends. On this chord of length 10 an
    // overrun of 0.5 is accepted even at eps 0, while 0.6 is not.
    const Bezier over = {Point{0, 0}, Point{-0.5, 0}, Point{10.5, 0}, Point{10, 0}};
    const Bezier too_far = {Point{0, 0}, Point{-0.6, 0}, Point{10.5, 0}, Point{10, 0}};
    // Unlike a chain, a cubic with coinciding ends counts as a line, however far its handles
    // reach.
    const Bezier loop = {Point{1, 1}, Point{5, 9}, Point{-4, 2}, Point{1, 1}};
    for (const Cubic& c : {Cubic{bow, 0.5, true}, Cubic{bow, 0.49, false}, Cubic{over, 0.0, true},
                           Cubic{too_far, 0.0, false}, Cubic{loop, 0.0, true}})
        EXPECT_EQ(_bez_is_line(c.b, c.eps), c.want) << c.b[1].x << " " << c.eps;

    const Bezier flat = {Point{0, 0}, Point{4, 0.2}, Point{6, 0.2}, Point{10, 0}};
    const std::vector<Bezier> list = {flat, QUARTER, loop};
    // At 0.3 the flat cubic becomes a line, while the quarter, with handles about 0.39 from its
    // chord, stays a cubic. A segment stores no start point; it begins where the previous one
    // ended.
    const std::vector<Segment> segs = _emit(list, 0.3);
    ASSERT_EQ(segs.size(), 3u);
    EXPECT_TRUE(segs[0] == Segment::line({10, 0}));
    EXPECT_TRUE(segs[1] == Segment::cubic(QUARTER[1], QUARTER[2], QUARTER[3]));
    EXPECT_TRUE(segs[2] == Segment::line({1, 1}));
    EXPECT_TRUE(_emit({}, 0.5).empty());
}

TEST(TurningMeasures, CubicTurning) {
    EXPECT_NEAR(_turn(Bezier{Point{0, 0}, Point{1, 0}, Point{2, 0}, Point{3, 0}}), 0.0, 1e-12);
    EXPECT_EQ(_turn(Bezier{Point{2, 2}, Point{2, 2}, Point{2, 2}, Point{2, 2}}), 0.0);
    EXPECT_NEAR(_turn(QUARTER), PI / 2, 1e-9);
    // A zero first handle drops the sample at t = 0; the rest still turns
    // the full quarter less the part before the first kept sample.
    const Bezier blunt = {Point{1, 0}, Point{1, 0}, Point{KAPPA, 1}, Point{0, 1}};
    // Leaving its start, this curve heads for the second handle at about 114 degrees, and it ends
    // at 180. The turning is therefore near 66 degrees, or 1.15 radians, between the two bounds.
    const double t = _turn(blunt);
    EXPECT_GT(t, 0.5);
    EXPECT_LT(t, PI / 2);
}

TEST(TurningMeasures, TurnAtMostAnswersAsTheTurningDoes) {
    // Straight, round, S-shaped, cusped, degenerate and tiny-handled cubics,
    // against limits at, just around and far from their turning.
    const Bezier cases[] = {
        {Point{0, 0}, Point{1, 0}, Point{2, 0}, Point{3, 0}},
        {Point{2, 2}, Point{2, 2}, Point{2, 2}, Point{2, 2}},
        QUARTER,
        {Point{1, 0}, Point{1, 0}, Point{KAPPA, 1}, Point{0, 1}},
        {Point{0, 0}, Point{1, 1}, Point{2, -1}, Point{3, 0}},
        {Point{0, 0}, Point{3, 1}, Point{0, 1}, Point{3, 0}},
        {Point{0, 0}, Point{1e-13, 0}, Point{1, 1e-13}, Point{1, 1}},
        {Point{0, 0}, Point{1e-7, 0}, Point{2e-7, 1e-7}, Point{3e-7, 1e-7}},
        {Point{0, 0}, Point{1e60, 0}, Point{2e60, 1}, Point{3e60, 1}},
    };
    // The quick answer must equal the comparison with the full turning even one representable step
    // either side of it. A NaN limit has to answer false, as t <= NaN does.
    for (const Bezier& b : cases) {
        const double t = _turn(b);
        for (const double lim : {t, std::nextafter(t, 0.0), std::nextafter(t, 10.0), t * (1 + 1e-10),
                                 t * (1 - 1e-10), t + 1e-13, 0.0, -1.0, 0.01, 1.0, 10.0, (double)INFINITY, (double)NAN})
            EXPECT_EQ(turn_at_most(b, lim), t <= lim) << t << " against " << lim;
    }
}

TEST(TurningMeasures, ChainProfileHalfTurnAndConvexity) {
    // The chain turns a quarter at each inner point. The last entry repeats the total, and half of
    // PI is first reached at index 1.
    const PointChain U = {{0, 0}, {1, 0}, {1, 1}, {0, 1}};
    const auto c = _turn_profile(U);
    ASSERT_EQ(c.size(), 4u);
    EXPECT_DOUBLE_EQ(c[0], 0.0);
    EXPECT_DOUBLE_EQ(c[1], PI / 2);
    EXPECT_DOUBLE_EQ(c[2], PI);
    EXPECT_DOUBLE_EQ(c[3], PI);
    EXPECT_EQ(_half_turn_index(U), 1);
    EXPECT_EQ(_turn_profile({{0, 0}, {1, 1}}), (std::vector<double>{0, 0}));
    // With no turning to halve, the index falls back to the middle of the nine points.
    const PointChain straight = contour_test::segment_points({0, 0}, {7, 7}, 9);
    EXPECT_EQ(_half_turn_index(straight), 4);
    const PointChain elbow = {{0, 0}, {1, 0}, {2, 0}, {3, 0}, {3, 1}, {3, 2}};
    EXPECT_EQ(_half_turn_index(elbow), 3);

    EXPECT_TRUE(_is_convex(contour_test::arc_points(0, 0, 5, 0, 2, 12)));
    // This chain turns left, right, right and left again, so the signs are mixed; a straight chain
    // has no turns to disagree and passes.
    EXPECT_FALSE(_is_convex({{0, 0}, {1, 0}, {2, 1}, {3, 1}, {4, 0}, {5, 0}}));
    EXPECT_TRUE(_is_convex(straight));
}

TEST(TurningMeasures, Inflections) {
    // The control legs (3, 3), (3, -6), (3, 3) turn one way and then the other, with cross
    // products of -27 and 27. Collinear control points give zeros, which are no change of sign.
    EXPECT_TRUE(_has_inflection(Bezier{Point{0, 0}, Point{3, 3}, Point{6, -3}, Point{9, 0}}));
    EXPECT_FALSE(_has_inflection(QUARTER));
    EXPECT_FALSE(_has_inflection(Bezier{Point{0, 0}, Point{1, 0}, Point{2, 0}, Point{3, 0}}));
}
