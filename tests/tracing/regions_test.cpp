#include "tracing/regions.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "core/cpu.h"
#include "raster/image.h"
#include "raster/label.h"

using namespace velkin;
using namespace velkin::tracing;
using velkin::raster::Box;
using velkin::raster::ImageF;
using velkin::raster::Mask;

namespace {

// A label image and a flat colour picture from rows of digits (the ink of
// each pixel); `colours` gives each ink's RGB colour, '.' marks the
// transparent label n_ink.
struct Scene {
    LabelImage lbl;
    ImageF col;
    Mask edges;
    int n_ink = 0;
    bool transparent = false;
};

Scene scene(const std::vector<std::string>& rows, const std::vector<std::array<float, 3>>& colours) {
    Scene s;
    const int h = (int)rows.size(), w = (int)rows[0].size();
    s.n_ink = (int)colours.size();
    s.lbl = LabelImage(h, w);
    s.col = ImageF(h, w, 3, 255.0f);
    s.edges = Mask(h, w);
    for (int r = 0; r < h; ++r)
        for (int c = 0; c < w; ++c) {
            if (rows[r][c] == '.') {
                s.lbl(r, c) = s.n_ink;
                s.transparent = true;
                continue;
            }
            const int k = rows[r][c] - '0';
            s.lbl(r, c) = k;
            for (int ch = 0; ch < 3; ++ch) s.col(r, c, ch) = colours[(std::size_t)k][(std::size_t)ch];
        }
    return s;
}

RegionSet build(const Scene& s, const TraceOptions& opt, double scale = 1.0) {
    RegionInputs in;
    in.opt = &opt;
    in.col = &s.col;
    in.lbl = &s.lbl;
    in.n_ink = s.n_ink;
    in.edges = &s.edges;
    in.has_transparency = s.transparent;
    in.scale = scale;
    return build_regions(in);
}

TraceOptions plain() {
    TraceOptions opt;
    opt.underlap = 0.0;
    return opt;
}

// A white field with a black ring (two pixels wide) around a white middle.
const std::vector<std::string> RING = {
    "000000000000", "000000000000", "001111111100", "001111111100", "001100001100", "001100001100",
    "001100001100", "001100001100", "001111111100", "001111111100", "000000000000", "000000000000",
};
const std::vector<std::array<float, 3>> WHITE_BLACK = {{255, 255, 255}, {0, 0, 0}};

}  // namespace

TEST(Regions, LargestFirstWithHolesFilled) {
    const Scene s = scene(RING, WHITE_BLACK);
    const RegionSet set = build(s, plain());
    ASSERT_EQ(set.regions.size(), 3u);
    // The outer white field fills the ring's inside too; then the ring with
    // its hole filled; then the inner white piece, drawn last.
    EXPECT_EQ(set.regions[0].area, 144);
    EXPECT_EQ(set.regions[1].area, 64);
    EXPECT_EQ(set.regions[1].sl, (Box{2, 2, 10, 10}));
    EXPECT_EQ(set.regions[1].filled(4, 4), 1);
    EXPECT_EQ(set.regions[2].area, 16);
    EXPECT_EQ(set.regions[2].sl, (Box{4, 4, 8, 8}));
    EXPECT_EQ(set.regions[1].ink_rgb, (std::array<double, 3>{0, 0, 0}));
    EXPECT_FALSE(set.rid.has_value());
}

TEST(Regions, BackgroundDropsOnlyPiecesOnTheBorder) {
    TraceOptions opt = plain();
    opt.remove_bg = true;
    const RegionSet set = build(scene(RING, WHITE_BLACK), opt);
    ASSERT_EQ(set.regions.size(), 2u);
    EXPECT_EQ(set.regions[0].area, 64);  // the ring
    EXPECT_EQ(set.regions[1].sl, (Box{4, 4, 8, 8}));  // the white middle stays
}

TEST(Regions, BackgroundIsJudgedByTheInkColour) {
    // A dark grey pixel of the white ink sits alone in the corner, cut off by
    // black: its own colour is far from the paper, but its ink's is not.
    Scene s = scene({"00000000", "00000000", "00000000", "00000000", "00000011", "00000010"},
                    {{255, 255, 255}, {0, 0, 0}});
    for (int ch = 0; ch < 3; ++ch) s.col(5, 7, ch) = 90.0f;
    TraceOptions opt = plain();
    opt.remove_bg = true;
    opt.palette = "full-tone";
    const RegionSet set = build(s, opt);
    ASSERT_EQ(set.regions.size(), 1u);
    EXPECT_EQ(set.regions[0].sl, (Box{4, 6, 6, 8}));
}

TEST(Regions, EqualAreasKeepInkThenScanOrder) {
    const Scene s = scene({"222222222", "222222212", "222220222", "212222222", "222222222"},
                          {{255, 0, 0}, {0, 255, 0}, {255, 255, 255}});
    const RegionSet set = build(s, plain());
    ASSERT_EQ(set.regions.size(), 4u);
    EXPECT_EQ(set.regions[1].sl, (Box{2, 5, 3, 6}));  // ink 0
    EXPECT_EQ(set.regions[2].sl, (Box{1, 7, 2, 8}));  // ink 1, met first by the row scan
    EXPECT_EQ(set.regions[3].sl, (Box{3, 1, 4, 2}));
}

TEST(Regions, DiagonalRingIsOnePieceWithItsInsideFilled) {
    const Scene s = scene({"0000000", "0001000", "0010100", "0100010", "0010100", "0001000", "0000000"},
                          WHITE_BLACK);
    const RegionSet set = build(s, plain());
    // The white inside touches the field at corners, so it is part of the
    // field's piece; the diamond's filled mask still covers it.
    ASSERT_EQ(set.regions.size(), 2u);
    EXPECT_EQ(set.regions[1].area, 13);
    EXPECT_EQ(set.regions[1].filled(2, 2), 1);
}

TEST(Regions, TransparentHolesStayOpen) {
    const Scene s = scene({".....", ".000.", ".0.0.", ".000.", "....."}, {{0, 0, 0}});
    const RegionSet set = build(s, plain());
    ASSERT_EQ(set.regions.size(), 1u);
    EXPECT_EQ(set.regions[0].area, 8);
    EXPECT_EQ(set.regions[0].filled(1, 1), 0);
}

TEST(Regions, FillColourFollowsThePaletteMode) {
    // Two pieces of ink 1 with different colours.
    Scene s = scene({"00000", "01010", "00000"}, {{255, 255, 255}, {100, 0, 0}});
    for (int ch = 0; ch < 3; ++ch) s.col(1, 3, ch) = ch == 0 ? 200.0f : 0.0f;
    TraceOptions opt = plain();
    opt.palette = "full-tone";
    RegionSet set = build(s, opt);
    ASSERT_EQ(set.regions.size(), 3u);
    EXPECT_EQ(set.regions[1].ink_rgb[0], 100.0);
    EXPECT_EQ(set.regions[2].ink_rgb[0], 200.0);
    opt.palette = "limited";
    set = build(s, opt);
    EXPECT_EQ(set.regions[1].ink_rgb[0], 150.0);
    EXPECT_EQ(set.regions[2].ink_rgb[0], 150.0);
}

TEST(Regions, BlackAndWhiteSnapIsAllOrNothing) {
    const std::vector<std::string> rows = {"00000", "01120", "00000"};
    TraceOptions opt = plain();
    opt.bw_snap = 8.0;
    RegionSet set = build(scene(rows, {{250, 250, 250}, {4, 4, 4}, {252, 252, 252}}), opt);
    ASSERT_EQ(set.regions.size(), 3u);
    EXPECT_EQ(set.regions[0].ink_rgb, (std::array<double, 3>{255, 255, 255}));
    EXPECT_EQ(set.regions[1].ink_rgb, (std::array<double, 3>{0, 0, 0}));
    EXPECT_EQ(set.regions[2].ink_rgb, (std::array<double, 3>{255, 255, 255}));
    set = build(scene(rows, {{250, 250, 250}, {4, 4, 4}, {128, 128, 128}}), opt);
    EXPECT_EQ(set.regions[0].ink_rgb, (std::array<double, 3>{250, 250, 250}));
    EXPECT_EQ(set.regions[1].ink_rgb, (std::array<double, 3>{4, 4, 4}));
}

TEST(Regions, SharedBorderIdsArePositionsBeforeSorting) {
    TraceOptions opt = plain();
    opt.abut = true;
    opt.underlap = 2.0;  // never applied with shared borders
    const Scene s = scene({"1100000", "1100000", "0000000"}, WHITE_BLACK);
    const RegionSet set = build(s, opt);
    ASSERT_TRUE(set.rid.has_value());
    ASSERT_EQ(set.regions.size(), 2u);
    // Made in ink order: white (id 0, area 17), then black (id 1, area 4).
    EXPECT_EQ((*set.rid)(0, 0), 1);
    EXPECT_EQ((*set.rid)(2, 6), 0);
    EXPECT_EQ(set.abut_area, (std::vector<std::int64_t>{17, 4}));
    EXPECT_EQ(set.abut_rgb[1], (std::array<double, 3>{0, 0, 0}));
    EXPECT_EQ(set.regions[1].sl, (Box{0, 0, 2, 2}));  // not grown
}

TEST(Regions, UnderlapGrowsLowerRegionsUnderLaterOnes) {
    TraceOptions opt = plain();
    opt.underlap = 1.0;
    const RegionSet set = build(scene(RING, WHITE_BLACK), opt, 2.0);
    ASSERT_EQ(set.regions.size(), 3u);
    // The ring grows by ceil(1.0 x 2) pixels into the white middle drawn on top.
    EXPECT_EQ(set.regions[1].area, 64);
    EXPECT_EQ(set.regions[1].sl, (Box{0, 0, 12, 12}));
}

TEST(Regions, InksWithoutPixelsGiveNoRegion) {
    const RegionSet set = build(scene({"000", "000"}, {{255, 255, 255}, {0, 0, 0}}), plain());
    ASSERT_EQ(set.regions.size(), 1u);
    const RegionSet none = build(scene({"...", "..."}, {{0, 0, 0}}), plain());
    EXPECT_TRUE(none.regions.empty());
}

TEST(Regions, RimMedianIsTheMeanOfTheTwoMiddleValues) {
    // 2 x 2: the rim holds every pixel twice (8 values); red channel
    // 10, 20, 30, 40 -> sorted 10 10 20 20 30 30 40 40 -> (20 + 30) / 2.
    ImageF col(2, 2, 3, 0.0f);
    col(0, 0, 0) = 10;
    col(0, 1, 0) = 20;
    col(1, 0, 0) = 30;
    col(1, 1, 0) = 40;
    EXPECT_EQ(detail::rim_median(col)[0], 25.0f);
}

TEST(Regions, MeanColourPrefersTheInnerPixels) {
    ImageF px(1, 3, 3, 0.0f);
    px(0, 0, 0) = 10;
    px(0, 1, 0) = 20;
    px(0, 2, 0) = 60;
    Mask all(1, 3, 1, 1), inner(1, 3), none(1, 3);
    inner(0, 2) = 1;
    EXPECT_EQ(mean_colour(px, all, inner)[0], 60.0);
    EXPECT_EQ(mean_colour(px, all, none)[0], 30.0);
}

namespace {

// Label images of a few inks: blocks of random size, then scattered pixels,
// so that pieces touch at corners, wrap around others and split.
LabelImage random_labels(int h, int w, int n_values, unsigned seed) {
    std::mt19937 rng(seed);
    LabelImage lbl(h, w);
    for (int k = 0; k < 12; ++k) {
        const int r0 = (int)(rng() % (unsigned)h), c0 = (int)(rng() % (unsigned)w);
        const int r1 = std::min(h, r0 + 1 + (int)(rng() % (unsigned)h));
        const int c1 = std::min(w, c0 + 1 + (int)(rng() % (unsigned)w));
        const auto v = (std::int32_t)(rng() % (unsigned)n_values);
        for (int r = r0; r < r1; ++r)
            for (int c = c0; c < c1; ++c) lbl(r, c) = v;
    }
    for (int k = 0; k < h * w / 6; ++k) {
        const int r = (int)(rng() % (unsigned)h), c = (int)(rng() % (unsigned)w);
        lbl(r, c) = (std::int32_t)(rng() % (unsigned)n_values);
    }
    return lbl;
}

}  // namespace

TEST(Regions, InkPiecesAreTheValueLabelling) {
    // Inks 0..3, 4 is the transparent label, 5 and -1 belong to no ink.
    for (unsigned seed = 1; seed <= 12; ++seed) {
        LabelImage lbl = random_labels(23 + (int)seed, 37 - (int)seed, 6, seed);
        if (seed % 3 == 0) lbl(0, 0) = -1;
        const int n_ink = 4;
        const detail::InkPieces got = detail::ink_pieces(lbl, n_ink);
        const raster::ValueLabels want = raster::label_values(lbl, raster::Connectivity::Eight, n_ink);
        const std::vector<Box> boxes = raster::find_objects(want.labels, want.count);
        // The ink pieces in label_values order, with their boxes.
        std::vector<int> ink_comps;
        for (int c = 1; c <= want.count; ++c)
            if (want.values[(std::size_t)c - 1] >= 0 && want.values[(std::size_t)c - 1] < n_ink)
                ink_comps.push_back(c);
        ASSERT_EQ(got.ink.size(), ink_comps.size()) << seed;
        for (std::size_t p = 0; p < ink_comps.size(); ++p) {
            const int c = ink_comps[p];
            EXPECT_EQ(got.ink[p], want.values[(std::size_t)c - 1]);
            EXPECT_EQ(got.box[p], boxes[(std::size_t)c - 1]);
            // Its runs cover exactly its pixels, in raster order.
            Mask mine(lbl.height(), lbl.width());
            int last_y = -1, last_c = -1;
            for (std::size_t q = got.first[p]; q < got.first[p + 1]; ++q) {
                const auto& run = got.runs[got.order[q]];
                EXPECT_EQ(run.piece, (std::int32_t)p);
                EXPECT_TRUE(run.y > last_y || (run.y == last_y && run.c0 > last_c));
                last_y = run.y;
                last_c = run.c0;
                for (int x = run.c0; x < run.c1; ++x) mine(run.y, x) = 1;
            }
            for (int r = 0; r < lbl.height(); ++r)
                for (int x = 0; x < lbl.width(); ++x) ASSERT_EQ(mine(r, x) != 0, want.labels(r, x) == c) << seed;
        }
        // The transparent runs.
        std::size_t clear_px = 0;
        for (int r = 0; r < lbl.height(); ++r)
            for (std::size_t q = got.clear_row[(std::size_t)r]; q < got.clear_row[(std::size_t)r + 1]; ++q) {
                EXPECT_EQ(got.clear[q].y, r);
                for (int x = got.clear[q].c0; x < got.clear[q].c1; ++x) {
                    EXPECT_EQ(lbl(r, x), n_ink);
                    ++clear_px;
                }
            }
        EXPECT_EQ((long long)clear_px, std::count(lbl.vec().begin(), lbl.vec().end(), n_ink));
    }
}

TEST(Regions, FilledHolesIsBinaryFillHoles) {
    std::mt19937 rng(7);
    for (int t = 0; t < 40; ++t) {
        const int h = 1 + (int)(rng() % 30), w = 1 + (int)(rng() % 45);
        Mask m(h, w);
        const unsigned density = 30 + rng() % 60;
        for (std::size_t i = 0; i < m.size(); ++i) m[i] = (std::uint8_t)(rng() % 100 < density ? (t % 2 ? 1 : 3) : 0);
        EXPECT_EQ(detail::filled_holes(m), raster::fill_holes(m, raster::Connectivity::Four)) << h << " x " << w;
    }
}

// Ink colours summed a run at a time where every value is a whole number
// are the colours of the pixels added one after another, whatever values
// turn up: fractions early, late or in the middle of a long run, -0, the
// bounds of the whole-number form and beyond, and sums much larger than
// any single value.
TEST(Regions, InkColoursOfWholeRunsAreTheOneByOneSums) {
    struct Case {
        const char* name;
        float odd;  // a value put at a few places, or 0 for none
    };
    const Case cases[] = {{"whole", 0.0f},     {"fraction", 0.1f},   {"minus zero", -0.0f}, {"top", 65535.0f},
                          {"beyond", 65536.0f}, {"negative", -3.0f}, {"huge", 3.0e9f},      {"half", 127.5f}};
    const int h = 37, w = 301, n_ink = 4;
    const LabelImage lbl = random_labels(h, w, n_ink, 7);
    for (const Case& c : cases) {
        for (int at : {-1, 0, 5, 150, h * w - 1}) {
            std::mt19937 rng(11);
            ImageF col(h, w, 3);
            Mask edges(h, w);
            for (std::size_t i = 0; i < col.size(); ++i) col.data()[i] = (float)(rng() % 256);
            for (std::size_t i = 0; i < edges.size(); ++i) edges.data()[i] = rng() % 5 == 0 ? 1 : 0;
            if (at >= 0 && c.odd != 0.0f) col.data()[3 * (std::size_t)at + 1] = c.odd;
            if (at >= 0 && std::signbit(c.odd)) col.data()[3 * (std::size_t)at] = c.odd;
            const auto wide = detail::ink_colours(col, lbl, n_ink, edges);
            core::allow_avx2(false);
            const auto plain = detail::ink_colours(col, lbl, n_ink, edges);
            core::allow_avx2(true);
            ASSERT_EQ(wide.size(), plain.size());
            for (std::size_t k = 0; k < wide.size(); ++k) {
                ASSERT_EQ(wide[k].has_value(), plain[k].has_value()) << c.name;
                if (!wide[k]) continue;
                for (int ch = 0; ch < 3; ++ch)
                    EXPECT_EQ(std::memcmp(&(*wide[k])[(std::size_t)ch], &(*plain[k])[(std::size_t)ch], sizeof(double)), 0)
                        << c.name << " at " << at << " ink " << k << " channel " << ch;
            }
        }
    }
}
