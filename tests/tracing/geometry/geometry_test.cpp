/*
 * Checks the geometry helpers on small shapes whose results can be worked out by hand, from point
 * mapping and vertex moves up to merging runs of cubics. A segment holds no start of its own: it
 * begins where the previous one ends, or at the subpath's start, so a changed end point also
 * changes the next segment. The fitting tests cut one known cubic into exact pieces and expect the
 * fit to find it again, first on a bare run and then inside whole subpaths. Results are compared
 * exactly where the arithmetic allows it and within a tolerance elsewhere.
 */
#include "tracing/geometry/geometry.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "core/errors.h"

using namespace velkin;
using namespace velkin::tracing;
using velkin::raster::Box;
using velkin::raster::Mask;

namespace {

// The ring is closed only when the caller repeats the start as the last point; the area tests use
// both forms.
Subpath polyline(Point start, std::vector<Point> pts) {
    Subpath sp{start, {}};
    for (Point p : pts) sp.segs.push_back(Segment::line(p));
    return sp;
}

// de Casteljau split of the cubic (p0, c1, c2, p3) at t: the left piece's
// control points and split point, then the right piece's.
struct Split {
    Segment left, right;
};
// The right piece carries no start: it begins at m, the end of the left piece, so the two must
// stay in this order.
Split split(Point p0, Point c1, Point c2, Point p3, double t) {
    auto lerp = [t](Point a, Point b) { return Point{a.x + (b.x - a.x) * t, a.y + (b.y - a.y) * t}; };
    Point a = lerp(p0, c1), b = lerp(c1, c2), c = lerp(c2, p3);
    Point d = lerp(a, b), e = lerp(b, c);
    Point m = lerp(d, e);
    return {Segment::cubic(a, d, m), Segment::cubic(e, c, p3)};
}

// The cubic (0, 0), (10, 30), (40, 30), (50, 0) cut into four exact pieces
// at 1/4, 1/2 and 3/4.
std::vector<Segment> four_pieces() {
    const Point p0{0, 0}, c1{10, 30}, c2{40, 30}, p3{50, 0};
    Split h = split(p0, c1, c2, p3, 0.5);
    // A cubic's pts hold first handle, second handle, end, so pts[2] is the split point, here (25,
    // 22.5).
    const Point mid = h.left.pts[2];
    // Halving each half again gives the cuts at 1/4 and 3/4 of the whole curve.
    Split a = split(p0, h.left.pts[0], h.left.pts[1], mid, 0.5);
    Split b = split(mid, h.right.pts[0], h.right.pts[1], p3, 0.5);
    return {a.left, a.right, b.left, b.right};
}

double dist(Point a, Point b) { return std::hypot(a.x - b.x, a.y - b.y); }

}  // namespace

// ---- output mapping ---------------------------------------------------------

TEST(ShiftScale, MapsEveryPointOffsetFirst) {
    const std::vector<Subpath> in = {
        {Point{0.5, 2.0},
         {Segment::line(Point{-4, -6}), Segment::cubic(Point{1, 1}, Point{2, 3}, Point{0.5, 2.0}),
          Segment::line2(Point{6, 2}, Point{0.5, 2.0})}},
        {Point{1, 1}, {}},
    };
    const std::vector<Subpath> copy = in;
    // Worked for the start: (0.5 + 10) * 0.5 = 5.25 and (2 + 20) * 0.5 = 11. Handles and corner
    // points go through the same mapping as end points.
    const auto out = _shift_scale(in, 10, 20, 0.5);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].start, (Point{5.25, 11.0}));
    ASSERT_EQ(out[0].segs.size(), 3u);
    EXPECT_EQ(out[0].segs[0], Segment::line(Point{3, 7}));
    EXPECT_EQ(out[0].segs[1], Segment::cubic(Point{5.5, 10.5}, Point{6, 11.5}, Point{5.25, 11.0}));
    EXPECT_EQ(out[0].segs[2], Segment::line2(Point{8, 11}, Point{5.25, 11.0}));
    // A subpath without segments is kept, and its start is still mapped.
    EXPECT_EQ(out[1], (Subpath{Point{5.5, 10.5}, {}}));
    EXPECT_EQ(in, copy);
    EXPECT_TRUE(_shift_scale({}, 1, 2, 3).empty());
    EXPECT_EQ(_shift_scale(in, 0, 0, 1.0), in);
    // (x + dx) * k, not x * k + dx * k: the two round differently here.
    const auto r = _shift_scale({Subpath{Point{0.7, 0.1}, {}}}, 0.1, 0.7, 3.0);
    EXPECT_EQ(r[0].start, (Point{2.4, 2.4}));  // 0.7 * 3 + 0.1 * 3 would be 2.3999999999999995
}

// ---- border test ------------------------------------------------------------

TEST(TouchesEdge, BoxAndMaskSides) {
    auto full = [](int h, int w) { return Mask(h, w, 1, 1); };
    // Only row 1, column 0 is set. Placed in the box {0, 1, 2, 3} that pixel lands on picture row
    // 1, column 1, so the box lies on the border but the shape does not.
    Mask top_empty(2, 2, 1, 0);
    top_empty(1, 0) = 1;
    struct Case {
        const char* name;
        Mask own;
        Box sl;
        std::array<int, 2> shape;
        bool expected;
    };
    // Boxes read top, left, bottom, right with exclusive ends: {2, 1, 4, 3} covers rows 2 and 3,
    // and row 3 is the last one of a picture 4 high.
    const Case cases[] = {
        {"whole picture", full(4, 5), Box{0, 0, 4, 5}, {4, 5}, true},
        {"lowest row h-2", full(2, 2), Box{1, 1, 3, 3}, {4, 5}, false},
        {"lowest row h-1", full(2, 2), Box{2, 1, 4, 3}, {4, 5}, true},
        {"box on top, first row empty", top_empty, Box{0, 1, 2, 3}, {4, 5}, false},
        {"corner pixel", full(1, 1), Box{0, 0, 1, 1}, {3, 3}, true},
        {"centre pixel", full(1, 1), Box{1, 1, 2, 2}, {3, 3}, false},
        {"left column", full(1, 1), Box{1, 0, 2, 1}, {3, 3}, true},
        {"right column", full(1, 1), Box{1, 2, 2, 3}, {3, 3}, true},
    };
    for (const Case& c : cases) EXPECT_EQ(_touches_edge(c.own, c.sl, c.shape), c.expected) << c.name;
    // The mask must have the size of its box; 2 x 2 against 3 x 3 is refused.
    EXPECT_THROW(_touches_edge(full(2, 2), Box{0, 0, 3, 3}, {4, 4}), core::ValueError);
}

// ---- vertex moves -----------------------------------------------------------

TEST(MoveVertex, ClosedCornerCarriesBothHandles) {
    const Subpath closed{Point{0, 0},
                         {Segment::cubic(Point{1, 1}, Point{2, 1}, Point{3, 0}),
                          Segment::line(Point{3, -3}),
                          Segment::cubic(Point{2, -4}, Point{1, -4}, Point{0, 0})}};
    // Moving the shared corner by (1, 0) shifts four points: the start, the handle leaving it, the
    // handle arriving at it and the closing end. Shifting the handles along keeps both tangents at
    // the corner.
    Subpath expected = closed;
    expected.start = Point{1, 0};
    expected.segs[0].pts[0] = Point{2, 1};
    expected.segs[2].pts[1] = Point{2, -4};
    expected.segs[2].pts[2] = Point{1, 0};
    // The path has three segments and closes, so vertex 0 and vertex 3 are the same corner and
    // must give the same result.
    for (int vertex : {0, 3}) {
        Subpath sp = closed;
        _move_vertex(sp, vertex, Point{1, 0});
        EXPECT_EQ(sp, expected) << "vertex " << vertex;
    }
}

TEST(MoveVertex, OpenEndsAndInteriorVertices) {
    // Vertex k is the end of segment k - 1, and vertex 0 is the start. The ends (0, 0) and (11, 0)
    // lie apart, so moving one must leave the other alone.
    const Subpath open{Point{0, 0},
                       {Segment::cubic(Point{1, 1}, Point{2, 1}, Point{3, 0}), Segment::line(Point{6, 0}),
                        Segment::line2(Point{7, 1}, Point{8, 0}),
                        Segment::cubic(Point{9, 1}, Point{10, 1}, Point{11, 0})}};
    // A displacement, not a target position.
    const Point d{0, 2};
    struct Case {
        int vertex;
        std::vector<std::pair<int, int>> moved;  // (segment, point); segment -1 = start
    };
    const Case cases[] = {
        {0, {{-1, 0}, {0, 0}}},  // start and the first cubic's first handle
        {4, {{3, 1}, {3, 2}}},   // open end: the last cubic's second handle and end
        {2, {{1, 0}}},           // between two lines: only the end point
        {1, {{0, 1}, {0, 2}}},   // after a cubic, before a line
        {3, {{2, 1}, {3, 0}}},   // a two-point line's end, not its corner point
    };
    for (const Case& c : cases) {
        Subpath sp = open;
        _move_vertex(sp, c.vertex, d);
        Subpath want = open;
        // Builds the expected path by shifting just the listed points; comparing whole subpaths
        // then also catches a point that moved without being listed.
        for (auto [s, p] : c.moved) {
            Point& q = s < 0 ? want.start : want.segs[s].pts[p];
            q.y += 2;
        }
        EXPECT_EQ(sp, want) << "vertex " << c.vertex;
    }
}

TEST(MoveVertex, ClosureToleranceAndErrors) {
    // Allowance 1e-6 + 1e-5 * 1000 = 0.010001: closes, so vertex m moves the start.
    Subpath big{Point{1000, 1000}, {Segment::line(Point{1010, 1000}), Segment::line(Point{1000.009, 1000})}};
    // The gap of 0.009 is within the allowance, so the last end and the start count as one vertex.
    _move_vertex(big, 2, Point{0, 1});
    EXPECT_EQ(big.start, (Point{1000, 1001}));
    // Allowance 1e-6 at the origin: 1e-5 away does not close.
    Subpath small{Point{0, 0}, {Segment::line(Point{5, 0}), Segment::line(Point{0.00001, 0})}};
    _move_vertex(small, 2, Point{0, 1});
    EXPECT_EQ(small.start, (Point{0, 0}));
    EXPECT_EQ(small.segs[1].end(), (Point{0.00001, 1}));

    Subpath empty{Point{0, 0}, {}};
    // Without segments even vertex 0 is refused, with a different error from an index out of
    // range.
    EXPECT_THROW(_move_vertex(empty, 0, Point{1, 0}), core::ValueError);
    // Two segments give vertices 0 to 2, so 3 is past the end, and -1 does not count from the
    // back.
    EXPECT_THROW(_move_vertex(small, 3, Point{1, 0}), core::IndexError);
    EXPECT_THROW(_move_vertex(small, -1, Point{1, 0}), core::IndexError);
}

TEST(UnionFind, FindHalvesThePath) {
    std::vector<int> parent = {0, 0, 1, 2};
    EXPECT_EQ(find(parent, 3), 0);
    // The walk from 3 links it to its grandparent 1 and goes on from there; node 2 is skipped and
    // keeps its link.
    EXPECT_EQ(parent, (std::vector<int>{0, 0, 1, 1}));
    std::vector<int> chain = {0, 0, 1, 2, 3, 4};
    EXPECT_EQ(find(chain, 5), 0);
    // From 5 the walk visits 5, 3 and 1: 5 now points to 3 and 3 to 1, while 4 and 2 stay as they
    // were.
    EXPECT_EQ(chain, (std::vector<int>{0, 0, 1, 1, 3, 3}));
    EXPECT_THROW(find(chain, 6), core::IndexError);
}

// ---- ring area --------------------------------------------------------------

TEST(RingArea, WorkedAreas) {
    // Handle length that makes a cubic follow a quarter circle of radius 10. The expected area
    // 312.229 is below 100 pi, about 314.159, because chords cut inside the arc.
    const double k = 0.5522847498 * 10;
    const Subpath circle{Point{10, 0},
                         {Segment::cubic(Point{10, k}, Point{k, 10}, Point{0, 10}),
                          Segment::cubic(Point{-k, 10}, Point{-10, k}, Point{-10, 0}),
                          Segment::cubic(Point{-10, -k}, Point{-k, -10}, Point{0, -10}),
                          Segment::cubic(Point{k, -10}, Point{10, -k}, Point{10, 0})}};
    struct Case {
        const char* name;
        Subpath sp;
        double area;
        double tol;
    };
    // The area has no sign, so the reversed square also gives 1, and the two lobes of the
    // self-crossing ring cancel to 0. The single cubic encloses exactly 60; its eight chords give
    // 58.447265625.
    const Case cases[] = {
        {"no segments", Subpath{Point{3, 4}, {}}, 0.0, 0},
        {"single line", polyline({0, 0}, {{5, 5}}), 0.0, 0},
        {"unit square", polyline({0, 0}, {{1, 0}, {1, 1}, {0, 1}, {0, 0}}), 1.0, 0},
        {"implicitly closed", polyline({0, 0}, {{1, 0}, {1, 1}, {0, 1}}), 1.0, 0},
        {"reversed", polyline({0, 0}, {{0, 1}, {1, 1}, {1, 0}, {0, 0}}), 1.0, 0},
        {"one cubic: eight chords", Subpath{Point{0, 0}, {Segment::cubic(Point{0, 10}, Point{10, 10}, Point{10, 0})}},
         58.447265625, 0},
        {"circle of four cubics", circle, 312.229, 1e-3},
        {"self-crossing", polyline({0, 0}, {{1, 1}, {1, 0}, {0, 1}, {0, 0}}), 0.0, 0},
        {"collapsed cubic",
         Subpath{Point{0, 0},
                 {Segment::line(Point{4, 0}), Segment::cubic(Point{4, 0}, Point{4, 0}, Point{4, 0}),
                  Segment::line(Point{4, 3}), Segment::line(Point{0, 0})}},
         6.0, 0},
        {"two-point lines",
         Subpath{Point{0, 0}, {Segment::line2(Point{2, 0}, Point{2, 2}), Segment::line2(Point{0, 2}, Point{0, 0})}},
         4.0, 0},
    };
    for (const Case& c : cases) {
        // A tolerance of 0 asks for exact equality.
        if (c.tol == 0)
            EXPECT_EQ(_ring_area(c.sp), c.area) << c.name;
        else
            EXPECT_NEAR(_ring_area(c.sp), c.area, c.tol) << c.name;
    }
    Segment bad = Segment::cubic(Point{1, 1}, Point{2, 2}, Point{3, 3});
    // A cubic that claims two points instead of three must be refused rather than measured.
    bad.count = 2;
    EXPECT_THROW(_ring_area(Point{0, 0}, std::vector<Segment>{bad}), core::ValueError);
}

// ---- cubic sampling helpers -------------------------------------------------

TEST(CubicHelpers, ValuesAndDerivatives) {
    using namespace velkin::tracing::geometry;
    const Point p0{0, 0}, p1{0, 10}, p2{10, 10}, p3{10, 0};
    const double t[] = {0.0, 0.5, 1.0};
    const auto b = _bez(p0, p1, p2, p3, t);
    EXPECT_EQ(b[0], p0);
    // At t = 0.5 the weights are 1, 3, 3, 1 over 8: x = (30 + 10) / 8 = 5 and y = (30 + 30) / 8 =
    // 7.5.
    EXPECT_EQ(b[1], (Point{5, 7.5}));
    EXPECT_EQ(b[2], p3);
    // Decimals that binary floating point cannot hold exactly: the curve must still return its end
    // points bit for bit, or neighbouring segments would not meet.
    const Point q0{0.1, 0.7}, q1{3.3, -1.9}, q2{2.2, 8.1}, q3{-0.3, 1.7};
    const double ends[] = {0.0, 1.0};
    const auto be = _bez(q0, q1, q2, q3, ends);
    EXPECT_EQ(be[0], q0);
    EXPECT_EQ(be[1], q3);
    const auto d1 = _bez_d1(p0, p1, p2, p3, ends);
    // Three times the step from p0 to p1, which is (0, 10).
    EXPECT_EQ(d1[0], (Point{0, 30}));
    EXPECT_EQ(d1[1], (Point{0, -30}));
    const auto d2 = _bez_d2(p0, p1, p2, p3, ends);
    // Six times p0 - 2 p1 + p2, which is (10, -10).
    EXPECT_EQ(d2[0], (Point{60, -60}));
    EXPECT_TRUE(_bez(p0, p1, p2, p3, std::span<const double>()).empty());
    // A handle on its end point: no start direction.
    const auto flat = _unit_rows(_bez_d1(p0, p0, p2, p3, ends));
    EXPECT_FALSE(flat.ok[0]);
    EXPECT_TRUE(flat.ok[1]);
}

TEST(CubicHelpers, UnitVectors) {
    using namespace velkin::tracing::geometry;
    EXPECT_EQ(_unit(Point{3, 4}), (Point{0.6, 0.8}));
    EXPECT_FALSE(_unit(Point{0, 0}));
    // A length of 1e-9 still counts as zero; 2e-9 in the next check does not.
    EXPECT_FALSE(_unit(Point{1e-9, 0}));
    EXPECT_EQ(_unit(Point{2e-9, 0}), (Point{1, 0}));
    EXPECT_FALSE(_unit(Point{std::nan(""), 1}));
    const Point rows[] = {{3, 4}, {0, 0}, {0, 2}, {std::nan(""), 0}};
    const auto u = _unit_rows(rows);
    // Rows without a direction keep their place as (0, 0) with ok false, so indexes still match
    // the input, and a NaN does not spread.
    EXPECT_EQ(u.rows, (std::vector<Point>{{0.6, 0.8}, {0, 0}, {0, 1}, {0, 0}}));
    EXPECT_EQ(u.ok, (std::vector<bool>{true, false, true, false}));
    EXPECT_TRUE(_unit_rows(std::span<const Point>()).rows.empty());
}

TEST(CubicHelpers, Turning) {
    using namespace velkin::tracing::geometry;
    const double pi = std::numbers::pi;
    const Point one[] = {{1, 0}};
    const Point same[] = {{1, 0}, {2, 0}, {0.5, 0}};
    const Point zigzag[] = {{1, 0}, {0, 1}, {1, 0}};
    const Point back[] = {{1, 0}, {-1, 0}};
    EXPECT_EQ(_turning(one), 0.0);
    EXPECT_EQ(_turning(same), 0.0);
    // Turns add up without sign: a quarter turn one way and a quarter back make pi, not 0.
    EXPECT_NEAR(_turning(zigzag), pi, 1e-15);
    EXPECT_NEAR(_turning(back), pi, 1e-15);
    std::vector<Point> half(33);
    // 33 directions make 32 steps of pi / 32 each, half a turn in total.
    for (int k = 0; k <= 32; ++k) half[k] = Point{std::cos(k * pi / 32), std::sin(k * pi / 32)};
    EXPECT_NEAR(_turning(half), pi, 1e-12);
}

// ---- run fitting ------------------------------------------------------------

TEST(FitRun, HalvesOfOneCubicFitBack) {
    Split h = split({0, 0}, {10, 30}, {40, 30}, {50, 0}, 0.5);
    const std::vector<Segment> run = {h.left, h.right};
    const auto fit = _fit_run(Point{0, 0}, run, 0.5);
    ASSERT_TRUE(fit);
    EXPECT_EQ(fit->kind, 'C');
    // The handles are fitted, so they only come close, while the end point must be exact.
    EXPECT_LT(dist(fit->pts[0], {10, 30}), 0.1);
    EXPECT_LT(dist(fit->pts[1], {40, 30}), 0.1);
    EXPECT_EQ(fit->pts[2], (Point{50, 0}));
    // The same run passes every test with generous limits and fails a tight turn limit.
    EXPECT_TRUE(_fit_run(Point{0, 0}, run, 0.5, 0.2, 3.0));
    // The last limit is in radians. The curve swings from about 71.6 degrees up to 71.6 degrees
    // down, roughly 2.5 radians: under 3.0, over 1.0.
    EXPECT_FALSE(_fit_run(Point{0, 0}, run, 0.5, std::nullopt, 1.0));
}

TEST(FitRun, Refusals) {
    // A sharp corner between two cubics cannot be one cubic within 0.5.
    const std::vector<Segment> corner = {Segment::cubic({3, 0}, {7, 0}, {10, 0}),
                                         Segment::cubic({10, 3}, {10, 7}, {10, 10})};
    EXPECT_FALSE(_fit_run(Point{0, 0}, corner, 0.5));
    // Both handles on the start: no start direction.
    const std::vector<Segment> no_dir = {Segment::cubic({0, 0}, {0, 0}, {10, 0})};
    EXPECT_FALSE(_fit_run(Point{0, 0}, no_dir, 5.0));
    // The first handle on the start: the second gives the direction.
    const std::vector<Segment> second = {Segment::cubic({0, 0}, {10, 10}, {20, 0})};
    EXPECT_TRUE(_fit_run(Point{0, 0}, second, 1.0));
    // A run shorter than 1e-9 in total.
    const std::vector<Segment> tiny = {Segment::cubic({1e-11, 0}, {2e-11, 0}, {3e-11, 0})};
    EXPECT_FALSE(_fit_run(Point{0, 0}, tiny, 1.0));
    // Direction test: a wiggle the fit smooths away changes direction by far more than 1 degree.
    Split h = split({0, 0}, {10, 30}, {40, 30}, {50, 0}, 0.5);
    Segment dent = h.right;
    // The right half used to leave (25, 22.5) level, towards (35, 22.5). Lowering that handle by 6
    // makes a kink of about 31 degrees at the joint.
    dent.pts[0].y -= 6;
    const std::vector<Segment> wiggle = {h.left, dent};
    EXPECT_TRUE(_fit_run(Point{0, 0}, wiggle, 5.0));
    EXPECT_FALSE(_fit_run(Point{0, 0}, wiggle, 5.0, 1.0 * std::numbers::pi / 180));
    // Caller errors.
    EXPECT_THROW(_fit_run(Point{0, 0}, std::vector<Segment>{}, 1.0), core::ValueError);
    EXPECT_THROW(_fit_run(Point{0, 0}, std::vector<Segment>{Segment::line({1, 1})}, 1.0), core::ValueError);
}

// ---- subpath simplification -------------------------------------------------

TEST(SimplifySubpaths, GreedyWindowsWithinLimits) {
    const std::vector<Segment> pieces = four_pieces();
    Subpath sp{Point{0, 0}, pieces};
    // The closing line is no cubic, so it ends the run and must come back unchanged.
    sp.segs.push_back(Segment::line(Point{0, 0}));
    const std::vector<Subpath> in = {sp};

    const auto one = simplify_subpaths(in, 0.5);
    ASSERT_EQ(one[0].segs.size(), 2u);
    EXPECT_EQ(one[0].segs[0].kind, 'C');
    EXPECT_EQ(one[0].segs[0].end(), (Point{50, 0}));
    EXPECT_EQ(one[0].segs[1], Segment::line(Point{0, 0}));
    EXPECT_EQ(one[0].start, sp.start);

    // With at most two segments to a window, the four pieces merge pairwise.
    const auto two = simplify_subpaths(in, 0.5, 2);
    ASSERT_EQ(two[0].segs.size(), 3u);
    EXPECT_EQ(two[0].segs[0].end(), pieces[1].end());
    EXPECT_EQ(two[0].segs[1].end(), (Point{50, 0}));
    EXPECT_EQ(two[0].segs[2], Segment::line(Point{0, 0}));

    // Here the turn limit is in degrees. The first three pieces turn about 112 degrees and pass;
    // all four turn about 143 and do not. The fourth is left alone and comes back as it was,
    // without a refit.
    const auto turn = simplify_subpaths(in, 0.5, 32, std::nullopt, 120.0);
    ASSERT_EQ(turn[0].segs.size(), 3u);
    EXPECT_EQ(turn[0].segs[0].end(), pieces[2].end());
    EXPECT_EQ(turn[0].segs[1], pieces[3]);
    EXPECT_EQ(turn[0].segs[2], Segment::line(Point{0, 0}));

    // A tolerance of zero or below, or windows of one segment, switch merging off and return the
    // input exactly.
    EXPECT_EQ(simplify_subpaths(in, 0.0), in);
    EXPECT_EQ(simplify_subpaths(in, -1.0), in);
    EXPECT_EQ(simplify_subpaths(in, 0.5, 1), in);
    EXPECT_TRUE(simplify_subpaths({}, 0.5).empty());
    const std::vector<Subpath> bare = {Subpath{Point{1, 2}, {}}, polyline({0, 0}, {{4, 0}, {4, 4}})};
    EXPECT_EQ(simplify_subpaths(bare, 0.5), bare);
}

TEST(SimplifySubpaths, CornersSplitRuns) {
    const std::vector<Segment> pieces = four_pieces();
    // A potrace corner between the second and third piece: nothing spans it,
    // and the corner segment comes back exactly.
    const Segment corner = Segment::line2(Point{30, 25}, pieces[1].end());
    // The corner segment starts and ends at (25, 22.5), so the pieces around it still lie on one
    // cubic. Only the corner keeps the four from merging into one, which leaves two cubics and two
    // corner segments.
    Subpath sp{Point{0, 0}, {pieces[0], pieces[1], corner, pieces[2], pieces[3], Segment::line2({25, -5}, {0, 0})}};
    const auto out = simplify_subpaths({sp}, 0.5);
    ASSERT_EQ(out[0].segs.size(), 4u);
    EXPECT_EQ(out[0].segs[0].kind, 'C');
    EXPECT_EQ(out[0].segs[0].end(), pieces[1].end());
    EXPECT_EQ(out[0].segs[1], corner);
    EXPECT_EQ(out[0].segs[2].kind, 'C');
    EXPECT_EQ(out[0].segs[2].end(), (Point{50, 0}));
    EXPECT_EQ(out[0].segs[3], sp.segs[5]);
}
