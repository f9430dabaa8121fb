#include "tracing/palette/palette.h"

#include "platform/process.h"
#include "platform/system.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "core/cpu.h"
#include "core/parallel.h"
#include "core/random.h"
#include "raster/morphology.h"
#include "tracing/constants.h"

extern char** environ;

using namespace velkin::tracing;
using velkin::core::Rng;
using velkin::raster::ImageF;
using velkin::raster::Mask;

namespace {

ImageF solid(int h, int w, Rgb c) {
    ImageF img(h, w, 3);
    for (std::size_t i = 0; i < img.pixels(); ++i)
        for (int k = 0; k < 3; ++k) img[3 * i + k] = c[k];
    return img;
}

void paint(ImageF& img, int r0, int c0, int r1, int c1, Rgb c) {
    for (int r = r0; r < r1; ++r)
        for (int q = c0; q < c1; ++q)
            for (int k = 0; k < 3; ++k) img(r, q, k) = c[k];
}

Mask all_valid(const ImageF& img) { return Mask(img.height(), img.width(), 1, 1); }

// The palette as a set: every expected colour matches one ink exactly.
void expect_inks(const InkPalette& got, const std::vector<Rgb>& colours) {
    ASSERT_EQ(got.size(), colours.size());
    for (const Rgb& c : colours) {
        const Lab want = srgb_to_lab(c);
        EXPECT_NE(std::find(got.begin(), got.end(), want), got.end())
            << "no ink equals the colour " << c[0] << "," << c[1] << "," << c[2];
    }
}

}  // namespace

// ---------------------------------------------------------- nearest ink

TEST(Nearest, OneCentreTakesEverything) {
    const std::vector<Lab> x = {{0, 0, 0}, {50, 10, -10}, {100, 0, 0}};
    const std::vector<Lab> c = {{30, 0, 0}};
    EXPECT_EQ(_nearest(std::span<const Lab>(x), std::span<const Lab>(c)), (std::vector<std::int32_t>{0, 0, 0}));
    EXPECT_TRUE(_nearest(std::span<const Lab>(), std::span<const Lab>(c)).empty());
    EXPECT_THROW(_nearest(std::span<const Lab>(x), std::span<const Lab>()), velkin::core::ValueError);
}

TEST(Nearest, TiesGoToTheLowerIndex) {
    const std::vector<Lab> x = {{1, 0, 0}, {3, 0, 0}, {-1, 0, 0}};
    // Halfway between two centres, in either order: index 0.
    const std::vector<Lab> ab = {{0, 0, 0}, {2, 0, 0}};
    const std::vector<Lab> ba = {{2, 0, 0}, {0, 0, 0}};
    EXPECT_EQ(_nearest(std::span<const Lab>(x), std::span<const Lab>(ab)), (std::vector<std::int32_t>{0, 1, 0}));
    EXPECT_EQ(_nearest(std::span<const Lab>(x), std::span<const Lab>(ba)), (std::vector<std::int32_t>{0, 0, 1}));
    // Of two identical centres the first takes every colour.
    const std::vector<Lab> twins = {{5, 0, 0}, {1, 0, 0}, {1, 0, 0}};
    EXPECT_EQ(_nearest(std::span<const Lab>(x), std::span<const Lab>(twins)), (std::vector<std::int32_t>{1, 0, 1}));
}

TEST(Nearest, BlocksDoNotChangeResultsAndMatchTheScore) {
    Rng rng(7);
    std::vector<Lab> x(1003), c(11);
    auto draw = [&](Lab& v) { v = {(float)(rng.uniform() * 100), (float)(rng.uniform() * 200 - 100), (float)(rng.uniform() * 200 - 100)}; };
    for (Lab& v : x) draw(v);
    for (Lab& v : c) draw(v);
    const auto whole = _nearest(std::span<const Lab>(x), std::span<const Lab>(c));
    const auto small = _nearest(std::span<const Lab>(x), std::span<const Lab>(c), 7);
    EXPECT_EQ(whole, small);
    for (std::size_t i = 0; i < x.size(); ++i) {
        // The row-wise minimum of the float32 score, first index on ties.
        std::int32_t best = 0;
        float best_s = 0;
        for (std::size_t j = 0; j < c.size(); ++j) {
            const float cc = (c[j][0] * c[j][0] + c[j][1] * c[j][1]) + c[j][2] * c[j][2];
            const float dot = (x[i][0] * c[j][0] + x[i][1] * c[j][1]) + x[i][2] * c[j][2];
            const float s = cc - 2.0f * dot;
            if (j == 0 || s < best_s) {
                best_s = s;
                best = (std::int32_t)j;
            }
        }
        ASSERT_EQ(whole[i], best) << "row " << i;
    }
}

// ---------------------------------------------------------- weighted k-means

TEST(KMeans, SinglePointAndTooFewDistinctColours) {
    Rng rng(0);
    const std::vector<Lab64> one = {{10, 20, 30}};
    const std::vector<double> w1 = {7};
    KMeansResult r = _kmeans(one, 5, rng, std::span<const double>(w1));
    ASSERT_EQ(r.centers.size(), 1u);
    EXPECT_EQ(r.centers[0], one[0]);
    EXPECT_EQ(r.counts[0], 7.0);

    // Three distinct colours, each twice: seeding stops at three centres.
    const std::vector<Lab64> x = {{0, 0, 0}, {50, 0, 0}, {0, 0, 0}, {0, 40, 0}, {50, 0, 0}, {0, 40, 0}};
    const std::vector<double> w = {1, 2, 3, 4, 5, 6};
    Rng rng2(3);
    r = _kmeans(x, 10, rng2, std::span<const double>(w));
    ASSERT_EQ(r.centers.size(), 3u);
    for (std::size_t j = 0; j < 3; ++j) {
        const Lab64& c = r.centers[j];
        const double expect = c == Lab64{0, 0, 0} ? 4.0 : c == Lab64{50, 0, 0} ? 7.0 : c == Lab64{0, 40, 0} ? 10.0 : -1;
        EXPECT_EQ(r.counts[j], expect);
    }
}

TEST(KMeans, NonPositiveKGivesTheWeightedMean) {
    Rng rng(0);
    const std::vector<Lab64> x = {{0, 0, 0}, {10, 0, 0}, {0, 20, 0}};
    const std::vector<double> w = {1, 1, 2};
    const KMeansResult r = _kmeans(x, 0, rng, std::span<const double>(w));
    ASSERT_EQ(r.centers.size(), 1u);
    EXPECT_DOUBLE_EQ(r.centers[0][0], 2.5);
    EXPECT_DOUBLE_EQ(r.centers[0][1], 10.0);
    EXPECT_EQ(r.counts[0], 4.0);
}

TEST(KMeans, FirstDrawTakesTheFirstIndexWhoseCumulativeShareExceedsTheDraw) {
    std::vector<Lab64> x;
    std::vector<double> w;
    for (int i = 0; i < 10; ++i) {
        x.push_back({(double)i * 10, 0, 0});
        w.push_back(i + 1.0);
    }
    for (std::uint64_t seed : {0u, 1u, 2u, 3u, 4u}) {
        Rng probe(seed);
        const double u = probe.uniform();
        double run = 0;
        std::size_t expect = 0;
        while (true) {
            run += w[expect];
            if (run / 55.0 > u) break;
            ++expect;
        }
        Rng rng(seed);
        // No Lloyd iteration: the seeded centre comes back as drawn.
        const KMeansResult r = _kmeans(x, 1, rng, std::span<const double>(w), 0);
        ASSERT_EQ(r.centers.size(), 1u);
        EXPECT_EQ(r.centers[0], x[expect]) << "seed " << seed;
    }
}

TEST(KMeans, SameSeedSameCentresAndSeededCentresAreInputRows) {
    Rng gen(11);
    std::vector<Lab64> x(300);
    std::vector<double> w(300);
    for (std::size_t i = 0; i < x.size(); ++i) {
        x[i] = {gen.uniform() * 100, gen.uniform() * 50, gen.uniform() * 50};
        w[i] = 1 + std::floor(gen.uniform() * 10);
    }
    Rng a(5), b(5);
    const KMeansResult ra = _kmeans(x, 12, a, std::span<const double>(w));
    const KMeansResult rb = _kmeans(x, 12, b, std::span<const double>(w));
    EXPECT_EQ(ra.centers, rb.centers);
    EXPECT_EQ(ra.counts, rb.counts);
    EXPECT_EQ(ra.centers.size(), 12u);
    double total = 0;
    for (double c : ra.counts) {
        EXPECT_GT(c, 0.0);
        total += c;
    }
    double wsum = 0;
    for (double v : w) wsum += v;
    EXPECT_DOUBLE_EQ(total, wsum);

    Rng c(5);
    const KMeansResult seeded = _kmeans(x, 12, c, std::span<const double>(w), 0);
    for (const Lab64& s : seeded.centers) EXPECT_NE(std::find(x.begin(), x.end(), s), x.end());
}

TEST(Lloyd, EmptyCentreStaysAndZeroItersReturnsTheInput) {
    const std::vector<Lab64> x = {{0, 0, 0}, {2, 0, 0}, {4, 0, 0}};
    const std::vector<double> w = {1, 1, 2};
    const std::vector<Lab64> start = {{1, 0, 0}, {100, 0, 0}};
    EXPECT_EQ(_lloyd(x, w, start, 0), start);
    const std::vector<Lab64> out = _lloyd(x, w, start);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_DOUBLE_EQ(out[0][0], 2.5);
    EXPECT_EQ(out[1], (Lab64{100, 0, 0}));
    // A centre that ends without points is dropped from the k-means result.
    Rng rng(0);
    const KMeansResult r = _kmeans(x, 2, rng, std::span<const double>(w));
    for (double c : r.counts) EXPECT_GT(c, 0.0);
}

// ---------------------------------------------------------- flat area

TEST(FlatMask, StepsAlongAStraightEdge) {
    struct Case {
        float diff;  // added to green right of column 3
        int size;
        std::string row;  // expected flat pixels of every row
    };
    const Case cases[] = {
        {20.0f, 3, "111..111"},
        {20.0f, 5, "11....11"},
        {19.9f, 5, "11111111"},
        {-30.0f, 3, "111..111"},
    };
    for (const Case& c : cases) {
        ImageF img = solid(4, 8, {100, 100, 100});
        for (int r = 0; r < 4; ++r)
            for (int q = 4; q < 8; ++q) img(r, q, 1) += c.diff;
        const Mask flat = _flat_mask(img, all_valid(img), c.size);
        for (int r = 0; r < 4; ++r) {
            std::string got;
            for (int q = 0; q < 8; ++q) got += flat(r, q) ? '1' : '.';
            EXPECT_EQ(got, c.row) << "diff " << c.diff << " size " << c.size;
        }
    }
    // 19.9 in every channel at once is still flat: channels are not added.
    ImageF img = solid(4, 8, {100, 100, 100});
    paint(img, 0, 4, 4, 8, {119.9f, 119.9f, 119.9f});
    EXPECT_EQ(velkin::raster::count_set(_flat_mask(img, all_valid(img), 3)), 32);
}

TEST(FlatMask, InvalidPixelsStillShapeTheirNeighbours) {
    ImageF img = solid(5, 5, {10, 10, 10});
    img(2, 2, 0) = 200;  // stored colour of a transparent pixel
    Mask valid = all_valid(img);
    valid(2, 2) = 0;
    valid(0, 4) = 0;
    const Mask flat = _flat_mask(img, valid, 3);
    EXPECT_FALSE(flat(2, 2));
    EXPECT_FALSE(flat(1, 1));  // valid, but its window holds the odd colour
    EXPECT_FALSE(flat(0, 4));  // invalid
    EXPECT_TRUE(flat(0, 0));
    EXPECT_TRUE(flat(4, 4));
    // Narrower than the window: the window covers the whole axis.
    const ImageF thin = solid(2, 7, {1, 2, 3});
    const Mask f2 = _flat_mask(thin, all_valid(thin), 5);
    EXPECT_EQ(f2.height(), 2);
    EXPECT_EQ(velkin::raster::count_set(f2), 14);
    EXPECT_EQ(velkin::raster::count_set(_flat_mask(thin, Mask(2, 7), 5)), 0);
}

// ---------------------------------------------------------- fill inks

namespace {

// Histogram entries with their own colour codes, each painted as a block of
// the sampled picture.
struct Entries {
    std::vector<Lab64> x;
    std::vector<double> w;
    std::vector<std::int32_t> used;
    ImageF rgb;
    Mask base;

    Mask painted;  // the pixels of some entry: the valid ones

    explicit Entries(int h, int w_) : rgb(h, w_, 3, 0.0f), base(h, w_, 1, 1), painted(h, w_) {}

    // Adds an entry; its code is that of the colour (8i, 8, 8), i = entry number.
    std::size_t add(Lab64 lab, double weight) {
        const float red = (float)(8 * (x.size() + 1));
        x.push_back(lab);
        w.push_back(weight);
        used.push_back(detail::colour_code(red, 8, 8));
        return x.size() - 1;
    }
    void block(std::size_t e, int r0, int c0, int r1, int c1) {
        paint(rgb, r0, c0, r1, c1, {8.0f * (e + 1), 8, 8});
        for (int r = r0; r < r1; ++r)
            for (int c = c0; c < c1; ++c) painted(r, c) = 1;
    }

    InkPalette run(const std::vector<Lab64>& centers, double gate, double min_px, int step = 1) const {
        return _flat_fill_inks(centers, x, w, used, rgb, base, painted, step, gate, min_px);
    }
};

}  // namespace

TEST(FillInks, NothingFarOrTooLightAddsNothing) {
    Entries e(20, 20);
    e.add({50, 0, 0}, 100);
    e.add({52, 0, 0}, 100);
    e.block(0, 0, 0, 20, 10);
    e.block(1, 0, 10, 20, 20);
    const std::vector<Lab64> inks = {{51, 0, 0}, {0.1, 0.2, 0.3}};
    // Every entry within the gate: the inks come back as float32.
    EXPECT_EQ(e.run(inks, 1.5, 1.0), (InkPalette{{51, 0, 0}, {0.1f, 0.2f, 0.3f}}));
    // Far, but the best ball (both entries, 200) weighs less than 8 x min_px.
    EXPECT_EQ(e.run({{0, 0, 0}}, 1.0, 25.1).size(), 1u);
    const InkPalette added = e.run({{0, 0, 0}}, 1.0, 25.0);
    ASSERT_EQ(added.size(), 2u);
    EXPECT_EQ(added[1], (Lab{51, 0, 0}));
}

TEST(FillInks, CoreErosionIgnoresTheTwoOutermostRowsAndScalesByStep) {
    // One code over the whole 7 x 7 grid: the 21-cell disc leaves its 3 x 3
    // centre, 9 sampled pixels; the core must reach 2 x min_px.
    struct Case {
        int step;
        double min_px;
        std::size_t inks;
    };
    const Case cases[] = {{1, 4.5, 2}, {1, 4.6, 1}, {2, 18.0, 2}, {2, 18.1, 1}};
    for (const Case& c : cases) {
        Entries e(7, 7);
        e.add({60, 0, 0}, 1000);
        e.block(0, 0, 0, 7, 7);
        EXPECT_EQ(e.run({{0, 0, 0}}, 5.0, c.min_px, c.step).size(), c.inks) << c.step << " " << c.min_px;
    }
}

TEST(FillInks, ScatteredBallIsIgnoredAndTheNextFlatColourGetsItsInk) {
    Entries e(20, 20);
    const std::size_t scattered = e.add({30, 0, 0}, 500);
    const std::size_t solid_e = e.add({70, 0, 0}, 200);
    for (int r = 0; r < 10; ++r)
        for (int c = 0; c < 20; ++c)
            if ((r + c) % 2 == 0) e.block(scattered, r, c, r + 1, c + 1);
    e.block(solid_e, 10, 0, 20, 20);
    const InkPalette out = e.run({{0, 0, 0}}, 5.0, 10.0);
    EXPECT_EQ(out, (InkPalette{{0, 0, 0}, {70, 0, 0}}));
}

TEST(FillInks, AtMostSixteenInksHeaviestFirst) {
    Entries e(28, 35);
    for (int i = 0; i < 20; ++i) {
        const std::size_t k = e.add({10.0 + 4.0 * i, 0, 0}, 100.0 + i);
        e.block(k, 7 * (i / 5), 7 * (i % 5), 7 * (i / 5) + 7, 7 * (i % 5) + 7);
    }
    const InkPalette out = e.run({{0, 0, 0}}, 1.0, 4.0);
    ASSERT_EQ(out.size(), 17u);
    for (int n = 0; n < 16; ++n) EXPECT_EQ(out[1 + n][0], (float)(10.0 + 4.0 * (19 - n)));
}

TEST(FillInks, AcceptedBallIsNotAddedTwiceWhenTheGateIsBelowThePeakRadius) {
    // A (weight 100) and B1..B3 (60 each) lie within FILL_PEAK_DE of each
    // other; their ink lands 1.48 from A, farther than the gate 1.35, so A
    // stays far after its ink is added. C is a separate flat colour.
    struct Case {
        double gate;
    };
    for (const Case c : {Case{1.35}, Case{2.6}}) {
        Entries e(10, 60);
        const std::size_t a = e.add({50, 0, 0}, 100);
        const std::size_t b1 = e.add({50, 2.3, 0}, 60);
        const std::size_t b2 = e.add({50, 2.3, 0.3}, 60);
        const std::size_t b3 = e.add({50, 2.3, -0.3}, 60);
        const std::size_t cc = e.add({80, 0, 0}, 90);
        e.block(a, 0, 0, 10, 10);
        e.block(b1, 0, 10, 10, 20);
        e.block(b2, 0, 20, 10, 30);
        e.block(b3, 0, 30, 10, 40);
        e.block(cc, 0, 45, 10, 55);
        const InkPalette out = e.run({{0, 0, 0}}, c.gate, 10.0);
        ASSERT_EQ(out.size(), 3u) << "gate " << c.gate;
        const double a_mean = (60.0 * 2.3 * 3) / 280.0;
        EXPECT_EQ(out[1], to_lab32({50.0, a_mean, 0.0})) << "gate " << c.gate;
        EXPECT_EQ(out[2], (Lab{80, 0, 0})) << "gate " << c.gate;
    }
}

TEST(FillInks, SecondLookMeasuresAgainstTheColourTheInkStandsFor) {
    // One ink merged from a fill A (900 px) and a near flat area B (100 px):
    // it lies at their weighted mean, 0.9 of the way from B to A, within the
    // gate of B, so only the second look (against A, the ink's heaviest
    // entry) can find B. There B is far beyond SECOND_LOOK_DE, or beyond
    // the gate when that is smaller.
    struct Case {
        const char* name;
        double apart;  // L* distance of B from A
        bool solid;    // B a 10 x 10 block, or a strip 2 pixels high
        double gate;
        std::size_t inks;
    };
    const Case cases[] = {
        {"beyond the gate of the fill", 10.8, true, 10.35, 2},
        {"inside the gate, beyond the second-look distance", 6.0, true, 10.35, 2},
        {"within the second-look distance", 4.8, true, 10.35, 1},
        {"beyond, but no solid core", 10.8, false, 10.35, 1},
        {"a gate under the second-look distance holds", 3.2, true, 3.0, 2},
        {"within that smaller gate", 2.9, true, 3.0, 1},
    };
    const Lab64 a_lab = {60, 40, 50};
    for (const Case& c : cases) {
        Entries e(30, 50);
        const std::size_t a = e.add(a_lab, 900);
        const std::size_t b = e.add({60 - c.apart, 40, 50}, 100);
        e.block(a, 0, 0, 18, 50);
        if (c.solid)
            e.block(b, 20, 0, 30, 10);
        else
            e.block(b, 20, 0, 22, 50);
        const Lab64 merged = {60 - 0.1 * c.apart, 40, 50};
        const InkPalette out = e.run({merged}, c.gate, 10.0);
        ASSERT_EQ(out.size(), c.inks) << c.name;
        EXPECT_EQ(out[0], to_lab32(merged)) << c.name;
        if (c.inks == 2) {
            EXPECT_EQ(out[1], to_lab32(e.x[b])) << c.name;
        }
    }
}

TEST(FillInks, SecondLookSeesANoisyFlatAreaButNotCrumbs) {
    // A light-grey area on white paper whose pixels the noise shares out
    // between two bins 4.9 apart (a checkerboard): the ball around either
    // bin takes every second pixel, so no 21-cell disc lies inside it, yet
    // the pixels nearest the grey ink make one solid area. Crumbs of the same
    // grey (3 x 3 dabs, not flat, so not in the histogram) beside a small
    // block: the pixels nearest the ink are then mostly crumbs, and the core
    // is too small a share of them. A grey within twice the second-look
    // distance of the paper (8.8 and 8.3 off, 5.0 apart) is left to the
    // ordinary core test. The solid grey passes the ordinary test.
    const Rgb paper = {255, 255, 255};
    const Rgb grey = {204, 214, 221}, other = {196, 214, 229};         // 15.8 and 18.2 from the paper
    const Rgb pale = {226, 232, 236}, pale_other = {234, 232, 228};    // 8.8 and 8.3
    struct Case {
        const char* name;
        Rgb a, b;  // the area's two colours (b on every second pixel when noisy)
        int block_h, block_w;
        bool noisy;
        int crumbs;
        double min_px;
        std::size_t inks;
    };
    const Case cases[] = {
        {"noisy block", grey, other, 16, 24, true, 0, 10.0, 2},
        {"solid block", grey, other, 16, 24, false, 0, 10.0, 2},
        {"small noisy block", grey, other, 10, 10, true, 0, 2.0, 2},
        {"small noisy block among crumbs", grey, other, 10, 10, true, 20, 2.0, 1},
        {"noisy block near the paper", pale, pale_other, 16, 24, true, 0, 10.0, 1},
        {"solid block near the paper", pale, pale_other, 16, 24, false, 0, 10.0, 2},
    };
    for (const Case& c : cases) {
        ImageF img = solid(40, 60, paper);
        auto dab = [&](int r0, int c0, int h, int w) {
            for (int r = r0; r < r0 + h; ++r)
                for (int q = c0; q < c0 + w; ++q) paint(img, r, q, r + 1, q + 1, c.noisy && (r + q) % 2 ? c.b : c.a);
        };
        dab(4, 4, c.block_h, c.block_w);
        for (int i = 0; i < c.crumbs; ++i) dab(4 + 6 * (i / 5), 32 + 6 * (i % 5), 3, 3);
        const detail::ColourHistogram hist = detail::colour_histogram(img, all_valid(img), false);
        const std::vector<Lab64> inks = {to_lab64(srgb_to_lab(paper))};
        const InkPalette out = _flat_fill_inks(inks, hist.x, hist.w, hist.used, img, hist.base, hist.valid, hist.step,
                                               10.35, c.min_px);
        ASSERT_EQ(out.size(), c.inks) << c.name;
        if (c.inks == 2) {
            const double off = std::min(delta_e(out[1], srgb_to_lab(c.a)), delta_e(out[1], srgb_to_lab(c.b)));
            EXPECT_LT(off, 0.01) << c.name;
        }
    }
}

// ---------------------------------------------------------- the palette

TEST(BuildPalette, DerivedParameters) {
    EXPECT_DOUBLE_EQ(detail::merge_distance(1), 23.0);
    EXPECT_NEAR(detail::merge_distance(50), 13.1, 0.005);
    EXPECT_DOUBLE_EQ(detail::merge_distance(100), 3.0);
    EXPECT_EQ(detail::max_inks(1), 9);
    EXPECT_EQ(detail::max_inks(50), 36);
    EXPECT_EQ(detail::max_inks(85), 56);
    EXPECT_EQ(detail::max_inks(100), 64);
}

TEST(BuildPalette, NoUsablePixelsGivesWhite) {
    const ImageF img = solid(20, 20, {10, 200, 30});
    EXPECT_EQ(build_palette(img, Mask(20, 20), 50), (InkPalette{{100, 0, 0}}));
}

TEST(BuildPalette, SolidColoursGiveTheirOwnInks) {
    const Rgb red = {220, 40, 40}, blue = {40, 60, 200}, green = {30, 160, 60};
    ImageF one = solid(30, 30, red);
    expect_inks(build_palette(one, all_valid(one), 50, 25.0, 0, 0.0), {red});

    ImageF three = solid(40, 60, red);
    paint(three, 0, 20, 40, 40, blue);
    paint(three, 0, 40, 40, 60, green);
    expect_inks(build_palette(three, all_valid(three), 50, 25.0, 0, 0.0), {red, blue, green});
    expect_inks(build_palette(three, all_valid(three), 50), {red, blue, green});
    expect_inks(build_palette(three, all_valid(three), 100, 25.0, 0, 0.45, true), {red, blue, green});
}

TEST(BuildPalette, NearColoursMergeAtTheirWeightedMean) {
    // Different histogram bins, within 23 of each other (colors = 1).
    const Rgb a = {200, 60, 60}, b = {210, 70, 60};
    ImageF img = solid(20, 30, a);
    paint(img, 0, 18, 20, 30, b);
    const InkPalette p = build_palette(img, all_valid(img), 1, 25.0, 0, 0.0);
    ASSERT_EQ(p.size(), 1u);
    const Lab64 la = to_lab64(srgb_to_lab(a)), lb = to_lab64(srgb_to_lab(b));
    for (int k = 0; k < 3; ++k) EXPECT_FLOAT_EQ(p[0][k], (float)((la[k] * 360 + lb[k] * 240) / 600));
}

TEST(BuildPalette, SmallAreasGetNoInkOfTheirOwn) {
    const Rgb a = {230, 230, 230}, b = {20, 20, 120}, c = {200, 30, 30};
    ImageF img = solid(60, 60, a);
    paint(img, 30, 0, 60, 60, b);
    paint(img, 5, 5, 17, 17, c);  // 12 x 12: 64 flat pixels, below min_px
    expect_inks(build_palette(img, all_valid(img), 60, 100.0, 0, 0.0), {a, b});
    expect_inks(build_palette(img, all_valid(img), 60, 60.0, 0, 0.0), {a, b, c});

    // Every area below min_px: the heaviest ink alone.
    ImageF small = solid(10, 10, a);
    paint(small, 0, 6, 10, 10, b);
    expect_inks(build_palette(small, all_valid(small), 60, 1000.0, 0, 0.0), {a});
}

TEST(BuildPalette, MergingTakesTheFirstOfEquallyNearPairs) {
    struct Case {
        std::vector<Lab64> inks;
        double merge_de;
        std::vector<Lab64> expect;
    };
    const Case cases[] = {
        // (0,1) and (1,2) both 5 apart: (0,1) first, then nothing is near enough.
        {{{0, 0, 0}, {5, 0, 0}, {10, 0, 0}}, 6.0, {{2.5, 0, 0}, {10, 0, 0}}},
        // (0,1) and (0,2) both 5 apart: the smaller second index first.
        {{{0, 0, 0}, {5, 0, 0}, {0, 5, 0}}, 5.5, {{2.5, 0, 0}, {0, 5, 0}}},
        // Nothing below the (strict) distance.
        {{{0, 0, 0}, {5, 0, 0}}, 5.0, {{0, 0, 0}, {5, 0, 0}}},
    };
    for (const Case& c : cases) {
        std::vector<Lab64> inks = c.inks;
        std::vector<double> counts(inks.size(), 1.0);
        detail::merge_inks(inks, counts, c.merge_de);
        EXPECT_EQ(inks, c.expect);
    }
}

TEST(ColourHistogram, SamplingStepAndWeights) {
    struct Case {
        int h, w, step;
    };
    // Long strips keep at least four rows across: 10 x 20000 is sampled at
    // every second row (not every 14th, which leaves one), 20 x 20000 at
    // every fifth; 100 x 20000 and 1500 x 6000 (4:1) as by the longer side.
    for (const Case c : {Case{1000, 1500, 1}, Case{10, 1501, 2}, Case{3001, 20, 3}, Case{10, 20000, 2},
                         Case{20, 20000, 5}, Case{100, 20000, 14}, Case{1500, 6000, 4}, Case{3, 5000, 1}}) {
        ImageF img = solid(c.h, c.w, {100, 150, 200});
        const detail::ColourHistogram hist = detail::colour_histogram(img, all_valid(img), false);
        EXPECT_EQ(hist.step, c.step);
        ASSERT_EQ(hist.used.size(), 1u);
        const long long counted = velkin::raster::count_set(hist.base);
        EXPECT_EQ(hist.w[0], (double)counted * c.step * c.step);
        EXPECT_EQ(hist.base.height(), (c.h + c.step - 1) / c.step);
        EXPECT_EQ(hist.base.width(), (c.w + c.step - 1) / c.step);
    }
}

TEST(ColourHistogram, ThinStripCountsEveryValidPixel) {
    // A black bar over rows 2..7 of a strip 10 rows high: sampled at every
    // second row it is three rows of the grid, none of them flat under the
    // 5 x 5 window, yet it must reach the histogram. At 4:1 (40 x 10) the
    // flat pixels still decide.
    auto bar = [](int w) {
        ImageF img = solid(10, w, {255, 255, 255});
        for (int r = 2; r < 8; ++r)
            for (int c = w / 4; c < 3 * w / 4; ++c)
                for (int k = 0; k < 3; ++k) img(r, c, k) = 0.0f;
        return img;
    };
    for (int w : {2000, 20000}) {
        const ImageF img = bar(w);
        const detail::ColourHistogram hist = detail::colour_histogram(img, all_valid(img), false);
        EXPECT_EQ(hist.used, (std::vector<std::int32_t>{0, 32767})) << w;
        EXPECT_EQ(velkin::raster::count_set(hist.base), (long long)hist.base.size()) << w;
        const InkPalette pal = build_palette(img, all_valid(img), 1, 25.0, 0, 0.0);
        EXPECT_EQ(pal.size(), 2u) << w;
    }
    ImageF square = solid(10, 40, {255, 255, 255});
    for (int c = 0; c < 40; ++c) square(5, c, 0) = 0.0f;
    const detail::ColourHistogram hist = detail::colour_histogram(square, all_valid(square), false);
    EXPECT_LT(velkin::raster::count_set(hist.base), (long long)hist.base.size());
}

TEST(ColourHistogram, CodesOfEdgeValuesInBothLoopForms) {
    // A thin strip (every valid pixel counted) of clipped, truncated and NaN
    // channels, in runs of equal pixels and alone, not a whole number of
    // groups wide: every bin holds the pixels of its colour_code, with the
    // wide loops and the plain ones.
    const float values[] = {-1.0f, -0.0f, 0.0f, 7.99f, 8.0f, 100.5f, 254.9f, 255.0f, 255.5f, 300.0f,
                            INFINITY, -INFINITY, NAN};
    ImageF img(3, 61, 3);
    for (std::size_t p = 0; p < img.pixels(); ++p)
        for (int k = 0; k < 3; ++k) img[3 * p + k] = values[(p / (p % 5 == 0 ? 1 : 9) + 4 * k) % 13];
    std::vector<double> want(32768, 0.0);
    for (std::size_t p = 0; p < img.pixels(); ++p) want[detail::colour_code(img[3 * p], img[3 * p + 1], img[3 * p + 2])] += 1.0;
    for (bool wide : {true, false}) {
        velkin::core::allow_avx2(wide);
        const detail::ColourHistogram hist = detail::colour_histogram(img, all_valid(img), false);
        std::vector<double> got(32768, 0.0);
        for (std::size_t j = 0; j < hist.used.size(); ++j) got[hist.used[j]] = hist.w[j];
        EXPECT_EQ(got, want) << wide;
    }
    velkin::core::allow_avx2(true);
}

TEST(ColourHistogram, FewFlatPixelsCountAllValidOnes) {
    // A noise picture: nowhere flat, so the valid pixels form the base.
    Rng rng(1);
    ImageF img(12, 12, 3);
    for (std::size_t i = 0; i < img.size(); ++i) img[i] = (float)std::floor(rng.uniform() * 256);
    Mask valid = all_valid(img);
    valid(0, 0) = 0;
    const detail::ColourHistogram hist = detail::colour_histogram(img, valid, false);
    EXPECT_EQ(hist.base, valid);
    double total = 0;
    for (double v : hist.w) total += v;
    EXPECT_EQ(total, 143.0);
}

TEST(ColourHistogram, FineFlatMaskIsTakenAtFullResolution) {
    // A step between full-resolution columns 100 and 101 of a 1600 wide
    // picture (step 2): the fine mask (window 3, full resolution) loses
    // columns 100 and 101 only, so sampled column 49 (picture column 98)
    // stays flat; the coarse one (window 5 on the sampled grid) loses it.
    ImageF img = solid(40, 1600, {50, 50, 50});
    paint(img, 0, 101, 40, 1600, {50, 200, 50});
    const auto fine = detail::colour_histogram(img, all_valid(img), true);
    const auto coarse = detail::colour_histogram(img, all_valid(img), false);
    ASSERT_EQ(fine.step, 2);
    ASSERT_EQ(fine.base.height(), 20);
    EXPECT_TRUE(fine.base(10, 49));
    EXPECT_FALSE(fine.base(10, 50));
    EXPECT_TRUE(fine.base(10, 51));
    EXPECT_FALSE(coarse.base(10, 49));
    EXPECT_TRUE(coarse.base(10, 48));
}

// ---------------------------------------------------------- determinism

namespace {

// Gradients, flat shapes and seeded noise: many histogram bins, k-means
// draws, outlier inks, merges and fill inks.
ImageF busy_picture() {
    const int h = 240, w = 320;
    ImageF img(h, w, 3);
    Rng rng(42);
    for (int r = 0; r < h; ++r)
        for (int c = 0; c < w; ++c) {
            img(r, c, 0) = (float)std::floor(255.0 * c / (w - 1));
            img(r, c, 1) = (float)std::floor(255.0 * r / (h - 1));
            img(r, c, 2) = (float)std::floor(128 + 60 * std::sin(c * 0.05) + rng.uniform() * 6);
        }
    paint(img, 20, 20, 90, 120, {250, 240, 30});
    paint(img, 120, 40, 220, 100, {20, 20, 20});
    paint(img, 60, 180, 200, 300, {240, 240, 245});
    paint(img, 100, 200, 140, 260, {200, 20, 90});
    return img;
}

std::string palette_bytes() {
    const ImageF img = busy_picture();
    const Mask valid = all_valid(img);
    std::string bytes;
    for (bool fine : {false, true}) {
        const InkPalette p = build_palette(img, valid, 70, 4.0, 0, 0.45, fine);
        bytes.append(reinterpret_cast<const char*>(p.data()), p.size() * sizeof(Lab));
        bytes.push_back('|');
    }
    return bytes;
}

constexpr const char* BYTES_VAR = "VELKIN_PALETTE_BYTES_OUT";

}  // namespace

// Runs only as the child of the test below.
TEST(PaletteDeterminism, ChildWritesPaletteBytes) {
    const char* out = std::getenv(BYTES_VAR);
    if (!out) GTEST_SKIP() << "runs as a child process of SameBytesInAnotherProcess";
    std::ofstream f(out, std::ios::binary);
    const std::string bytes = palette_bytes();
    f.write(bytes.data(), (std::streamsize)bytes.size());
    ASSERT_TRUE(f.good());
}

TEST(PaletteDeterminism, SameBytesInAnotherProcess) {
    const std::string here = palette_bytes();
    EXPECT_EQ(here, palette_bytes());
    EXPECT_GT(here.size(), 10 * sizeof(Lab));

    const std::filesystem::path exe = velkin::platform::executable_path();
    ASSERT_FALSE(exe.empty());
    const std::filesystem::path out = std::filesystem::temp_directory_path() /
                                      ("velkin_palette_" + std::to_string(velkin::platform::current_process_id()) + ".bin");
    std::filesystem::remove(out);
    // The child inherits the variable; this process's own run of the child
    // test has come before (and a run on its own is one process per test).
    velkin::platform::set_env_path(BYTES_VAR, out);
    velkin::platform::SpawnRequest child;
    child.program = exe;
    child.argv = {exe.string(), "--gtest_filter=PaletteDeterminism.ChildWritesPaletteBytes"};
    child.null_stdio = true;
    const velkin::platform::ExitStatus status = velkin::platform::wait_for_exit(velkin::platform::spawn(child));
    ASSERT_TRUE(status.ok()) << status.describe();
    std::string there;
    {
        std::ifstream f(out, std::ios::binary);  // closed before the removal: Windows keeps open files
        there.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    }
    std::filesystem::remove(out);
    EXPECT_EQ(there.size(), here.size());
    EXPECT_TRUE(there == here) << "the child process built a different palette";
}

TEST(BuildPalette, SameHistogramAndInksOnAnyThreadCount) {
    // Soft blobs of colour with fractional noise over a large picture
    // (sampled with step 2), and a fine-palette run at full resolution.
    Rng rng(31);
    const int H = 1700, W = 900;
    ImageF img(H, W, 3);
    Mask valid(H, W, 1, 1);
    const Rgb blob[4] = {{200, 40, 40}, {30, 160, 90}, {240, 240, 235}, {60, 60, 200}};
    for (int r = 0; r < H; ++r)
        for (int c = 0; c < W; ++c) {
            const Rgb& b = blob[(r / 300 + c / 250) % 4];
            for (int k = 0; k < 3; ++k) img(r, c, k) = b[k] + (float)(rng.uniform() * 30.0 - 15.0);
            if (rng.uniform() < 0.01) valid(r, c) = 0;
        }
    const int saved = velkin::core::thread_budget();
    for (bool fine : {false, true}) {
        velkin::core::set_thread_budget(1);
        const detail::ColourHistogram one = detail::colour_histogram(img, valid, fine);
        const InkPalette pal_one = build_palette(img, valid, 60, 25.0, 0, 0.6, fine);
        velkin::core::set_thread_budget(8);
        const detail::ColourHistogram many = detail::colour_histogram(img, valid, fine);
        EXPECT_EQ(many.used, one.used) << fine;
        EXPECT_EQ(many.w, one.w) << fine;
        EXPECT_TRUE(many.x == one.x) << fine;
        EXPECT_EQ(many.base, one.base) << fine;
        EXPECT_EQ(build_palette(img, valid, 60, 25.0, 0, 0.6, fine), pal_one) << fine;
    }
    velkin::core::set_thread_budget(saved);
}
