/*
 * Feeds small hand-made sample grids to iso_contours and checks the closed rings it returns,
 * mostly at the default level of 0.5. Samples sit at integer coordinates, x being the column and y
 * the row, and ring points lie where the level is crossed between neighbouring samples. The sign
 * of the shoelace area tells the two kinds of ring apart: positive around an inside area, negative
 * around a hole. One test goes through trace_rings instead, where coordinates are those of pixel
 * edges, and the last checks the numbering of grid edges directly.
 */
#include "tracing/contour/marching.h"

#include <gtest/gtest.h>

#include "contour_fixtures.h"

using namespace velkin::tracing::contour;
using velkin::Point;
using velkin::raster::ImageF;
using contour_test::shoelace;

namespace {

// A grid with value v at the listed samples. The pairs are (row, column), the reverse of the (x,
// y) order in the expected points.
ImageF field(int h, int w, std::initializer_list<std::pair<int, int>> ones, float v = 1.0f) {
    ImageF f(h, w);
    for (auto [r, c] : ones) f(r, c) = v;
    return f;
}

// Compares point by point without trying rotations, so the start point and the running direction
// are checked too. The size assertion leaves only this helper, before a shorter ring could be
// indexed past its end.
void expect_ring(const PointChain& got, const std::vector<Point>& want) {
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t k = 0; k < want.size(); ++k) {
        EXPECT_DOUBLE_EQ(got[k].x, want[k].x) << "point " << k;
        EXPECT_DOUBLE_EQ(got[k].y, want[k].y) << "point " << k;
    }
}

}  // namespace

TEST(IsoContours, LoneSampleGivesFourPointsClockwiseFromAbove) {
    const auto rings = iso_contours(field(5, 6, {{2, 3}}));
    ASSERT_EQ(rings.size(), 1u);
    // Between 1 and 0 the level 0.5 is crossed halfway, and the ring starts above the sample.
    expect_ring(rings[0], {{3, 1.5}, {3.5, 2}, {3, 2.5}, {2.5, 2}});
    EXPECT_GT(shoelace(rings[0]), 0.0);
}

TEST(IsoContours, LonePixelOfAMaskSitsOnItsSideMidpoints) {
    const auto rings = contour_test::trace_rings(contour_test::draw(3, 3, [](int r, int c) { return r == 1 && c == 2; }), 0.0);
    ASSERT_EQ(rings.size(), 1u);
    // Pixel (1, 2) covers x from 2 to 3 and y from 1 to 2. Its ring closes although it touches the
    // mask's right side.
    expect_ring(rings[0], {{2.5, 1}, {3, 1.5}, {2.5, 2}, {2, 1.5}});
}

TEST(IsoContours, SaddleJoinsOnlyWhenTheCellMeanReachesTheLevel) {
    struct Case {
        float other;  // value of the two outside corners of the saddle cell
        std::size_t rings;
        std::size_t points;
    };
    // Inside samples (2, 2) and (3, 3) at 1.0; the cell's mean is
    // (2 + 2 * other) / 4: 0.5 exactly with 0.0 joins, below it parts.
    for (const Case& k : {Case{0.0f, 1, 8}, Case{-0.01f, 2, 4}, Case{0.2f, 1, 8}}) {
        ImageF f = field(6, 6, {{2, 2}, {3, 3}});
        f(2, 3) = k.other;
        f(3, 2) = k.other;
        const auto rings = iso_contours(f);
        ASSERT_EQ(rings.size(), k.rings) << k.other;
        for (const auto& r : rings) {
            EXPECT_EQ(r.size(), k.points) << k.other;
            EXPECT_GT(shoelace(r), 0.0);
        }
    }
}

TEST(IsoContours, OuterRingComesFirstAndTheHoleRunsTheOtherWay) {
    ImageF f(7, 7);
    for (int r = 1; r <= 5; ++r)
        for (int c = 1; c <= 5; ++c) f(r, c) = (r == 3 && c == 3) ? 0.0f : 1.0f;
    const auto rings = iso_contours(f);
    ASSERT_EQ(rings.size(), 2u);
    EXPECT_GT(shoelace(rings[0]), 0.0);
    EXPECT_LT(shoelace(rings[1]), 0.0);
    // The hole: the four edge midpoints around sample (3, 3).
    EXPECT_EQ(rings[1].size(), 4u);
    for (const Point& p : rings[1]) EXPECT_DOUBLE_EQ(std::fabs(p.x - 3) + std::fabs(p.y - 3), 0.5);
    // Rings are closed implicitly: the first point is not repeated at the end.
    for (const auto& r : rings) EXPECT_FALSE(r.front() == r.back());
}

TEST(IsoContours, DegenerateFieldsGiveNoRing) {
    EXPECT_TRUE(iso_contours(ImageF(4, 4)).empty());
    // A uniform field has no crossing, even when all of it is inside.
    EXPECT_TRUE(iso_contours(ImageF(4, 4, 1, 1.0f)).empty());
    EXPECT_TRUE(iso_contours(ImageF(1, 5, 1, 1.0f)).empty());
    EXPECT_TRUE(iso_contours(ImageF(5, 1)).empty());
    EXPECT_TRUE(iso_contours(ImageF(0, 0)).empty());
}

TEST(IsoContours, AreaOnTheBorderIsDroppedButItsHoleIsKept) {
    ImageF f(7, 6);
    // The area reaches the top, left and right borders, so its outline is an open line and gives
    // no ring.
    for (int r = 0; r <= 3; ++r)
        for (int c = 0; c < 6; ++c) f(r, c) = 1.0f;
    f(1, 2) = 0.0f;
    const auto rings = iso_contours(f);
    ASSERT_EQ(rings.size(), 1u);
    EXPECT_LT(shoelace(rings[0]), 0.0);
}

TEST(IsoContours, SampleExactlyAtTheLevelGivesFourCoincidentPoints) {
    // A sample equal to the level counts as inside, and each crossing falls on the sample itself:
    // (0.5 - 0) / (0.5 - 0) = 1.
    const auto rings = iso_contours(field(5, 5, {{2, 2}}, 0.5f));
    ASSERT_EQ(rings.size(), 1u);
    ASSERT_EQ(rings[0].size(), 4u);
    for (const Point& p : rings[0]) EXPECT_TRUE((p == Point{2, 2}));
}

TEST(IsoContours, CrossingsInterpolateInSinglePrecision) {
    ImageF f(3, 3);
    f(1, 1) = 0.7f;
    const auto rings = iso_contours(f, 0.5);
    ASSERT_EQ(rings.size(), 1u);
    // Must stay in float: dividing in double gives a slightly different value, and the comparison
    // below is exact.
    const float t = (0.5f - 0.0f) / (0.7f - 0.0f);
    EXPECT_EQ(rings[0][0].y, 0.0 + (double)t);  // vertical edge above the sample
    EXPECT_EQ(rings[0][0].x, 1.0);
}

TEST(IsoContours, EdgeIdsFollowTheGrid) {
    const std::int64_t H = 4, W = 5;
    // Horizontal edges count as row * W + column, here 1 * 5 + 2 = 7; vertical ones do the same
    // after the first H * W = 20 ids.
    EXPECT_EQ(detail::edge_id('T', 1, 2, H, W), 7);
    EXPECT_EQ(detail::edge_id('B', 1, 2, H, W), 12);
    EXPECT_EQ(detail::edge_id('L', 1, 2, H, W), 27);
    EXPECT_EQ(detail::edge_id('R', 1, 2, H, W), 28);
    // Neighbouring cells share their edge.
    EXPECT_EQ(detail::edge_id('R', 1, 1, H, W), detail::edge_id('L', 1, 2, H, W));
    EXPECT_EQ(detail::edge_id('B', 0, 2, H, W), detail::edge_id('T', 1, 2, H, W));
}
