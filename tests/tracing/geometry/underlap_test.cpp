#include "tracing/geometry/underlap.h"

#include <gtest/gtest.h>

#include <cmath>

#include "core/errors.h"
#include "core/random.h"

using namespace velkin;
using namespace velkin::tracing;
using velkin::raster::Box;
using velkin::raster::Mask;

namespace {

// The regions of a label image, one per label 0..n-1 (all its pixels, tight
// box), in label order; -1 marks pixels of no region.
std::vector<InkRegion> regions_of(const std::vector<std::string>& rows, int n) {
    const int h = (int)rows.size(), w = (int)rows[0].size();
    std::vector<InkRegion> out;
    for (int l = 0; l < n; ++l) {
        Box b{h, w, 0, 0};
        for (int r = 0; r < h; ++r)
            for (int c = 0; c < w; ++c)
                if (rows[r][c] - '0' == l)
                    b = Box{std::min(b.r0, r), std::min(b.c0, c), std::max(b.r1, r + 1), std::max(b.c1, c + 1)};
        if (b.r1 == 0) b = Box{};
        InkRegion reg;
        reg.sl = b;
        reg.filled = Mask(b.height(), b.width());
        for (int r = b.r0; r < b.r1; ++r)
            for (int c = b.c0; c < b.c1; ++c)
                if (rows[r][c] - '0' == l) {
                    reg.filled(r - b.r0, c - b.c0) = 1;
                    ++reg.area;
                }
        reg.ink_rgb = {10.0 * l, 20.5, 255.0 - l};
        out.push_back(std::move(reg));
    }
    return out;
}

// The region's mask as picture rows ('#' set, '.' not) over the whole picture.
std::vector<std::string> picture_of(const InkRegion& reg, int h, int w) {
    std::vector<std::string> out(h, std::string(w, '.'));
    for (int r = 0; r < reg.sl.height(); ++r)
        for (int c = 0; c < reg.sl.width(); ++c)
            if (reg.filled(r, c)) out[reg.sl.r0 + r][reg.sl.c0 + c] = '#';
    return out;
}

}  // namespace

TEST(Underlap, NothingToDo) {
    const auto regs = regions_of({"0011", "0011"}, 2);
    auto same = [&](const std::vector<InkRegion>& out, const std::vector<InkRegion>& in) {
        ASSERT_EQ(out.size(), in.size());
        for (std::size_t i = 0; i < in.size(); ++i) {
            EXPECT_EQ(out[i].sl, in[i].sl);
            EXPECT_EQ(out[i].filled, in[i].filled);
        }
    };
    same(underlap_regions(regs, {2, 4}, 0), regs);
    same(underlap_regions(regs, {2, 4}, -3, 1.0), regs);
    const std::vector<InkRegion> one(regs.begin(), regs.begin() + 1);
    same(underlap_regions(one, {2, 4}, 5), one);
}

TEST(Underlap, GrowsOnlyUnderLaterRegions) {
    // Drawn in the order 0, 1, 2: the middle stripe first, then the left one,
    // then the right one. Region 3 (bottom row) comes last of all.
    const std::vector<std::string> rows = {
        "11100002222",
        "11100002222",
        "11100002222",
        "33333333333",
    };
    const auto in = regions_of(rows, 4);
    const auto out = underlap_regions(in, {4, 11}, 2);
    ASSERT_EQ(out.size(), 4u);
    // The middle stripe reaches two pixels under both neighbours and down into
    // the bottom row (the radius-2 disc: 2 straight, 1 diagonally by one).
    EXPECT_EQ(picture_of(out[0], 4, 11), (std::vector<std::string>{
                                              ".########..",
                                              ".########..",
                                              ".########..",
                                              "..######...",
                                          }));
    // The left stripe grows only into the bottom row: region 0 is drawn before it.
    EXPECT_EQ(picture_of(out[1], 4, 11), (std::vector<std::string>{
                                              "###........",
                                              "###........",
                                              "###........",
                                              "####.......",
                                          }));
    EXPECT_EQ(picture_of(out[2], 4, 11), (std::vector<std::string>{
                                              ".......####",
                                              ".......####",
                                              ".......####",
                                              "......#####",
                                          }));
    // Drawn last: only its box widens.
    EXPECT_EQ(picture_of(out[3], 4, 11), picture_of(in[3], 4, 11));
    for (std::size_t i = 0; i < in.size(); ++i) {
        EXPECT_EQ(out[i].area, in[i].area);
        EXPECT_EQ(out[i].ink_rgb, in[i].ink_rgb);
        const Box& b = in[i].sl;
        EXPECT_EQ(out[i].sl, (Box{std::max(b.r0 - 2, 0), std::max(b.c0 - 2, 0), std::min(b.r1 + 2, 4),
                                  std::min(b.c1 + 2, 11)}));
        EXPECT_EQ(out[i].filled.height(), out[i].sl.height());
        EXPECT_EQ(out[i].filled.width(), out[i].sl.width());
    }
}

TEST(Underlap, DiscShapeAndFarRegions) {
    // A single pixel under a later region all around it grows to the
    // 13-pixel disc of radius 2, and never into an earlier region.
    std::vector<std::string> rows(9, std::string(9, '1'));
    rows[4][4] = '0';
    rows[0] = "222111111";
    auto out = underlap_regions(regions_of(rows, 3), {9, 9}, 2);
    EXPECT_EQ(picture_of(out[0], 9, 9), (std::vector<std::string>{
                                             ".........",
                                             ".........",
                                             "....#....",
                                             "...###...",
                                             "..#####..",
                                             "...###...",
                                             "....#....",
                                             ".........",
                                             ".........",
                                         }));
    EXPECT_EQ(out[0].sl, (Box{2, 2, 7, 7}));
    std::vector<std::string> all_but_centre(9, std::string(9, '#'));
    all_but_centre[4][4] = '.';
    EXPECT_EQ(picture_of(out[1], 9, 9), all_but_centre);
    // r = 1: the plus shape.
    out = underlap_regions(regions_of(rows, 3), {9, 9}, 1);
    const auto plus = picture_of(out[0], 9, 9);
    EXPECT_EQ(plus[2], ".........");
    EXPECT_EQ(plus[3], "....#....");
    EXPECT_EQ(plus[4], "...###...");
    EXPECT_EQ(out[0].sl, (Box{3, 3, 6, 6}));
}

TEST(Underlap, MarginKeepsClearanceFromUncoveredPixels) {
    // Region 0 is column 2; region 1 (later) covers columns 3.. of rows 0-2
    // and pixel (3, 3); '.' pixels belong to no region.
    const std::vector<std::string> rows = {
        "..01111",
        "..01111",
        "..01111",
        "..01...",
        "..0....",
    };
    struct Case {
        double margin;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        // (3, 3) touches the uncovered (4, 3) edge to edge: distance 1.0.
        {0.0, {"..##...", "..##...", "..##...", "..##...", "..#...."}},
        {0.5, {"..##...", "..##...", "..##...", "..##...", "..#...."}},
        {1.0, {"..##...", "..##...", "..##...", "..#....", "..#...."}},
        // (2, 3) is sqrt(2) from (3, 4): kept at 1.0, dropped at 1.5; (1, 3) is 2 away.
        {1.5, {"..##...", "..##...", "..#....", "..#....", "..#...."}},
    };
    for (const Case& c : cases) {
        const auto out = underlap_regions(regions_of(rows, 2), {5, 7}, 1, c.margin);
        EXPECT_EQ(picture_of(out[0], 5, 7), c.expected) << "margin " << c.margin;
        const int grow = c.margin > 0 ? 1 + (int)std::ceil(c.margin) + 1 : 1;
        EXPECT_EQ(out[0].sl, (Box{0, std::max(2 - grow, 0), 5, std::min(3 + grow, 7)})) << "margin " << c.margin;
    }
    EXPECT_THROW(underlap_regions(regions_of(rows, 2), {5, 7}, 1, INFINITY), core::ValueError);
}

TEST(Underlap, GrowthIsOwnPixelsPlusNearbyLaterPixels) {
    // Random label pictures: each grown mask is exactly the region's own
    // pixels plus the pixels of later regions within the disc around them.
    core::Rng rng(7);
    int checked = 0;
    for (int trial = 0; trial < 20; ++trial) {
        const int h = 12, w = 15, n = 4;
        std::vector<std::string> rows(h, std::string(w, '.'));
        // Blocks of random size and label, painted over each other.
        for (int b = 0; b < 10; ++b) {
            const int r0 = (int)(rng.uniform() * h), c0 = (int)(rng.uniform() * w);
            const int r1 = std::min(h, r0 + 1 + (int)(rng.uniform() * 5));
            const int c1 = std::min(w, c0 + 1 + (int)(rng.uniform() * 6));
            const char l = rng.uniform() < 0.15 ? '.' : char('0' + (int)(rng.uniform() * n));
            for (int r = r0; r < r1; ++r)
                for (int c = c0; c < c1; ++c) rows[r][c] = l;
        }
        auto in = regions_of(rows, n);
        // Labels that did not survive the painting give empty regions; keep the rest.
        std::erase_if(in, [](const InkRegion& r) { return r.area == 0; });
        if (in.size() < 2) continue;
        const int r = 1 + trial % 3;
        const auto out = underlap_regions(in, {h, w}, r);
        for (std::size_t i = 0; i < in.size(); ++i) {
            const auto own = picture_of(in[i], h, w);
            std::vector<std::string> later(h, std::string(w, '.'));
            for (std::size_t j = i + 1; j < in.size(); ++j) {
                const auto p = picture_of(in[j], h, w);
                for (int y = 0; y < h; ++y)
                    for (int x = 0; x < w; ++x)
                        if (p[y][x] == '#') later[y][x] = '#';
            }
            std::vector<std::string> want = own;
            for (int y = 0; y < h; ++y)
                for (int x = 0; x < w; ++x) {
                    if (later[y][x] != '#') continue;
                    for (int yy = 0; yy < h; ++yy)
                        for (int xx = 0; xx < w; ++xx)
                            if (own[yy][xx] == '#' && (yy - y) * (yy - y) + (xx - x) * (xx - x) <= r * r)
                                want[y][x] = '#';
                }
            EXPECT_EQ(picture_of(out[i], h, w), want) << "trial " << trial << " region " << i;
            checked += want != own;
        }
    }
    EXPECT_GT(checked, 20);
}

TEST(Underlap, RejectsBoxesOutsideThePicture) {
    auto regs = regions_of({"01", "01"}, 2);
    regs[1].sl = Box{0, 1, 3, 2};
    EXPECT_THROW(underlap_regions(regs, {2, 2}, 1), core::ValueError);
}
