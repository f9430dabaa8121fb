#include "tracing/cleanup/flicker.h"

#include <gtest/gtest.h>

#include <cmath>

#include "core/parallel.h"
#include "core/random.h"

#include "cleanup1_fixtures.h"

using namespace velkin::tracing::cleanup;
using namespace cleanup_test;

namespace {

const Rgb PAGE{245, 245, 240}, INKY{20, 20, 30}, MIDDLE{128, 120, 110}, NEARBY{131, 121, 108};

}  // namespace

TEST(MergeFlicker, SwitchesOffAndNothingToJudge) {
    LabelImage lbl = filled(6, 6, 0);
    paint(lbl, 2, 2, 4, 4, 1);
    const LabelImage orig = lbl;
    const ImageF rgb = picture_of(lbl, {{0, MIDDLE}, {1, NEARBY}});
    EXPECT_FALSE(merge_flicker(lbl, rgb, 2, 0.0, 1.0));
    EXPECT_FALSE(merge_flicker(lbl, rgb, 1, 5.0, 1.0));
    EXPECT_EQ(lbl, orig);
    LabelImage one = filled(6, 6, 1);
    EXPECT_FALSE(merge_flicker(one, rgb, 2, 5.0, 1.0));
    // A piece whose whole border is transparent (label n_ink) stays.
    LabelImage alone = filled(6, 6, 2);
    paint(alone, 2, 2, 4, 4, 1);
    EXPECT_FALSE(merge_flicker(alone, rgb, 2, 5.0, 1.0));
}

TEST(MergeFlicker, EnclosedPieceMergesOnlyBelowTheLimit) {
    LabelImage start = filled(9, 9, 0);
    paint(start, 3, 3, 6, 6, 1);
    const ImageF rgb = picture_of(start, {{0, MIDDLE}, {1, NEARBY}});
    const double d = lab_distance_f32(velkin::tracing::srgb_to_lab(NEARBY), velkin::tracing::srgb_to_lab(MIDDLE));
    LabelImage lbl = start;
    EXPECT_FALSE(merge_flicker(lbl, rgb, 2, d, 1.0));
    EXPECT_EQ(lbl, start);
    EXPECT_TRUE(merge_flicker(lbl, rgb, 2, std::nextafter(d, 100.0), 1.0));
    EXPECT_EQ(count_label(lbl, 0), 81);
}

TEST(MergeFlicker, FlickeringStripBecomesOneInk) {
    // A page above, dark ink below, and between them a flat strip of one
    // colour labelled in patches of inks 2 and 3 (widths 5, 4, 6, 3).
    LabelImage lbl = filled(13, 18, 0);
    paint(lbl, 9, 0, 13, 18, 1);
    paint(lbl, 4, 0, 9, 5, 2);
    paint(lbl, 4, 5, 9, 9, 3);
    paint(lbl, 4, 9, 9, 15, 2);
    paint(lbl, 4, 15, 9, 18, 3);
    const ImageF rgb = picture_of(lbl, {{0, PAGE}, {1, INKY}, {2, MIDDLE}, {3, MIDDLE}});
    EXPECT_TRUE(merge_flicker(lbl, rgb, 4, 3.0, 1.0));
    EXPECT_EQ(count_label(lbl, 2), 5 * 18);
    EXPECT_EQ(count_label(lbl, 0), 4 * 18);
    EXPECT_EQ(count_label(lbl, 1), 4 * 18);
}

TEST(MergeFlicker, BorderShareDecidesTheCandidates) {
    // A two-pixel piece of ink 1 has ten ring pixels; ink 2 (near in colour)
    // on three of them is a candidate, on two it is not. Ink 0 is far.
    for (int share : {3, 2}) {
        LabelImage lbl = filled(6, 7, 0);
        paint(lbl, 2, 2, 3, 4, 1);
        paint(lbl, 1, 1, 2, 1 + share, 2);
        const ImageF rgb = picture_of(lbl, {{0, PAGE}, {1, MIDDLE}, {2, NEARBY}});
        EXPECT_EQ(merge_flicker(lbl, rgb, 3, 5.0, 1.0), share == 3);
        EXPECT_EQ(lbl(2, 2), share == 3 ? 2 : 1) << share;
    }
}

TEST(MergeFlicker, CornerContactNeedsABandThatReachesTheCorners) {
    // A single pixel of ink 1 touched by ink 2 only at its four corners:
    // with band 1 (the cross) ink 2 has no band pixels; band 1.5 (the 3 x 3
    // square) reaches them.
    for (double band : {1.0, 0.5, 1.5}) {
        LabelImage lbl = filled(5, 5, 0);
        lbl(2, 2) = 1;
        for (int r : {1, 3})
            for (int c : {1, 3}) lbl(r, c) = 2;
        const ImageF rgb = picture_of(lbl, {{0, PAGE}, {1, MIDDLE}, {2, NEARBY}});
        merge_flicker(lbl, rgb, 3, 5.0, band);
        EXPECT_EQ(lbl(2, 2), band >= 1.5 ? 2 : 1) << band;
    }
}

TEST(MergeFlicker, LaterPiecesSeeEarlierMerges) {
    // A 2 x 2 piece of ink 1 inside a block of ink 2 merges first (same size
    // as the ink-3 piece beside it, lower ink). The ink-3 piece touched ink 2
    // on 2 of its 12 border pixels before, too few; the merged pixels raise
    // that to 4 and supply the band colour, so it merges as well.
    LabelImage lbl = filled(6, 10, 0);
    paint(lbl, 1, 1, 5, 5, 2);
    paint(lbl, 2, 3, 4, 5, 1);
    paint(lbl, 2, 5, 4, 7, 3);
    const ImageF rgb = picture_of(lbl, {{0, PAGE}, {1, NEARBY}, {2, MIDDLE}, {3, MIDDLE}});
    EXPECT_TRUE(merge_flicker(lbl, rgb, 4, 5.0, 1.0));
    EXPECT_EQ(count_label(lbl, 1), 0);
    EXPECT_EQ(count_label(lbl, 3), 0);
    EXPECT_EQ(count_label(lbl, 2), 20);

    // Without the ink-1 piece (plain ink 2 there) the ink-3 piece stays.
    LabelImage plain = filled(6, 10, 0);
    paint(plain, 1, 1, 5, 5, 2);
    paint(plain, 2, 3, 4, 5, 4);  // transparent instead
    paint(plain, 2, 5, 4, 7, 3);
    const ImageF rgb2 = picture_of(plain, {{0, PAGE}, {2, MIDDLE}, {3, MIDDLE}, {4, NEARBY}});
    EXPECT_FALSE(merge_flicker(plain, rgb2, 4, 5.0, 1.0));
}

TEST(MergeFlicker, EqualDistancesGoToTheLowerInk) {
    // A pixel of ink 0 between a column of ink 1 and a column of ink 2 of the
    // same colour (label 3 is transparent). It joins ink 1; the ink-2 column
    // then finds ink 1 across the gap and follows, so everything ends as ink
    // 1 (with ink 2 chosen first, everything would end as ink 2).
    LabelImage lbl = labels_from({"132", "102", "132"});
    const ImageF rgb = picture_of(lbl, {{0, MIDDLE}, {1, NEARBY}, {2, NEARBY}, {3, PAGE}});
    EXPECT_TRUE(merge_flicker(lbl, rgb, 3, 5.0, 1.0));
    EXPECT_EQ(rows_of(lbl), (std::vector<std::string>{"131", "111", "131"}));
}

TEST(MergeFlicker, LargePiecesGiveTheSameLabelsOnAnyThreadCount) {
    // Overlapping blocks and frames of four inks of nearly one colour on a
    // page, with some transparent holes: many pieces large enough to be
    // decided side by side, whose grown boxes overlap, and merges that later
    // pieces depend on. Every thread count must end with the labels of one.
    for (std::uint64_t seed : {3u, 11u, 42u}) {
        velkin::core::Rng rng(seed);
        LabelImage start = filled(420, 380, 0);
        auto at = [&](int lo, int hi) { return lo + (int)(rng.uniform() * (hi - lo)); };
        for (int q = 0; q < 40; ++q) {
            const int r0 = at(0, 300), c0 = at(0, 260), r1 = r0 + at(20, 160), c1 = c0 + at(20, 160);
            const int v = q % 9 == 8 ? 5 : at(1, 5);
            if (q % 3 == 0) {
                const int t = at(2, 5);  // a frame t pixels thick
                paint(start, r0, c0, std::min(r1, 420), std::min(c0 + t, 380), v);
                paint(start, r0, c0, std::min(r0 + t, 420), std::min(c1, 380), v);
                paint(start, r0, std::max(std::min(c1, 380) - t, c0), std::min(r1, 420), std::min(c1, 380), v);
                paint(start, std::max(std::min(r1, 420) - t, r0), c0, std::min(r1, 420), std::min(c1, 380), v);
            } else {
                paint(start, r0, c0, std::min(r1, 420), std::min(c1, 380), v);
            }
        }
        const ImageF rgb = picture_of(start, {{0, PAGE}, {1, MIDDLE}, {2, NEARBY}, {3, Rgb{126, 118, 112}},
                                              {4, Rgb{133, 122, 109}}, {5, INKY}});
        const int old = velkin::core::thread_budget();
        velkin::core::set_thread_budget(1);
        LabelImage one = start;
        const bool changed = merge_flicker(one, rgb, 5, 4.0, 1.5);
        EXPECT_TRUE(changed) << seed;
        for (int threads : {2, 3, 8}) {
            velkin::core::set_thread_budget(threads);
            LabelImage many = start;
            EXPECT_EQ(merge_flicker(many, rgb, 5, 4.0, 1.5), changed) << seed << " " << threads;
            EXPECT_EQ(many, one) << seed << " " << threads;
        }
        velkin::core::set_thread_budget(old);
    }
}

TEST(MergeFlicker, LargePiecesSeeEarlierMergesOnAnyThreadCount) {
    // LaterPiecesSeeEarlierMerges with pieces large enough to be decided
    // side by side: a 300 x 60 piece of ink 1 at the edge of a block of ink
    // 2 merges into ink 2 (nearer than ink 3). The larger ink-3 piece beside
    // it touches ink 1 along its left side before that and would join ink 1;
    // after it, it joins ink 2.
    const Rgb FARTHER{126, 117, 114};
    LabelImage start = filled(400, 420, 0);
    paint(start, 20, 20, 380, 300, 2);
    paint(start, 50, 240, 350, 300, 1);
    paint(start, 50, 300, 350, 400, 3);
    const ImageF rgb = picture_of(start, {{0, PAGE}, {1, NEARBY}, {2, MIDDLE}, {3, FARTHER}});
    const int old = velkin::core::thread_budget();
    for (int threads : {1, 2, 8}) {
        velkin::core::set_thread_budget(threads);
        LabelImage lbl = start;
        EXPECT_TRUE(merge_flicker(lbl, rgb, 4, 8.0, 1.5)) << threads;
        EXPECT_EQ(count_label(lbl, 1), 0) << threads;
        EXPECT_EQ(count_label(lbl, 3), 0) << threads;
        EXPECT_EQ(count_label(lbl, 2), 360 * 280 + 300 * 100) << threads;
    }
    velkin::core::set_thread_budget(old);
}
