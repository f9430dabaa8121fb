/*
 * Tests the steps that prepare a picture for tracing: choosing a scale, smoothing noise and
 * enlarging. Small synthetic RGBA pictures go in, and the results are held against literal values,
 * against properties such as an unmoved edge, or against a slow per-pixel model written out in the
 * test. The enlarger is reached by three routes: as a whole picture, as rows handed to a callback
 * and as flattened buffers. The whole picture serves as the reference for the other two. Tests
 * that change the thread budget or the AVX2 switch put it back, since later tests run under the
 * same settings.
 */
#include "tracing/intake.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "core/cpu.h"
#include "core/parallel.h"
#include "core/random.h"
#include "raster/resample.h"

using namespace velkin::tracing;
using velkin::raster::ImageF;

namespace {

// Channels are interleaved, so pixel i starts at float i * 4. Colours and opacity share the 0 to
// 255 scale, and the colour is stored straight, not multiplied by opacity.
ImageF solid(int h, int w, float r, float g, float b, float a) {
    ImageF img(h, w, 4);
    for (std::size_t i = 0; i < img.pixels(); ++i) {
        img[i * 4] = r;
        img[i * 4 + 1] = g;
        img[i * 4 + 2] = b;
        img[i * 4 + 3] = a;
    }
    return img;
}

void set_px(ImageF& img, int r, int c, float R, float G, float B, float A) {
    img(r, c, 0) = R;
    img(r, c, 1) = G;
    img(r, c, 2) = B;
    img(r, c, 3) = A;
}

}  // namespace

TEST(ArtboardScale, DocumentedTable) {
    struct Case {
        long long w, h;
        double mp, expected;
    };
    // At 16 each scale brings the area to at least 16 million pixels. For 7 x 3, 873 gives 6111 x
    // 2619 = 16,004,709, while 872 would stop at 15,968,064. A picture of 4000 x 4000 is already
    // there and stays at 1, as does any size when the target is 0, like the 640 x 480 row.
    const Case cases[] = {
        {1024, 1024, 16, 3.90625},      {1920, 1080, 16, 5344.0 / 1920}, {1001, 1000, 16, 4.0},
        {7, 3, 16, 873.0},              {1, 1, 16, 4000.0},             {3001, 2999, 16, 4002.0 / 3001},
        {4000, 4000, 16, 1.0},          {640, 480, 0, 1.0},
    };
    // Compared without tolerance, so the fractions in the table are written as the same double
    // divisions the result has to equal.
    for (const auto& c : cases) EXPECT_EQ(artboard_scale(c.w, c.h, c.mp), c.expected) << c.w << "x" << c.h;
}

TEST(Denoise, ZeroSigmaReturnsInputUnchanged) {
    ImageF img = solid(3, 3, 10, 20, 30, 255);
    // Starts as true so that the check below proves the call wrote false, rather than left the
    // flag alone.
    bool changed = true;
    EXPECT_EQ(denoise(img, 0.0, 2, &changed), img);
    EXPECT_FALSE(changed);
}

TEST(Denoise, FlatAreasEdgesAndAlpha) {
    // Left half black, right half white, one noisy pixel, a transparent corner.
    ImageF img = solid(8, 8, 0, 0, 0, 255);
    for (int r = 0; r < 8; ++r)
        for (int c = 4; c < 8; ++c) set_px(img, r, c, 255, 255, 255, 255);
    // Only red is raised, to 6, half the sigma of 12. That is close enough to the black neighbours
    // for them to pull it down, unlike the step of 255 at column 4.
    set_px(img, 2, 1, 6, 0, 0, 255);
    for (int r = 6; r < 8; ++r)
        for (int c = 0; c < 2; ++c) img(r, c, 3) = 0;
    bool changed = false;
    ImageF out = denoise(img, 12.0, 2, &changed);
    EXPECT_TRUE(changed);
    // Opacity is a weight for the smoothing, never its subject: it has to come out bit for bit, in
    // the cleared corner too.
    for (std::size_t i = 0; i < img.pixels(); ++i) EXPECT_EQ(out[i * 4 + 3], img[i * 4 + 3]);
    // The sharp edge survives: weights across 255 units underflow to zero.
    for (int r = 0; r < 8; ++r) {
        // Black is checked against a small bound because a comparison in units of float precision
        // is of no use next to zero. On the white side a few such units around 255 are allowed.
        EXPECT_LT(out(r, 3, 1), 1e-3f);
        EXPECT_FLOAT_EQ(out(r, 4, 1), 255.0f);
    }
    // The faint noise is pulled towards its neighbours.
    EXPECT_LT(out(2, 1, 0), 6.0f);
    // A weighted mean of one 6 and many zeros lies strictly between them. Reaching 0 would mean
    // that the pixel lost its own weight.
    EXPECT_GT(out(2, 1, 0), 0.0f);
}

TEST(Denoise, TransparentNeighboursDoNotCountAndFullyTransparentDiscKeepsColour) {
    // The hidden red of 200 is there to be noticed: if a transparent neighbour had any weight, the
    // results below would move away from 100.
    ImageF img = solid(5, 5, 200, 0, 0, 0);
    set_px(img, 2, 2, 100, 100, 100, 255);
    ImageF out = denoise(img, 50.0, 2);
    EXPECT_FLOAT_EQ(out(2, 2, 0), 100.0f);  // only itself has weight
    // A transparent pixel next to the opaque one takes that colour.
    EXPECT_FLOAT_EQ(out(2, 3, 0), 100.0f);
    // A pixel whose whole disc is transparent keeps its stored colour.
    ImageF clear = solid(6, 6, 7, 8, 9, 0);
    // Here the sum of weights is zero, so there is no mean to take and the stored colour has to
    // pass through instead of a division by zero.
    EXPECT_EQ(denoise(clear, 20.0, 2), clear);
}

TEST(Denoise, BandSeamsLeaveNoTrace) {
    const int h = 600, w = 5;
    ImageF img(h, w, 4);
    for (int r = 0; r < h; ++r)
        for (int c = 0; c < w; ++c) set_px(img, r, c, float((r * 7 + c * 13) % 256), float((r * 3) % 256), 50, 255);
    ImageF out = denoise(img, 30.0, 2);
    // Rows beside the seams must equal the same rows denoised in a small
    // picture cut around them (radius 2 reaches two rows).
    for (int seam : {256, 512}) {
        // Twenty full-width rows with the seam in the middle. Keeping the full width means that
        // discs are cut off at the left and right borders in the same way in both pictures.
        ImageF part = img.crop({seam - 10, 0, seam + 10, w});
        ImageF pout = denoise(part, 30.0, 2);
        // Rows 0, 1, 18 and 19 of the cut have discs that reach outside it and may differ. Rows 3
        // to 16 leave one more row to spare on either side.
        for (int r = 3; r < 17; ++r)
            for (int c = 0; c < w; ++c)
                for (int k = 0; k < 3; ++k) EXPECT_EQ(pout(r, c, k), out(seam - 10 + r, c, k));
    }
}

TEST(Upscale, ShapeWholeNumbersAndFlatColours) {
    ImageF img = solid(3, 5, 10, 200, 33, 255);
    for (int f : {1, 2, 3, 8}) {
        ImageF out = upscale(img, f, false);
        ASSERT_EQ(out.height(), 3 * f);
        ASSERT_EQ(out.width(), 5 * f);
        ASSERT_EQ(out.channels(), 4);
        // Exact equality: a flat opaque picture must not drift by even one level through the
        // resampling, whatever the factor.
        EXPECT_EQ(out, solid(3 * f, 5 * f, 10, 200, 33, 255));
    }
    ImageF half = solid(4, 4, 200, 100, 50, 128);
    ImageF out = upscale(half, 2);
    for (std::size_t i = 0; i < out.pixels(); ++i) {
        EXPECT_EQ(out[i * 4 + 3], 128.0f);
        // Only wholeness is asked for, because the colour itself may shift under partial opacity.
        // Red 200 at opacity 128 is stored premultiplied as 100, and 255 * 100 / 128 gives back
        // 199.
        for (int k = 0; k < 4; ++k) EXPECT_EQ(out[i * 4 + k], std::floor(out[i * 4 + k]));
    }
}

TEST(Upscale, TransparentBackgroundDoesNotDarkenEdges) {
    ImageF img = solid(8, 8, 0, 0, 0, 0);
    for (int r = 2; r < 6; ++r)
        for (int c = 2; c < 6; ++c) set_px(img, r, c, 255, 0, 0, 255);
    ImageF out = upscale(img, 4);
    for (std::size_t i = 0; i < out.pixels(); ++i) {
        const float a = out[i * 4 + 3];
        // Faint pixels are left out because rounding weighs heavily there: at opacity 41 one
        // premultiplied level is already worth about 6 levels of straight colour.
        if (a > 40) {
            EXPECT_GE(out[i * 4], 235.0f) << "alpha " << a;
            EXPECT_LE(out[i * 4 + 1], 10.0f);
        }
        if (a == 0) {
            EXPECT_LE(out[i * 4], 10.0f);
        }
    }
}

TEST(Upscale, AntiringKeepsValuesInsideTheSourceBlock) {
    ImageF img = solid(6, 6, 100, 100, 100, 255);
    for (int r = 0; r < 6; ++r)
        for (int c = 3; c < 6; ++c) set_px(img, r, c, 150, 150, 150, 255);
    auto range = [](const ImageF& im) {
        float lo = 255, hi = 0;
        for (std::size_t i = 0; i < im.pixels(); ++i) {
            lo = std::min(lo, im[i * 4]);
            hi = std::max(hi, im[i * 4]);
        }
        return std::pair{lo, hi};
    };
    // The opaque step from 100 to 150 makes the bicubic filter overshoot on both sides, which
    // proves that the picture does ring before the limited version is judged.
    auto [lo0, hi0] = range(upscale(img, 4, false));
    EXPECT_LT(lo0, 100.0f);
    EXPECT_GT(hi0, 150.0f);
    auto [lo1, hi1] = range(upscale(img, 4, true));
    // Equality, not just a bound: the flat parts still reach 100 and 150, so the limiting must not
    // shrink the range either.
    EXPECT_EQ(lo1, 100.0f);
    EXPECT_EQ(hi1, 150.0f);
    // At factor 1 there is nothing to interpolate, so the limiting must make no difference.
    EXPECT_EQ(upscale(img, 1, true), upscale(img, 1, false));
}

TEST(Upscale, RowsAsTheyAreMadeAreThePicturesRowsOnAnyThreadCount) {
    velkin::core::Rng rng(6);
    ImageF img(29, 17, 4);
    // Values run from about -2 to 258 with fractions, so the routes must also agree on input that
    // is neither whole nor within a byte.
    for (std::size_t i = 0; i < img.size(); ++i) img[i] = (float)(rng.uniform() * 260.0 - 2.0);
    // Index 3 is the first opacity and the step is 20 floats, so every fifth pixel becomes opaque.
    for (std::size_t i = 3; i < img.size(); i += 4 * 5) img[i] = 255.0f;  // some opaque pixels
    const int saved = velkin::core::thread_budget();
    for (bool antiring : {false, true})
        for (int f : {1, 2, 3}) {
            velkin::core::set_thread_budget(1);
            const ImageF want = upscale(img, f, antiring);
            velkin::core::set_thread_budget(8);
            EXPECT_EQ(upscale(img, f, antiring), want) << f << (antiring ? " antiring" : "");
            ASSERT_EQ(want.height(), upscaled_length(29, f));
            ASSERT_EQ(want.width(), upscaled_length(17, f));
            // Filled with -1 so that a row the callback never delivers shows up as a difference.
            ImageF got(want.height(), want.width(), 4, -1.0f);
            std::vector<int> seen(want.height(), 0);
            // Bands may arrive in any order, so each is copied to its own r0. The counts catch a
            // row delivered twice, which the picture comparison alone would miss. Each row has its
            // own int, so callbacks for separate bands write to separate memory.
            upscale_rows(img, f, antiring, [&](int r0, int r1, const float* rows) {
                for (int r = r0; r < r1; ++r) ++seen[r];
                std::copy(rows, rows + (std::size_t)(r1 - r0) * got.width() * 4, got.row(r0));
            });
            EXPECT_EQ(got, want) << f << (antiring ? " antiring" : "");
            EXPECT_EQ(seen, std::vector<int>(want.height(), 1));
        }
    velkin::core::set_thread_budget(saved);
    EXPECT_THROW(upscaled_length(5, 0), velkin::core::ValueError);
}

TEST(Upscale, EveryPixelIsTheLimitedStraightColourOfTheResampledPicture) {
    // Clear, opaque and partly clear pixels mixed in every run of four, rows
    // of widths that are and are not multiples of four: each enlarged pixel
    // is the bicubic enlargement of the premultiplied bytes, limited to the
    // range of its 2 x 2 source block (with antiring) and made straight
    // (255 c / a under a partial opacity a).
    velkin::core::Rng rng(21);
    auto below = [&](int n) { return (int)std::floor(rng.uniform() * n); };
    for (const auto& [h, w] : {std::pair{3, 1}, std::pair{2, 3}, std::pair{5, 4}, std::pair{4, 7}, std::pair{6, 9}}) {
        ImageF img(h, w, 4);
        velkin::raster::Image<std::uint8_t> pre(h, w, 4);
        for (std::size_t i = 0; i < img.pixels(); ++i) {
            const int kind = below(3);
            // Gives 0, 255 or a value from 1 to 254, so the partly clear case never turns into one
            // of the two special ones.
            const int a = kind == 0 ? 0 : kind == 1 ? 255 : 1 + below(254);
            img[i * 4 + 3] = (float)a;
            pre[i * 4 + 3] = (std::uint8_t)a;
            for (int k = 0; k < 3; ++k) {
                const int c = below(256);
                img[i * 4 + k] = (float)c;
                // Premultiplied and rounded to the nearest byte before resampling. The model has
                // to round at this point too, or its results would differ by a level.
                pre[i * 4 + k] = (std::uint8_t)std::nearbyint(c * a / 255.0);
            }
        }
        for (int f : {2, 3})
            for (bool antiring : {false, true}) {
                const ImageF got = upscale(img, f, antiring);
                // Takes the width before the height, unlike the image constructors above.
                const auto made = velkin::raster::resample(pre, w * f, h * f, velkin::raster::ResampleFilter::Bicubic);
                // Maps an enlarged pixel centre back to the upper left source pixel of its block.
                // With f = 2, pixel 0 gives floor(-0.25) = -1, clamped to 0, and pixel 3 gives
                // floor(1.25) = 1.
                auto block = [f](int i, int n) { return std::clamp((int)std::floor((i + 0.5) / f - 0.5), 0, n - 1); };
                for (int y = 0; y < h * f; ++y)
                    for (int x = 0; x < w * f; ++x) {
                        const int sy = block(y, h), sx = block(x, w);
                        int v[4];
                        for (int k = 0; k < 4; ++k) {
                            v[k] = made(y, x, k);
                            if (!antiring) continue;
                            int lo = 255, hi = 0;
                            // On the last row or column the neighbour index is held at the edge,
                            // so the block shrinks to the pixels that exist.
                            for (int yy : {sy, std::min(sy + 1, h - 1)})
                                for (int xx : {sx, std::min(sx + 1, w - 1)}) {
                                    lo = std::min(lo, (int)pre(yy, xx, k));
                                    hi = std::max(hi, (int)pre(yy, xx, k));
                                }
                            // Opacity is limited along with the colours, and before the division
                            // below, which uses the limited value.
                            v[k] = std::clamp(v[k], lo, hi);
                        }
                        for (int k = 0; k < 4; ++k) {
                            // Integer division drops the fraction. The cap at 255 is needed
                            // because the filter can leave a premultiplied colour above its
                            // opacity, for example 130 over 128, which would give 258.
                            const int want = k < 3 && v[3] > 0 && v[3] < 255 ? std::min(255, 255 * v[k] / v[3]) : v[k];
                            ASSERT_EQ(got(y, x, k), (float)want)
                                << h << "x" << w << " f " << f << (antiring ? " antiring" : "") << " at " << y << ","
                                << x << " channel " << k;
                        }
                    }
            }
    }
}

TEST(Upscale, FlattenedRowsAreTheFlattenedEnlargement) {
    // Clear, opaque and partly clear pixels mixed, on white paper and
    // without, plain and wide loops: the colour of every pixel is the
    // enlarged one on the paper (c a + 255 (1 - a), a = opacity / 255, in
    // single precision) or as it is, with the transparent pixels (a < 0.5).
    velkin::core::Rng rng(33);
    auto below = [&](int n) { return (int)std::floor(rng.uniform() * n); };
    for (const auto& [h, w] : {std::pair{3, 1}, std::pair{5, 4}, std::pair{6, 9}, std::pair{9, 14}}) {
        ImageF img(h, w, 4);
        for (std::size_t i = 0; i < img.pixels(); ++i) {
            const int kind = below(4);
            img[i * 4 + 3] = (float)(kind == 0 ? 0 : kind == 1 ? 1 + below(254) : 255);
            for (int k = 0; k < 3; ++k) img[i * 4 + k] = (float)below(256);
        }
        for (bool plain : {false, true})
            for (int f : {2, 3})
                for (bool antiring : {false, true})
                    for (bool white : {false, true}) {
                        if (plain) velkin::core::allow_avx2(false);
                        const ImageF big = upscale(img, f, antiring);
                        const std::size_t n = big.pixels();
                        std::vector<float> rgb(n * 3, -1.0f);
                        // The 9 is neither 0 nor 1, so an entry left unwritten fails the checks
                        // below.
                        std::vector<std::uint8_t> valid(n, 9), transparent(n, 9);
                        const bool any = upscale_flat(img, f, antiring, white, rgb.data(), valid.data(),
                                                      white ? nullptr : transparent.data());
                        // Switched back before the assertions, because a failing ASSERT leaves the
                        // test at once and would otherwise keep the wide loops off for later
                        // tests.
                        velkin::core::allow_avx2(true);
                        bool seen = false;
                        for (std::size_t i = 0; i < n; ++i) {
                            const float* p = &big[i * 4];
                            const float a = p[3] / 255.0f;
                            // Opacity 127 gives 0.498 and counts as clear, 128 gives 0.502 and
                            // does not. On white paper no pixel is clear, so the returned flag has
                            // to be false there.
                            const bool clear = !white && a < 0.5f;
                            seen = seen || clear;
                            for (int k = 0; k < 3; ++k) {
                                // Opacity 128 with colour 199 gives about 99.9 + 127 = 226.9. The
                                // result is not rounded to a whole number, and the comparison is
                                // exact.
                                const float want = white ? p[k] * a + 255.0f * (1.0f - a) : p[k];
                                ASSERT_EQ(rgb[i * 3 + k], want) << h << "x" << w << " f " << f << " pixel " << i;
                            }
                            ASSERT_EQ(valid[i], clear ? 0 : 1) << i;
                            if (!white) {
                                ASSERT_EQ(transparent[i], clear ? 1 : 0) << i;
                            }
                        }
                        EXPECT_EQ(any, seen);
                        if (white) {
                            EXPECT_EQ(transparent, std::vector<std::uint8_t>(n, 9));
                        }
                    }
    }
}

TEST(Denoise, SameOnAnyThreadCount) {
    velkin::core::Rng rng(9);
    ImageF img(70, 40, 4);
    // Opacity is random as well, so the weights vary from pixel to pixel and a sum formed
    // differently under another thread count would show.
    for (std::size_t i = 0; i < img.size(); ++i) img[i] = (float)std::floor(rng.uniform() * 256);
    const int saved = velkin::core::thread_budget();
    velkin::core::set_thread_budget(1);
    const ImageF one = denoise(img, 20.0, 3);
    velkin::core::set_thread_budget(8);
    EXPECT_EQ(denoise(img, 20.0, 3), one);
    velkin::core::set_thread_budget(saved);
}
