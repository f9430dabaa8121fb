/*
 * Tests the conversion of pictures and colour lists to Lab and the local range, which is the
 * largest difference within one channel over a square window around each pixel. The range is
 * checked against separate maximum and minimum filters, and its thresholded forms are then checked
 * against the range. Results must match exactly, whatever the picture's shape, the window's size
 * or the number of threads. Random pictures come from fixed seeds, so a failing pixel can be found
 * again.
 */
#include "tracing/palette/lab_image.h"

#include "core/errors.h"
#include "core/parallel.h"
#include "core/random.h"
#include "raster/filters.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

using namespace velkin::tracing;
using velkin::raster::ImageF;

TEST(SrgbToLab, BatchesKeepTheirShapeAndAgreeWithSingleColours) {
    ImageF pic(2, 3, 3);
    // Steps of 37 modulo 256 give all 18 samples different values, so swapped channels or pixels
    // would show.
    for (std::size_t i = 0; i < pic.size(); ++i) pic[i] = (float)((i * 37) % 256);
    const ImageF lab = srgb_to_lab(pic);
    ASSERT_EQ(lab.height(), 2);
    ASSERT_EQ(lab.width(), 3);
    ASSERT_EQ(lab.channels(), 3);
    for (int r = 0; r < 2; ++r)
        for (int c = 0; c < 3; ++c) {
            // The picture form must give exactly the floats of the single-colour form; even a
            // rounding difference fails.
            const Lab one = srgb_to_lab(pic(r, c, 0), pic(r, c, 1), pic(r, c, 2));
            for (int k = 0; k < 3; ++k) EXPECT_EQ(lab(r, c, k), one[k]);
        }
    const std::vector<Rgb> list = {{1, 2, 3}, {200, 100, 50}};
    const std::vector<Lab> out = srgb_to_lab(std::span<const Rgb>(list));
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[1], srgb_to_lab(200, 100, 50));
    // A fourth channel is refused rather than ignored.
    EXPECT_THROW(srgb_to_lab(ImageF(2, 2, 4)), velkin::core::ValueError);
}

TEST(LocalRange, LargestChannelRangeOverTheWindow) {
    // A green step of 20 between columns 1 and 2 (4 x 4).
    ImageF pic(4, 4, 3, 100.0f);
    // Worked through with a 3 x 3 window: pixel (0, 1) sees columns 0 to 2 and so the green step
    // of 20. It also sees the red bump of 10, and the answer is 20, not 30, because channels are
    // not added. Pixel (2, 3) sees only columns 2 and 3, both past the step, and gets 0.
    for (int r = 0; r < 4; ++r)
        for (int c = 2; c < 4; ++c) pic(r, c, 1) = 120.0f;
    pic(0, 0, 0) = 110.0f;  // a red bump of 10 in a corner
    const ImageF rg = local_range(pic, 3);
    EXPECT_EQ(rg(3, 0), 0.0f);
    EXPECT_EQ(rg(0, 0), 10.0f);
    EXPECT_EQ(rg(0, 1), 20.0f);
    EXPECT_EQ(rg(2, 2), 20.0f);
    EXPECT_EQ(rg(2, 3), 0.0f);
}

TEST(LocalRange, AgreesWithSquareMinimumAndMaximumFilters) {
    velkin::core::Rng rng(3);
    // Windows on both sides of powers of two, and a picture of several
    // chunks of rows.
    for (const auto& [h, w] : {std::pair{9, 13}, std::pair{1, 7}, std::pair{6, 2}, std::pair{75, 40}}) {
        ImageF pic(h, w, 3);
        // Whole numbers of this size and their differences are exact in a float, so the results
        // can be compared without a tolerance.
        for (std::size_t i = 0; i < pic.size(); ++i) pic[i] = (float)std::floor(rng.uniform() * 256);
        for (int size : {1, 2, 3, 4, 5, 6, 7, 8, 9, 15, 16, 17}) {
            const ImageF hi = velkin::raster::maximum_filter(pic, size);
            const ImageF lo = velkin::raster::minimum_filter(pic, size);
            const ImageF got = local_range(pic, size);
            for (std::size_t p = 0; p < pic.pixels(); ++p) {
                float want = 0.0f;
                // The samples of a pixel lie side by side, hence 3 * p + k. The difference is
                // taken within each channel first and the largest one kept.
                for (int k = 0; k < 3; ++k) want = std::max(want, hi[3 * p + k] - lo[3 * p + k]);
                ASSERT_EQ(got[p], want) << h << "x" << w << " size " << size << " pixel " << p;
            }
        }
    }
}

TEST(LocalRange, SmallWindowsThresholdedAtThePictureEdges) {
    // The 3 x 3 and 5 x 5 windows (the edge mask, the palette's flat areas)
    // are thresholded row by row on their own: pictures narrower or lower
    // than a window, where it is cut on both sides, and a picture of several
    // bands of rows.
    velkin::core::Rng rng(5);
    const int saved = velkin::core::thread_budget();
    for (const auto& [h, w] : {std::pair{1, 1}, std::pair{1, 7}, std::pair{7, 1}, std::pair{2, 2}, std::pair{2, 3},
                               std::pair{3, 2}, std::pair{4, 5}, std::pair{5, 9}, std::pair{6, 11}, std::pair{150, 67}}) {
        ImageF pic(h, w, 3);
        // Multiples of 4 let a range fall exactly on the thresholds 20 and 60, where "at least"
        // and "more than" part ways. A threshold of -1 is met everywhere and 300 nowhere.
        for (std::size_t i = 0; i < pic.size(); ++i) pic[i] = (float)std::floor(rng.uniform() * 64) * 4.0f;
        velkin::raster::Mask valid(h, w);  // the flat form's valid pixels: 0, 1 and 7
        for (std::size_t p = 0; p < valid.size(); ++p) valid[p] = (std::uint8_t)(p % 3 == 0 ? 0 : p % 3 == 1 ? 1 : 7);
        for (int size : {3, 5}) {
            // The reference is computed once per window size, and both thread budgets are held to
            // it.
            const ImageF range = local_range(pic, size);
            for (int threads : {1, 8}) {
                velkin::core::set_thread_budget(threads);
                for (float t : {-1.0f, 0.0f, 20.0f, 60.0f, 128.5f, 300.0f}) {
                    const velkin::raster::Mask m = local_range_at_least(pic, size, t);
                    const velkin::raster::Mask flat = local_range_under(pic, size, t, valid);
                    for (std::size_t p = 0; p < pic.pixels(); ++p) {
                        ASSERT_EQ(m[p], range[p] >= t ? 1 : 0)
                            << h << "x" << w << " size " << size << " t " << t << " pixel " << p;
                        // Any nonzero valid value counts, but the result is 1, so a 7 must not be
                        // copied through. Within the valid pixels this mask is the exact opposite
                        // of the one above; elsewhere it is 0.
                        ASSERT_EQ(flat[p], valid[p] && !(range[p] >= t) ? 1 : 0)
                            << h << "x" << w << " size " << size << " t " << t << " pixel " << p;
                    }
                }
            }
        }
    }
    velkin::core::set_thread_budget(saved);
}

TEST(LocalRange, BandsOfRowsAndTheThresholdedFormAgree) {
    // Tall pictures run in bands of rows side by side; every band must see
    // the rows above it.
    velkin::core::Rng rng(12);
    ImageF pic(300, 11, 3);
    for (std::size_t i = 0; i < pic.size(); ++i) pic[i] = (float)std::floor(rng.uniform() * 256);
    const int saved = velkin::core::thread_budget();
    // The sizes run from a single pixel, where the range is 0, to a window of 301, larger than the
    // picture's 300 rows, so that it reaches across several bands.
    for (int size : {1, 2, 3, 5, 8, 40, 301}) {
        velkin::core::set_thread_budget(1);
        const ImageF one = local_range(pic, size);
        velkin::core::set_thread_budget(8);
        const ImageF many = local_range(pic, size);
        EXPECT_EQ(many, one) << "size " << size;
        // Equal results for one and eight threads could still be wrong in the same way, so the
        // filters serve as an independent check.
        const ImageF hi = velkin::raster::maximum_filter(pic, size);
        const ImageF lo = velkin::raster::minimum_filter(pic, size);
        for (std::size_t p = 0; p < pic.pixels(); ++p) {
            float want = 0.0f;
            for (int k = 0; k < 3; ++k) want = std::max(want, hi[3 * p + k] - lo[3 * p + k]);
            ASSERT_EQ(one[p], want) << "size " << size << " pixel " << p;
        }
        // 0 is met by every pixel, and 100.5 lies between two possible ranges, as these are whole
        // numbers.
        for (float t : {0.0f, 20.0f, 100.5f, 256.0f}) {
            const velkin::raster::Mask m = local_range_at_least(pic, size, t);
            for (std::size_t p = 0; p < pic.pixels(); ++p) ASSERT_EQ(m[p], one[p] >= t ? 1 : 0) << size << " " << t;
        }
    }
    velkin::core::set_thread_budget(saved);
    EXPECT_THROW(local_range_at_least(ImageF(2, 2, 4), 3, 1.0f), velkin::core::ValueError);
    // A window must be at least one pixel wide; size 0 is an error, not an empty result.
    EXPECT_THROW(local_range_at_least(pic, 0, 1.0f), velkin::core::ValueError);
}
