// Hand-computed values of the x2 bicubic enlargement (a = -0.5, half-pixel
// centres) on step edges, for the resampler and for the picture enlargement
// of the tracer that uses it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "raster/resample.h"
#include "tracing/intake.h"

using namespace velkin;
using velkin::raster::Image;
using velkin::raster::ResampleFilter;

namespace {

// Cubic convolution kernel with parameter a.
double cubic(double x, double a) {
    x = std::fabs(x);
    if (x <= 1.0) return ((a + 2) * x - (a + 3)) * x * x + 1;
    if (x < 2.0) return ((a * x - 5 * a) * x + 8 * a) * x - 4 * a;
    return 0.0;
}

// One row enlarged by a whole factor, by hand: output pixel j is centred at
// source coordinate (j + 0.5) / factor - 0.5 (or j / factor without half-pixel
// centres); the four taps around it get the kernel's weights, taps beyond the
// border are dropped and the rest rescaled to sum 1; the result is rounded
// (halves to even) and limited to 0..255.
std::vector<int> by_hand(const std::vector<int>& row, int factor, double a, bool half_pixel = true) {
    const int n = (int)row.size();
    std::vector<int> out(n * factor);
    for (int j = 0; j < n * factor; ++j) {
        const double s = half_pixel ? (j + 0.5) / factor - 0.5 : (double)j / factor;
        const int base = (int)std::floor(s);
        double sum = 0.0, wsum = 0.0;
        for (int t = base - 1; t <= base + 2; ++t) {
            if (t < 0 || t >= n) continue;
            const double w = cubic(s - t, a);
            sum += w * row[t];
            wsum += w;
        }
        const double v = std::nearbyint(sum / wsum);
        out[j] = (int)std::clamp(v, 0.0, 255.0);
    }
    return out;
}

struct Step {
    const char* name;
    std::vector<int> row;
};

const std::vector<Step>& steps() {
    static const std::vector<Step> s = {
        {"0 then 255", {0, 0, 0, 0, 255, 255, 255, 255}},
        {"255 then 0", {255, 255, 255, 255, 0, 0, 0, 0}},
        {"10 then 200", {10, 10, 10, 10, 200, 200, 200, 200}},
        {"0 then 128, off centre", {0, 0, 0, 128, 128, 128, 128, 128, 128}},
        {"a single 255 pixel", {0, 0, 0, 255, 0, 0, 0}},
    };
    return s;
}

TEST(EnlargeKernel, HandValuesDifferFromTheOtherKernelAndCentres) {
    // The values checked below would not hold for a = -0.75 or without
    // half-pixel centres, so the tests catch either change.
    for (const auto& st : steps()) {
        SCOPED_TRACE(st.name);
        const auto good = by_hand(st.row, 2, -0.5);
        EXPECT_NE(good, by_hand(st.row, 2, -0.75));
        EXPECT_NE(good, by_hand(st.row, 2, -0.5, false));
    }
    // The first step, written out: the two pixels either side of the edge
    // are 255 (0.2265625 - 0.0234375) = 51.8 -> 52 and 255 - 52 = 203; the
    // ringing pixels next to them (-17.9 and 272.9) are limited to 0 and 255.
    const std::vector<int> expect = {0, 0, 0, 0, 0, 0, 0, 52, 203, 255, 255, 255, 255, 255, 255, 255};
    EXPECT_EQ(by_hand(steps()[0].row, 2, -0.5), expect);
    // With a = -0.75 the same two pixels would be 58 and 197.
    EXPECT_EQ(by_hand(steps()[0].row, 2, -0.75)[7], 58);
}

// Pictures of 1 and 3 equal rows whose four channels carry steps along x.
TEST(EnlargeKernel, ResamplerMatchesHandValuesOnRgbaStepRows) {
    for (const auto& st : steps()) {
        SCOPED_TRACE(st.name);
        const int w = (int)st.row.size();
        for (int height : {1, 3}) {
            // Channels: the step, its mirror, a step from 5 to 150, and
            // opaque. (An odd height of step keeps every value off an exact
            // half, which the renormalised border weights of the other axis
            // may round either way.)
            std::vector<std::vector<int>> ch(4, std::vector<int>(w));
            for (int x = 0; x < w; ++x) {
                ch[0][x] = st.row[x];
                ch[1][x] = 255 - st.row[x];
                ch[2][x] = st.row[x] == st.row[0] ? 5 : 150;
                ch[3][x] = 255;
            }
            Image<std::uint8_t> img(height, w, 4);
            for (int y = 0; y < height; ++y)
                for (int x = 0; x < w; ++x)
                    for (int k = 0; k < 4; ++k) img(y, x, k) = (std::uint8_t)ch[k][x];
            const auto out = raster::resample(img, 2 * w, 2 * height, ResampleFilter::Bicubic);
            ASSERT_EQ(out.width(), 2 * w);
            ASSERT_EQ(out.height(), 2 * height);
            const raster::RowResampler rows(img, 2 * w, 2 * height, ResampleFilter::Bicubic);
            std::vector<std::uint8_t> streamed((std::size_t)2 * height * 2 * w * 4);
            rows.rows(0, 2 * height, streamed.data());
            for (int k = 0; k < 4; ++k) {
                const auto expect = by_hand(ch[k], 2, -0.5);
                for (int y = 0; y < 2 * height; ++y)
                    for (int j = 0; j < 2 * w; ++j) {
                        EXPECT_EQ((int)out(y, j, k), expect[j]) << "channel " << k << " row " << y << " col " << j;
                        EXPECT_EQ((int)streamed[((std::size_t)y * 2 * w + j) * 4 + k], expect[j])
                            << "streamed channel " << k << " row " << y << " col " << j;
                    }
            }
        }
    }
}

TEST(EnlargeKernel, ResamplerMatchesHandValuesDownAColumn) {
    for (const auto& st : steps()) {
        SCOPED_TRACE(st.name);
        const int h = (int)st.row.size();
        Image<std::uint8_t> img(h, 2, 4);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < 2; ++x) {
                for (int k = 0; k < 3; ++k) img(y, x, k) = (std::uint8_t)st.row[y];
                img(y, x, 3) = 255;
            }
        const auto out = raster::resample(img, 4, 2 * h, ResampleFilter::Bicubic);
        const auto expect = by_hand(st.row, 2, -0.5);
        for (int i = 0; i < 2 * h; ++i)
            for (int x = 0; x < 4; ++x)
                for (int k = 0; k < 3; ++k) EXPECT_EQ((int)out(i, x, k), expect[i]) << "row " << i;
    }
}

TEST(EnlargeKernel, PictureEnlargementGivesHandValues) {
    // Opaque pictures: premultiplying and back leaves colours unchanged, so
    // the enlarged picture carries the kernel's values exactly.
    for (const auto& st : steps()) {
        SCOPED_TRACE(st.name);
        const int w = (int)st.row.size();
        raster::ImageF img(2, w, 4);
        for (int y = 0; y < 2; ++y)
            for (int x = 0; x < w; ++x) {
                img(y, x, 0) = (float)st.row[x];
                img(y, x, 1) = (float)(255 - st.row[x]);
                img(y, x, 2) = 7.0f;
                img(y, x, 3) = 255.0f;
            }
        const auto out = tracing::upscale(img, 2);
        ASSERT_EQ(out.width(), 2 * w);
        ASSERT_EQ(out.height(), 4);
        std::vector<int> mirror(w);
        for (int x = 0; x < w; ++x) mirror[x] = 255 - st.row[x];
        const auto e0 = by_hand(st.row, 2, -0.5);
        const auto e1 = by_hand(mirror, 2, -0.5);
        for (int y = 0; y < 4; ++y)
            for (int j = 0; j < 2 * w; ++j) {
                EXPECT_EQ(out(y, j, 0), (float)e0[j]) << "row " << y << " col " << j;
                EXPECT_EQ(out(y, j, 1), (float)e1[j]) << "row " << y << " col " << j;
                EXPECT_EQ(out(y, j, 2), 7.0f);
                EXPECT_EQ(out(y, j, 3), 255.0f);
            }
    }
}

TEST(EnlargeKernel, PremultipliedAlphaStep) {
    // White whose alpha steps from 0 to 255: premultiplied, every channel
    // carries the same step, so alpha takes the kernel's values and the
    // colour comes back as white wherever alpha is above 0.
    const std::vector<int> alpha = {0, 0, 0, 0, 255, 255, 255, 255};
    const int w = (int)alpha.size();
    raster::ImageF img(1, w, 4);
    for (int x = 0; x < w; ++x) {
        for (int k = 0; k < 3; ++k) img(0, x, k) = 255.0f;
        img(0, x, 3) = (float)alpha[x];
    }
    const auto out = tracing::upscale(img, 2);
    const auto ea = by_hand(alpha, 2, -0.5);
    for (int j = 0; j < 2 * w; ++j) {
        EXPECT_EQ(out(0, j, 3), (float)ea[j]) << "col " << j;
        if (ea[j] > 0) {
            for (int k = 0; k < 3; ++k) EXPECT_EQ(out(0, j, k), 255.0f) << "col " << j;
        }
    }
}

}  // namespace
