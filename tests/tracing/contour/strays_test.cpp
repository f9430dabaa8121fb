// The stray test: a fit strays when a sample leaves the ring or the ring
// leaves the samples.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>

#include "contour_fixtures.h"
#include "core/errors.h"
#include "tracing/contour/strays.h"

using namespace velkin::tracing::contour;
using contour_test::segment_points;
using contour_test::square_ring;
using velkin::Point;
using velkin::Segment;
using velkin::Subpath;

TEST(Strays, EmptyOutlineNeverStrays) {
    EXPECT_FALSE(_strays(square_ring(0, 0, 10, 10), Subpath{Point{100, 100}, {}}, 3.0));
}

TEST(Strays, ForwardLimitIsStrict) {
    // limit 3 gives a step of 1.5: the 20 samples of a 30 px line lie on
    // x = 1.5 k, where the ring has points.
    const PointChain ring = segment_points(Point{0, 0}, Point{30, 0}, 61);
    const Subpath at{Point{0, -3.0}, {Segment::line(Point{30, -3.0})}};
    EXPECT_FALSE(_strays(ring, at, 3.0));
    const Subpath beyond{Point{0, -3.01}, {Segment::line(Point{30, -3.01})}};
    EXPECT_TRUE(_strays(ring, beyond, 3.0));
    // A cubic bulging out between two ring points strays.
    const Subpath bulge{Point{0, 0}, {Segment::cubic(Point{10, -9}, Point{20, -9}, Point{30, 0})}};
    EXPECT_TRUE(_strays(ring, bulge, 3.0));
}

TEST(Strays, BackwardLimitAddsTheStep) {
    // A fit that stops short of the ring's end: the last ring point may lie
    // limit + step = 4.5 px from every sample, not more.
    const PointChain ring = segment_points(Point{0, 0}, Point{25, 0}, 51);
    EXPECT_FALSE(_strays(ring, Subpath{Point{0, 0}, {Segment::line(Point{20.5, 0})}}, 3.0));
    EXPECT_TRUE(_strays(ring, Subpath{Point{0, 0}, {Segment::line(Point{20.4, 0})}}, 3.0));
    // limit 0.8: step floor 0.5, backward threshold 1.3.
    EXPECT_FALSE(_strays(ring, Subpath{Point{0, 0}, {Segment::line(Point{23.75, 0})}}, 0.8));
    EXPECT_TRUE(_strays(ring, Subpath{Point{0, 0}, {Segment::line(Point{23.65, 0})}}, 0.8));
}

TEST(Strays, ClosingEdgeIsNotSampled) {
    const PointChain ring = square_ring(0, 0, 30, 30);
    const std::vector<Segment> three{Segment::line(Point{30, 0}), Segment::line(Point{30, 30}),
                                     Segment::line(Point{0, 30})};
    EXPECT_TRUE(_strays(ring, Subpath{Point{0, 0}, three}, 3.0));
    std::vector<Segment> four = three;
    four.push_back(Segment::line(Point{0, 0}));
    EXPECT_FALSE(_strays(ring, Subpath{Point{0, 0}, four}, 3.0));
}

TEST(Strays, NonFiniteInput) {
    PointChain ring = square_ring(0, 0, 30, 30);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // A segment of no measurable length cannot be sampled.
    const Subpath bad{Point{0, 0}, {Segment::cubic(Point{nan, 0}, Point{20, 0}, Point{30, 0})}};
    EXPECT_THROW(_strays(ring, bad, 3.0), velkin::core::ValueError);
    // A ring point that is not finite is never near the fit.
    const Subpath edge{Point{0, 0}, {Segment::line(Point{30, 0})}};
    ring[5].y = nan;
    EXPECT_TRUE(_strays(ring, edge, 3.0));
}

namespace {

// The plain answer: some query whose nearest point (by the square root of
// the plainly summed squares) lies beyond the limit.
bool brute_farther(const PointChain& set, const PointChain& queries, double limit) {
    for (const Point& q : queries) {
        double best = std::numeric_limits<double>::infinity();
        for (const Point& p : set) {
            const double dx = q.x - p.x, dy = q.y - p.y;
            best = std::min(best, dx * dx + dy * dy);
        }
        if (std::sqrt(best) > limit) return true;
    }
    return false;
}

}  // namespace

TEST(Strays, FartherPointsAsThePlainSearchFindsThem) {
    // Distances right at the limit, a hair beyond it, queries far outside the
    // set, a set spread widely (few points in many cells) and limits from
    // tiny to larger than the set, zero and negative.
    const double hair = std::nextafter(3.0, 4.0);
    EXPECT_FALSE(detail::any_farther({{0, 0}}, {{3, 0}, {0, -3}}, 3.0));
    EXPECT_TRUE(detail::any_farther({{0, 0}}, {{hair, 0}}, 3.0));
    EXPECT_TRUE(detail::any_farther({{0, 0}, {1, 1}}, {{-1e6, 5e5}}, 3.0));
    EXPECT_FALSE(detail::any_farther({{0, 0}, {1e6, 1e6}}, {{1e6 - 2, 1e6 + 2}}, 3.0));
    EXPECT_TRUE(detail::any_farther({}, {{0, 0}}, 3.0));
    EXPECT_FALSE(detail::any_farther({}, {}, 3.0));
    // Right at limits whose square rounds, either way of it and diagonally,
    // as the root decides.
    for (const double limit : {0.1, 0.3, 1.0 / 3.0, 2.5, 7.7, 1e-150, 1e150}) {
        const double d = limit / std::sqrt(2.0);
        const PointChain set = {{0, 0}, {0.5, 0.25}};
        for (const Point& q : {Point{limit, 0}, Point{std::nextafter(limit, 0.0), 0},
                               Point{std::nextafter(limit, 1e300), 0}, Point{d, d}, Point{std::nextafter(d, 1e300), d},
                               Point{0.5 + limit, 0.25}})
            ASSERT_EQ(detail::any_farther(set, {q}, limit), brute_farther(set, {q}, limit))
                << "limit " << limit << " at " << q.x << ", " << q.y;
    }
    std::uint64_t seed = 12345;
    auto next = [&seed](double span) {
        seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
        return span * (double)(seed >> 11) / 9007199254740992.0;
    };
    for (int round = 0; round < 60; ++round) {
        const double span = round % 3 == 0 ? 5.0 : round % 3 == 1 ? 80.0 : 4000.0;
        PointChain set, queries;
        for (int k = 0; k < 5 + round * 3; ++k) set.push_back(Point{next(span), next(span)});
        for (int k = 0; k < 40; ++k) queries.push_back(Point{next(span) - span / 8, next(span) - span / 8});
        for (const double limit : {0.0, -1.0, 0.01, 0.7, 3.0, 9.5, 50.0, 5000.0}) {
            // Each query alone, so that every answer counts.
            for (const Point& q : queries)
                ASSERT_EQ(detail::any_farther(set, {q}, limit), brute_farther(set, {q}, limit))
                    << "round " << round << " limit " << limit;
        }
    }
}
