// Working segments of the fairing and the measures they share.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/errors.h"
#include "tracing/fair/measures.h"

using namespace velkin::tracing::fair;
using velkin::Point;
using velkin::Segment;

namespace {

// Expected deviation wherever a chord has no length, so that no finite tolerance can accept such
// points as a line.
const double INF = std::numeric_limits<double>::infinity();

}  // namespace

TEST(FairPieces, SegmentsDropShortLinesAndKeepEveryCubic) {
    const Piece got = _segments(Point{0, 0}, {Segment::line({0, 0}), Segment::line({10, 0}),
                                              Segment::cubic({10, 5}, {0, 5}, {0, 0})});
    ASSERT_EQ(got.size(), 2u);
    // The zero-length first line is gone, so the first kept segment is the ten-long one.
    EXPECT_EQ(got[0], FairSegment::line({0, 0}, {10, 0}));
    EXPECT_EQ(got[1], FairSegment::cubic({10, 0}, {10, 5}, {0, 5}, {0, 0}));

    // A dropped line still moves the pen: the next segment starts at its end.
    const Piece tiny = _segments(Point{10, 0}, {Segment::line({10, 5e-10}), Segment::line({10, 1e-9}),
                                                Segment::line({20, 0})});
    // Each of the two short steps is 5e-10 long, measured from the pen and not from the start of
    // the run, and both are dropped.
    ASSERT_EQ(tiny.size(), 1u);
    EXPECT_EQ(tiny[0].p[0], (Point{10, 1e-9}));

    // A degenerate cubic stays; a line of several points gives one line per point.
    const Piece deg = _segments(Point{1, 1}, {Segment::cubic({1, 1}, {1, 1}, {1, 1}), Segment::line2({5, 1}, {5, 5})});
    // One cubic without any length plus two lines, (1,1) to (5,1) and (5,1) to (5,5).
    ASSERT_EQ(deg.size(), 3u);
    EXPECT_EQ(deg[0].kind, 'C');
    EXPECT_EQ(deg[2], FairSegment::line({5, 1}, {5, 5}));
    EXPECT_TRUE(_segments(Point{0, 0}, {}).empty());
    // Any kind other than a cubic is read as lines.
    Segment odd = Segment::line2({0, 3}, {4, 3});
    // Only the kind changes; the two points and their count stay those of the line.
    odd.kind = 'Q';
    const Piece lines = _segments(Point{0, 0}, {odd});
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1], FairSegment::line({0, 3}, {4, 3}));

    Segment broken;
    broken.kind = 'C';
    // A cubic needs three points, so a count of one must throw.
    broken.count = 1;
    EXPECT_THROW(_segments(Point{0, 0}, {broken}), velkin::core::ValueError);
}

TEST(FairPieces, PlainDropsStartPoints) {
    const Piece p = {FairSegment::line({0, 0}, {1, 0}), FairSegment::cubic({1, 0}, {2, 0}, {3, 1}, {3, 2})};
    // Start points are implied by the previous end, so whoever uses the plain form has to keep the
    // first start separately.
    const std::vector<Segment> want = {Segment::line({1, 0}), Segment::cubic({2, 0}, {3, 1}, {3, 2})};
    EXPECT_EQ(_plain(p), want);
}

TEST(FairPieces, UnitUsesItsOwnThreshold) {
    struct Case {
        Point v;
        bool has;
        Point want;
    };
    // A length of exactly 1e-9 still counts as no direction while 2e-9 has one, and a NaN
    // component must give none rather than a NaN vector.
    const Case cases[] = {
        {{3, 4}, true, {0.6, 0.8}},
        {{1e-9, 0}, false, {}},
        {{0, 2e-9}, true, {0, 1}},
        {{std::nan(""), 1}, false, {}},
        {{1e-10, 1e-10}, false, {}},
    };
    for (const Case& c : cases) {
        const auto u = _unit(c.v);
        ASSERT_EQ(u.has_value(), c.has) << c.v.x << "," << c.v.y;
        if (c.has) {
            EXPECT_DOUBLE_EQ(u->x, c.want.x);
            EXPECT_DOUBLE_EQ(u->y, c.want.y);
        }
    }
}

TEST(FairPieces, TangentsFallBackToTheFarControlPointOnly) {
    struct Case {
        FairSegment s;
        std::optional<Point> a, b;
    };
    // In the second row the first control point sits on the start, so the direction goes to (3,4),
    // giving (0.6, 0.8). In the third both control points sit there and the start tangent is
    // missing, although the end is 5 away: the chord is no substitute.
    const Case cases[] = {
        {FairSegment::line({0, 0}, {0, 5}), Point{0, 1}, Point{0, 1}},
        {FairSegment::cubic({0, 0}, {0, 0}, {3, 4}, {6, 8}), Point{0.6, 0.8}, Point{0.6, 0.8}},
        {FairSegment::cubic({0, 0}, {0, 0}, {0, 0}, {5, 0}), std::nullopt, Point{1, 0}},
        {FairSegment::cubic({0, 0}, {1, 0}, {5, 0}, {5, 0}), Point{1, 0}, Point{1, 0}},
        {FairSegment::cubic({2, 2}, {2, 2}, {2, 2}, {2, 2}), std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        const Tangents t = _tangents(c.s);
        // These assertions stop the test before an empty optional could be dereferenced below.
        ASSERT_EQ(t.start.has_value(), c.a.has_value());
        ASSERT_EQ(t.end.has_value(), c.b.has_value());
        if (c.a) {
            EXPECT_EQ(*t.start, *c.a);
        }
        if (c.b) {
            EXPECT_EQ(*t.end, *c.b);
        }
    }
}

TEST(FairPieces, LineDevMeasuresAgainstTheInfiniteChordLine) {
    struct Case {
        SampleArray P;
        double dev, length;
    };
    // In the second row (20,0) lies 10 beyond the chord's end but on its line, so the deviation is
    // 0. In the third, (3,-4) is 3 off the vertical line, though 5 from the nearest chord end.
    const Case cases[] = {
        {{{0, 0}, {5, 3}, {10, 0}}, 3.0, 10.0},
        {{{0, 0}, {20, 0}, {10, 0}}, 0.0, 10.0},
        {{{0, 0}, {3, -4}, {0, 10}}, 3.0, 10.0},
        {{{2, 2}, {5, 5}, {2, 2}}, INF, 0.0},
        {{{1, 1}}, INF, 0.0},
    };
    for (const Case& c : cases) {
        const LineDev d = _line_dev(c.P);
        EXPECT_EQ(d.dev, c.dev);
        EXPECT_EQ(d.length, c.length);
    }
    // Without points there is no chord at all, which is an error and not an infinite deviation.
    EXPECT_THROW(_line_dev({}), velkin::core::ValueError);
}

TEST(FairPieces, SamplingRowsAndExactEnds) {
    // Control points at even thirds make x equal 3t, so sample k must land on 3k/16.
    const FairSegment c = FairSegment::cubic({0, 0}, {1, 0}, {2, 0}, {3, 0});
    const SampleArray one = _sample({c});
    ASSERT_EQ(one.size(), 17u);
    for (int k = 0; k <= 16; ++k) EXPECT_EQ(one[k], (Point{3.0 * k / 16.0, 0.0}));

    const FairSegment bent = FairSegment::cubic({10, 0}, {13.1, 7.3}, {-2.7, 9.9}, {0.3, 0.7});
    const Piece mixed = {FairSegment::line({0.1, 0.2}, {10, 0}), bent, FairSegment::line({0.3, 0.7}, {0.1, 0.2})};
    const SampleArray P = _sample(mixed);
    // One start, one line end, sixteen cubic samples and one line end: shared joints appear once.
    ASSERT_EQ(P.size(), 19u);
    EXPECT_EQ(P[0], (Point{0.1, 0.2}));
    EXPECT_EQ(P[1], (Point{10, 0}));
    EXPECT_EQ(P[17], (Point{0.3, 0.7}));
    EXPECT_EQ(P[18], P[0]);

    const velkin::tracing::contour::Bezier bz = {Point{10, 0}, Point{13.1, 7.3}, Point{-2.7, 9.9}, Point{0.3, 0.7}};
    const SampleArray B = _bez_points(bz);
    ASSERT_EQ(B.size(), 17u);
    EXPECT_EQ(B.front(), bz[0]);
    EXPECT_EQ(B.back(), bz[3]);
    // The cubic samples the same inside a run as on its own.
    for (int k = 1; k <= 16; ++k) EXPECT_EQ(B[k], P[1 + k]);
    // Sample 8 of 16 is t = 1/2, where the weights are 1, 3, 3, 1 over 8; x comes to 41.5 / 8 =
    // 5.1875.
    const Point mid = B[8];
    EXPECT_NEAR(mid.x, (10 + 3 * 13.1 + 3 * -2.7 + 0.3) / 8.0, 1e-12);
    EXPECT_NEAR(mid.y, (0 + 3 * 7.3 + 3 * 9.9 + 0.7) / 8.0, 1e-12);

    EXPECT_THROW(_sample({}), velkin::core::ValueError);
}
