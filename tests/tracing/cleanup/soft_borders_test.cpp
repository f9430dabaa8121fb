#include "tracing/cleanup/soft_borders.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>

#include "tracing/palette/lab_image.h"

using namespace velkin::tracing;
using namespace velkin::tracing::cleanup;
using velkin::raster::ImageF;
using velkin::raster::ImageI;

namespace {

// A grey picture v(r, c) and labels l(r, c).
struct Fixture {
    ImageI lbl;
    ImageF rgb;
};

Fixture make(int h, int w, const std::function<int(int, int)>& label, const std::function<float(int, int)>& grey) {
    Fixture f{ImageI(h, w), ImageF(h, w, 3)};
    for (int r = 0; r < h; ++r)
        for (int c = 0; c < w; ++c) {
            f.lbl(r, c) = label(r, c);
            for (int k = 0; k < 3; ++k) f.rgb(r, c, k) = grey(r, c);
        }
    return f;
}

float ramp(float x, float x0, float x1) { return std::clamp((x - x0) / (x1 - x0), 0.0f, 1.0f); }

// Two regions side by side, left 25 columns of ink 0, right 15 of ink 1,
// the last column transparent (label 2); the grey either ramps softly over
// the border or jumps there.
Fixture two_regions(bool soft) {
    return make(
        20, 41, [](int, int c) { return c == 40 ? 2 : (c < 25 ? 0 : 1); },
        [soft](int, int c) {
            if (soft) return 100.0f + 12.0f * ramp((float)c, 15.0f, 35.0f);
            return c < 25 ? 100.0f : 112.0f;
        });
}

}  // namespace

TEST(SoftBorders, SoftGradientMergesIntoTheLargerRegion) {
    Fixture f = two_regions(true);
    ASSERT_TRUE(merge_soft_borders(f.lbl, f.rgb, 2, 2.0, 0.5, SOFT_MERGE_DE, 2.0));
    for (int r = 0; r < 20; ++r)
        for (int c = 0; c < 41; ++c) EXPECT_EQ(f.lbl(r, c), c == 40 ? 2 : 0) << r << "," << c;
}

TEST(SoftBorders, CrispBorderStays) {
    Fixture f = two_regions(false);
    const ImageI before = f.lbl;
    EXPECT_FALSE(merge_soft_borders(f.lbl, f.rgb, 2, 2.0, 0.5, SOFT_MERGE_DE, 2.0));
    EXPECT_EQ(f.lbl, before);
}

TEST(SoftBorders, NothingToJudgeLeavesLabelsAlone) {
    struct Case {
        const char* name;
        int n_ink;
        double soft, max_de, min_border;
    };
    const Case cases[] = {
        {"option off", 2, 0.0, SOFT_MERGE_DE, 2.0},
        {"one ink", 1, 0.5, SOFT_MERGE_DE, 2.0},
        {"border shorter than min_border", 2, 0.5, SOFT_MERGE_DE, 21.0},
        {"colours too far apart", 2, 0.5, 1.0, 2.0},
    };
    for (const Case& k : cases) {
        Fixture f = two_regions(true);
        if (k.n_ink == 1)
            for (std::size_t i = 0; i < f.lbl.size(); ++i) f.lbl[i] = f.lbl[i] == 2 ? 1 : 0;
        const ImageI before = f.lbl;
        EXPECT_FALSE(merge_soft_borders(f.lbl, f.rgb, k.n_ink, 2.0, k.soft, k.max_de, k.min_border)) << k.name;
        EXPECT_EQ(f.lbl, before) << k.name;
    }
}

TEST(SoftBorders, GroupsThatMeetAlongACrispBorderStayApart) {
    // A top left, B top right, C the bottom half. A-B and B-C ramp softly
    // (B-C more softly), A-C jumps. B-C joins first; A-B would join A to a
    // group that meets A along the crisp A-C border, so it is refused.
    auto top = [](int c) { return 100.0f + 10.0f * ramp((float)c, 20.0f, 40.0f); };
    Fixture f = make(
        60, 60, [](int r, int c) { return r >= 30 ? 2 : (c < 30 ? 0 : 1); },
        [&](int r, int c) {
            if (r < 30) return top(c);
            if (c < 30) return 120.0f;
            return top(c) + (120.0f - top(c)) * ramp((float)r, 30.0f, 45.0f);
        });
    ASSERT_TRUE(merge_soft_borders(f.lbl, f.rgb, 3, 2.0, 0.5, SOFT_MERGE_DE, 2.0));
    for (int r = 0; r < 60; ++r)
        for (int c = 0; c < 60; ++c) EXPECT_EQ(f.lbl(r, c), (r < 30 && c < 30) ? 0 : 2) << r << "," << c;
}

TEST(SoftBorders, ChainOfSoftBordersTakesTheLargestRegionsInk) {
    // Inks 1, 2, 1 in three vertical strips of 10, 12 and 18 columns over one
    // gentle ramp: all three become ink 1 (the 18-column strip is largest),
    // although the middle strip is larger than the first.
    Fixture f = make(
        16, 40, [](int, int c) { return c < 10 ? 1 : (c < 22 ? 2 : 1); },
        [](int, int c) { return 100.0f + 0.5f * (float)c; });
    ASSERT_TRUE(merge_soft_borders(f.lbl, f.rgb, 3, 2.0, 0.5, SOFT_MERGE_DE, 2.0));
    for (std::size_t i = 0; i < f.lbl.size(); ++i) EXPECT_EQ(f.lbl[i], 1);
}

TEST(SoftBorders, WindowSides) {
    const std::pair<double, int> cases[] = {{2.0, 3}, {2.5, 3}, {3.5, 5}, {4.0, 5}, {0.2, 3}, {6.5, 7}, {-4.0, 3}};
    for (const auto& [window, side] : cases) EXPECT_EQ(cleanup::detail::odd_window(window), side) << window;
}

TEST(SoftBorders, BordersAlongAndAcrossRowBlocksCountEveryPair) {
    // Wide pictures, whose pixel pairs are gathered in blocks of rows: a
    // soft horizontal border at each row of a block's edge and just inside
    // it, and a soft vertical one across several blocks. Every border needs
    // all of its pairs to be long enough (min_border is its full length), so
    // a pair lost or counted twice at a block's edge changes the answer.
    const int W = 700, H = 300;  // 93 rows to a block of 64 Ki pixels
    for (int cut : {92, 93, 94, 186}) {
        // Ink 0 above the cut, ink 1 below; the last column transparent.
        Fixture f = make(
            H, W, [&](int r, int c) { return c == W - 1 ? 2 : (r < cut ? 0 : 1); },
            [&](int r, int) { return 100.0f + 12.0f * ramp((float)r, (float)cut - 10.0f, (float)cut + 10.0f); });
        const double full = (double)(W - 1);
        ImageI once = f.lbl;
        EXPECT_TRUE(merge_soft_borders(once, f.rgb, 2, 2.0, 0.5, SOFT_MERGE_DE, full)) << cut;
        ImageI short_of = f.lbl;
        EXPECT_FALSE(merge_soft_borders(short_of, f.rgb, 2, 2.0, 0.5, SOFT_MERGE_DE, full + 1.0)) << cut;
    }
    {
        // Ink 0 left of column 350, ink 1 right of it, over every row block.
        Fixture f = make(
            H, W, [&](int, int c) { return c == W - 1 ? 2 : (c < 350 ? 0 : 1); },
            [&](int, int c) { return 100.0f + 12.0f * ramp((float)c, 340.0f, 360.0f); });
        ImageI once = f.lbl;
        EXPECT_TRUE(merge_soft_borders(once, f.rgb, 2, 2.0, 0.5, SOFT_MERGE_DE, (double)H));
        ImageI short_of = f.lbl;
        EXPECT_FALSE(merge_soft_borders(short_of, f.rgb, 2, 2.0, 0.5, SOFT_MERGE_DE, (double)H + 1.0));
    }
}

// The cache's range is local_range's, bit for bit, NaN and infinite values
// and pictures smaller than the window too.
TEST(RangeCache, EqualsLocalRange) {
    struct Case {
        int h, w, win;
    };
    const Case cases[] = {{1, 1, 3}, {1, 7, 5}, {9, 1, 3}, {5, 6, 9}, {40, 33, 3}, {70, 45, 9}, {37, 80, 17}, {100, 19, 1}};
    for (const Case& cs : cases) {
        ImageF rgb(cs.h, cs.w, 3);
        unsigned seed = 12345u + (unsigned)(cs.h * 131 + cs.w);
        for (std::size_t i = 0; i < rgb.size(); ++i) {
            seed = seed * 1103515245u + 12345u;
            const unsigned v = (seed >> 8) % 1000u;
            rgb[i] = v == 0   ? std::numeric_limits<float>::quiet_NaN()
                     : v == 1 ? std::numeric_limits<float>::infinity()
                     : v == 2 ? -0.0f
                              : (float)(v % 256u) * 0.75f;
        }
        const ImageF want = local_range(rgb, cs.win);
        RangeCache cache;
        const ImageF& got = cache.get(rgb, cs.win);
        ASSERT_EQ(got.height(), want.height());
        ASSERT_EQ(got.width(), want.width());
        EXPECT_EQ(std::memcmp(got.data(), want.data(), want.size() * sizeof(float)), 0)
            << cs.h << " x " << cs.w << " window " << cs.win;
    }
}
