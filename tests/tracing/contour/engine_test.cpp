// The contour engine entry: drawn masks through padding, blur, rings, loop
// fitting and the fallback ladder.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>

#include "contour_fixtures.h"
#include "core/errors.h"
#include "tracing/contour/engine.h"
#include "tracing/contour/strays.h"
#include "tracing/contour/vec2.h"

using namespace velkin::tracing::contour;
using contour_test::draw;
using contour_test::square_ring;
using contour_test::trace_rings;
using velkin::Point;
using velkin::Segment;
using velkin::Subpath;
using velkin::raster::Mask;

namespace {

constexpr double PI = std::numbers::pi;

// The trace's option defaults at scale 1 (arc_tol 1.0, line_min 10, ...).
std::vector<Subpath> trace(const Mask& m, double err = 0.5) {
    // The arguments are positional. expect_no_strays repeats the blur of 0.5 and the curve sigma
    // of 1.5, so a change to either here needs the same change there.
    return trace_mask_contour(m, 0.5, err, 90.0, 3.0, 60.0, 0.6, 1.5, 10.0, 1.5, 3.0, 2.5, 1.0, 800.0, 1.5, 0.0,
                              0.0, false);
}

// When the last segment ends at the start, that point is listed twice. The shoelace sum only gains
// a zero term from this, but a search by index has to allow for it.
std::vector<Point> vertices(const Subpath& sp) {
    std::vector<Point> v{sp.start};
    for (const Segment& s : sp.segs) v.push_back(s.end());
    return v;
}

int count_kind(const Subpath& sp, char kind) {
    int n = 0;
    for (const Segment& s : sp.segs) n += s.kind == kind;
    return n;
}

double nearest(const Subpath& sp, Point c) {
    double best = std::numeric_limits<double>::infinity();
    for (const Point& v : vertices(sp)) best = std::min(best, dist(v, c));
    return best;
}

// Every subpath passes the stray test against its ring (the rings of the
// same mask, in the same order).
void expect_no_strays(const Mask& m, const std::vector<Subpath>& out, double err = 0.5) {
    // The sigma must be the one trace() uses, or the outlines would be measured against different
    // rings.
    const std::vector<PointChain> rings = trace_rings(m, 0.5);
    // The loop below indexes both lists together, so their sizes must agree first. A failed
    // assertion returns from this helper only; the calling test carries on.
    ASSERT_EQ(rings.size(), out.size());
    // At err 0.5 the limit is max(2, 3) + 1.5 = 4.5 pixels.
    for (std::size_t k = 0; k < out.size(); ++k)
        EXPECT_FALSE(_strays(rings[k], out[k], std::max(4.0 * err, 3.0) + 1.5)) << "ring " << k;
}

bool star_inside(int r, int c) {
    // The pixel centre is taken relative to the star's centre at (60, 60). Vertices alternate
    // between radius 50 at even i and 20 at odd i, starting straight up because rows grow
    // downwards.
    const double y = r + 0.5 - 60, x = c + 0.5 - 60;
    double px[10], py[10];
    for (int i = 0; i < 10; ++i) {
        const double a = -PI / 2 + i * PI / 5, rad = i % 2 ? 20.0 : 50.0;
        px[i] = rad * std::cos(a);
        py[i] = rad * std::sin(a);
    }
    bool in = false;
    // Even-odd crossing test, with j trailing i by one vertex and starting at 9 to cover the
    // closing edge. The first condition is false for a level edge, so the division never meets
    // py[j] == py[i].
    for (int i = 0, j = 9; i < 10; j = i++)
        if ((py[i] > y) != (py[j] > y) && x < (px[j] - px[i]) * (y - py[i]) / (py[j] - py[i]) + px[i]) in = !in;
    return in;
}

}  // namespace

TEST(TraceMaskContour, DiscIsAWholeCircle) {
    const Mask m = draw(80, 80, [](int r, int c) {
        const double y = r + 0.5 - 40, x = c + 0.5 - 40;
        return x * x + y * y <= 30 * 30;
    });
    const std::vector<Subpath> out = trace(m);
    ASSERT_EQ(out.size(), 1u);
    ASSERT_EQ(out[0].segs.size(), 4u);
    for (const Segment& s : out[0].segs) EXPECT_TRUE(s.is_cubic());
    // The circle starts at its rightmost point, (40 + 30, 40), rather than at whichever point the
    // ring happens to begin with.
    EXPECT_NEAR(out[0].start.x, 70.0, 0.2);
    EXPECT_NEAR(out[0].start.y, 40.0, 0.2);
    for (const Point& v : vertices(out[0])) EXPECT_NEAR(dist(v, Point{40, 40}), 30.0, 0.2);
    expect_no_strays(m, out);
}

TEST(TraceMaskContour, RoundedRectangleIsFourLinesAndFourFillets) {
    const double R = 12.0;
    const Mask m = draw(80, 120, [R](int r, int c) {
        const double y = r + 0.5, x = c + 0.5;
        // Clamping to the inner rectangle [22, 98] x [22, 58] gives the nearest point of the core;
        // a pixel is inside when it lies within R of that. The straight sides are thus 76 and 36
        // long, which the bound of 30 below relies on.
        const double cx = std::clamp(x, 10 + R, 110 - R), cy = std::clamp(y, 10 + R, 70 - R);
        return (x - cx) * (x - cx) + (y - cy) * (y - cy) <= R * R;
    });
    const std::vector<Subpath> out = trace(m);
    ASSERT_EQ(out.size(), 1u);
    const Subpath& sp = out[0];
    ASSERT_EQ(sp.segs.size(), 8u);
    Point cur = sp.start;
    for (std::size_t k = 0; k < 8; ++k) {
        const Segment& s = sp.segs[k];
        // Lines and fillets must alternate, with a line first.
        if (k % 2 == 0) {
            EXPECT_EQ(s.kind, 'L') << k;
            EXPECT_GT(dist(cur, s.end()), 30.0) << k;
        } else {
            // A quarter arc: equal handles of (4/3) tan(pi/8) r, r from the chord.
            ASSERT_TRUE(s.is_cubic()) << k;
            // The chord of a quarter circle is r times the square root of 2. For r = 12 the handle
            // length below comes to about 6.63.
            const double r = dist(cur, s.end()) / std::sqrt(2.0);
            EXPECT_NEAR(r, R, 1.5) << k;
            const double h = 4.0 / 3.0 * std::tan(PI / 8) * r;
            EXPECT_NEAR(dist(s.pts[0], cur), h, 1e-6 * r) << k;
            EXPECT_NEAR(dist(s.pts[1], s.end()), h, 1e-6 * r) << k;
        }
        cur = s.end();
    }
    expect_no_strays(m, out);
}

TEST(TraceMaskContour, SquareWithSquareHoleGivesTwoRingsOfFourSides) {
    const Mask m = draw(80, 80, [](int r, int c) {
        return r >= 10 && r < 70 && c >= 10 && c < 70 && !(r >= 30 && r < 50 && c >= 30 && c < 50);
    });
    const std::vector<Subpath> out = trace(m);
    ASSERT_EQ(out.size(), 2u);
    // The outer outline clockwise on screen, the hole counter-clockwise.
    EXPECT_GT(contour_test::shoelace(vertices(out[0])), 0.0);
    EXPECT_LT(contour_test::shoelace(vertices(out[1])), 0.0);
    const Point outer[4] = {{10, 10}, {70, 10}, {70, 70}, {10, 70}};
    const Point hole[4] = {{30, 30}, {50, 30}, {50, 50}, {30, 50}};
    ASSERT_EQ(out[0].segs.size(), 4u);
    ASSERT_EQ(out[1].segs.size(), 4u);
    EXPECT_EQ(count_kind(out[0], 'L'), 4);
    for (int k = 0; k < 4; ++k) {
        EXPECT_LT(nearest(out[0], outer[k]), 0.75);
        EXPECT_LT(nearest(out[1], hole[k]), 0.75);
    }
    expect_no_strays(m, out);
    // The hole's sides lie exactly 0.5 px (plus single-precision rounding
    // of the crossings) from the chords between its bevelled corner points,
    // the tolerance itself: one side of the hole only just misses being
    // straight at 0.5. Any tolerance above that gives four lines for both.
    const std::vector<Subpath> loose = trace(m, 0.51);
    ASSERT_EQ(loose.size(), 2u);
    for (const Subpath& sp : loose) {
        EXPECT_EQ(sp.segs.size(), 4u);
        EXPECT_EQ(count_kind(sp, 'L'), 4);
    }
}

TEST(TraceMaskContour, StarKeepsItsSharpTips) {
    const Mask m = draw(120, 120, star_inside);
    const std::vector<Subpath> out = trace(m);
    ASSERT_EQ(out.size(), 1u);
    const std::vector<PointChain> rings = trace_rings(m, 0.5);
    // At each tip the outline has a vertex near the ring's tip point, where
    // its direction turns by more than 100 degrees.
    const Subpath& sp = out[0];
    const std::vector<Point> v = vertices(sp);
    // Even i are the outer tips; the notches at odd i are not examined.
    for (int i = 0; i < 10; i += 2) {
        const double a = -PI / 2 + i * PI / 5;
        const Point tip{60 + 50 * std::cos(a), 60 + 50 * std::sin(a)};
        // Pixels and blur can round a tip off, so the outline is compared with the ring point
        // closest to the drawn tip, not with the drawn tip itself.
        Point ring_tip = rings[0][0];
        for (const Point& p : rings[0])
            if (dist(p, tip) < dist(ring_tip, tip)) ring_tip = p;
        std::size_t best = 0;
        // The last entry of v repeats the start, so the search stops before it and the closing
        // vertex can only be found as index 0.
        for (std::size_t k = 1; k + 1 < v.size(); ++k)
            if (dist(v[k], ring_tip) < dist(v[best], ring_tip)) best = k;
        ASSERT_LT(dist(v[best], ring_tip), 0.6) << i;
        // Directions into and out of that vertex (handles for cubics).
        const std::size_t k = best == 0 ? v.size() - 1 : best;  // index into v of the vertex as an end
        const Segment& in = sp.segs[k - 1];
        const Segment& nx = sp.segs[k % sp.segs.size()];
        // A cubic leaves its start towards its first handle and reaches its end from its second,
        // so the handles give the true directions where the chord would not.
        const Point from = in.is_cubic() ? in.pts[1] : v[k - 1];
        const Point to = nx.is_cubic() ? nx.pts[0] : nx.end();
        const Point d1 = v[k] - from, d2 = to - v[k];
        const double turn = std::fabs(std::atan2(d1.x * d2.y - d1.y * d2.x, dot(d1, d2)));
        // The drawn tips have an inner angle of about 38 degrees, a turn of about 142, so the
        // bound leaves room for rounding.
        EXPECT_GT(turn, 100.0 * PI / 180.0) << i;
    }
    expect_no_strays(m, out);
}

TEST(TraceMaskContour, EmptyAndTinyMasks) {
    EXPECT_TRUE(trace(Mask()).empty());
    EXPECT_TRUE(trace(Mask(5, 5)).empty());
    Mask dot(5, 5);
    dot(2, 2) = 1;
    // Blurred by 1.0 a lone pixel peaks below the level; by 0.5 above it.
    EXPECT_TRUE(trace_mask_contour(dot, 1.0, 0.5, 90.0, 3.0, 60.0, 0.6).empty());
    EXPECT_EQ(trace_mask_contour(dot, 0.5, 0.5, 90.0, 3.0, 60.0, 0.6).size(), 1u);
    // Unblurred: the ring through the midpoints of its four sides.
    const std::vector<Subpath> sharp = trace_mask_contour(dot, 0.0, 0.5, 90.0, 3.0, 60.0, 0.6);
    ASSERT_EQ(sharp.size(), 1u);
    for (const Point& p : vertices(sharp[0])) {
        EXPECT_GE(p.x, 2.0 - 0.6);
        EXPECT_LE(p.x, 3.0 + 0.6);
    }
}

TEST(TraceMaskContour, RegionOnTheMaskBorderIsClosed) {
    // The region touches the left, top and bottom edges. Only the zero padding around the mask
    // gives the contour a crossing there, and so a closed ring.
    const Mask m = draw(20, 20, [](int, int c) { return c < 8; });
    const std::vector<Subpath> out = trace_mask_contour(m, 0.0, 0.5, 90.0, 3.0, 60.0, 0.6);
    ASSERT_EQ(out.size(), 1u);
    double min_x = 1e9, min_y = 1e9;
    for (const Point& p : vertices(out[0])) {
        min_x = std::min(min_x, p.x);
        min_y = std::min(min_y, p.y);
    }
    // Along the midpoints of the border pixels' outer sides.
    EXPECT_NEAR(min_x, 0.0, 1e-9);
    EXPECT_NEAR(min_y, 0.0, 1e-9);
}

TEST(TraceMaskContour, BadSigmaRaises) {
    const Mask m(4, 4, 1, 1);
    EXPECT_THROW(trace_mask_contour(m, -1.0, 0.5, 90.0, 3.0, 60.0, 0.6), velkin::core::ValueError);
    // NaN passes a plain test for sigma < 0, and neither NaN nor infinity gives a padding width
    // that fits an int, so both have to be refused before the padding is worked out.
    EXPECT_THROW(trace_mask_contour(m, std::nan(""), 0.5, 90.0, 3.0, 60.0, 0.6), velkin::core::ValueError);
    EXPECT_THROW(trace_mask_contour(m, std::numeric_limits<double>::infinity(), 0.5, 90.0, 3.0, 60.0, 0.6),
                 velkin::core::ValueError);
}

TEST(TraceMaskContour, SettingsRecordMatchesPositionalCall) {
    // A disc joined to a rectangle that runs to the mask's corner, so that both curves and corners
    // are compared.
    const Mask m = draw(40, 40, [](int r, int c) { return (r - 20) * (r - 20) + (c - 15) * (c - 15) < 100 || (r > 25 && c > 20); });
    // Fields not set here must default to what trace() passes by position. The results are
    // compared exactly, so a changed default that affects this mask fails the test.
    ContourSettings s;
    s.sigma = 0.5;
    s.err = 0.5;
    s.max_turn_deg = 90.0;
    s.corner_angle_deg = 60.0;
    s.curve_sigma = 1.5;
    s.line_len = 10.0;
    s.line_band = 1.5;
    s.detect_sigma = 2.5;
    s.arc_tol = 1.0;
    s.line_radius = 800.0;
    s.min_seg = 1.5;
    EXPECT_EQ(trace_mask_contour(m, s), trace(m));
}

// ---------------------------------------------------------- the ladder

TEST(FitRing, LadderRungs) {
    const PointChain P = square_ring(0, 0, 30, 30);
    const Subpath good{Point{0, 0},
                       {Segment::line(Point{30, 0}), Segment::line(Point{30, 30}), Segment::line(Point{0, 30}),
                        Segment::line(Point{0, 0})}};
    // The segment ends about 99 pixels from the square's nearest point, far past the limit of 3.
    const Subpath stray{Point{0, 0}, {Segment::line(Point{100, 100})}};
    const Subpath empty{Point{0, 0}, {}};
    const Subpath polygon = detail::raw_polygon(P);
    using R = std::optional<Subpath>;
    struct Case {
        const char* name;
        R rungs[3];
        R want;
        int asked;  // how many rungs were asked for
    };
    // A missing or empty result means different things by rung: at the first it drops the ring, at
    // the second it moves on to the third, and at the third it gives the raw polygon. The count in
    // each row shows that later rungs are not computed once one fits.
    const Case cases[] = {
        {"first fits", {good, stray, stray}, good, 1},
        {"second fits", {stray, good, stray}, good, 2},
        {"third fits", {stray, stray, good}, good, 3},
        {"all stray", {stray, stray, stray}, polygon, 3},
        {"third empty", {stray, stray, empty}, polygon, 3},
        {"third none", {stray, stray, std::nullopt}, polygon, 3},
        {"second empty", {stray, std::nullopt, good}, good, 3},
        {"first empty", {empty, good, good}, std::nullopt, 1},
        {"first none", {std::nullopt, good, good}, std::nullopt, 1},
    };
    for (const Case& c : cases) {
        int asked = 0;
        const R got = detail::fit_ring(P, 3.0, [&](int rung) {
            ++asked;
            return c.rungs[rung];
        });
        EXPECT_EQ(got, c.want) << c.name;
        EXPECT_EQ(asked, c.asked) << c.name;
    }
    // With rung 1 repeating rung 0 it is not asked for.
    std::vector<int> asked;
    // Rung numbers keep their meaning when one is skipped: the callback sees 0 and then 2.
    detail::fit_ring(P, 3.0, [&](int rung) -> R {
        asked.push_back(rung);
        return stray;
    }, true);
    EXPECT_EQ(asked, (std::vector<int>{0, 2}));
}

TEST(FitRing, RawPolygonAndLimit) {
    // Four points give three segments, because the closing side back to the start is left
    // implicit. An empty ring has no point to start from and raises.
    const PointChain P{{2.5, 2}, {3, 2.5}, {2.5, 3}, {2, 2.5}};
    const Subpath sp = detail::raw_polygon(P);
    EXPECT_EQ(sp.start, P[0]);
    ASSERT_EQ(sp.segs.size(), 3u);
    EXPECT_EQ(sp.segs[2], Segment::line(Point{2, 2.5}));
    EXPECT_THROW(detail::raw_polygon({}), velkin::core::IndexError);
    // The three results agree with max(4 err, 3) plus the other two arguments: 3 + 1.5, then 4,
    // then 3 + 2. The floor of 3 applies while err is below 0.75.
    EXPECT_DOUBLE_EQ(detail::stray_limit(0.5, 1.5, 0.0), 4.5);
    EXPECT_DOUBLE_EQ(detail::stray_limit(1.0, 0.0, 0.0), 4.0);
    EXPECT_DOUBLE_EQ(detail::stray_limit(0.5, 0.0, 2.0), 5.0);
}
