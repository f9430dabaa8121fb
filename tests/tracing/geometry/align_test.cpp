#include "tracing/geometry/align.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "core/random.h"

using namespace velkin;
using namespace velkin::tracing;

namespace {

using Shapes = std::vector<std::vector<Subpath>>;

Subpath polyline(Point start, std::vector<Point> pts) {
    Subpath sp{start, {}};
    for (Point p : pts) sp.segs.push_back(Segment::line(p));
    return sp;
}

// One shape holding one open two-point subpath: a single straight edge.
std::vector<Subpath> edge(Point a, Point b) { return {polyline(a, {b})}; }

const Point MASTER_A{-30, 0}, MASTER_B{-8, 0};  // 22 long, along y = 0

}  // namespace

TEST(AlignEdges, NothingToAlign) {
    const Shapes two = {edge(MASTER_A, MASTER_B), edge({0, 0.5}, {10, 0.5})};
    const Shapes curves = {{Subpath{Point{0, 0}, {Segment::cubic({10, 0}, {20, 0}, {30, 0})}}},
                           {Subpath{Point{0, 1}, {Segment::cubic({10, 1}, {20, 1}, {30, 1})}}}};
    const Shapes two_point_lines = {{Subpath{Point{0, 0}, {Segment::line2({15, 0}, {30, 0})}}},
                                    {Subpath{Point{31, 0.5}, {Segment::line2({46, 0.5}, {61, 0.5})}}}};
    const Shapes on_line = {edge(MASTER_A, MASTER_B), edge({0, 5e-7}, {10, -5e-7})};
    struct Case {
        const char* name;
        Shapes in;
        double tol;
    };
    const Case cases[] = {
        {"tol 0", two, 0.0},
        {"negative tol", two, -1.0},
        {"empty", {}, 1.0},
        {"cubics only", curves, 1.0},
        {"potrace corner lines are not edges", two_point_lines, 1.0},
        {"single edge", {edge({0, 0}, {30, 0})}, 1.0},
        {"already on the line", on_line, 1.0},
    };
    for (const Case& c : cases) {
        bool moved = true;
        EXPECT_EQ(align_edges(c.in, c.tol, &moved), c.in) << c.name;
        EXPECT_FALSE(moved) << c.name;
    }
}

TEST(AlignEdges, PairingThresholds) {
    // The master runs along y = 0 from x = -30 to -8; the second edge sits
    // 0.5 off that line and either joins it there or stays.
    struct Case {
        const char* name;
        Point a, b;
        double tol;
        bool aligned;
    };
    const double tilt2 = std::tan(2.0 * std::numbers::pi / 180) * 10;  // 2 degrees over 10
    const Case cases[] = {
        {"gap 8.0", {0, 0.5}, {10, 0.5}, 1.0, true},
        {"gap 8.01", {0.01, 0.5}, {10, 0.5}, 1.0, false},
        {"exactly 6.0 long", {0, 0.5}, {6, 0.5}, 1.0, true},
        {"5.99 long", {0, 0.5}, {5.99, 0.5}, 1.0, false},
        {"overlap 2.0", {-10, 0.5}, {0, 0.5}, 1.0, true},
        {"overlap 2.5", {-10.5, 0.5}, {-0.5, 0.5}, 1.0, false},
        {"beside it", {-25, 0.5}, {-12, 0.5}, 1.0, false},
        {"before its start", {-48, 0.5}, {-38, 0.5}, 1.0, true},
        {"opposite direction", {10, 0.5}, {0, 0.5}, 1.0, false},
        {"end exactly tol away", {0, 0.5}, {10, 0.5}, 0.5, true},
        {"farther than tol", {0, 0.5}, {10, 0.5}, 0.49, false},
        {"tilted 2 degrees", {0, 0.1}, {10, 0.1 + tilt2}, 1.0, false},
        {"tilted 1 degree", {0, 0.1}, {10, 0.1 + tilt2 / 2.0000001}, 1.0, true},
    };
    for (const Case& c : cases) {
        const Shapes in = {edge(MASTER_A, MASTER_B), edge(c.a, c.b)};
        bool moved = false;
        const Shapes out = align_edges(in, c.tol, &moved);
        EXPECT_EQ(moved, c.aligned) << c.name;
        EXPECT_EQ(out[0], in[0]) << c.name;  // the master never moves
        if (c.aligned) {
            EXPECT_EQ(out[1][0].start, (Point{c.a.x, 0})) << c.name;
            EXPECT_EQ(out[1][0].segs[0].end(), (Point{c.b.x, 0})) << c.name;
        } else {
            EXPECT_EQ(out, in) << c.name;
        }
    }
}

TEST(AlignEdges, LongestMemberIsTheMaster) {
    // Two edges of equal length: the first collected holds its line.
    const Shapes in = {edge({0, 0}, {20, 0}), edge({25, 0.5}, {45, 0.5})};
    const Shapes out = align_edges(in, 1.0);
    EXPECT_EQ(out[0], in[0]);
    EXPECT_EQ(out[1], edge({25, 0}, {45, 0}));
    // A longer one collected later wins.
    const Shapes in2 = {edge({0, 0}, {20, 0}), edge({25, 0.5}, {46, 0.5})};
    const Shapes out2 = align_edges(in2, 1.0);
    EXPECT_EQ(out2[0], edge({0, 0.5}, {20, 0.5}));
    EXPECT_EQ(out2[1], in2[1]);
}

TEST(AlignEdges, ChainedMemberFarFromTheMasterStays) {
    // a pairs with b (0.6 apart) and b with c (0.6 apart), but c lies 1.2
    // from the master a's line, beyond tol 1.0: b moves, c stays.
    const Shapes in = {edge({0, 0}, {30, 0}), edge({34, 0.6}, {54, 0.6}), edge({58, 1.2}, {68, 1.2})};
    const Shapes out = align_edges(in, 1.0);
    EXPECT_EQ(out[0], in[0]);
    EXPECT_EQ(out[1], edge({34, 0}, {54, 0}));
    EXPECT_EQ(out[2], in[2]);
}

TEST(AlignEdges, FarEndsOfShortNeighbours) {
    // The master (0, 0)-(20, 0) has a short neighbour after it whose far end
    // lies `off` from the line; the member on its other side makes the group.
    struct Case {
        const char* name;
        double length, off, tol;
        bool pulled;
    };
    const Case cases[] = {
        {"11.9 long", 11.9, 0.5, 1.0, true},
        {"12.0 long", 12.0, 0.5, 1.0, false},
        {"far end exactly tol", 11.0, 0.5, 0.5, true},
        {"far end beyond tol", 11.0, 0.6, 0.5, false},
        // Shorter than ALIGN_MIN, so not an edge of the group itself.
        {"far end 1e-6 off", 5.0, 1e-6, 0.5, false},
        {"far end 2e-6 off", 5.0, 2e-6, 0.5, true},
    };
    for (const Case& c : cases) {
        const Point far{20 + std::sqrt(c.length * c.length - c.off * c.off), c.off};
        const Shapes in = {{polyline({0, 0}, {{20, 0}, far})}, edge({-18, 0.3}, {-8, 0.3})};
        bool moved = false;
        const Shapes out = align_edges(in, c.tol, &moved);
        EXPECT_TRUE(moved) << c.name;
        EXPECT_EQ(out[1], edge({-18, 0}, {-8, 0})) << c.name;
        const Point want = c.pulled ? Point{far.x, 0} : far;
        EXPECT_EQ(out[0][0].segs[1].end(), want) << c.name;
    }
    // No wrap-around: the master is segment 0 of a closed subpath, and its
    // short neighbour "before" it (the last segment) is not looked at.
    const Shapes closed = {{polyline({0, 0}, {{20, 0}, {20, 5}, {0.4, 10}, {-3, 0.5}, {0, 0}})},
                           edge({28, 0.3}, {38, 0.3})};
    const Shapes out = align_edges(closed, 1.0);
    EXPECT_EQ(out[0], closed[0]);
    EXPECT_EQ(out[1], edge({28, 0}, {38, 0}));
}

TEST(AlignEdges, ClosingVertexAndCubicHandles) {
    // The last side of a closed rectangle joins a longer vertical edge at
    // x = 0.5: its end is the closing vertex, so the start moves along; the
    // cubic leaving the start keeps its tangent there.
    const Subpath rect{Point{0, 0},
                       {Segment::cubic({5, -2}, {15, -2}, {20, 0}), Segment::line({20, 10}), Segment::line({0, 10}),
                        Segment::line({0, 0})}};
    const Shapes in = {{rect}, edge({0.5, 40}, {0.5, 18})};
    const Shapes out = align_edges(in, 1.0);
    const Subpath& r = out[0][0];
    EXPECT_EQ(r.start, (Point{0.5, 0}));
    EXPECT_EQ(r.segs[3].end(), (Point{0.5, 0}));
    EXPECT_EQ(r.segs[2].end(), (Point{0.5, 10}));
    EXPECT_EQ(r.segs[0].pts[0], (Point{5.5, -2}));  // the handle at the moved corner
    EXPECT_EQ(r.segs[0].pts[1], (Point{15, -2}));   // the far handle stays
    EXPECT_EQ(out[1], in[1]);
}

TEST(AlignEdges, CornerOfTwoGroupsEndsOnBothLines) {
    // The corner (20.3, 0.4) joins a horizontal edge of one group and a
    // vertical edge of another; it takes both moves.
    const Shapes in = {{polyline({0, 0.4}, {{20.3, 0.4}, {20.3, 20}})},
                       edge(MASTER_A, MASTER_B),
                       edge({20, 28}, {20, 50})};
    const Shapes out = align_edges(in, 1.0);
    const Subpath& l = out[0][0];
    EXPECT_EQ(l.start, (Point{0, 0}));
    EXPECT_NEAR(l.segs[0].end().x, 20, 1e-12);
    EXPECT_NEAR(l.segs[0].end().y, 0, 1e-12);
    EXPECT_NEAR(l.segs[1].end().x, 20, 1e-12);
    EXPECT_EQ(l.segs[1].end().y, 20);
}

TEST(AlignEdges, VertexSharedWithinAGroupMovesOnce) {
    // Two consecutive members 0.5 off the line: their shared vertex lands on
    // the line instead of overshooting to -0.5.
    const Shapes open = {{polyline({0, 0.5}, {{10, 0.5}, {20, 0.5}})}, edge(MASTER_A, MASTER_B)};
    EXPECT_EQ(align_edges(open, 1.0)[0][0], polyline({0, 0}, {{10, 0}, {20, 0}}));
    // Closed, starting in the middle of the side: the last and the first
    // side share the start corner (vertex m is vertex 0).
    const Shapes closed = {{polyline({10, 0.5}, {{20, 0.5}, {20, 10}, {0, 10}, {0, 0.5}, {10, 0.5}})},
                           edge(MASTER_A, MASTER_B)};
    const Subpath got = align_edges(closed, 1.0)[0][0];
    EXPECT_EQ(got, polyline({10, 0}, {{20, 0}, {20, 10}, {0, 10}, {0, 0}, {10, 0}}));
}

TEST(AlignEdges, GridSearchMatchesFullSearch) {
    // Jittered rectangles and loose strokes of many lengths: the indexed pair
    // search must give exactly the result of testing every pair.
    core::Rng rng(11);
    auto jitter = [&](double s) { return (rng.uniform() - 0.5) * s; };
    for (int trial = 0; trial < 12; ++trial) {
        Shapes shapes;
        const int count = 40 + 20 * trial;
        for (int s = 0; s < count; ++s) {
            const double x = std::floor(rng.uniform() * 12) * 14 + jitter(2);
            const double y = std::floor(rng.uniform() * 12) * 14 + jitter(2);
            const double w = 4 + rng.uniform() * 30, h = 4 + rng.uniform() * 30;
            std::vector<Subpath> shape;
            shape.push_back(polyline({x, y}, {{x + w, y + jitter(1.5)}, {x + w + jitter(1.5), y + h},
                                              {x + jitter(1.5), y + h + jitter(1)}, {x, y}}));
            if (rng.uniform() < 0.4)
                shape.push_back(polyline({x + jitter(40), y + jitter(40)},
                                         {{x + jitter(40), y + jitter(1)}, {x + jitter(40), y + jitter(40)}}));
            shapes.push_back(std::move(shape));
        }
        for (double tol : {0.3, 1.25, 4.0, 60.0}) {
            bool m1 = false, m2 = false;
            const Shapes a = detail::align_edges(shapes, tol, &m1, detail::PairSearch::Indexed);
            const Shapes b = detail::align_edges(shapes, tol, &m2, detail::PairSearch::Quadratic);
            EXPECT_EQ(m1, m2) << "trial " << trial << " tol " << tol;
            EXPECT_TRUE(a == b) << "trial " << trial << " tol " << tol;
            if (tol == 1.25) {
                EXPECT_TRUE(m1) << "trial " << trial;
            }
        }
    }
}

TEST(AlignEdges, NonFiniteCoordinatesNeverPair) {
    const double inf = INFINITY;
    const Shapes in = {edge(MASTER_A, MASTER_B), edge({0, 0.5}, {10, 0.5}), edge({0, 0.5}, {inf, 0.5}),
                       edge({-1e308, 0.2}, {1e308, 0.2})};
    bool m1 = false, m2 = false;
    const Shapes a = detail::align_edges(in, 1.0, &m1, detail::PairSearch::Indexed);
    const Shapes b = detail::align_edges(in, 1.0, &m2, detail::PairSearch::Quadratic);
    EXPECT_TRUE(m1);
    EXPECT_EQ(a, b);
    EXPECT_EQ(a[1], edge({0, 0}, {10, 0}));
    EXPECT_EQ(a[2], in[2]);
    EXPECT_EQ(a[3], in[3]);
}
