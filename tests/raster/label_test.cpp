#include "raster/label.h"

#include <gtest/gtest.h>

#include "raster_fixtures.h"

namespace velkin::raster {
namespace {

using testing::label_text;
using testing::labels_from;
using testing::mask_from;
using testing::mask_text;
using Rows = std::vector<std::string>;

TEST(Label, RasterOrderOfFirstPixels) {
    struct Case {
        Rows in;
        Connectivity conn;
        int count;
        Rows want;
    };
    const std::vector<Case> cases = {
        {{"1.1", ".1.", "1.1"}, Connectivity::Four, 5, {"1.2", ".3.", "4.5"}},
        {{"1.1", ".1.", "1.1"}, Connectivity::Eight, 1, {"1.1", ".1.", "1.1"}},
        // The right-hand arm joins the first component only in the last row.
        {{"1.1.1", "11.11", ".111."}, Connectivity::Four, 2, {"1.2.1", "11.11", ".111."}},
        {{"1.1.1", "11.11", ".111."}, Connectivity::Eight, 1, {"1.1.1", "11.11", ".111."}},
        // A component reaching further left in later rows keeps its number.
        {{"..11", "1..1", "1..."}, Connectivity::Four, 2, {"..11", "2..1", "2..."}},
        {{"1.1", "1.1", "111"}, Connectivity::Four, 1, {"1.1", "1.1", "111"}},
        {{"...", "..."}, Connectivity::Eight, 0, {"...", "..."}},
    };
    for (const Case& c : cases) {
        const Labels l = label(mask_from(c.in), c.conn);
        EXPECT_EQ(l.count, c.count);
        EXPECT_EQ(label_text(l.labels), c.want);
    }
}

TEST(Label, ValueComponents) {
    const ImageI img = labels_from({"12", "21"});
    const ValueLabels four = label_values(img, Connectivity::Four);
    EXPECT_EQ(four.count, 4);
    EXPECT_EQ(label_text(four.labels), (Rows{"12", "34"}));
    EXPECT_EQ(four.values, (std::vector<std::int32_t>{1, 2, 2, 1}));
    const ValueLabels eight = label_values(img, Connectivity::Eight);
    EXPECT_EQ(label_text(eight.labels), (Rows{"12", "21"}));
    EXPECT_EQ(eight.values, (std::vector<std::int32_t>{1, 2}));
    // Skipped pixels belong to no component.
    const ValueLabels skip = label_values(labels_from({"112", ".22", "..1"}), Connectivity::Eight, 0);
    EXPECT_EQ(label_text(skip.labels), (Rows{"112", ".22", "..3"}));
    EXPECT_EQ(skip.values, (std::vector<std::int32_t>{1, 2, 1}));
}

TEST(Label, ObjectsAndSizes) {
    const ImageI img = labels_from({"22..", "2..4", "...4"});
    const std::vector<Box> boxes = find_objects(img, 4);
    ASSERT_EQ(boxes.size(), 4u);
    EXPECT_TRUE(boxes[0].empty());
    EXPECT_EQ(boxes[1], (Box{0, 0, 2, 2}));
    EXPECT_TRUE(boxes[2].empty());
    EXPECT_EQ(boxes[3], (Box{1, 3, 3, 4}));
    EXPECT_EQ(label_sizes(img, 4), (std::vector<long long>{7, 0, 3, 0, 2}));
}

TEST(FillHoles, BackgroundConnectivity) {
    // The centre touches the outside only through a corner: a hole for the
    // default 4-connected background, none for an 8-connected one.
    const Mask m = mask_from({"111.", "1.1.", "11..", "...."});
    EXPECT_EQ(mask_text(fill_holes(m)), (Rows{"111.", "111.", "11..", "...."}));
    EXPECT_EQ(fill_holes(m, Connectivity::Eight), m);
    // A gap open to the picture's border is no hole; an enclosed one is.
    const Mask ring = mask_from({"11111", "1...1", "1.1.1", "1...1", "11.11"});
    EXPECT_EQ(fill_holes(ring), ring);
    const Mask closed = mask_from({"11111", "1...1", "1.1.1", "1...1", "11111"});
    EXPECT_EQ(fill_holes(closed), Mask(5, 5, 1, 1));
}

}  // namespace
}  // namespace velkin::raster
