#include "tracing/cleanup/near_inks.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "tracing/palette/lab_image.h"

using namespace velkin::tracing;
using namespace velkin::tracing::cleanup;
using velkin::raster::ImageF;
using velkin::raster::ImageI;

namespace {

// One row of pixels: counts[k] pixels of ink k in colour colours[k].
struct Strip {
    ImageI lbl;
    ImageF rgb;
};

Strip strip(const std::vector<int>& counts, const std::vector<Rgb>& colours) {
    int w = 0;
    for (int n : counts) w += n;
    Strip s{ImageI(1, w), ImageF(1, w, 3)};
    int c = 0;
    for (std::size_t k = 0; k < counts.size(); ++k)
        for (int i = 0; i < counts[k]; ++i, ++c) {
            s.lbl(0, c) = (int)k;
            for (int j = 0; j < 3; ++j) s.rgb(0, c, j) = colours[k][(std::size_t)j];
        }
    return s;
}

std::vector<int> histogram(const ImageI& lbl, int n) {
    std::vector<int> h((std::size_t)n, 0);
    for (std::size_t i = 0; i < lbl.size(); ++i) ++h[(std::size_t)lbl[i]];
    return h;
}

}  // namespace

TEST(NearInks, CloseInksFoldIntoTheLargerOne) {
    // Inks 0 and 1 are 2 grey levels apart, ink 2 far away; the transparent
    // label 3 keeps its pixels.
    Strip s = strip({5, 9, 4, 3}, {{100, 100, 100}, {102, 102, 102}, {200, 40, 40}, {0, 0, 0}});
    ASSERT_TRUE(merge_near_inks(s.lbl, s.rgb, 3, 3.0));
    EXPECT_EQ(histogram(s.lbl, 4), (std::vector<int>{0, 14, 4, 3}));
}

TEST(NearInks, ThresholdIsStrictAndEqualCountsKeepTheLowerInk) {
    const Rgb a{100, 100, 100}, b{103, 101, 99};
    const double d = delta_e(srgb_to_lab(a), srgb_to_lab(b));
    Strip s = strip({6, 6}, {a, b});
    const ImageI before = s.lbl;
    EXPECT_FALSE(merge_near_inks(s.lbl, s.rgb, 2, d));
    EXPECT_EQ(s.lbl, before);
    ASSERT_TRUE(merge_near_inks(s.lbl, s.rgb, 2, std::nextafter(d, 100.0)));
    EXPECT_EQ(histogram(s.lbl, 2), (std::vector<int>{12, 0}));
}

TEST(NearInks, MergedInksFollowTheirSurvivorAndAreMeasuredTogether) {
    // A (ink 0) joins B (ink 1) first, then the pair joins C (ink 2, the
    // largest): every pixel ends as C.
    Strip s = strip({2, 4, 20}, {{100, 100, 100}, {101, 101, 101}, {104, 104, 104}});
    ASSERT_TRUE(merge_near_inks(s.lbl, s.rgb, 3, 2.0));
    EXPECT_EQ(histogram(s.lbl, 3), (std::vector<int>{0, 0, 26}));

    // A large ink absorbing a small one barely moves: the third ink, close
    // to the small one only, then stays apart.
    Strip t = strip({40, 2, 3}, {{100, 100, 100}, {101.2f, 101.2f, 101.2f}, {103, 103, 103}});
    const double small_to_third = delta_e(srgb_to_lab(Rgb{101.2f, 101.2f, 101.2f}), srgb_to_lab(Rgb{103, 103, 103}));
    const double big_to_small = delta_e(srgb_to_lab(Rgb{100, 100, 100}), srgb_to_lab(Rgb{101.2f, 101.2f, 101.2f}));
    const double limit = small_to_third + 0.05;
    ASSERT_LT(big_to_small, small_to_third);
    ASSERT_TRUE(merge_near_inks(t.lbl, t.rgb, 3, limit));
    EXPECT_EQ(histogram(t.lbl, 3), (std::vector<int>{42, 0, 3}));
}

TEST(NearInks, NothingToDo) {
    struct Case {
        const char* name;
        std::vector<int> counts;
        int n_ink;
        double max_de;
    };
    const Case cases[] = {
        {"option off", {4, 4}, 2, 0.0},
        {"one ink", {8}, 1, 10.0},
        {"only one ink has pixels", {8, 0, 0}, 3, 10.0},
        {"inks far apart", {4, 4}, 2, 1.0},
    };
    for (const Case& k : cases) {
        std::vector<Rgb> colours = {{100, 100, 100}, {110, 110, 110}, {101, 101, 101}};
        colours.resize(k.counts.size());
        Strip s = strip(k.counts, colours);
        const ImageI before = s.lbl;
        EXPECT_FALSE(merge_near_inks(s.lbl, s.rgb, k.n_ink, k.max_de)) << k.name;
        EXPECT_EQ(s.lbl, before) << k.name;
    }
}
