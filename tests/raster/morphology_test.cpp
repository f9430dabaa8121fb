#include "raster/morphology.h"

#include <gtest/gtest.h>

#include "raster_fixtures.h"

namespace velkin::raster {
namespace {

using testing::mask_from;
using testing::mask_text;
using Rows = std::vector<std::string>;

TEST(StructuringElements, CellCountsAndShapes) {
    const std::vector<std::tuple<const char*, Mask, int, int>> cases = {
        {"cross", structure_cross(), 3, 5},
        {"square3", structure_square3(), 3, 9},
        {"disk 1", structure_disk(1.0), 3, 5},
        {"disk 1.25", structure_disk(1.25), 5, 9},
        {"disk 1.5", structure_disk(1.5), 5, 9},
        {"disk 2", structure_disk(2.0), 5, 13},
        {"5x5 without corners", structure_disc(2, 5.0), 5, 21},
        {"disc 49", structure_disc(7, 49.0), 15, 149},
    };
    for (const auto& [name, se, side, cells] : cases) {
        EXPECT_EQ(se.height(), side) << name;
        EXPECT_EQ(se.width(), side) << name;
        EXPECT_EQ(count_set(se), cells) << name;
    }
    EXPECT_EQ(mask_text(structure_disc(2, 5.0)), (Rows{".111.", "11111", "11111", "11111", ".111."}));
    EXPECT_EQ(mask_text(structure_from(1, [](int dy, int dx) { return dy == 0 && dx >= 0; })),
              (Rows{"...", ".11", "..."}));
    EXPECT_THROW(structure_disk(-1.0), core::ValueError);
}

TEST(Morphology, OutsideCountsAsUnset) {
    const Mask full(3, 3, 1, 1);
    EXPECT_EQ(mask_text(binary_erosion(full, structure_cross())), (Rows{"...", ".1.", "..."}));
    const Mask corner = mask_from({"1..", "...", "..."});
    EXPECT_EQ(mask_text(binary_dilation(corner, structure_square3())), (Rows{"11.", "11.", "..."}));
    // The 21-cell disc eats the two outermost rows and columns of a full picture.
    const Mask big(7, 7, 1, 1);
    EXPECT_EQ(mask_text(binary_erosion(big, structure_disc(2, 5.0))),
              (Rows{".......", ".......", "..111..", "..111..", "..111..", ".......", "......."}));
}

TEST(Morphology, AsymmetricElementFollowsScipy) {
    // Element {centre, right neighbour}: erosion keeps p when p and p + (0, 1)
    // are set; dilation sets p when p or p - (0, 1) is set.
    const Mask se = structure_from(1, [](int dy, int dx) { return dy == 0 && dx >= 0; });
    const Mask m = mask_from({"..11.1", "111..."});
    EXPECT_EQ(mask_text(binary_erosion(m, se)), (Rows{"..1...", "11...."}));
    EXPECT_EQ(mask_text(binary_dilation(m, se)), (Rows{"..1111", "1111.."}));
}

TEST(Morphology, OpeningWithTheCross) {
    struct Case {
        Rows in;
        int iterations;
        Rows want;
    };
    const std::vector<Case> cases = {
        // A 3x3 patch keeps its plus (5 pixels), a 4x4 one loses its corners,
        // a 2-wide strip vanishes.
        {{".....", ".111.", ".111.", ".111.", "....."}, 1, {".....", "..1..", ".111.", "..1..", "....."}},
        {{"1111", "1111", "1111", "1111"}, 1, {".11.", "1111", "1111", ".11."}},
        {{"11111111", "11111111"}, 1, {"........", "........"}},
        // Twice: only the centre of a 5x5 square survives the erosions, the
        // dilations give back its diamond of radius 2.
        {{"11111", "11111", "11111", "11111", "11111"}, 2, {"..1..", ".111.", "11111", ".111.", "..1.."}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(mask_text(binary_opening(mask_from(c.in), structure_cross(), c.iterations)), c.want);
}

TEST(Morphology, IterationsAndLargeElementsInsideABigPicture) {
    Mask m(40, 50);
    m(20, 25) = 1;
    const Mask d = binary_dilation(m, structure_cross(), 3);
    EXPECT_EQ(count_set(d), 25);  // the diamond |dy| + |dx| <= 3
    EXPECT_TRUE(d(17, 25) && d(20, 22) && d(21, 27) && !d(18, 27));
    const Mask disc = binary_dilation(m, structure_disc(7, 49.0));
    EXPECT_EQ(count_set(disc), 149);
    EXPECT_EQ(bounding_box(disc), (Box{13, 18, 28, 33}));
    // Eroding the disc by the 13-cell disk and growing it back is an opening.
    const Mask o = binary_opening(disc, structure_disk(2.0));
    EXPECT_EQ(binary_dilation(binary_erosion(disc, structure_disk(2.0)), structure_disk(2.0)), o);
    for (std::size_t i = 0; i < o.size(); ++i) EXPECT_LE(o[i], disc[i]);
}

TEST(Morphology, EmptyMasksAndBadArguments) {
    const Mask empty(4, 6);
    EXPECT_EQ(binary_dilation(empty, structure_square3()), empty);
    EXPECT_EQ(binary_opening(empty, structure_disk(2.0)), empty);
    EXPECT_EQ(bounding_box(empty), Box{});
    EXPECT_THROW(binary_erosion(empty, Mask(2, 3, 1, 1)), core::ValueError);
    EXPECT_THROW(binary_erosion(empty, structure_cross(), 0), core::ValueError);
}

}  // namespace
}  // namespace velkin::raster
