#include "tracing/cleanup/hairlines.h"

#include <gtest/gtest.h>

#include "cleanup1_fixtures.h"

using namespace velkin::tracing::cleanup;
using namespace cleanup_test;

namespace {

const Rgb TOP{150, 150, 150}, BOTTOM{110, 110, 110}, SHADOW{100, 100, 100};

// Ink 0 above, ink 1 below, a line of ink 2 `width` rows high between them.
LabelImage seam(int width) {
    LabelImage lbl = filled(12, 30, 0);
    paint(lbl, 5, 0, 12, 30, 1);
    paint(lbl, 5, 0, 5 + width, 30, 2);
    return lbl;
}

}  // namespace

TEST(RemoveHairlines, FaintLineBetweenTwoFillsIsSplitBetweenThem) {
    LabelImage lbl = seam(2);
    const ImageF rgb = picture_of(lbl, {{0, TOP}, {1, BOTTOM}, {2, SHADOW}});
    EXPECT_TRUE(remove_hairlines(lbl, rgb, 3, 2.0));
    for (int c = 0; c < 30; ++c) {
        EXPECT_EQ(lbl(5, c), 0);
        EXPECT_EQ(lbl(6, c), 1);
    }
    EXPECT_EQ(count_label(lbl, 2), 0);
}

TEST(RemoveHairlines, LinesThatStay) {
    struct Case {
        const char* name;
        int width;
        Rgb line;
        double max_thick;
        int n_ink;
    };
    const Case cases[] = {
        {"option off", 2, SHADOW, 0.0, 3},
        {"below the thinnest measure", 2, SHADOW, 1.9, 3},
        {"three rows measure 4", 3, SHADOW, 2.0, 3},
        {"clearly lighter than both", 2, Rgb{200, 200, 200}, 2.0, 3},
        {"far in colour from both", 2, Rgb{40, 40, 230}, 2.0, 3},
    };
    for (const Case& c : cases) {
        LabelImage lbl = seam(c.width);
        const LabelImage orig = lbl;
        const ImageF rgb = picture_of(lbl, {{0, TOP}, {1, BOTTOM}, {2, c.line}});
        EXPECT_FALSE(remove_hairlines(lbl, rgb, c.n_ink, c.max_thick)) << c.name;
        EXPECT_EQ(lbl, orig) << c.name;
    }
}

TEST(RemoveHairlines, LighterLinesStayOnlyBeyondTheMargin) {
    // A line a little lighter than the lighter side still goes; one more
    // than HAIRLINE_LIGHT lighter stays.
    const double top_l = velkin::tracing::srgb_to_lab(TOP)[0];
    float lo = 150.0f, hi = 170.0f;  // lighter by < 3 at lo, > 3 at hi
    ASSERT_LT(velkin::tracing::srgb_to_lab(lo, lo, lo)[0] - top_l, 3.0);
    ASSERT_GT(velkin::tracing::srgb_to_lab(hi, hi, hi)[0] - top_l, 3.0);
    for (float g : {lo + 2.0f, hi}) {
        LabelImage lbl = seam(2);
        const ImageF rgb = picture_of(lbl, {{0, TOP}, {1, BOTTOM}, {2, Rgb{g, g, g}}});
        const bool lighter = velkin::tracing::srgb_to_lab(g, g, g)[0] > top_l + 3.0;
        EXPECT_EQ(remove_hairlines(lbl, rgb, 3, 2.0), !lighter) << g;
    }
}

TEST(RemoveHairlines, TransparencyOneSidedRingsAndThickPartsKeepThePiece) {
    const ImageF rgb0 = picture_of(seam(2), {{0, TOP}, {1, BOTTOM}, {2, SHADOW}});
    {
        LabelImage lbl = seam(2);
        lbl(4, 0) = 3;  // one transparent pixel on the ring
        EXPECT_FALSE(remove_hairlines(lbl, rgb0, 3, 2.0));
    }
    {
        // A short line inside ink 0: ink 1 holds none of its ring.
        LabelImage lbl = filled(12, 30, 0);
        paint(lbl, 5, 10, 7, 20, 2);
        const ImageF rgb = picture_of(lbl, {{0, TOP}, {2, SHADOW}});
        EXPECT_FALSE(remove_hairlines(lbl, rgb, 3, 2.0));
    }
    {
        // The line grows a 4 x 4 knot: thicker than the limit there, it stays whole.
        LabelImage lbl = seam(2);
        paint(lbl, 3, 10, 7, 14, 2);
        const ImageF rgb = picture_of(lbl, {{0, TOP}, {1, BOTTOM}, {2, SHADOW}});
        EXPECT_FALSE(remove_hairlines(lbl, rgb, 3, 2.0));
    }
    {
        // One component of one ink, and a single ink.
        LabelImage lbl = filled(6, 6, 1);
        const ImageF rgb = picture_of(lbl, {{1, SHADOW}});
        EXPECT_FALSE(remove_hairlines(lbl, rgb, 3, 2.0));
        EXPECT_FALSE(remove_hairlines(lbl, rgb, 1, 2.0));
    }
}

TEST(RemoveHairlines, DecisionsReadTheStartingImage) {
    // Two hairlines of different inks touching end to end on the same seam:
    // both are judged on the starting image and removed together, their
    // pixels going to the fills on either side.
    LabelImage lbl = seam(2);
    paint(lbl, 5, 15, 7, 30, 3);
    const ImageF rgb = picture_of(lbl, {{0, TOP}, {1, BOTTOM}, {2, SHADOW}, {3, Rgb{104, 100, 98}}});
    EXPECT_TRUE(remove_hairlines(lbl, rgb, 4, 2.0));
    for (int c = 0; c < 30; ++c) {
        EXPECT_EQ(lbl(5, c), 0) << c;
        EXPECT_EQ(lbl(6, c), 1) << c;
    }
}
