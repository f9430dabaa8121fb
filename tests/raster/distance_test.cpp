#include "raster/distance.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "raster_fixtures.h"

namespace velkin::raster {
namespace {

using testing::mask_from;

TEST(DistanceTransform, DistancesAndIndices) {
    const Mask m = mask_from({"11111", "11111", "11.11", "11111"});
    const FeatureTransform ft = distance_transform_edt_indices(m);
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 5; ++c) {
            EXPECT_DOUBLE_EQ(ft.distance(r, c), std::sqrt((double)((r - 2) * (r - 2) + (c - 2) * (c - 2))));
            EXPECT_EQ(ft.rows(r, c), 2);
            EXPECT_EQ(ft.cols(r, c), 2);
        }
    EXPECT_EQ(distance_transform_edt(m), ft.distance);
    // Zero pixels are their own nearest pixel; indices alone can be asked for.
    const FeatureTransform idx = distance_transform_edt_indices(mask_from({"0110", "1100"}), false);
    EXPECT_TRUE(idx.distance.empty());
    EXPECT_EQ(idx.rows(0, 0), 0);
    EXPECT_EQ(idx.cols(0, 3), 3);
    EXPECT_EQ(idx.cols(1, 3), 3);
    EXPECT_EQ(idx.rows(1, 0), 0);
}

TEST(DistanceTransform, TiesGoUpThenLeft) {
    struct Case {
        std::vector<std::string> in;
        int r, c;          // pixel asked about
        int want_r, want_c;
    };
    // Equidistant zero pixels: scipy keeps the upper one along a column and
    // the leftmost column's candidate along a row.
    const std::vector<Case> cases = {
        {{".1."}, 0, 1, 0, 0},
        {{".", "1", "."}, 1, 0, 0, 0},
        {{".11", "111", "11."}, 0, 2, 0, 0},
        {{".11", "111", "11."}, 1, 1, 0, 0},
        {{".11", "111", "11."}, 2, 0, 0, 0},
        {{"1.1", "111", "1.1"}, 1, 1, 0, 1},
        {{"11.", "111", ".11"}, 1, 1, 2, 0},
    };
    for (const Case& c : cases) {
        const FeatureTransform ft = distance_transform_edt_indices(mask_from(c.in));
        EXPECT_EQ(ft.rows(c.r, c.c), c.want_r) << c.in[0];
        EXPECT_EQ(ft.cols(c.r, c.c), c.want_c) << c.in[0];
    }
}

TEST(DistanceTransform, NoBackgroundAndPaddedThickness) {
    const FeatureTransform ft = distance_transform_edt_indices(Mask(2, 3, 1, 1));
    for (std::size_t i = 0; i < ft.distance.size(); ++i) {
        EXPECT_EQ(ft.distance[i], std::numeric_limits<double>::infinity());
        EXPECT_EQ(ft.rows[i], -1);
        EXPECT_EQ(ft.cols[i], -1);
    }
    // A band three pixels wide framed by one unset pixel: the largest
    // distance is 2, so its thickness (twice that) is 4.
    const Mask band = mask_from({"........", ".111111.", ".111111.", ".111111.", "........"});
    const ImageD d = distance_transform_edt(band);
    double best = 0.0;
    for (std::size_t i = 0; i < d.size(); ++i) best = std::max(best, d[i]);
    EXPECT_EQ(best, 2.0);
    EXPECT_TRUE(distance_transform_edt(Mask(0, 4)).empty());
}

}  // namespace
}  // namespace velkin::raster
