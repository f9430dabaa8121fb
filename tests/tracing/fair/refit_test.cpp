// What a piece between two corners becomes: line, refit, runs or itself.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "core/random.h"
#include "tracing/fair/refit.h"

using namespace velkin::tracing::fair;
using velkin::Point;
using velkin::Segment;

namespace {

// Arc of the circle (0, 0, r) from angle a0 to a1 as n cubics (quarter-arc
// style handles), each slightly pushed outwards by bump.
Piece arc_piece(double r, double a0, double a1, int n, double bump = 0.0) {
    Piece p;
    const double step = (a1 - a0) / n, k = 4.0 / 3.0 * std::tan(step / 4.0) * r;
    for (int i = 0; i < n; ++i) {
        const double s = a0 + i * step, e = s + step;
        const double rb = r + (i % 2 ? bump : -bump);
        const Point p0{r * std::cos(s), r * std::sin(s)}, p3{r * std::cos(e), r * std::sin(e)};
        const Point c1{rb / r * p0.x - k * std::sin(s), rb / r * p0.y + k * std::cos(s)};
        const Point c2{rb / r * p3.x + k * std::sin(e), rb / r * p3.y - k * std::cos(e)};
        p.push_back(FairSegment::cubic(p0, c1, c2, p3));
    }
    return p;
}

double brute_max_nearest(const SampleArray& from, const SampleArray& to) {
    double worst = 0.0;
    for (const Point& q : from) {
        double best = INFINITY;
        for (const Point& t : to) best = std::min(best, std::hypot(q.x - t.x, q.y - t.y));
        worst = std::max(worst, best);
    }
    return worst;
}

}  // namespace

TEST(FairRefit, NearestDistancesAreExact) {
    velkin::core::Rng rng(3);
    for (int trial = 0; trial < 20; ++trial) {
        SampleArray a, b;
        for (int k = 0; k < 50 + trial * 7; ++k) a.push_back(Point{rng.uniform() * 40, rng.uniform() * 20});
        for (int k = 0; k < 30 + trial * 3; ++k) b.push_back(Point{rng.uniform() * 40, rng.uniform() * 20});
        b.push_back(b.front());  // duplicates are fine
        EXPECT_DOUBLE_EQ(detail::max_nearest(a, b), brute_max_nearest(a, b));
        EXPECT_DOUBLE_EQ(detail::max_nearest(b, a), brute_max_nearest(b, a));
    }
}

TEST(FairRefit, SingleSegmentPieces) {
    const Piece line = {FairSegment::line({0, 0}, {50, 1})};
    EXPECT_EQ(_piece_out(line, 1.5, 0.6, 0.0, 0.05), (std::vector<Segment>{Segment::line({50, 1})}));

    // A cubic within min(1.5, 0.012 x 100) = 1.2 of its chord becomes a line.
    struct Case {
        double bulge;  // control points' offset; the curve strays 0.75 of it
        bool line;
    };
    const Case cases[] = {{1.5, true}, {1.59, true}, {1.61, false}, {10.0, false}};
    for (const Case& c : cases) {
        const Piece cubic = {FairSegment::cubic({0, 0}, {30, c.bulge}, {70, c.bulge}, {100, 0})};
        const auto out = _piece_out(cubic, 1.5, 0.6, 0.0, 0.05);
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0].kind, c.line ? 'L' : 'C') << c.bulge;
        EXPECT_EQ(out[0].end(), (Point{100, 0}));
    }

    // A piece that returns to its start is never one line.
    const Piece loop = {FairSegment::line({0, 0}, {1e-3, 0}), FairSegment::line({1e-3, 0}, {0, 0})};
    EXPECT_EQ(_piece_out(loop, 1.5, 0.0, 0.0, 0.02).size(), 2u);
}

TEST(FairRefit, SmoothPieceIsRefittedWithFewerCubicsThatStayOnIt) {
    // The cover test compares sample points, so only a short refit can
    // pass it: 18 pixels of arc in 9 cubics.
    const Piece piece = arc_piece(60.0, 0.0, 0.3, 9, 0.05);
    const SampleArray P = _sample(piece);
    const auto out = _piece_out(piece, 0.0, 1.0, 0.0, 0.08);
    ASSERT_LT(out.size(), 9u);
    EXPECT_EQ(out.back().end(), piece.back().end());
    // The drawn result stays within 1.25 x tol of the old samples.
    Piece back;
    Point cur = piece.front().p[0];
    for (const Segment& s : out) {
        back.push_back(s.kind == 'C' ? FairSegment::cubic(cur, s.pts[0], s.pts[1], s.pts[2])
                                     : FairSegment::line(cur, s.end()));
        cur = s.end();
    }
    EXPECT_LE(brute_max_nearest(_sample(back), P), 1.25 * 1.0);
    EXPECT_LE(brute_max_nearest(P, _sample(back)), 1.25 * 1.0);
}

TEST(FairRefit, RefitNeedsThreeCubicsAndStrictlyFewer) {
    // Two cubics are never refitted (nothing else applies either).
    const Piece two = arc_piece(60.0, 0.0, 1.0, 2);
    EXPECT_EQ(_piece_out(two, 0.0, 0.5, 0.0, 0.04), _plain(two));
    // A wavy piece that needs a cubic per wave keeps its own cubics.
    Piece wavy;
    for (int i = 0; i < 3; ++i) {
        const double x = 30.0 * i, s = i % 2 ? -1.0 : 1.0;
        wavy.push_back(FairSegment::cubic({x, 0}, {x + 10, 12 * s}, {x + 20, 12 * s}, {x + 30, 0}));
    }
    EXPECT_FALSE(_refit(wavy, _sample(wavy), 0.05, 0.0, 0.02).has_value());
    EXPECT_EQ(_piece_out(wavy, 0.0, 0.05, 0.0, 0.02), _plain(wavy));
}

TEST(FairRefit, LinesOnlyLendTheirEndsToTheCoverTest) {
    // A long line and three short straight cubics: one straight cubic fits,
    // but its samples along the line are far from every sample of the piece.
    Piece p = {FairSegment::line({0, 0}, {100, 0})};
    for (int i = 0; i < 3; ++i)
        p.push_back(FairSegment::cubic({100.0 + i, 0}, {100.3 + i, 0}, {100.6 + i, 0}, {101.0 + i, 0}));
    EXPECT_FALSE(_refit(p, _sample(p), 0.5, 0.0, 0.02).has_value());
    // A missing end tangent refuses as well.
    Piece q = arc_piece(60.0, 0.0, 1.5, 4);
    q.front().p[1] = q.front().p[0];
    q.front().p[2] = q.front().p[0];
    EXPECT_FALSE(_refit(q, _sample(q), 0.5, 0.0, 0.02).has_value());
}
