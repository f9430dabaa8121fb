// The stray test: a fit strays when a sample leaves the ring or the ring
// leaves the samples.
#include <gtest/gtest.h>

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
