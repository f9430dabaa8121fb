#include "tracing/cleanup/unify_lines.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <tuple>

#include "cleanup1_fixtures.h"
#include "core/random.h"
#include "raster/label.h"
#include "raster/morphology.h"

using namespace velkin::tracing::cleanup;
using namespace cleanup_test;

namespace {

const Rgb INK1{100, 100, 200}, INK2{104, 102, 196}, PAGE{250, 250, 250}, BLOCK{30, 160, 60};

// A one-pixel line on row 3 from column 2, `first` pixels of ink 1 then
// `second` of ink 2, on a page of label `page`.
LabelImage line_picture(int first, int second, int page) {
    LabelImage lbl = filled(7, first + second + 4, page);
    paint(lbl, 3, 2, 4, 2 + first, 1);
    paint(lbl, 3, 2 + first, 4, 2 + first + second, 2);
    return lbl;
}

}  // namespace

TEST(UnifyLines, SwitchesOff) {
    LabelImage lbl = line_picture(6, 4, 0);
    const LabelImage orig = lbl;
    const ImageF rgb = picture_of(lbl, {{0, PAGE}, {1, INK1}, {2, INK2}});
    EXPECT_FALSE(unify_lines(lbl, rgb, 3, 1.5, 0.0));
    EXPECT_FALSE(unify_lines(lbl, rgb, 3, 0.0, 10.0));
    EXPECT_FALSE(unify_lines(lbl, rgb, 1, 1.5, 10.0));
    EXPECT_EQ(lbl, orig);
}

TEST(UnifyLines, SplitLineGoesToTheInkWithMorePixels) {
    struct Case {
        int first, second, page, n_ink;
        int winner;
    };
    const Case cases[] = {
        {60, 40, 0, 3, 1},
        {40, 60, 0, 3, 2},
        {50, 50, 0, 3, 1},  // equal counts: the lower ink
        {60, 40, 3, 3, 1},  // on transparent pixels (label n_ink)
    };
    for (const Case& c : cases) {
        LabelImage lbl = line_picture(c.first, c.second, c.page);
        const ImageF rgb = picture_of(lbl, {{0, PAGE}, {1, INK1}, {2, INK2}, {3, PAGE}});
        EXPECT_TRUE(unify_lines(lbl, rgb, c.n_ink, 1.5, 10.0));
        EXPECT_EQ(count_label(lbl, c.winner), c.first + c.second) << c.first << "/" << c.second;
        EXPECT_EQ(count_label(lbl, c.page), 7 * (c.first + c.second + 4) - c.first - c.second);
    }
}

TEST(UnifyLines, InksExactlyMaxDeApartAreNotPaired) {
    LabelImage lbl = line_picture(6, 4, 0);
    const ImageF rgb = picture_of(lbl, {{0, PAGE}, {1, INK1}, {2, INK2}});
    const double d = lab_de(INK1, INK2);
    ASSERT_LT(d, 10.0);
    EXPECT_FALSE(unify_lines(lbl, rgb, 3, 1.5, d));
    EXPECT_TRUE(unify_lines(lbl, rgb, 3, 1.5, std::nextafter(d, 100.0)));
    EXPECT_EQ(count_label(lbl, 1), 10);
}

TEST(UnifyLines, ThickBodiesAndUnsharedThinPartsStay) {
    // A thick block of ink 2 (label 2) with a one-pixel line of ink 1
    // running into its side: the line's component holds no thin pixel of
    // ink 2, so nothing changes.
    LabelImage lbl = filled(12, 24, 0);
    paint(lbl, 1, 12, 11, 22, 2);
    paint(lbl, 5, 1, 6, 12, 1);
    const ImageF rgb = picture_of(lbl, {{0, PAGE}, {1, INK1}, {2, INK2}});
    LabelImage same = lbl;
    EXPECT_FALSE(unify_lines(same, rgb, 3, 1.5, 10.0));
    EXPECT_EQ(same, lbl);

    // The same line made partly of ink 2: its thin part becomes ink 1. The
    // block of ink 2 keeps every pixel, and so does the line pixel next to
    // the block, which the plus centred in the block's side covers.
    paint(lbl, 5, 8, 6, 12, 2);
    const ImageF rgb2 = picture_of(lbl, {{0, PAGE}, {1, INK1}, {2, INK2}});
    EXPECT_TRUE(unify_lines(lbl, rgb2, 3, 1.5, 10.0));
    EXPECT_EQ(count_label(lbl, 1), 10);
    EXPECT_EQ(count_label(lbl, 2), 101);
    for (int c = 1; c < 11; ++c) EXPECT_EQ(lbl(5, c), 1);
    EXPECT_EQ(lbl(5, 11), 2);
}

TEST(UnifyLines, SquareCornersAreThinUnderThePlusOnly) {
    // Block of ink 2 with a diagonal tail of ink 1 leaving its corner. Under
    // the plus (max_thick 2) the corner pixel is thin and joins the tail's
    // component, which goes to ink 1 with the corner; under the 3 x 3 square
    // (max_thick 2.5) the corner is body and nothing is shared.
    for (double thick : {2.0, 2.5}) {
        LabelImage lbl = filled(14, 14, 0);
        paint(lbl, 6, 6, 12, 12, 2);
        for (int q = 1; q <= 4; ++q) lbl(6 - q, 6 - q) = 1;
        const ImageF rgb = picture_of(lbl, {{0, PAGE}, {1, INK1}, {2, INK2}});
        const bool changed = unify_lines(lbl, rgb, 3, thick, 10.0);
        EXPECT_EQ(changed, thick == 2.0);
        EXPECT_EQ(lbl(6, 6), thick == 2.0 ? 1 : 2);
    }
}

TEST(UnifyLines, InkThatLosesEverythingIsSkippedLater) {
    // Three near inks on one line: 1 and 2 closest, then 2 and 3. Ink 2 gives
    // all its pixels to 1; the pair (2, 3) is skipped, and (1, 3) finally
    // gives the line to the ink with more pixels.
    LabelImage lbl = filled(5, 40, 0);
    paint(lbl, 2, 2, 3, 14, 1);
    paint(lbl, 2, 14, 3, 22, 2);
    paint(lbl, 2, 22, 3, 38, 3);
    const ImageF rgb = picture_of(lbl, {{0, PAGE}, {1, Rgb{100, 100, 200}}, {2, Rgb{101, 100, 199}},
                                        {3, Rgb{106, 103, 194}}});
    EXPECT_TRUE(unify_lines(lbl, rgb, 4, 1.5, 10.0));
    EXPECT_EQ(count_label(lbl, 2), 0);
    EXPECT_EQ(count_label(lbl, 1), 36);  // 20 of 1 (after taking 2) against 16 of 3
}

namespace {

// The pass as its steps read, one whole-picture mask per ink, to check the
// run-based pass against.
LabelImage unify_reference(LabelImage lbl, const ImageF& rgb, int n_ink, double max_thick, double max_de) {
    using velkin::raster::Mask;
    const auto sums = label_rgb_sums(lbl, rgb, n_ink);
    std::vector<std::tuple<double, int, int>> pairs;
    for (int i = 0; i < n_ink; ++i)
        for (int j = i + 1; j < n_ink; ++j) {
            if (sums[i].n == 0 || sums[j].n == 0) continue;
            const double d = velkin::tracing::delta_e(velkin::tracing::to_lab64(sums[i].lab()),
                                                      velkin::tracing::to_lab64(sums[j].lab()));
            if (d < max_de) pairs.emplace_back(d, i, j);
        }
    std::sort(pairs.begin(), pairs.end());
    const Mask disk = velkin::raster::structure_disk(std::max(1.0, max_thick / 2.0));
    std::map<int, Mask> thin;
    auto mask_of = [&](int k) {
        Mask m(lbl.height(), lbl.width());
        for (std::size_t p = 0; p < lbl.size(); ++p) m[p] = lbl[p] == k;
        return m;
    };
    auto thin_of = [&](int k, const Mask& m) -> const Mask& {
        if (!thin.count(k)) {
            const Mask o = _open(m, disk);
            Mask t = m;
            for (std::size_t p = 0; p < t.size(); ++p) t[p] = m[p] && !o[p];
            thin[k] = t;
        }
        return thin[k];
    };
    for (const auto& [d, i, j] : pairs) {
        const Mask mi = mask_of(i), mj = mask_of(j);
        if (velkin::raster::count_set(mi) == 0 || velkin::raster::count_set(mj) == 0) continue;
        const Mask ti = thin_of(i, mi), tj = thin_of(j, mj);
        Mask u = ti;
        for (std::size_t p = 0; p < u.size(); ++p) u[p] = ti[p] || tj[p];
        const auto comps = velkin::raster::label(u, velkin::raster::Connectivity::Eight);
        std::vector<long long> ci(comps.count + 1), cj(comps.count + 1);
        for (std::size_t p = 0; p < u.size(); ++p) {
            ci[comps.labels[p]] += ti[p];
            cj[comps.labels[p]] += tj[p];
        }
        bool shared = false;
        for (int c = 1; c <= comps.count; ++c) shared = shared || (ci[c] > 0 && cj[c] > 0);
        if (!shared) continue;
        for (std::size_t p = 0; p < u.size(); ++p) {
            const int c = comps.labels[p];
            if (c == 0 || ci[c] == 0 || cj[c] == 0) continue;
            if (ci[c] >= cj[c] && tj[p]) lbl[p] = i;
            if (cj[c] > ci[c] && ti[p]) lbl[p] = j;
        }
        thin.erase(i);
        thin.erase(j);
    }
    return lbl;
}

}  // namespace

TEST(UnifyLines, MatchesTheStepByStepPassOnRandomStrokes) {
    velkin::core::Rng rng(17);
    const std::map<int, Rgb> colours{{0, PAGE}, {1, INK1}, {2, INK2}, {3, Rgb{98, 103, 203}}, {4, BLOCK},
                                     {5, Rgb{33, 158, 62}}};
    int changed = 0;
    for (int trial = 0; trial < 30; ++trial) {
        LabelImage lbl = filled(300, 300, 0);
        for (int s = 0; s < 40; ++s) {
            const int k = 1 + (int)(rng.uniform() * 5.0);
            const int r0 = (int)(rng.uniform() * 290), c0 = (int)(rng.uniform() * 290);
            if (rng.uniform() < 0.3) {
                paint(lbl, r0, c0, r0 + 2 + (int)(rng.uniform() * 8), c0 + 2 + (int)(rng.uniform() * 8), k);
                continue;
            }
            const double dr = rng.uniform() - 0.5, dc = rng.uniform() - 0.5;
            int kk = k;
            for (int t = 0; t < 200; ++t) {
                if (rng.uniform() < 0.05) kk = 1 + (int)(rng.uniform() * 5.0);
                const int r = r0 + (int)(t * dr), c = c0 + (int)(t * dc);
                if (r >= 0 && r < 300 && c >= 0 && c < 300) lbl(r, c) = kk;
            }
        }
        const ImageF rgb = picture_of(lbl, colours);
        const double thick = trial % 3 == 0 ? 1.5 : (trial % 3 == 1 ? 2.5 : 4.0);
        const LabelImage want = unify_reference(lbl, rgb, 6, thick, 10.0);
        LabelImage got = lbl;
        changed += unify_lines(got, rgb, 6, thick, 10.0) ? 1 : 0;
        ASSERT_EQ(rows_of(got), rows_of(want)) << "trial " << trial;
    }
    EXPECT_GT(changed, 20);
}
