// Rounded box and ellipse fits, their outlines, and primitive replacement.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>

#include "fair_fixtures.h"
#include "tracing/fair/constants.h"
#include "tracing/fair/primitives.h"

using namespace velkin::tracing::fair;
using velkin::Point;
using velkin::Segment;
using velkin::Subpath;

namespace {

// The subpath turned by deg about the origin, moved by (dx, dy) and, with
// reverse, drawn the other way round.
Subpath placed(const Subpath& s, double deg, double dx, double dy, bool reverse = false) {
    const double a = deg * std::numbers::pi / 180.0, ca = std::cos(a), sa = std::sin(a);
    auto f = [&](Point p) { return Point{ca * p.x - sa * p.y + dx, sa * p.x + ca * p.y + dy}; };
    Subpath out{f(s.start), {}};
    for (Segment g : s.segs) {
        for (int k = 0; k < g.count; ++k) g.pts[k] = f(g.pts[k]);
        out.segs.push_back(g);
    }
    if (!reverse) return out;
    // Reversed: walk the segments backwards, swapping control points.
    Subpath rev{out.start, {}};
    std::vector<Point> starts{out.start};
    for (const Segment& g : out.segs) starts.push_back(g.end());
    for (std::size_t i = out.segs.size(); i-- > 0;) {
        const Segment& g = out.segs[i];
        rev.segs.push_back(g.kind == 'C' ? Segment::cubic(g.pts[1], g.pts[0], starts[i]) : Segment::line(starts[i]));
    }
    return rev;
}

SampleArray samples(const Subpath& s) { return _sample(_segments(s.start, s.segs)); }

// Points on the outline of the rounded box (a, b, rr) in drawing order
// (positive signed area), symmetric about both axes, turned by deg and
// moved by (dx, dy).
SampleArray box_points(double a, double b, double rr, double deg, double dx, double dy, int m = 12) {
    const double x = a - rr, y = b - rr, pi = std::numbers::pi;
    SampleArray local;
    auto side = [&](Point p, Point q) {
        for (int k = 0; k < m; ++k) {
            const double t = (k + 0.5) / m;
            local.push_back(Point{p.x + (q.x - p.x) * t, p.y + (q.y - p.y) * t});
        }
    };
    auto arc = [&](Point c, double from) {
        for (int k = 0; k < m; ++k) {
            const double th = from + (k + 0.5) / m * pi / 2;
            local.push_back(Point{c.x + rr * std::cos(th), c.y + rr * std::sin(th)});
        }
    };
    side({-x, -b}, {x, -b});
    arc({x, -y}, -pi / 2);
    side({a, -y}, {a, y});
    arc({x, y}, 0.0);
    side({x, b}, {-x, b});
    arc({-x, y}, pi / 2);
    side({-a, y}, {-a, -y});
    arc({-x, -y}, pi);
    const double r = deg * pi / 180.0, cr = std::cos(r), sr = std::sin(r);
    SampleArray out;
    for (const Point& p : local) out.push_back(Point{cr * p.x - sr * p.y + dx, sr * p.x + cr * p.y + dy});
    return out;
}

// The signed area of the sampled outline (positive: clockwise on screen).
double sampled_area(const Subpath& s) {
    const SampleArray P = samples(s);
    double sum = 0.0;
    for (std::size_t k = 0; k + 1 < P.size(); ++k) sum += P[k].x * P[k + 1].y - P[k + 1].x * P[k].y;
    return sum / 2.0;
}

}  // namespace

TEST(FairPrimitives, BoxDistanceIsSignedEuclidean) {
    const SampleArray q = {{12, 0}, {11, 7}, {0, 6}, {0, 0}, {-11, -7}};
    const auto d = _box_dist(q, 10, 6, 2);
    EXPECT_DOUBLE_EQ(d[0], 2.0);
    EXPECT_DOUBLE_EQ(d[1], std::sqrt(18.0) - 2.0);
    EXPECT_DOUBLE_EQ(d[2], 0.0);
    EXPECT_DOUBLE_EQ(d[3], -6.0);
    EXPECT_DOUBLE_EQ(d[4], d[1]);
}

TEST(FairPrimitives, FitsOnExactAndDegenerateShapes) {
    // A drawn rounded box is found with its radius among the candidates.
    const BoxFit box = _fit_box(samples(_box_loop(50, 20, 8)));
    EXPECT_DOUBLE_EQ(box.a, 50.0);
    EXPECT_DOUBLE_EQ(box.b, 20.0);
    EXPECT_NEAR(box.rr, 8.0, 1e-9);
    EXPECT_LT(box.e, 0.01);

    // Points on the local x axis: b = 0, every radius 0, the first kept.
    const BoxFit flat = _fit_box({{-5, 0}, {-2, 0}, {1, 0}, {5, 0}});
    EXPECT_EQ(flat.b, 0.0);
    EXPECT_EQ(flat.rr, 0.0);
    EXPECT_FALSE(_fit_ellipse({{-5, 0}, {-2, 0}, {1, 0}, {5, 0}}).has_value());

    // A centre point strays by min(a, b) whatever the radius: every
    // candidate ties and the smallest radius is kept.
    const BoxFit tie = _fit_box({{10, 0}, {-10, 0}, {0, 6}, {0, -6}, {0, 0}});
    EXPECT_EQ(tie.e, 6.0);
    EXPECT_DOUBLE_EQ(tie.rr, 0.08 * 6.0);

    const SampleArray origin(12, Point{0, 0});
    const BoxFit zero = _fit_box(origin);
    EXPECT_EQ(zero.a, 0.0);
    EXPECT_EQ(zero.b, 0.0);
    EXPECT_EQ(zero.rr, 0.0);
    EXPECT_EQ(zero.e, 0.0);
    EXPECT_FALSE(_fit_ellipse(origin).has_value());

    struct Case {
        double a, b;
    };
    for (const Case c : {Case{5, 5}, Case{4, 2}}) {
        SampleArray pts;
        for (int k = 0; k < 40; ++k) {
            const double t = 2 * std::numbers::pi * k / 40;
            pts.push_back(Point{c.a * std::cos(t), c.b * std::sin(t)});
        }
        const auto ell = _fit_ellipse(pts);
        ASSERT_TRUE(ell.has_value());
        EXPECT_NEAR(ell->a, c.a, 1e-9);
        EXPECT_NEAR(ell->b, c.b, 1e-9);
        EXPECT_NEAR(ell->e, 0.0, 1e-9);
        // A point at the centre strays by a.
        pts.push_back(Point{0, 0});
        const auto with_centre = _fit_ellipse(pts);
        ASSERT_TRUE(with_centre.has_value());
        EXPECT_DOUBLE_EQ(with_centre->e, with_centre->a);
    }
}

TEST(FairPrimitives, OutlinesOfBoxesAndEllipses) {
    struct Case {
        double a, b, rr;
        int lines;
    };
    const Case cases[] = {{10, 6, 0, 4}, {10, 6, 2, 4}, {10, 6, 6, 2}, {6, 6, 6, 0}};
    for (const Case& c : cases) {
        const Subpath s = _box_loop(c.a, c.b, c.rr);
        EXPECT_EQ(s.start, (Point{-(c.a - c.rr), -c.b}));
        EXPECT_EQ(fair_test::count_kind(s, 'L'), c.lines);
        EXPECT_EQ(fair_test::count_kind(s, 'C'), 4);
        EXPECT_EQ(s.segs.back().end(), s.start);
        EXPECT_GT(fair_test::shoelace(s), 0.0);
    }
    // A sharp box still has its four (degenerate) corner cubics.
    const Subpath sharp = _box_loop(10, 6, 0);
    EXPECT_EQ(sharp.segs[1], Segment::cubic({10, -6}, {10, -6}, {10, -6}));

    const Subpath e = _ellipse_loop(4, 2);
    ASSERT_EQ(e.segs.size(), 4u);
    EXPECT_EQ(e.start, (Point{4, 0}));
    EXPECT_EQ(e.segs[0], Segment::cubic({4, KAPPA * 2}, {KAPPA * 4, 2}, {0, 2}));
    EXPECT_EQ(e.segs.back().end(), e.start);
}

TEST(FairPrimitives, FrameSnapsAxesWithinAxisDegrees) {
    struct Case {
        double deg;
        bool snapped;
        Point axis;
    };
    const Case cases[] = {{1.4, true, {1, 0}}, {1.6, false, {}}, {89.0, true, {0, 1}},
                          {-91.0, true, {0, 1}}, {179.0, true, {1, 0}}, {30.0, false, {}}};
    for (const Case& c : cases) {
        const Frame fr = _frame(box_points(50, 20, 8, c.deg, 100, 70));
        EXPECT_NEAR(fr.c.x, 100.0, 1e-9);
        EXPECT_NEAR(fr.c.y, 70.0, 1e-9);
        if (c.snapped) {
            EXPECT_EQ(fr.u, c.axis) << c.deg;
        } else {
            const double a = c.deg * std::numbers::pi / 180.0;
            EXPECT_NEAR(std::fabs(fr.u.x * std::cos(a) + fr.u.y * std::sin(a)), 1.0, 1e-9) << c.deg;
        }
    }
}

TEST(FairPrimitives, RoundedBoxReplacementKeepsShapeAndRunsClockwise) {
    struct Case {
        double a, b, rr, deg;
        int lines;  // 4: rounded rectangle, 2: pill, 0: circle
    };
    const Case cases[] = {
        {30, 28, 25.2, 0.0, 4},   {30, 28, 25.2, 1.4, 4}, {30, 28, 25.2, 1.6, 4}, {30, 28, 25.2, 33.0, 4},
        {50, 30, 12, 20.0, 4},
        {60, 20, 19.2, 10.0, 2},  // nearly full rounding: a pill
        {30, 29.9, 28.7, 0.0, 0},  // nearly round: a circle
    };
    for (const Case& c : cases) {
        for (bool reverse : {false, true}) {
            SampleArray P = box_points(c.a, c.b, c.rr, c.deg, 120, 80);
            const double area = 4 * c.a * c.b - (4 - std::numbers::pi) * c.rr * c.rr;
            if (reverse) std::reverse(P.begin(), P.end());
            const auto got = primitive(P, 1.0);
            ASSERT_TRUE(got.has_value()) << c.a << " " << c.deg;
            EXPECT_EQ(fair_test::count_kind(*got, 'L'), c.lines) << c.a << " " << c.deg;
            EXPECT_EQ(fair_test::count_kind(*got, 'C'), 4);
            EXPECT_EQ(got->segs.back().end(), got->start);
            EXPECT_NEAR(sampled_area(*got), area, 0.03 * area) << c.a << " " << c.deg;
            // Snapped sides lie exactly along the picture axes.
            const bool snapped = std::fabs(c.deg) <= 1.5;
            if (c.lines > 0) {
                Point from = got->start;
                bool aligned = true;
                for (const Segment& g : got->segs) {
                    if (g.kind == 'L') aligned = aligned && (g.end().x == from.x || g.end().y == from.y);
                    from = g.end();
                }
                EXPECT_EQ(aligned, snapped) << c.deg;
            }
        }
    }
    // The same outline drawn as cubics and sampled, in either direction.
    for (bool reverse : {false, true}) {
        const Subpath src = placed(_box_loop(50, 20, 8), 33.0, 120, 80, reverse);
        const auto got = primitive(samples(src), 1.0);
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(got->segs.size(), 8u);
        EXPECT_GT(sampled_area(*got), 0.0);
        EXPECT_NEAR(sampled_area(*got), 3944.8, 80.0);
    }
}

TEST(FairPrimitives, CircleAndEllipseReplacement) {
    const Subpath circle = placed(_ellipse_loop(30, 30), 0, 100, 50);
    const auto c = primitive(samples(circle), 1.5);
    ASSERT_TRUE(c.has_value());
    ASSERT_EQ(c->segs.size(), 4u);
    for (const Segment& g : c->segs) EXPECT_NEAR(std::hypot(g.end().x - 100, g.end().y - 50), 30.0, 0.02);

    const auto e = primitive(samples(placed(_ellipse_loop(60, 25), 20.0, 100, 50)), 1.5);
    ASSERT_TRUE(e.has_value());
    ASSERT_EQ(e->segs.size(), 4u);
    EXPECT_EQ(fair_test::count_kind(*e, 'C'), 4);
    // It starts at the end of its long half-axis.
    EXPECT_NEAR(std::hypot(e->start.x - 100, e->start.y - 50), 60.0, 0.05);
}

TEST(FairPrimitives, ErrorBoundIsTheSmallerOfToleranceAndShare) {
    // A 100 x 40 box (size 20) with tol 1.5: the bound is 0.6. One extra
    // point in the middle of the top side, pushed inwards.
    for (const auto& [dent, accepted] : {std::pair{0.55, true}, std::pair{0.65, false}}) {
        Subpath s = _box_loop(50, 20, 8);
        s.segs.insert(s.segs.begin(), Segment::line({0, -20 + dent}));
        EXPECT_EQ(primitive(samples(s), 1.5).has_value(), accepted) << dent;
    }
    EXPECT_FALSE(primitive(SampleArray(11, Point{1, 2}), 1.5).has_value());
    EXPECT_FALSE(primitive(SampleArray(20, Point{1, 2}), 1.5).has_value());
    SampleArray row;
    for (int k = 0; k < 20; ++k) row.push_back(Point{double(k), 3.0});
    EXPECT_FALSE(primitive(row, 1.5).has_value());
}
