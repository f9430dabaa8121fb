/*
 * Checks picture resampling with the bicubic and Lanczos filters, mostly by comparing two ways to
 * the same result. The whole-picture function serves as the reference for RowResampler, which
 * yields chosen ranges of rows into a buffer or through a callback. Further comparisons vary the
 * thread budget, the channel count and the use of AVX2, and demand equal bytes. Only the
 * checkerboard test allows a tolerance. Thread budget and AVX2 permission are set through global
 * calls, so the tests put the reference run and the compared run directly after their own setting.
 */
#include "raster/resample.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "core/cpu.h"
#include "core/parallel.h"
#include "core/random.h"

using namespace velkin::raster;

// Each output value is a weighted sum of source values, so a flat channel keeps its value only if
// the weights still add up to one after rounding, also where the filter reaches past the border.
TEST(Resample, FlatPicturesStayFlatAtAnySize) {
    Image<std::uint8_t> img(7, 5, 4);
    for (std::size_t i = 0; i < img.pixels(); ++i) {
        img[i * 4] = 200;
        img[i * 4 + 1] = 13;
        img[i * 4 + 2] = 0;
        img[i * 4 + 3] = 255;
    }
    // The sizes are width then height, while the Image constructor takes height first: the source
    // is 5 wide and 7 high. Thus {10, 14} doubles both sides, and {40, 3} enlarges one while
    // reducing the other.
    for (auto f : {ResampleFilter::Bicubic, ResampleFilter::Lanczos3})
        for (auto [w, h] : {std::pair{1, 1}, {3, 2}, {10, 14}, {40, 3}}) {
            auto out = resample(img, w, h, f);
            ASSERT_EQ(out.width(), w);
            ASSERT_EQ(out.height(), h);
            for (std::size_t i = 0; i < out.pixels(); ++i) {
                EXPECT_EQ(out[i * 4], 200);
                EXPECT_EQ(out[i * 4 + 1], 13);
                EXPECT_EQ(out[i * 4 + 3], 255);
            }
        }
}

TEST(Resample, ReductionAveragesAndEnlargementKeepsSamplesNearCentres) {
    // A fine checkerboard reduced by 4 becomes mid grey: the widened support
    // averages it instead of aliasing.
    Image<std::uint8_t> chk(64, 64, 1);
    for (int r = 0; r < 64; ++r)
        for (int c = 0; c < 64; ++c) chk(r, c) = ((r + c) % 2) ? 255 : 0;
    // The exact mean of 0 and 255 is 127.5, within the tolerance of 3 around 128. The two
    // outermost rows and columns are left out of the comparison.
    auto small = resample(chk, 16, 16, ResampleFilter::Lanczos3);
    for (int r = 2; r < 14; ++r)
        for (int c = 2; c < 14; ++c) EXPECT_NEAR(small(r, c), 128, 3);
    // A step edge enlarged by 2: far from the edge the values are exact.
    Image<std::uint8_t> step(4, 8, 1);
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 8; ++c) step(r, c) = c < 4 ? 40 : 220;
    // Output column 0 has its centre at source position 0.25, and Lanczos3 reaches 3 pixels, to
    // 3.25. The centre of the last pixel before the edge is at 3.5, so only values of 40 count.
    // Column 15 mirrors this with 220.
    auto big = resample(step, 16, 8, ResampleFilter::Lanczos3);
    EXPECT_EQ(big(3, 0), 40);
    EXPECT_EQ(big(3, 15), 220);
    EXPECT_THROW(resample(step, 0, 3, ResampleFilter::Bicubic), velkin::core::ValueError);
}

TEST(Resample, RowBlocksAndThreadCountsGiveTheWholePicturesRows) {
    velkin::core::Rng rng(4);
    const int saved = velkin::core::thread_budget();
    for (int ch : {1, 3, 4}) {
        Image<std::uint8_t> img(37, 23, ch);
        for (std::size_t i = 0; i < img.size(); ++i) img[i] = (std::uint8_t)(rng.uniform() * 256);
        for (auto f : {ResampleFilter::Bicubic, ResampleFilter::Lanczos3})
            for (auto [w, h] : {std::pair{46, 74}, {23, 37}, {9, 5}, {1, 111}, {70, 12}}) {
                velkin::core::set_thread_budget(1);
                const Image<std::uint8_t> whole = resample(img, w, h, f);
                velkin::core::set_thread_budget(8);
                EXPECT_EQ(resample(img, w, h, f), whole) << ch << " channels, " << w << " x " << h;
                // Uneven blocks, as bytes and row by row.
                const RowResampler rs(img, w, h, f);
                const std::size_t rowlen = (std::size_t)w * ch;
                std::vector<std::uint8_t> got((std::size_t)h * rowlen);
                for (int i0 = 0; i0 < h;) {
                    // The first block is row 0 alone; from i0 = 1 on, i0 % 4 stays 1 and each
                    // block has four rows (1, 5, 9 and so on), with the last one cut at h.
                    const int i1 = std::min(h, i0 + 1 + (i0 % 4) * 3);
                    rs.rows(i0, i1, got.data() + (std::size_t)i0 * rowlen);
                    i0 = i1;
                }
                EXPECT_TRUE(std::equal(got.begin(), got.end(), whole.data())) << ch << " channels, " << w << " x " << h;
                int next = 5;
                // Starting at row 5 checks that the callback gets row numbers of the whole
                // picture, in order. With h = 5 the range is empty, the callback must not run, and
                // next stays 5.
                rs.rows(5, h, [&](int i, const std::uint8_t* row) {
                    ASSERT_EQ(i, next++);
                    EXPECT_EQ(std::memcmp(row, whole.row(i), rowlen), 0) << "row " << i;
                });
                EXPECT_EQ(next, std::max(5, h));
            }
    }
    velkin::core::set_thread_budget(saved);
    const Image<std::uint8_t> small(4, 4, 1);
    const RowResampler rs(small, 8, 8, ResampleFilter::Bicubic);
    std::vector<std::uint8_t> buf(64);
    // The buffer could hold all 8 x 8 bytes; the call is refused because row range 6 to 9 ends
    // past the height of 8.
    EXPECT_THROW(rs.rows(6, 9, buf.data()), velkin::core::ValueError);
}

// The four-channel path must give each channel exactly what resampling that
// channel alone gives (sharp 0/255 edges overshoot, so the limits to 0..255
// and ties of the rounding are met too), and a source given by its bytes
// must give what the same source as a picture gives.
TEST(Resample, FourChannelsAreEachChannelAloneAndRawSourceMatches) {
    velkin::core::Rng rng(9);
    Image<std::uint8_t> img(29, 31, 4);
    for (std::size_t i = 0; i < img.size(); ++i) {
        const double u = rng.uniform();
        // About 40% of the samples are 0, 40% are 255 and the rest arbitrary, which makes hard
        // edges frequent.
        img[i] = u < 0.4 ? 0 : (u < 0.8 ? 255 : (std::uint8_t)(rng.uniform() * 256));
    }
    for (auto f : {ResampleFilter::Bicubic, ResampleFilter::Lanczos3})
        for (auto [w, h] : {std::pair{62, 58}, {93, 87}, {7, 5}, {1, 3}, {30, 29}}) {
            const Image<std::uint8_t> all = resample(img, w, h, f);
            for (int k = 0; k < 4; ++k) {
                Image<std::uint8_t> one(img.height(), img.width(), 1);
                for (std::size_t i = 0; i < one.size(); ++i) one[i] = img[i * 4 + k];
                const Image<std::uint8_t> alone = resample(one, w, h, f);
                for (std::size_t i = 0; i < alone.size(); ++i) ASSERT_EQ(all[i * 4 + k], alone[i]) << k << " " << i;
            }
            // The raw form takes the source's height before its width, but the target's width
            // before its height.
            const RowResampler raw(img.data(), img.height(), img.width(), 4, w, h, f);
            std::vector<std::uint8_t> rows((std::size_t)w * h * 4);
            raw.rows(0, h, rows.data());
            EXPECT_EQ(0, std::memcmp(rows.data(), all.data(), rows.size()));
        }
    EXPECT_THROW(RowResampler(img.data(), 0, 3, 4, 2, 2, ResampleFilter::Bicubic), velkin::core::ValueError);
}

// Flat blocks (where the wide forms give whole values back without summing)
// next to edges, single odd pixels and the borders: the wide forms give the
// plain forms' bytes, for any channel count, enlargement or reduction.
TEST(Resample, WideFormsGiveThePlainBytesOnFlatBlocksAndEdges) {
    velkin::core::Rng rng(12);
    for (int ch : {1, 3, 4}) {
        Image<std::uint8_t> img(41, 35, ch);
        // Blocks are 7 rows by 6 columns. Row 40 falls in block row 5 and column 34 in block
        // column 5, so the largest block index is 5 * 6 + 5 = 35, inside the 42 colours held.
        std::vector<std::uint8_t> colour((std::size_t)7 * 6 * ch);
        for (auto& c : colour) {
            const double u = rng.uniform();
            c = u < 0.3 ? 0 : (u < 0.6 ? 255 : (std::uint8_t)(rng.uniform() * 256));
        }
        for (int r = 0; r < img.height(); ++r)
            for (int c = 0; c < img.width(); ++c)
                for (int k = 0; k < ch; ++k)
                    img(r, c, k) = rng.uniform() < 0.02 ? (std::uint8_t)(rng.uniform() * 256)
                                                        : colour[((std::size_t)(r / 7) * 6 + c / 6) * ch + k];
        // For a source 35 wide and 41 high these are exact doubling and tripling, one pixel more
        // than double, about half, and the unchanged size.
        for (auto f : {ResampleFilter::Bicubic, ResampleFilter::Lanczos3})
            for (auto [w, h] : {std::pair{70, 82}, {105, 123}, {71, 83}, {17, 20}, {35, 41}}) {
                // The plain result is made first as the reference; each pass ends with AVX2
                // allowed again.
                velkin::core::allow_avx2(false);
                const Image<std::uint8_t> plain = resample(img, w, h, f);
                velkin::core::allow_avx2(true);
                EXPECT_EQ(resample(img, w, h, f), plain) << ch << " channels, " << w << " x " << h;
            }
    }
}
