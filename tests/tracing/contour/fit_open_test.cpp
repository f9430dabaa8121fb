#include "tracing/contour/fit_open.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "contour_fixtures.h"
#include "tracing/contour/curves.h"
#include "tracing/contour/outline.h"
#include "tracing/contour/single_fit.h"
#include "tracing/contour/turning.h"
#include "tracing/contour/vec2.h"

using namespace velkin::tracing::contour;
using velkin::Point;

namespace {

constexpr double PI = std::numbers::pi;

// Checks the chain invariants: ends exact, joints on chain points, handles
// opposite at every joint; returns the largest distance of a chain point
// from the curves (sampled densely).
double check_chain(const PointChain& P, const BezierList& out) {
    EXPECT_FALSE(out.empty());
    EXPECT_TRUE(out.front()[0] == P.front());
    EXPECT_TRUE(out.back()[3] == P.back());
    for (std::size_t k = 0; k + 1 < out.size(); ++k) {
        EXPECT_TRUE(out[k][3] == out[k + 1][0]);
        const Point in = out[k][3] - out[k][2], outd = out[k + 1][1] - out[k + 1][0];
        EXPECT_NEAR(_cross(in, outd), 0.0, 1e-9 * (1 + norm(in) * norm(outd)));
        EXPECT_GE(dot(in, outd), 0.0);
    }
    std::vector<double> t;
    for (int i = 0; i <= 400; ++i) t.push_back(i / 400.0);
    std::vector<PointChain> polys;
    for (const Bezier& b : out) polys.push_back(_bez(b, t));
    double worst = 0.0;
    for (const Point& p : P) {
        double best = 1e300;
        for (const PointChain& q : polys)
            for (std::size_t k = 0; k + 1 < q.size(); ++k) {
                const std::vector<Point> one = {p};
                best = std::min(best, _seg_dist(one, q[k], q[k + 1])[0]);
            }
        worst = std::max(worst, best);
    }
    return worst;
}

}  // namespace

TEST(FitOpen, FewPointsOrDeepRecursionGiveTheBaseCubic) {
    const PointChain three = {{0, 0}, {5, 5}, {9, 0}};
    for (int depth : {0, 25}) {
        const PointChain P = depth == 0 ? three : contour_test::arc_points(0, 0, 10, 0, PI, 40);
        const auto out = fit_open(P, {0, 1}, {0, 1}, 0.01, PI / 2, 2.0, depth);
        ASSERT_EQ(out.size(), 1u);
        const double seg = dist(P.front(), P.back()) / 3.0;
        EXPECT_TRUE((out[0][1] == P.front() + seg * Point{0, 1}));
        EXPECT_TRUE((out[0][2] == P.back() + seg * Point{0, 1}));
    }
    // At depth 24 the fit is still tried (and splits).
    EXPECT_GT(fit_open(contour_test::arc_points(0, 0, 10, 0, PI, 40), {0, 1}, {0, 1}, 0.01, PI / 2, 2.0, 24).size(), 1u);
}

TEST(FitOpen, StraightChainIsOneCubic) {
    const PointChain P = contour_test::segment_points({0, 0}, {20, 10}, 15);
    const Point t = *_unit({2, 1});
    const auto out = fit_open(P, t, -t, 0.5, PI / 2, 2.0);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_LT(check_chain(P, out), 1e-9);
}

TEST(FitOpen, HalfCircleSplitsAtHalfTurnIntoTwoQuarters) {
    const PointChain P = contour_test::arc_points(0, 0, 20, -PI / 2, PI / 2, 61);  // turns by pi
    const Point t1{1, 0}, t2{1, 0};
    const auto out = fit_open(P, t1, t2, 0.3, PI / 2, 2.0);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_NEAR(out[0][3].x, 20.0, 1e-9);  // the joint is the middle point
    EXPECT_NEAR(out[0][3].y, 0.0, 1e-9);
    EXPECT_LT(check_chain(P, out), 0.3);
    // Without a turning limit one cubic within a loose tolerance stays one.
    const auto loose = fit_open(P, t1, t2, 3.0, 0.0, 2.0);
    EXPECT_EQ(loose.size(), 1u);
}

TEST(FitOpen, TightToleranceStaysWithinItAlongACurve) {
    PointChain P;
    for (int i = 0; i <= 80; ++i) {
        const double x = i * 0.5;
        P.push_back(Point{x, 6.0 * std::sin(x / 6.0)});
    }
    const Point t1 = *_unit(P[1] - P[0]), t2 = *_unit(P[79] - P[80]);
    const auto out = fit_open(P, t1, t2, 0.1, PI / 2, 2.0);
    EXPECT_GT(out.size(), 1u);
    EXPECT_LT(check_chain(P, out), 0.1 + 1e-9);
}

TEST(FitOpen, RejectedFourAndFivePointChainsSplitAtTheirClampedIndex) {
    const PointChain four = {{0, 0}, {1, 3}, {2, -3}, {3, 0}};
    const auto a = fit_open(four, {1, 0}, {-1, 0}, 1e-6, 0.0, 1.0);
    ASSERT_EQ(a.size(), 2u);
    EXPECT_TRUE(a[0][3] == four[1]);
    const PointChain five = {{0, 0}, {1, 3}, {2, -3}, {3, 3}, {4, 0}};
    const auto b = fit_open(five, {1, 0}, {-1, 0}, 1e-6, 0.0, 1.0);
    ASSERT_GE(b.size(), 2u);
    EXPECT_TRUE(b[0][3] == five[2]);
}

TEST(FitOpen, RelaxWidensOnlyGentleChains) {
    // An arc turning by 0.3 rad, fitted with a start direction 0.2 rad off
    // its tangent (away from the bend, so no inflection): the single cubic
    // misses by e.
    const PointChain P = contour_test::arc_points(0, 0, 30, 0, 0.3, 20);
    const Point t1{std::sin(0.2), std::cos(0.2)};
    const Point t2 = *_unit(Point{std::sin(0.3), -std::cos(0.3)});
    const double e = _single(P, t1, t2).e;
    ASSERT_GT(e, 0.05);
    EXPECT_EQ(fit_open(P, t1, t2, 0.75 * e, PI / 2, 2.0, 0, 2.0).size(), 1u);
    EXPECT_GT(fit_open(P, t1, t2, 0.75 * e, PI / 2, 2.0, 0, 1.0).size(), 1u);
    EXPECT_EQ(fit_open(P, t1, t2, e, PI / 2, 2.0).size(), 1u);  // e == err is accepted
}
