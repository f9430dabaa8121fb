// Loop fitting: whole circles, seams, straight runs with fillets, corner
// pieces, small loops and rebuilt corners.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "contour_fixtures.h"
#include "core/errors.h"
#include "tracing/contour/fit_loop.h"
#include "tracing/contour/vec2.h"

using namespace velkin::tracing::contour;
using contour_test::arc_points;
using contour_test::draw;
using contour_test::square_ring;
using contour_test::trace_rings;
using velkin::Point;
using velkin::Segment;
using velkin::Subpath;

namespace {

constexpr double PI = std::numbers::pi;

// A closed ring of n points on a circle, starting half a step past angle
// a0, running towards increasing angle (clockwise on screen) or back.
PointChain circle_ring(double cx, double cy, double r, int n, bool clockwise = true) {
    PointChain P;
    for (int i = 0; i < n; ++i) {
        const double a = (i + 0.5) * 2 * PI / n * (clockwise ? 1 : -1);
        P.push_back(Point{cx + r * std::cos(a), cy + r * std::sin(a)});
    }
    return P;
}

// fit_loop with the trace's default settings at scale 1 (angles in radians).
std::optional<Subpath> fit_default(const PointChain& P, double sharpen = 0.0, bool small_loops = false,
                                   double arc_tol = 1.0, double corner_window = 3.0) {
    return fit_loop(P, 0.5, PI / 2, corner_window, PI / 3, 0.6, 1.5, 10.0, 1.5, 3.0, 2.5, arc_tol, 800.0, 1.5,
                    sharpen, 0.0, small_loops);
}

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

}  // namespace

TEST(FitLoop, RoundRingBecomesWholeCircle) {
    for (const bool cw : {true, false}) {
        const PointChain P = circle_ring(50, 40, 20, 120, cw);
        const std::optional<Subpath> out = fit_default(P);
        ASSERT_TRUE(out);
        ASSERT_EQ(out->segs.size(), 4u);
        for (const Segment& s : out->segs) EXPECT_TRUE(s.is_cubic());
        // The rightmost point of the circle fitted to the smoothed ring.
        EXPECT_NEAR(out->start.x, 70.0, 0.1);
        EXPECT_NEAR(out->start.y, 40.0, 0.01);
        EXPECT_EQ(out->segs.back().end(), out->start);
        // It leaves the rightmost point the way the ring runs there.
        const double dy = out->segs[0].pts[0].y - out->start.y;
        EXPECT_EQ(dy > 0, cw);
    }
}

TEST(FitLoop, NoWholeCircleWithoutArcTolOrBelowHalfPixel) {
    const PointChain P = circle_ring(50, 40, 20, 120);
    const std::optional<Subpath> out = fit_default(P, 0.0, false, 0.0);
    ASSERT_TRUE(out);
    EXPECT_GT(std::fabs(out->start.x - 70.0) + std::fabs(out->start.y - 40.0), 0.01);
    // A circle of radius 0.4 is never written as a whole circle.
    const PointChain tiny = circle_ring(5, 5, 0.4, 12);
    const std::optional<Subpath> t = fit_default(tiny, 0.0, false, 10.0);
    ASSERT_TRUE(t);
    EXPECT_NE(t->start, (Point{5.4, 5}));
}

TEST(FitLoop, DegenerateRings) {
    const PointChain same(8, Point{3, 3});
    EXPECT_FALSE(fit_default(same).has_value());
    EXPECT_THROW(fit_default(PointChain{}), velkin::core::ValueError);
}

TEST(FitLoop, SquareRingGivesFourLinesFromItsFirstCorner) {
    const PointChain P = square_ring(10, 10, 30, 30);
    const std::optional<Subpath> out = fit_default(P);
    ASSERT_TRUE(out);
    const std::vector<Point> want{{10, 10}, {40, 10}, {40, 40}, {10, 40}, {10, 10}};
    ASSERT_EQ(out->segs.size(), 4u);
    EXPECT_EQ(count_kind(*out, 'L'), 4);
    const std::vector<Point> v = vertices(*out);
    for (std::size_t k = 0; k < want.size(); ++k) {
        EXPECT_NEAR(v[k].x, want[k].x, 1e-9);
        EXPECT_NEAR(v[k].y, want[k].y, 1e-9);
    }
    // Rotating the ring moves the start to its new lowest corner index.
    PointChain rot(P.begin() + 45, P.end());
    rot.insert(rot.end(), P.begin(), P.begin() + 45);
    const std::optional<Subpath> r = fit_default(rot);
    ASSERT_TRUE(r);
    EXPECT_NEAR(r->start.x, 40.0, 1e-9);
    EXPECT_NEAR(r->start.y, 40.0, 1e-9);
}

TEST(FitLoop, RoundedRectangleBecomesLinesAndFillets) {
    // A ring without corners whose straight runs join through round
    // corners: the loop is opened at its first run and each join becomes
    // one fillet arc.
    const velkin::raster::Mask m = draw(70, 100, [](int r, int c) {
        const double y = r + 0.5, x = c + 0.5, R = 10.0;
        const double cx = std::clamp(x, 10 + R, 90 - R), cy = std::clamp(y, 10 + R, 60 - R);
        return (x - cx) * (x - cx) + (y - cy) * (y - cy) <= R * R;
    });
    const std::vector<PointChain> rings = trace_rings(m, 0.5);
    ASSERT_EQ(rings.size(), 1u);
    const std::optional<Subpath> out = fit_default(rings[0]);
    ASSERT_TRUE(out);
    ASSERT_EQ(out->segs.size(), 8u);
    for (std::size_t k = 0; k < 8; ++k) EXPECT_EQ(out->segs[k].kind, k % 2 == 0 ? 'L' : 'C') << k;
}

TEST(FitLoop, SeamIsThePointOfMostBend) {
    // A regular polygon with one point pushed out: the largest bend.
    PointChain P = circle_ring(0, 0, 10, 40);
    P[17] = P[17] * 1.3;
    EXPECT_EQ(detail::seam_index(P, 3), 17);
    // A window of 2 n + 1 wraps the ring twice and counts the centre point
    // a third time: still the bump.
    EXPECT_EQ(detail::seam_index(P, 2 * 40 + 1), 17);
    // Equal bends everywhere (a square ring's four corners): the lowest.
    EXPECT_EQ(detail::seam_index(square_ring(0, 0, 8, 4), 3), 0);
    EXPECT_THROW(detail::seam_index(PointChain{}, 3), velkin::core::ValueError);
}

TEST(FitLoop, SmallLoopsSearchTheirCornersAgain) {
    // A 6 px square is shorter than six corner windows of 5 px, so it has
    // no corners; with small loops on, the second search with a window of
    // a sixteenth of its length finds them.
    const PointChain P = square_ring(0, 0, 6, 6);
    const std::optional<Subpath> small = fit_default(P, 0.0, true, 1.0, 5.0);
    ASSERT_TRUE(small);
    EXPECT_EQ(small->segs.size(), 4u);
    EXPECT_EQ(count_kind(*small, 'L'), 4);
    const std::optional<Subpath> plain = fit_default(P, 0.0, false, 1.0, 5.0);
    ASSERT_TRUE(plain);
    EXPECT_GT(count_kind(*plain, 'C'), 0);
}

TEST(FitLoop, SharpenedCornersStartAtTheRebuiltTip) {
    // A square blurred by 1.5 px: its ring is rounded at the corners; with
    // sharpening the outline goes through the rebuilt corners instead.
    const velkin::raster::Mask m = draw(60, 60, [](int r, int c) { return r >= 10 && r < 50 && c >= 10 && c < 50; });
    const std::vector<PointChain> rings = trace_rings(m, 1.5);
    ASSERT_EQ(rings.size(), 1u);
    auto fit = [&](double sharpen) {
        return fit_loop(rings[0], 0.25, PI / 2, 6.0, PI / 3, 0.6, 1.5, 10.0, 1.5, 3.0, 2.5, 1.0, 800.0, 1.5,
                        sharpen);
    };
    const std::optional<Subpath> sharp = fit(4.0);
    ASSERT_TRUE(sharp);
    const Point corners[4] = {{10, 10}, {50, 10}, {50, 50}, {10, 50}};
    auto nearest = [&](const Subpath& sp, Point c) {
        double best = 1e9;
        for (const Point& v : vertices(sp)) best = std::min(best, dist(v, c));
        return best;
    };
    // It starts at the rebuilt tip of the ring's lowest-indexed corner.
    double start_off = 1e9;
    for (const Point& c : corners) start_off = std::min(start_off, dist(sharp->start, c));
    EXPECT_LT(start_off, 0.1);
    for (const Point& c : corners) EXPECT_LT(nearest(*sharp, c), 0.1) << c.x << "," << c.y;
    const std::optional<Subpath> round = fit(0.0);
    ASSERT_TRUE(round);
    for (const Point& c : corners) EXPECT_GT(nearest(*round, c), 0.5) << c.x << "," << c.y;
}
