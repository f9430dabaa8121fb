#include "tracing/geometry/potrace_bridge.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#ifdef VELKIN_HAVE_POTRACE
#include "platform/library.h"
#endif

#include "core/errors.h"
#include "tracing/constants.h"
#include "tracing/geometry/geometry.h"

using namespace velkin;
using namespace velkin::tracing;
using velkin::raster::Mask;

namespace {

Mask disc(int size, double cy, double cx, double r) {
    Mask m(size, size);
    for (int i = 0; i < size; ++i)
        for (int j = 0; j < size; ++j)
            if ((i + 0.5 - cy) * (i + 0.5 - cy) + (j + 0.5 - cx) * (j + 0.5 - cx) <= r * r) m(i, j) = 1;
    return m;
}

Mask rect(int h, int w, int r0, int c0, int r1, int c1) {
    Mask m(h, w);
    for (int i = r0; i < r1; ++i)
        for (int j = c0; j < c1; ++j) m(i, j) = 1;
    return m;
}

// Points along every segment: 17 samples of a cubic, both legs of a line.
std::vector<Point> samples(const Subpath& sp) {
    std::vector<Point> out;
    Point cur = sp.start;
    for (const Segment& s : sp.segs) {
        if (s.is_cubic()) {
            std::vector<double> t(17);
            for (int k = 0; k <= 16; ++k) t[k] = k / 16.0;
            auto b = geometry::_bez(cur, s.pts[0], s.pts[1], s.pts[2], t);
            out.insert(out.end(), b.begin(), b.end());
        } else {
            for (int i = 0; i < s.count; ++i) {
                const Point a = i == 0 ? cur : s.pts[i - 1], b = s.pts[i];
                for (int k = 0; k <= 8; ++k) out.push_back(Point{a.x + (b.x - a.x) * k / 8, a.y + (b.y - a.y) * k / 8});
            }
        }
        cur = s.end();
    }
    return out;
}

// Distance from p to the outline of the box [x0, x1] x [y0, y1].
double to_box_outline(Point p, double x0, double y0, double x1, double y1) {
    const double dx = std::max({x0 - p.x, 0.0, p.x - x1}), dy = std::max({y0 - p.y, 0.0, p.y - y1});
    if (dx > 0 || dy > 0) return std::hypot(dx, dy);
    return std::min({p.x - x0, x1 - p.x, p.y - y0, y1 - p.y});
}

// A process on a machine without the library: while it lives the bridge
// has looked for a soname that does not exist; afterwards it opens the real
// one again.
struct WithoutLibrary {
    WithoutLibrary() { EXPECT_FALSE(potrace::detail::open_library("libpotrace-missing.so.0")); }
    ~WithoutLibrary() { potrace::detail::open_library(potrace::detail::POTRACE_SONAME); }
};

#define REQUIRE_POTRACE() \
    if (!potrace_available()) GTEST_SKIP() << "no potrace library: a build without the engine, or not installed"

}  // namespace

TEST(Potrace, SettingsOfTheTrace) {
    const auto s = potrace::detail::first_settings(1.15, POTRACE_OPTTOL);
    EXPECT_EQ(s.turdsize, 0);
    EXPECT_EQ(s.turnpolicy, 4);  // minority
    EXPECT_EQ(s.alphamax, 1.15);
    EXPECT_TRUE(s.opticurve);
    EXPECT_EQ(s.opttolerance, 0.5);
    const auto off = potrace::detail::first_settings(0.8, 0.0);
    EXPECT_EQ(off.alphamax, 0.8);
    EXPECT_FALSE(off.opticurve);
    EXPECT_EQ(off.opttolerance, 0.0);
}

TEST(Potrace, TheInstalledLibraryIsOpened) {
#ifdef VELKIN_HAVE_POTRACE
    // Whenever the machine has Debian's library, a build with the engine
    // opens it (a wrong soname or entry point name would only show as skips).
    void* h = platform::open_library(potrace::detail::POTRACE_SONAME);
    if (!h) GTEST_SKIP() << potrace::detail::POTRACE_SONAME << " is not installed (package libpotrace0)";
    platform::close_library(h);
    EXPECT_TRUE(potrace_available());
    // A library without the entry points is no pixel tracer.
    EXPECT_FALSE(potrace::detail::open_library("libz.so.1"));
    EXPECT_FALSE(potrace_available());
    EXPECT_TRUE(potrace::detail::open_library(potrace::detail::POTRACE_SONAME));
    EXPECT_TRUE(potrace_available());
#else
    EXPECT_FALSE(potrace_available());
    EXPECT_FALSE(potrace::detail::open_library(potrace::detail::POTRACE_SONAME));
    EXPECT_FALSE(potrace_available());
#endif
}

TEST(Potrace, WithoutTheLibraryEveryCallFails) {
    const bool had = potrace_available();
    {
        WithoutLibrary absent;
        EXPECT_FALSE(potrace_available());
        for (const Mask& m : {Mask(), Mask(3, 3), rect(6, 6, 1, 1, 5, 5)}) {
            try {
                potrace::trace_mask(m, 1.15, 0.5);
                ADD_FAILURE() << "no error";
            } catch (const core::Error& e) {
                EXPECT_STREQ(e.kind(), "RuntimeError");
                EXPECT_STREQ(e.what(), "mesin potrace tidak tersedia di build ini; pakai mesin contour");
            }
        }
    }
    EXPECT_EQ(potrace_available(), had);
}

TEST(Potrace, DiscBecomesOneClosedCubicOutline) {
    REQUIRE_POTRACE();
    const double cy = 13, cx = 11, r = 8;
    const auto paths = potrace::trace_mask(disc(26, cy, cx, r), 1.15, POTRACE_OPTTOL);
    ASSERT_EQ(paths.size(), 1u);
    const Subpath& sp = paths[0];
    ASSERT_GE(sp.segs.size(), 2u);
    for (const Segment& s : sp.segs) EXPECT_EQ(s.kind, 'C');
    EXPECT_EQ(sp.start, sp.segs.back().end());
    for (Point p : samples(sp)) EXPECT_NEAR(std::hypot(p.x - cx, p.y - cy), r, 1.0) << p.x << ", " << p.y;

    // Merging its cubics keeps it within a pixel of the disc too.
    const auto merged = simplify_subpaths(paths, 0.5);
    EXPECT_LE(merged[0].segs.size(), sp.segs.size());
    for (Point p : samples(merged[0])) EXPECT_NEAR(std::hypot(p.x - cx, p.y - cy), r, 1.0);
}

TEST(Potrace, SquareBecomesTwoPointCornerLines) {
    REQUIRE_POTRACE();
    // Rows 4..13, columns 6..15: the outline x in [6, 16], y in [4, 14].
    const auto paths = potrace::trace_mask(rect(20, 23, 4, 6, 14, 16), 0.9, POTRACE_OPTTOL);
    ASSERT_EQ(paths.size(), 1u);
    const Subpath& sp = paths[0];
    ASSERT_EQ(sp.segs.size(), 4u);
    std::vector<Point> corners;
    for (const Segment& s : sp.segs) {
        EXPECT_EQ(s.kind, 'L');
        EXPECT_EQ(s.count, 2);
        corners.push_back(s.pts[0]);
    }
    EXPECT_EQ(sp.start, sp.segs.back().end());
    for (Point want : {Point{6, 4}, Point{16, 4}, Point{16, 14}, Point{6, 14}}) {
        double best = 1e9;
        for (Point c : corners) best = std::min(best, std::hypot(c.x - want.x, c.y - want.y));
        EXPECT_LT(best, 1.0) << want.x << ", " << want.y;
    }
    for (Point p : samples(sp)) EXPECT_LT(to_box_outline(p, 6, 4, 16, 14), 1.0) << p.x << ", " << p.y;
}

TEST(Potrace, RegionFillingItsBoxKeepsTheMaskFrame) {
    REQUIRE_POTRACE();
    // 3 rows x 5 columns, all set: the corners lie on x = 0 and 5, y = 0
    // and 3 (not 1 and 6, nor with x and y swapped).
    const auto paths = potrace::trace_mask(rect(3, 5, 0, 0, 3, 5), 0.5, 0.0);
    ASSERT_EQ(paths.size(), 1u);
    std::vector<std::pair<double, double>> corners;
    for (const Segment& s : paths[0].segs) {
        ASSERT_EQ(s.kind, 'L');
        corners.push_back({s.pts[0].x, s.pts[0].y});
    }
    std::sort(corners.begin(), corners.end());
    EXPECT_EQ(corners, (std::vector<std::pair<double, double>>{{0, 0}, {0, 3}, {5, 0}, {5, 3}}));
}

TEST(Potrace, HolesEmptyMasksAndTheRetry) {
    REQUIRE_POTRACE();
    Mask ring = disc(30, 15, 15, 12);
    const Mask hole = disc(30, 15, 15, 5);
    for (std::size_t i = 0; i < ring.size(); ++i) ring[i] = ring[i] && !hole[i];
    const auto paths = potrace::trace_mask(ring, 1.15, POTRACE_OPTTOL);
    ASSERT_EQ(paths.size(), 2u);
    // One outline round the disc, one round the hole, each enclosing about
    // as many pixels as it should.
    std::vector<double> areas = {_ring_area(paths[0]), _ring_area(paths[1])};
    std::sort(areas.begin(), areas.end());
    const double outer = (double)std::count(ring.vec().begin(), ring.vec().end(), 1) +
                         (double)std::count(hole.vec().begin(), hole.vec().end(), 1);
    const double inner = (double)std::count(hole.vec().begin(), hole.vec().end(), 1);
    EXPECT_NEAR(areas[0], inner, 0.1 * inner);
    EXPECT_NEAR(areas[1], outer, 0.1 * outer);

    EXPECT_TRUE(potrace::trace_mask(Mask(4, 4), 1.15, 0.5).empty());
    EXPECT_TRUE(potrace::trace_mask(Mask(), 1.15, 0.5).empty());

    // A failed optimised trace is retried once without curve optimisation.
    std::vector<potrace::detail::Settings> attempts;
    const auto retried = potrace::detail::trace_mask(ring, 1.15, 0.5, true, &attempts);
    ASSERT_EQ(attempts.size(), 2u);
    EXPECT_TRUE(attempts[0].opticurve);
    EXPECT_FALSE(attempts[1].opticurve);
    EXPECT_FALSE(attempts[1].opttolerance);
    EXPECT_EQ(retried, potrace::trace_mask(ring, 1.15, 0.0));
    EXPECT_NE(retried, paths);
}
