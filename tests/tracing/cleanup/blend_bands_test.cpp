#include "tracing/cleanup/blend_bands.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <tuple>
#include <utility>
#include <vector>

#include "core/parallel.h"
#include "core/random.h"
#include "raster/distance.h"
#include "raster/label.h"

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
    // The form into given masks takes each over, whatever the last reach
    // left in them.
    velkin::raster::Mask out, gap;
    for (double reach : {0.0, 0.5, 1.0, 1.4142135623730951, 1.5, 2.0, 2.2360679774997898, 3.5, 5.9, 6.4, 24.0, 24.5, 30.0, 3.0}) {
        const velkin::raster::Mask got = cleanup::detail::within_distance(seed, reach);
        for (std::size_t i = 0; i < seed.size(); ++i)
            ASSERT_EQ(got[i] != 0, dist[i] <= reach) << "reach " << reach << " at " << i;
        cleanup::detail::within_distance_into(seed, reach, out, gap);
        ASSERT_EQ(out, got) << "reach " << reach;
    }
}

namespace {

int count_label(const ImageI& lbl, int v) {
    int n = 0;
    for (std::size_t i = 0; i < lbl.size(); ++i) n += lbl[i] == v ? 1 : 0;
    return n;
}

// Fills rows [r0, r1) of f with columns of one grey per ink from `cols`
// (ink, grey) in turn.
void columns(Fixture& f, int r0, int r1, const std::vector<std::pair<int, float>>& cols) {
    for (int r = r0; r < r1; ++r)
        for (int c = 0; c < (int)cols.size(); ++c) {
            f.lbl(r, c) = cols[(std::size_t)c].first;
            for (int k = 0; k < 3; ++k) f.rgb(r, c, k) = cols[(std::size_t)c].second;
        }
}

}  // namespace

TEST(BlendBands, LaterInkSeesTheBandAnEarlierSplitHandedIt) {
    // Ink 1 (80, 110) lies between ink 0 (60) and ink 2 (130, 150) and splits
    // first, handing its right column to ink 2. Ink 2, now three columns
    // between inks 0 and 3, splits in turn; judged without that column it
    // would find its own ink in its ring and stay. Every thread count must
    // see the handed column.
    const int old = velkin::core::thread_budget();
    for (int threads : {1, 2, 8}) {
        velkin::core::set_thread_budget(threads);
        Fixture f{ImageI(20, 6), ImageF(20, 6, 3)};
        columns(f, 0, 20, {{0, 60.0f}, {1, 80.0f}, {1, 110.0f}, {2, 130.0f}, {2, 150.0f}, {3, 180.0f}});
        EXPECT_TRUE(split_blend_bands(f.lbl, f.rgb, 4, 4.0)) << threads;
        EXPECT_EQ(count_label(f.lbl, 1), 0) << threads;
        EXPECT_EQ(count_label(f.lbl, 2), 0) << threads;
        EXPECT_EQ(count_label(f.lbl, 0) + count_label(f.lbl, 3), 120) << threads;
    }
    velkin::core::set_thread_budget(old);
}

TEST(BlendBands, SeededStripesGiveTheSameLabelsOnAnyThreadCount) {
    // Blocks of rows, each a random run of columns: flat inks of their own
    // grey and ramps between their neighbours' greys of one band ink or two
    // side by side, some the wrong way, some too thick; inks are
    // numbered at random so that the splits of one ink hand pixels to inks
    // judged after it in the same batch. Every thread count must end with the labels of one.
    for (std::uint64_t seed : {5u, 17u, 23u}) {
        velkin::core::Rng rng(seed);
        auto at = [&](int lo, int hi) { return lo + (int)(rng.uniform() * (hi - lo)); };
        const int n_ink = 16, H = 96, W = 260;
        std::vector<float> grey((std::size_t)n_ink);
        for (float& g : grey) g = (float)at(20, 235);
        Fixture f{ImageI(H, W), ImageF(H, W, 3)};
        for (int r0 = 0; r0 < H; r0 += 24) {
            std::vector<std::pair<int, float>> cols;
            // Each block draws on its own four inks.
            const int ink0 = r0 / 24 * 4;
            int last = ink0 + at(0, 4);
            while ((int)cols.size() < W) {
                for (int i = at(1, 14); i > 0; --i) cols.push_back({last, grey[(std::size_t)last]});
                // One ramp of two to six columns: one band ink, or two
                // side by side.
                const int next = ink0 + at(0, 4), band = ink0 + at(0, 4), band2 = ink0 + at(0, 4);
                const int wide = at(2, 7), cut = wide >= 4 ? at(2, wide - 1) : wide;
                const bool wrong = at(0, 5) == 0;
                for (int i = 0; i < wide; ++i) {
                    const float t = (float)(i + 1) / (float)(wide + 1);
                    const float lo = grey[(std::size_t)last], hi = grey[(std::size_t)next];
                    cols.push_back({i < cut ? band : band2, wrong ? hi + (lo - hi) * t : lo + (hi - lo) * t});
                }
                last = next;
            }
            cols.resize((std::size_t)W);
            columns(f, r0, r0 + 24, cols);
        }
        const ImageI start = f.lbl;
        const int old = velkin::core::thread_budget();
        velkin::core::set_thread_budget(1);
        ImageI one = start;
        const bool changed = split_blend_bands(one, f.rgb, n_ink, 4.0);
        EXPECT_TRUE(changed) << seed;
        for (int threads : {2, 3, 8}) {
            velkin::core::set_thread_budget(threads);
            ImageI many = start;
            EXPECT_EQ(split_blend_bands(many, f.rgb, n_ink, 4.0), changed) << seed << " " << threads;
            EXPECT_EQ(many, one) << seed << " " << threads;
        }
        velkin::core::set_thread_budget(old);
    }
}

TEST(BlendBands, MeanIsCertainOnlyWhenEverySumInReachRoundsAlike) {
    using cleanup::detail::mean_is_certain;
    using cleanup::detail::running_sum_bound;
    const float one_up = std::nextafter(1.0f, 2.0f);
    auto sum_of = [](std::initializer_list<float> px) {
        RgbSum s;
        for (float v : px) {
            const float p[3] = {v, v, v};
            s.add(p);
        }
        return s;
    };
    RgbSum nan_sum = sum_of({1.0f});
    nan_sum.g = std::nan("");
    RgbSum lost = sum_of({1.0f});
    lost.n = -1;
    const struct {
        const char* name;
        RgbSum est;
        double err;
        bool certain;
    } cases[] = {
        {"exact sum well inside a float", sum_of({10.0f, 20.0f, 40.0f}), 0.0, true},
        {"small known error inside a float", sum_of({10.0f, 20.0f, 40.0f}), 1e-9, true},
        {"error wider than a float step", sum_of({10.0f, 20.0f, 40.0f}), 1e-4, false},
        // The mean 1 + 2^-24 lies halfway between two floats: the tiniest
        // error either way rounds it differently.
        {"halfway between two floats", sum_of({1.0f, one_up}), 0.0, false},
        {"no pixels", RgbSum{}, 0.0, true},
        {"a count below zero", lost, 0.0, false},
        {"not a number", nan_sum, 0.0, false},
        {"negative error", sum_of({10.0f}), -1.0, false},
    };
    for (const auto& k : cases)
        EXPECT_EQ(mean_is_certain(k.est, {k.err, k.err, k.err}), k.certain) << k.name;

    // Random pixels summed in two orders: whenever the other order's sum,
    // with its running-sum bound, is certain, its mean is the raster order's.
    velkin::core::Rng rng(7);
    int certain = 0;
    for (int trial = 0; trial < 300; ++trial) {
        const int n = 1 + (int)(rng.uniform() * 3000);
        std::vector<float> px((std::size_t)n);
        for (float& v : px) v = (float)(rng.uniform() * 255.0);
        RgbSum fwd, back;
        for (int i = 0; i < n; ++i) {
            const float a[3] = {px[(std::size_t)i], px[(std::size_t)i] * 0.5f, px[(std::size_t)i] * 1e-3f};
            fwd.add(a);
            const float b[3] = {px[(std::size_t)(n - 1 - i)], px[(std::size_t)(n - 1 - i)] * 0.5f,
                                px[(std::size_t)(n - 1 - i)] * 1e-3f};
            back.add(b);
        }
        const std::array<double, 3> err = {running_sum_bound(n, back.r), running_sum_bound(n, back.g),
                                           running_sum_bound(n, back.b)};
        if (!mean_is_certain(back, err)) continue;
        ++certain;
        ASSERT_EQ(back.mean(), fwd.mean()) << trial;
    }
    EXPECT_GT(certain, 250);
}

TEST(BlendBands, FollowedInkSumsGiveTheColoursOfARescan) {
    // Stripes of inks with ramps between them, every pixel's grey carrying
    // a random fraction, so that sums taken in another order round
    // differently. A pixel below zero outside every ink (label n_ink, far
    // from the bands) turns the followed sums off: the labels must be the
    // same either way.
    for (std::uint64_t seed : {3u, 11u}) {
        velkin::core::Rng rng(seed);
        auto at = [&](int lo, int hi) { return lo + (int)(rng.uniform() * (hi - lo)); };
        const int n_ink = 6, H = 200, W = 160;
        std::vector<float> grey((std::size_t)n_ink);
        for (float& g : grey) g = (float)at(20, 235);
        Fixture f{ImageI(H, W), ImageF(H, W, 3)};
        std::vector<std::pair<int, float>> cols;
        int last = 0;
        while ((int)cols.size() < W - 12) {
            for (int i = at(3, 12); i > 0; --i) cols.push_back({last, grey[(std::size_t)last]});
            const int next = at(0, n_ink), band = at(0, n_ink), wide = at(2, 5);
            for (int i = 0; i < wide; ++i) {
                const float t = (float)(i + 1) / (float)(wide + 1);
                cols.push_back({band, grey[(std::size_t)last] + (grey[(std::size_t)next] - grey[(std::size_t)last]) * t});
            }
            last = next;
        }
        cols.resize((std::size_t)W - 12, {last, grey[(std::size_t)last]});
        for (int i = 0; i < 11; ++i) cols.push_back({0, grey[0]});
        cols.push_back({n_ink, 0.0f});
        columns(f, 0, H, cols);
        for (std::size_t i = 0; i < f.rgb.size(); ++i)
            if (f.rgb[i] > 0.0f) f.rgb[i] += (float)(rng.uniform() * 0.9 - 0.45);
        const ImageI start = f.lbl;
        ImageI followed = start;
        const bool changed = split_blend_bands(followed, f.rgb, n_ink, 4.0);
        EXPECT_TRUE(changed) << seed;
        for (int r = 0; r < H; ++r) f.rgb(r, W - 1, 1) = -1.0f;
        ImageI rescanned = start;
        EXPECT_EQ(split_blend_bands(rescanned, f.rgb, n_ink, 4.0), changed) << seed;
        EXPECT_EQ(followed, rescanned) << seed;
    }
}

TEST(BlendBands, SizesAndBoxesInOneScanMatchTheRasterOnes) {
    // Random masks, sparse to dense, labelled; runs of one label that end at
    // the right edge, single pixels and one-row pictures included.
    velkin::core::Rng rng(41);
    for (const auto& [h, w, density] : std::vector<std::tuple<int, int, double>>{
             {1, 1, 1.0}, {1, 40, 0.5}, {40, 1, 0.5}, {23, 57, 0.1}, {23, 57, 0.5}, {64, 64, 0.9}, {5, 5, 0.0}}) {
        velkin::raster::Mask m(h, w);
        for (std::size_t i = 0; i < m.size(); ++i) m[i] = rng.uniform() < density ? 1 : 0;
        const velkin::raster::Labels l = velkin::raster::label(m, velkin::raster::Connectivity::Eight);
        std::vector<long long> sizes;
        std::vector<velkin::raster::Box> boxes;
        cleanup::detail::sizes_and_boxes(l.labels, l.count, sizes, boxes);
        std::vector<long long> want = velkin::raster::label_sizes(l.labels, l.count);
        want[0] = 0;
        EXPECT_EQ(sizes, want) << h << "x" << w << " " << density;
        EXPECT_EQ(boxes, velkin::raster::find_objects(l.labels, l.count)) << h << "x" << w << " " << density;
    }
}

TEST(BlendBands, InkDistancesAtOwnPixelsEqualTheDistanceTransform) {
    // Random labels 0 .. 2 (sparse to dense), a box inside the picture and
    // scattered own pixels; a box without the second ink, one row of own
    // pixels, and a box large enough to be measured on several threads.
    velkin::core::Rng rng(7);
    struct Case {
        int h, w;
        double dense, own;
        velkin::raster::Box box;
        bool no_second;
    };
    for (const Case& k : std::vector<Case>{{1, 1, 0.5, 1.0, {0, 0, 1, 1}, false},
                                           {20, 30, 0.05, 0.3, {2, 3, 17, 29}, false},
                                           {20, 30, 0.6, 0.5, {0, 0, 20, 30}, true},
                                           {9, 40, 0.2, 0.0, {1, 0, 8, 40}, false},
                                           {520, 530, 0.002, 0.004, {3, 4, 519, 527}, false}}) {
        ImageI lbl(k.h, k.w);
        for (std::size_t i = 0; i < lbl.size(); ++i) {
            const double x = rng.uniform();
            lbl[i] = x < k.dense ? 1 : (x < 2 * k.dense && !k.no_second ? 2 : 0);
        }
        velkin::raster::Mask own(k.box.height(), k.box.width());
        for (std::size_t i = 0; i < own.size(); ++i) own[i] = rng.uniform() < k.own ? 1 : 0;
        if (k.own == 0.0) std::fill(own.row(3), own.row(3) + own.width(), 1);
        const std::int32_t ink[2] = {1, 2};
        std::vector<double> got[2];
        cleanup::detail::ink_distances(lbl, k.box, own, ink, got);
        for (int j = 0; j < 2; ++j) {
            velkin::raster::Mask m(k.box.height(), k.box.width());
            for (int r = 0; r < m.height(); ++r)
                for (int c = 0; c < m.width(); ++c) m(r, c) = lbl(k.box.r0 + r, k.box.c0 + c) == ink[j] ? 0 : 1;
            const velkin::raster::ImageD want = velkin::raster::distance_transform_edt(m);
            std::vector<double> at;
            for (std::size_t i = 0; i < own.size(); ++i)
                if (own[i]) at.push_back(want[i]);
            ASSERT_EQ(got[j].size(), at.size()) << k.h << "x" << k.w;
            for (std::size_t i = 0; i < at.size(); ++i)
                ASSERT_EQ(std::memcmp(&got[j][i], &at[i], sizeof(double)), 0) << k.h << "x" << k.w << " ink " << j << " at " << i;
        }
    }
}

TEST(BlendBands, MaskedComponentsAreTheLooseOnesOfTheMask) {
    // Random labels (some out of range) and masks, sparse to dense; one
    // row, one column, and widths that are no multiple of eight.
    velkin::core::Rng rng(13);
    for (const auto& [h, w, density] : std::vector<std::tuple<int, int, double>>{
             {1, 1, 1.0}, {1, 45, 0.5}, {45, 1, 0.5}, {33, 61, 0.1}, {33, 61, 0.7}, {64, 64, 1.0}, {9, 17, 0.0}}) {
        ImageI lbl(h, w);
        velkin::raster::Mask keep(h, w);
        BodyMap body(h, w);
        for (std::size_t i = 0; i < lbl.size(); ++i) {
            lbl[i] = (int)(rng.uniform() * 5.0) - 1;
            keep[i] = rng.uniform() < density ? 1 : 0;
            body[i] = keep[i] ? (std::int16_t)-1 : (std::int16_t)0;
        }
        Components got, want;
        cleanup::detail::label_masked_components(lbl, 3, keep, got);
        label_loose_components(lbl, 3, body, nullptr, want);
        EXPECT_EQ(got.count, want.count) << h << "x" << w << " " << density;
        EXPECT_EQ(got.id, want.id) << h << "x" << w << " " << density;
        EXPECT_EQ(got.label, want.label) << h << "x" << w << " " << density;
        EXPECT_EQ(got.size, want.size) << h << "x" << w << " " << density;
        EXPECT_EQ(got.box, want.box) << h << "x" << w << " " << density;
    }
}
