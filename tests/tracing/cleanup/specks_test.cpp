#include "tracing/cleanup/specks.h"

#include <gtest/gtest.h>

#include "cleanup1_fixtures.h"
#include "core/random.h"

using namespace velkin::tracing::cleanup;
using namespace cleanup_test;

namespace {

const Rgb DARK{40, 40, 40}, LIGHT{200, 200, 200}, MID{120, 120, 120}, RED{230, 20, 20}, WHITE{255, 255, 255};

}  // namespace

TEST(RemoveSpecks, NoiseLimitOfOneOrLessChangesNothing) {
    LabelImage lbl = labels_from({"000", "010", "000"});
    const LabelImage orig = lbl;
    const ImageF rgb = picture_of(lbl, {{0, LIGHT}, {1, DARK}});
    for (std::int64_t noise : {0, 1}) {
        EXPECT_FALSE(remove_specks(lbl, 2, noise));
        EXPECT_FALSE(remove_specks(lbl, 2, noise, &rgb));
        EXPECT_EQ(lbl, orig);
    }
}

TEST(RemoveSpecks, SpeckLimitIsStrict) {
    LabelImage lbl = labels_from({"00000", "01100", "00000"});
    const ImageF rgb = picture_of(lbl, {{0, LIGHT}, {1, DARK}});
    EXPECT_FALSE(remove_specks(lbl, 2, 2));  // two pixels: not a speck at 2
    EXPECT_FALSE(remove_specks(lbl, 2, 2, &rgb));
    EXPECT_EQ(count_label(lbl, 1), 2);
    EXPECT_TRUE(remove_specks(lbl, 2, 3, &rgb));
    EXPECT_EQ(count_label(lbl, 1), 0);
}

TEST(RemoveSpecks, RefillModeSinglePixels) {
    LabelImage lbl = labels_from({"00000", "01100", "00000", "00002"});
    EXPECT_TRUE(remove_specks(lbl, 3, 2));
    EXPECT_EQ(rows_of(lbl), (std::vector<std::string>{"00000", "01100", "00000", "00000"}));
    EXPECT_TRUE(remove_specks(lbl, 3, 3));
    EXPECT_EQ(count_label(lbl, 0), 20);
    EXPECT_FALSE(remove_specks(lbl, 3, 3));  // nothing left to remove
}

TEST(RemoveSpecks, SpeckSurroundedByOneInkTakesIt) {
    LabelImage lbl = filled(5, 6, 0);
    paint(lbl, 2, 2, 3, 4, 1);
    ImageF rgb = picture_of(lbl, {{0, LIGHT}, {1, RED}});
    EXPECT_TRUE(remove_specks(lbl, 2, 3, &rgb));
    EXPECT_EQ(count_label(lbl, 0), 30);
}

TEST(RemoveSpecks, BlendSpeckOnATwoInkBorderIsSplitByGeometry) {
    LabelImage lbl = labels_from({"00001111", "00001111", "00022111", "00022111", "00001111", "00001111"});
    const ImageF rgb = picture_of(lbl, {{0, DARK}, {1, LIGHT}, {2, MID}});
    EXPECT_TRUE(remove_specks(lbl, 3, 5, &rgb));
    for (const std::string& row : rows_of(lbl)) EXPECT_EQ(row, "00001111");
}

TEST(RemoveSpecks, SpeckOnABorderWithoutBlendFollowsItsColour) {
    // Darker than the dark ink (beyond the end of the blend): every pixel takes
    // the dark ink by colour, no refill.
    LabelImage lbl = labels_from({"00001111", "00001111", "00022111", "00022111", "00001111", "00001111"});
    const ImageF rgb = picture_of(lbl, {{0, DARK}, {1, LIGHT}, {2, Rgb{30, 30, 30}}});
    EXPECT_TRUE(remove_specks(lbl, 3, 5, &rgb));
    EXPECT_EQ(rows_of(lbl)[2], "00000111");
    EXPECT_EQ(rows_of(lbl)[3], "00000111");
}

TEST(RemoveSpecks, KeepRuleForClearlyDifferentDetail) {
    struct Case {
        double keep_px, keep_thick;
        bool kept;
    };
    const Case cases[] = {
        {9.0, 1.0, true},    // at least keep_px pixels, thick enough
        {0.0, 1.0, false},   // keep rule off
        {10.0, 1.0, false},  // too few pixels
        {9.0, 4.0, true},    // a 3 x 3 square measures 4
        {9.0, 4.5, false},   // not thick enough
    };
    for (const Case& c : cases) {
        LabelImage lbl = filled(7, 7, 0);
        paint(lbl, 2, 2, 5, 5, 1);
        const ImageF rgb = picture_of(lbl, {{0, WHITE}, {1, DARK}});
        const bool changed = remove_specks(lbl, 2, 10, &rgb, std::nullopt, c.keep_px, c.keep_thick, 46.0);
        EXPECT_EQ(count_label(lbl, 1), c.kept ? 9 : 0) << c.keep_px << " " << c.keep_thick;
        EXPECT_EQ(changed, !c.kept);
    }
    // A near colour never stays, whatever its size.
    LabelImage lbl = filled(7, 7, 0);
    paint(lbl, 2, 2, 5, 5, 1);
    const ImageF rgb = picture_of(lbl, {{0, WHITE}, {1, Rgb{235, 235, 235}}});
    EXPECT_TRUE(remove_specks(lbl, 2, 10, &rgb, std::nullopt, 9.0, 1.0, 46.0));
    EXPECT_EQ(count_label(lbl, 1), 0);
}

TEST(RemoveSpecks, TransparencyIsRefilledFromTheSurroundings) {
    // Label 2 is transparent (n_ink 2). A transparent speck inside ink 0 is
    // removed; an ink speck touching the transparent area is refilled.
    LabelImage lbl = labels_from({"000000", "020000", "000122", "000022", "000022"});
    const ImageF rgb = picture_of(lbl, {{0, LIGHT}, {1, DARK}, {2, WHITE}});
    EXPECT_TRUE(remove_specks(lbl, 3, 2, &rgb, 2));
    EXPECT_EQ(lbl(1, 1), 0);
    EXPECT_TRUE(lbl(2, 3) == 0 || lbl(2, 3) == 2) << lbl(2, 3);

    // Without n_ink no label is transparent: the speck of 1 takes an ink by colour.
    LabelImage lbl2 = labels_from({"000000", "000000", "000122", "000022", "000022"});
    const ImageF rgb2 = picture_of(lbl2, {{0, LIGHT}, {1, WHITE}, {2, WHITE}});
    EXPECT_TRUE(remove_specks(lbl2, 3, 2, &rgb2));
    EXPECT_EQ(lbl2(2, 3), 2);
}

TEST(RemoveSpecks, NoisyDrawingLosesItsSpecksButKeepsASmallDot) {
    // A white page with a dark disc and a red 4 x 4 dot, with salt noise in
    // four colours, labelled by the nearest ink.
    const int h = 80, w = 100;
    const std::vector<Rgb> inks{WHITE, Rgb{20, 30, 120}, RED, Rgb{30, 200, 40}};
    ImageF rgb(h, w, 3);
    velkin::core::Rng rng(3);
    for (int r = 0; r < h; ++r)
        for (int c = 0; c < w; ++c) {
            Rgb col = inks[0];
            if ((r - 40) * (r - 40) + (c - 30) * (c - 30) <= 400) col = inks[1];
            if (r >= 20 && r < 24 && c >= 70 && c < 74) col = inks[2];
            const bool near_dot = r >= 18 && r < 26 && c >= 68 && c < 76;
            if (rng.uniform() < 0.03 && !near_dot) col = inks[(std::size_t)(rng.uniform() * 4.0) % 4];
            for (int k = 0; k < 3; ++k) col[k] += (float)((rng.uniform() - 0.5) * 16.0);
            set_px(rgb, r, c, col);
        }
    LabelImage lbl(h, w);
    for (int r = 0; r < h; ++r)
        for (int c = 0; c < w; ++c) {
            int best = 0;
            double bd = 1e30;
            for (int k = 0; k < 4; ++k) {
                double d = 0;
                for (int q = 0; q < 3; ++q) d += (rgb(r, c, q) - inks[k][q]) * (rgb(r, c, q) - inks[k][q]);
                if (d < bd) {
                    bd = d;
                    best = k;
                }
            }
            lbl(r, c) = best;
        }
    const std::int64_t noise_px = 20;
    const double detail = 16.0;
    EXPECT_TRUE(remove_specks(lbl, 4, noise_px, &rgb, 4, detail, 1.0, 46.0));
    const Components comps = label_components(lbl, 4);
    for (int c = 1; c <= comps.count; ++c) {
        if (comps.size[c - 1] >= noise_px) continue;
        // The only small component left is the dot itself.
        EXPECT_EQ(comps.label[c - 1], 2);
        EXPECT_EQ(comps.box[c - 1], (velkin::raster::Box{20, 70, 24, 74}));
    }
    for (int r = 20; r < 24; ++r)
        for (int c = 70; c < 74; ++c) EXPECT_EQ(lbl(r, c), 2);
    EXPECT_EQ(count_label(lbl, 3), 0);
}

TEST(RemoveSpecks, SpeckJoinedToItsOwnInkIsJudgedAgainNextSweep) {
    // Three specks in a row: ink 1 (1 pixel), ink 2 (1 pixel), ink 1 (2
    // pixels), all dark on a white page. The first takes ink 2 by colour
    // (its only other neighbour is far), which joins the ink-2 speck to its
    // own ink: that speck is skipped and forces another sweep, where the
    // joined pieces form one speck that goes to the page.
    LabelImage lbl = filled(5, 7, 0);
    lbl(2, 1) = 1;
    lbl(2, 2) = 2;
    lbl(2, 3) = 1;
    lbl(2, 4) = 1;
    const ImageF rgb = picture_of(lbl, {{0, WHITE}, {1, DARK}, {2, DARK}});
    EXPECT_TRUE(remove_specks(lbl, 3, 5, &rgb));
    EXPECT_EQ(count_label(lbl, 0), 35);
}
