#include "tracing/cleanup/blend_bands.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>

#include "raster/distance.h"

using namespace velkin::tracing;
using namespace velkin::tracing::cleanup;
using velkin::raster::ImageF;
using velkin::raster::ImageI;

namespace {

struct Fixture {
    ImageI lbl;
    ImageF rgb;
};

// Columns: `left` of ink 0 (grey 60), a band of ink 1 three columns wide,
// `right` of ink 2 (grey 180). band(i) gives the grey of band column i.
Fixture banded(int h, int left, int right, const std::function<float(int)>& band) {
    const int w = left + 3 + right;
    Fixture f{ImageI(h, w), ImageF(h, w, 3)};
    for (int r = 0; r < h; ++r)
        for (int c = 0; c < w; ++c) {
            int l;
            float v;
            if (c < left) {
                l = 0;
                v = 60.0f;
            } else if (c < left + 3) {
                l = 1;
                v = band(c - left);
            } else {
                l = 2;
                v = 180.0f;
            }
            f.lbl(r, c) = l;
            for (int k = 0; k < 3; ++k) f.rgb(r, c, k) = v;
        }
    return f;
}

float ramp(int i) { return 60.0f + 30.0f * (float)(i + 1); }  // 90, 120, 150

void expect_split(const Fixture& f, int left) {
    for (int r = 0; r < f.lbl.height(); ++r)
        for (int c = 0; c < f.lbl.width(); ++c) {
            // The band's first column lies on ink 0's side, its last on ink
            // 2's; no pixel keeps the band's ink.
            const int want = c <= left ? 0 : 2;
            if (c == left + 1) {
                EXPECT_NE(f.lbl(r, c), 1) << r << "," << c;
                continue;
            }
            EXPECT_EQ(f.lbl(r, c), want) << r << "," << c;
        }
}

}  // namespace

TEST(BlendBands, RampingBandSplitsBetweenItsNeighbours) {
    Fixture f = banded(20, 10, 10, ramp);
    ASSERT_TRUE(split_blend_bands(f.lbl, f.rgb, 3, 4.0));
    expect_split(f, 10);
}

TEST(BlendBands, WithoutCorePixelsEveryPixelIsLoose) {
    // One column of each neighbour: every pixel lies within r - 0.5 of a
    // border, there is no core, and the band still splits.
    Fixture f = banded(12, 1, 1, ramp);
    ASSERT_TRUE(split_blend_bands(f.lbl, f.rgb, 3, 4.0));
    expect_split(f, 1);
}

TEST(BlendBands, BandsThatAreNoBlendStay) {
    struct Case {
        const char* name;
        std::function<float(int)> band;
        double max_thick;
        bool transparent = false;
        int h = 20;
    };
    const Case cases[] = {
        {"uniform colour", [](int) { return 120.0f; }, 4.0},
        {"colours ramp the wrong way", [](int i) { return 150.0f - 30.0f * (float)i; }, 4.0},
        {"thicker than max_thick", ramp, 3.9},
        {"switched off", ramp, 0.0},
        {"touches a transparent pixel", ramp, 4.0, true},
        {"fewer than 32 pixels", ramp, 4.0, false, 10},
    };
    for (const Case& k : cases) {
        Fixture f = banded(k.h, 10, 10, k.band);
        if (k.transparent) f.lbl(0, 9) = 3;
        const ImageI before = f.lbl;
        EXPECT_FALSE(split_blend_bands(f.lbl, f.rgb, 3, k.max_thick)) << k.name;
        EXPECT_EQ(f.lbl, before) << k.name;
    }
}

TEST(BlendBands, OneInkPassesUnchanged) {
    Fixture f = banded(20, 10, 10, ramp);
    f.lbl.fill(0);
    const ImageI before = f.lbl;
    EXPECT_FALSE(split_blend_bands(f.lbl, f.rgb, 1, 4.0));
    EXPECT_FALSE(split_blend_bands(f.lbl, f.rgb, 3, 4.0));
    EXPECT_EQ(f.lbl, before);
}

TEST(BlendBands, ReachTestEqualsTheDistanceTransform) {
    // Scattered seeds; every reach, small (offset discs) and large (the
    // transform), against thresholding the distance transform itself.
    velkin::raster::Mask seed(37, 53), inv(37, 53);
    std::uint64_t s = 99;
    for (std::size_t i = 0; i < seed.size(); ++i) {
        s = s * 6364136223846793005ull + 1442695040888963407ull;
        seed[i] = (s >> 58) == 0;
        inv[i] = !seed[i];
    }
    const velkin::raster::ImageD dist = velkin::raster::distance_transform_edt(inv);
    for (double reach : {0.0, 0.5, 1.0, 1.4142135623730951, 1.5, 2.0, 2.2360679774997898, 3.5, 5.9, 6.4, 24.0, 24.5, 30.0}) {
        const velkin::raster::Mask got = cleanup::detail::within_distance(seed, reach);
        for (std::size_t i = 0; i < seed.size(); ++i)
            ASSERT_EQ(got[i] != 0, dist[i] <= reach) << "reach " << reach << " at " << i;
    }
}
