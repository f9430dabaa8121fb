// Piece assembly and its two helpers: the curve between anchors and the
// parallel pairs of U-turns.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "contour_fixtures.h"
#include "core/errors.h"
#include "tracing/contour/assemble.h"
#include "tracing/contour/curve.h"
#include "tracing/contour/curves.h"
#include "tracing/contour/parallel.h"
#include "tracing/contour/vec2.h"

using namespace velkin::tracing::contour;
using contour_test::arc_points;
using contour_test::segment_points;
using velkin::Point;
using velkin::Segment;
using velkin::Subpath;

namespace {

constexpr double PI = std::numbers::pi;

void expect_near(Point a, Point b, double tol = 1e-9) {
    EXPECT_NEAR(a.x, b.x, tol);
    EXPECT_NEAR(a.y, b.y, tol);
}

LineRun run(int i0, int i1, Point a, Point b) {
    const Point d = b - a;
    return LineRun{i0, i1, a, b, d / norm(d)};
}

// Concatenation of chains, dropping each later chain's first point.
PointChain join(std::initializer_list<PointChain> parts) {
    PointChain out;
    for (const PointChain& p : parts) out.insert(out.end(), out.empty() ? p.begin() : p.begin() + 1, p.end());
    return out;
}

}  // namespace

// ---------------------------------------------------------------- _curve

TEST(Curve, ShortStretchesBecomeOneLine) {
    const Point s{0, 0}, e{5, 5};
    const std::vector<Segment> line{Segment::line(e)};
    EXPECT_EQ(_curve({Point{9, 9}}, s, e, std::nullopt, std::nullopt, 0.5, 1.5, 1.0, 0.04), line);
    EXPECT_EQ(_curve({Point{0, 0}, Point{3, -4}, Point{5, 5}}, s, e, Point{1, 0}, Point{0, 1}, 0.5, 1.5, 1.0, 0.04),
              line);
    // Four points, less than a pixel long once the anchors are put in.
    const PointChain tiny{Point{0, 0}, Point{0.2, 0}, Point{0.4, 0.1}, Point{0.5, 0.2}};
    const std::vector<Segment> to{Segment::line(Point{0.5, 0.2})};
    EXPECT_EQ(_curve(tiny, Point{0, 0}, Point{0.5, 0.2}, std::nullopt, std::nullopt, 0.5, 1.5, 1.0, 0.04), to);
    // Straight within err and no direction given.
    const PointChain flat = segment_points(Point{0, 0}, Point{20, 0.3}, 21);
    EXPECT_EQ(_curve(flat, Point{0, 0}, Point{20, 0.3}, std::nullopt, std::nullopt, 0.5, 1.5, 1.0, 0.04),
              (std::vector<Segment>{Segment::line(Point{20, 0.3})}));
}

TEST(Curve, GivenDirectionsAreTakenAtBothEnds) {
    // A quarter circle from (10, 0) to (0, 10) around the origin.
    const PointChain q = arc_points(0, 0, 10, 0.0, PI / 2, 30);
    const Point t_in{0, 1}, t_out{-1, 0};
    const std::vector<Segment> segs = _curve(q, q.front(), q.back(), t_in, t_out, 0.1, PI / 2, 2.0, 0.02);
    ASSERT_FALSE(segs.empty());
    ASSERT_TRUE(segs.front().is_cubic());
    ASSERT_TRUE(segs.back().is_cubic());
    EXPECT_EQ(segs.back().end(), q.back());
    // The first handle leaves along t_in, the last arrives along t_out.
    const Point h1 = segs.front().pts[0] - q.front();
    EXPECT_NEAR(_unit(h1)->x, t_in.x, 1e-9);
    EXPECT_NEAR(_unit(h1)->y, t_in.y, 1e-9);
    const Point h2 = q.back() - segs.back().pts[1];
    EXPECT_NEAR(_unit(h2)->x, t_out.x, 1e-9);
    EXPECT_NEAR(_unit(h2)->y, t_out.y, 1e-9);
}

TEST(Curve, GivenDirectionsSkipTheStraightShortcut) {
    // Collinear points with both directions given still go to the fitter,
    // whose straight cubics are written as lines by _emit.
    const PointChain flat = segment_points(Point{0, 0}, Point{20, 0}, 21);
    const std::vector<Segment> segs =
        _curve(flat, Point{0, 0}, Point{20, 0}, Point{1, 0}, Point{1, 0}, 0.5, 1.5, 1.0, 0.04);
    ASSERT_EQ(segs.size(), 1u);
    EXPECT_EQ(segs[0], Segment::line(Point{20, 0}));
    // An anchor pair that closes on itself is never straight.
    const PointChain ring = arc_points(0, 0, 5, 0.0, 2 * PI, 40);
    const std::vector<Segment> loop =
        _curve(ring, ring.front(), ring.front(), std::nullopt, std::nullopt, 0.3, 1.5, 1.0, 0.02);
    EXPECT_GT(loop.size(), 1u);
}

TEST(Curve, EmptyStretchRaises) {
    EXPECT_THROW(_curve({}, Point{0, 0}, Point{1, 1}, std::nullopt, std::nullopt, 0.5, 1.5, 1.0, 0.04),
                 velkin::core::IndexError);
}

// --------------------------------------------------------- make_parallel

TEST(MakeParallel, DirectionFromTheLongerRunOrTheBisector) {
    struct Case {
        double lb;
        bool bisector;
    };
    const double th = 0.3, tilt = 4.0 * PI / 180.0;  // B comes back 4 degrees off
    for (const Case c : {Case{5.0, false}, Case{6.0, true}}) {
        LineRun A = run(0, 10, Point{0, 0}, Point{10 * std::cos(th), 10 * std::sin(th)});
        const Point ub{-std::cos(th + tilt), -std::sin(th + tilt)};
        LineRun B{12, 20, Point{10, 8}, Point{10, 8} + c.lb * ub, ub};
        const LineRun A0 = A, B0 = B;
        EXPECT_TRUE(make_parallel(A, B));
        Point u = A0.u;
        if (c.bisector) u = *_unit(A0.u - B0.u);
        expect_near(A.u, u, 1e-12);
        expect_near(B.u, -u, 1e-12);
        // Midpoints and lengths kept, indices untouched.
        expect_near((A.a + A.b) / 2.0, (A0.a + A0.b) / 2.0);
        expect_near((B.a + B.b) / 2.0, (B0.a + B0.b) / 2.0);
        EXPECT_NEAR(dist(B.a, B.b), c.lb, 1e-9);
        EXPECT_EQ(B.i0, 12);
        EXPECT_EQ(B.i1, 20);
    }
}

TEST(MakeParallel, SnapsToAxisAndHonoursShiftBound) {
    const double d1 = 1.0 * PI / 180.0, d2 = 2.0 * PI / 180.0;
    LineRun A = run(0, 10, Point{0, 0}, Point{20 * std::cos(d1), 20 * std::sin(d1)});
    LineRun B = run(12, 22, Point{20, 5}, Point{20 - 20 * std::cos(d1), 5 - 20 * std::sin(d1)});
    make_parallel(A, B);
    EXPECT_EQ(A.u, (Point{1, 0}));
    EXPECT_EQ(B.u, (Point{-1, 0}));

    // A run of length 20 turning by 2 degrees moves its ends by ~0.349 px.
    auto pair = [&] {
        return std::pair{run(0, 10, Point{0, 0}, Point{20 * std::cos(d2), 20 * std::sin(d2)}),
                         run(12, 22, Point{20, 5}, Point{0, 5})};
    };
    auto [A1, B1] = pair();
    const LineRun A1o = A1, B1o = B1;
    EXPECT_FALSE(make_parallel(A1, B1, 0.3));
    EXPECT_EQ(A1, A1o);
    EXPECT_EQ(B1, B1o);
    auto [A2, B2] = pair();
    EXPECT_TRUE(make_parallel(A2, B2, 0.4));
    EXPECT_EQ(B2.u, (Point{-1, 0}));

    // Coinciding directions have no bisector: nothing changes.
    LineRun C = run(0, 5, Point{0, 0}, Point{6, 0}), D = run(6, 9, Point{0, 2}, Point{6, 2});
    const LineRun Co = C, Do = D;
    EXPECT_FALSE(make_parallel(C, D));
    EXPECT_EQ(C, Co);
    EXPECT_EQ(D, Do);
}

// -------------------------------------------------------------- _assemble

TEST(Assemble, OpenPieceWithoutRuns) {
    const PointChain flat = segment_points(Point{0, 0}, Point{10, 0}, 11);
    const Subpath out = _assemble(flat, {}, false, 0.5, 1.5, 1.0, 0.04, 1.0);
    EXPECT_EQ(out.start, (Point{0, 0}));
    EXPECT_EQ(out.segs, (std::vector<Segment>{Segment::line(Point{10, 0})}));
    const Subpath one = _assemble({Point{3, 4}}, {}, false, 0.5, 1.5, 1.0, 0.04, 1.0);
    EXPECT_EQ(one.start, (Point{3, 4}));
    EXPECT_TRUE(one.segs.empty());
    EXPECT_THROW(_assemble({}, {}, false, 0.5, 1.5, 1.0, 0.04, 1.0), velkin::core::IndexError);
}

TEST(Assemble, RunsAtThePieceEnds) {
    // An L-shaped open piece: a run from index 0 and one ending at the last
    // point: a straight lead-in to the first run's start, no tail.
    const PointChain piece = join({segment_points(Point{0, 0}, Point{20, 0}, 21),
                                   segment_points(Point{20, 0}, Point{20, 20}, 21)});
    const int n = (int)piece.size();
    const LineRuns runs{run(0, 18, Point{0, 0.1}, Point{18, 0.1}), run(22, n - 1, Point{20, 2}, Point{20, 20})};
    const Subpath out = _assemble(piece, runs, false, 0.5, 1.5, 1.0, 0.04, 0.0);
    EXPECT_EQ(out.start, (Point{0, 0}));
    ASSERT_GE(out.segs.size(), 4u);
    EXPECT_EQ(out.segs[0], Segment::line(Point{0, 0.1}));
    EXPECT_EQ(out.segs[1], Segment::line(Point{18, 0.1}));
    EXPECT_EQ(out.segs.back(), Segment::line(Point{20, 20}));
}

TEST(Assemble, ClosedRoundedSquareGetsFilletArcs) {
    // A square of side 40 with corners rounded to radius 6, as a closed
    // piece from the start of its top side (first point repeated).
    const double R = 6.0;
    PointChain ring;
    const Point c[4] = {{40 - R, R}, {40 - R, 40 - R}, {R, 40 - R}, {R, R}};
    const Point side_from[4] = {{R, 0}, {40, R}, {40 - R, 40}, {0, 40 - R}};
    const Point side_to[4] = {{40 - R, 0}, {40, 40 - R}, {R, 40}, {0, R}};
    LineRuns runs;
    for (int k = 0; k < 4; ++k) {
        PointChain side = segment_points(side_from[k], side_to[k], 29);
        const int i0 = ring.empty() ? 0 : (int)ring.size() - 1;
        ring = ring.empty() ? side : join({ring, side});
        runs.push_back(run(i0 + 1, (int)ring.size() - 2, side[1], side[27]));
        const double a0 = -PI / 2 + k * PI / 2;
        ring = join({ring, arc_points(c[k].x, c[k].y, R, a0, a0 + PI / 2, 12)});
    }
    ring.back() = ring.front();
    const Subpath out = _assemble(ring, runs, true, 0.3, 1.5, 1.0, 0.02, 0.5);
    // Four lines, each followed by one quarter arc written as a cubic; the
    // outline starts at the second tangent point of the seam fillet.
    ASSERT_EQ(out.segs.size(), 8u);
    for (int k = 0; k < 4; ++k) {
        EXPECT_EQ(out.segs[2 * k].kind, 'L');
        EXPECT_TRUE(out.segs[2 * k + 1].is_cubic());
    }
    expect_near(out.start, Point{R, 0}, 0.3);
    expect_near(out.segs[0].end(), Point{40 - R, 0}, 0.3);
    expect_near(out.segs.back().end(), out.start, 1e-12);
    // With fillets off, the joins are fitted curves between the run ends.
    const Subpath plain = _assemble(ring, runs, true, 0.3, 1.5, 1.0, 0.02, 0.0);
    EXPECT_EQ(plain.start, runs[0].a);
    EXPECT_EQ(plain.segs[0], Segment::line(runs[0].b));
}

TEST(Assemble, UTurnSidesAreMadeParallel) {
    // An open U: a side tilted by 1 degree, a half circle, a side back.
    const double tilt = 1.0 * PI / 180.0;
    const Point top_end{30.0, 30.0 * std::tan(tilt)};
    const PointChain piece = join({segment_points(Point{0, 0}, top_end, 31),
                                   arc_points(30, top_end.y / 2 + 5, 5 + top_end.y / 2, -PI / 2, PI / 2, 21),
                                   segment_points(Point{30, top_end.y + 10}, Point{0, top_end.y + 10}, 31)});
    const int n = (int)piece.size();
    const LineRuns runs{run(1, 29, piece[1], piece[29]), run(n - 30, n - 2, piece[n - 30], piece[n - 2])};
    const Subpath out = _assemble(piece, runs, false, 0.3, 1.5, 1.0, 0.02, 1.0);
    // The two long lines now run exactly along the x axis, both ways.
    std::vector<std::pair<Point, Point>> lines;
    Point cur = out.start;
    for (const Segment& s : out.segs) {
        if (s.kind == 'L' && dist(cur, s.end()) > 20.0) lines.emplace_back(cur, s.end());
        cur = s.end();
    }
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NEAR(lines[0].first.y, lines[0].second.y, 1e-9);
    EXPECT_NEAR(lines[1].first.y, lines[1].second.y, 1e-9);
    EXPECT_LT(lines[0].first.x, lines[0].second.x);
    EXPECT_GT(lines[1].first.x, lines[1].second.x);
}

TEST(Assemble, RunWithAFilletIsNotTurnedAgain) {
    // Down a side, a quarter turn onto a second side, then a U-turn back
    // along a third side tilted by 2 degrees. The fillet of the first join
    // locks the middle run, so the U-turn's sides stay as they were.
    const double tilt = 2.0 * PI / 180.0;
    const Point back_end{5.0, 25.0 - 30.0 * std::tan(tilt)};
    const PointChain a = segment_points(Point{0, 0}, Point{0, 30}, 31);
    const PointChain q = arc_points(5, 30, 5, PI, PI / 2, 9);
    const PointChain b = segment_points(Point{5, 35}, Point{35, 35}, 31);
    const PointChain u = arc_points(35, 30, 5, PI / 2, -PI / 2, 17);
    const PointChain c = segment_points(Point{35, 25}, back_end, 31);
    const PointChain piece = join({a, q, b, u, c});
    const int ib = (int)(a.size() + q.size() - 2), iu = ib + (int)b.size() - 1, ic = iu + (int)u.size() - 1;
    const LineRuns runs{run(1, 29, piece[1], piece[29]), run(ib + 1, iu - 1, piece[ib + 1], piece[iu - 1]),
                        run(ic + 1, ic + 29, piece[ic + 1], piece[ic + 29])};
    const Subpath out = _assemble(piece, runs, false, 0.3, 1.5, 1.0, 0.02, 1.0);
    // The first join is a fillet: the first line runs on to its tangent
    // point near (0, 30), and an arc follows.
    ASSERT_GE(out.segs.size(), 4u);
    EXPECT_EQ(out.segs[0], Segment::line(piece[1]));
    EXPECT_NEAR(out.segs[1].end().x, 0.0, 1e-9);
    EXPECT_GT(out.segs[1].end().y, 29.5);
    EXPECT_TRUE(out.segs[2].is_cubic());
    // The last run was not turned about its midpoint: its line still ends
    // at its own end point (a parallel adjustment would have moved it).
    Point cur = out.start, to;
    for (const Segment& sg : out.segs) {
        if (sg.kind == 'L' && dist(cur, sg.end()) > 20.0) to = sg.end();
        cur = sg.end();
    }
    EXPECT_EQ(to, piece[ic + 29]);
}

TEST(Assemble, ClosedPieceWithOneRun) {
    // A D shape: one straight run and a half circle back to its start.
    PointChain ring = join({segment_points(Point{0, 0}, Point{0, -20}, 21), arc_points(0, -10, 10, -PI / 2, PI / 2, 31)});
    const LineRuns runs{run(1, 19, Point{0, -1}, Point{0, -19})};
    const Subpath out = _assemble(ring, runs, true, 0.3, 1.5, 1.0, 0.02, 0.0);
    EXPECT_EQ(out.start, (Point{0, -1}));
    EXPECT_EQ(out.segs[0], Segment::line(Point{0, -19}));
    EXPECT_EQ(out.segs.back().end(), (Point{0, -1}));
}

TEST(Assemble, NegativeRunIndexRaises) {
    const PointChain flat = segment_points(Point{0, 0}, Point{10, 0}, 11);
    EXPECT_THROW(_assemble(flat, {run(-1, 5, Point{0, 0}, Point{5, 0})}, false, 0.5, 1.5, 1.0, 0.04, 0.0),
                 velkin::core::IndexError);
    // Runs out of order hand an empty stretch to the curve.
    const LineRuns bad{run(6, 8, Point{6, 0}, Point{8, 0}), run(2, 4, Point{2, 0}, Point{4, 0})};
    EXPECT_THROW(_assemble(flat, bad, false, 0.5, 1.5, 1.0, 0.04, 0.0), velkin::core::IndexError);
}
