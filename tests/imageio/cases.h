// A table row for the sample-layout tests: how to make the file and which
// pixels it must decode to.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <string>
#include <vector>

#include "fixtures.h"
#include "imageio/codec.h"

namespace velkin::imageio::testing {

// Describes one sample picture as a table row: a function that makes its bytes, and the size,
// alpha flag and chosen pixels it must give. check_layout runs the bytes through decode_bytes and
// then read_header_bytes, so both have to match the same row.
struct Px {
    int r, c;
    std::array<int, 4> rgba;
};

struct LayoutCase {
    std::string name;
    std::function<Bytes()> make;
    int width, height;
    bool has_alpha;
    std::vector<Px> expect;
    int tolerance = 0;  // for lossy formats
};

inline void PrintTo(const LayoutCase& c, std::ostream* os) { *os << c.name; }

// GoogleTest takes only letters, digits and underscores here, and each name must be unique within
// its suite.
inline std::string case_name(const ::testing::TestParamInfo<LayoutCase>& info) { return info.param.name; }

inline void check_layout(const LayoutCase& c, Format format) {
    Bytes bytes = c.make();
    ASSERT_FALSE(bytes.empty());
    DecodedPicture pic = decode_bytes(bytes, c.name);
    EXPECT_EQ(pic.format, format);
    // These stop the test on a mismatch, because the loop below indexes with the table's
    // coordinates.
    ASSERT_EQ(pic.width(), c.width);
    ASSERT_EQ(pic.height(), c.height);
    ASSERT_EQ(pic.rgba.channels(), 4);
    EXPECT_EQ(pic.has_alpha, c.has_alpha);
    for (const Px& p : c.expect) {
        for (int k = 0; k < 4; ++k)
            EXPECT_NEAR((int)pic.rgba(p.r, p.c, k), p.rgba[k], c.tolerance)
                << "pixel (" << p.r << ", " << p.c << ") channel " << k;
    }
    PictureHeader h = read_header_bytes(bytes, c.name);
    EXPECT_EQ(h.width, c.width);
    EXPECT_EQ(h.height, c.height);
    EXPECT_EQ(h.has_alpha, c.has_alpha);
}

}  // namespace velkin::imageio::testing
