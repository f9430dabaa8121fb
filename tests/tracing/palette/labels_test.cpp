/*
 * Checks the labelling road of the palette code: colours are looked up in a table of Lab cube
 * centres to get an ink number for each pixel, then labels on colour edges are resolved, then
 * smoothed. Most tests compare the fast routines for exact equality against something slower and
 * plainer: a full search of the table, a pixel-by-pixel scan, or sums added in pixel order. Small
 * hand-drawn pictures pin the thresholds, ties and skip conditions. A label equal to the ink count
 * means transparent. Table and thread budget are shared by the whole process, so some tests depend
 * on which call comes first and restore the budget afterwards.
 */
#include "tracing/palette/labels.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "core/parallel.h"
#include "core/random.h"
#include "tracing/palette/palette.h"

using namespace velkin::tracing;
using velkin::raster::ImageF;
using velkin::raster::Mask;

namespace {

ImageF solid(int h, int w, Rgb c) {
    ImageF img(h, w, 3);
    // Pixels are stored interleaved, so pixel i has its channels at 3 * i, 3 * i + 1 and 3 * i +
    // 2.
    for (std::size_t i = 0; i < img.pixels(); ++i)
        for (int k = 0; k < 3; ++k) img[3 * i + k] = c[k];
    return img;
}

void set_px(ImageF& img, int r, int c, Rgb v) {
    for (int k = 0; k < 3; ++k) img(r, c, k) = v[k];
}

// Turns a mask into text rows so that a failed comparison prints as a small picture.
std::vector<std::string> mask_rows(const Mask& m) {
    std::vector<std::string> rows;
    for (int r = 0; r < m.height(); ++r) {
        std::string s;
        for (int c = 0; c < m.width(); ++c) s += m(r, c) ? '1' : '.';
        rows.push_back(s);
    }
    return rows;
}

// Labels from digit rows; colours from a table indexed by label.
LabelImage labels_from(const std::vector<std::string>& rows) {
    // The width comes from the first row, so there must be at least one row, and the others must
    // be as long. One character per pixel limits these pictures to labels 0 to 9.
    LabelImage l((int)rows.size(), (int)rows[0].size());
    for (int r = 0; r < l.height(); ++r)
        for (int c = 0; c < l.width(); ++c) l(r, c) = rows[r][c] - '0';
    return l;
}

// The table needs an entry for the largest label used, the transparent one included.
ImageF colours_of(const LabelImage& l, const std::vector<Rgb>& table) {
    ImageF img(l.height(), l.width(), 3);
    for (int r = 0; r < l.height(); ++r)
        for (int c = 0; c < l.width(); ++c) set_px(img, r, c, table[(std::size_t)l(r, c)]);
    return img;
}

// Puts the process-wide thread budget back when the test ends. Being a destructor, it also runs
// when a failed ASSERT returns from the test early, so later tests do not inherit a changed
// budget.
struct BudgetGuard {
    int saved = velkin::core::thread_budget();
    ~BudgetGuard() { velkin::core::set_thread_budget(saved); }
};

// An edge mask with a single pixel set. The resolver may then move just that pixel, and the others
// count as off-edge, so the mean colours of the inks stay exactly the ones the test chose.
Mask only(int h, int w, int r, int c) {
    Mask m(h, w);
    m(r, c) = 1;
    return m;
}

}  // namespace

// ---------------------------------------------------------- lookup table

TEST(LookupTable, RowsHoldTheCubeCentres) {
    const float* lut = lut_lab();
    struct Case {
        std::size_t row;
        Rgb centre;
    };
    // A row number packs three 7-bit bins, red highest, and a bin covers two neighbouring values.
    // Bin 3 holds 6 and 7, so its centre is 6.5; bin 100 gives 200.5 and bin 77 gives 154.5. The
    // last row has bin 127 in all channels, hence 254.5.
    const Case cases[] = {
        {0, {0.5f, 0.5f, 0.5f}},
        {LUT_ROWS - 1, {254.5f, 254.5f, 254.5f}},
        {(3u << 14) | (100u << 7) | 77u, {6.5f, 200.5f, 154.5f}},
    };
    for (const Case& c : cases) {
        const Lab want = srgb_to_lab(c.centre);
        for (int k = 0; k < 3; ++k) EXPECT_EQ(lut[3 * c.row + k], want[k]) << "row " << c.row;
    }
    // A second call must hand back the same table, not a fresh copy.
    EXPECT_EQ(lut_lab(), lut);
}

// The quick table of inks has to agree with the full search on every row, ties and rounding
// included. The palettes are chosen to make that hard: two inks, many inks, nearly equal inks,
// duplicates, and inks far outside the usual Lab range.
TEST(LookupTable, BlockwiseInksEqualTheFullSearch) {
    velkin::core::Rng rng(23);
    auto lab = [&](double spread) {
        return Lab{(float)(rng.uniform() * 100), (float)((rng.uniform() - 0.5) * spread),
                   (float)((rng.uniform() - 0.5) * spread)};
    };
    std::vector<InkPalette> palettes;
    palettes.push_back({lab(200), lab(200)});
    InkPalette twelve, many, crowd, twins, far;
    for (int i = 0; i < 12; ++i) twelve.push_back(lab(200));
    for (int i = 0; i < 90; ++i) many.push_back(lab(250));
    // Near-equal inks: scores that differ in the last bits only.
    const Lab centre = srgb_to_lab(120.5f, 80.5f, 60.5f);
    for (int i = 0; i < 8; ++i)
        crowd.push_back({centre[0] + 1e-5f * (float)i, centre[1] - 1e-5f * (float)(i % 3), centre[2]});
    crowd.push_back(lab(200));
    // Identical inks, and inks sitting on table rows.
    twins = {twelve[3], twelve[3], twelve[5], twelve[3]};
    for (int i = 0; i < 6; ++i) {
        const std::size_t row = (std::size_t)(rng.uniform() * LUT_ROWS);
        const float* t = lut_lab() + 3 * row;
        // An ink copied from a table row has distance zero there, the smallest distance there can
        // be.
        twins.push_back({t[0], t[1], t[2]});
    }
    // Two inks far off the table beside two that differ by 0.001 in one coordinate, so very large
    // and very small differences meet in one palette.
    far = {{1000, 0, 0}, {-500, 300, 20}, {50, 0, 0}, {50, 1e-3f, 0}};
    palettes.insert(palettes.end(), {twelve, many, crowd, twins, far});
    std::vector<std::int32_t> full(LUT_ROWS);
    for (const InkPalette& p : palettes) {
        // The palette is passed as one flat run of floats, three per ink, starting at the first
        // ink's first coordinate.
        _nearest(lut_lab(), LUT_ROWS, p.data()->data(), p.size(), full.data());
        EXPECT_TRUE(detail::lut_inks(p) == full) << p.size() << " inks";
    }
}

TEST(AssignLabels, LabelsAreTheWholeTablesInksOnAnyThreadCount) {
    // A picture of a few colour areas, labelled before anything filled the
    // whole table (in a process of its own), so from the table blocks it
    // falls in only: its labels are the whole table's inks of its rows.
    velkin::core::Rng rng(41);
    const int H = 90, W = 120;
    ImageF img(H, W, 3);
    const Rgb area[3] = {{20, 200, 90}, {250, 251, 249}, {128, 3, 60}};
    for (int r = 0; r < H; ++r)
        for (int c = 0; c < W; ++c) {
            // The picture is a 3 x 3 grid of blocks, 30 rows by 40 columns, whose colours shift by
            // one from block to block. Noise below 5 spreads each area over several neighbouring
            // cubes.
            const Rgb& a = area[(r / 30 + c / 40) % 3];
            for (int k = 0; k < 3; ++k) img(r, c, k) = a[k] + (float)(rng.uniform() * 5.0);
        }
    InkPalette inks;
    for (int i = 0; i < 14; ++i)
        inks.push_back(srgb_to_lab((float)(rng.uniform() * 255), (float)(rng.uniform() * 255),
                                   (float)(rng.uniform() * 255)));
    BudgetGuard guard;
    velkin::core::set_thread_budget(1);
    // This call has to come before detail::lut_inks below. Asking for the whole table first would
    // fill it, and the partly filled case would no longer be tested.
    const LabelImage one = assign_labels(img, inks);
    velkin::core::set_thread_budget(8);
    EXPECT_EQ(assign_labels(img, inks), one);
    const std::vector<std::int32_t> table = detail::lut_inks(inks);
    for (int r = 0; r < H; ++r)
        for (int c = 0; c < W; ++c) {
            // Plain truncation is enough here because the picture holds no negative values and
            // stays below 256: 251 plus 4.9 is 255.9, which truncates to 255 and lands in bin 127.
            const auto bin = [&](int k) { return (std::size_t)img(r, c, k) >> 1; };
            ASSERT_EQ(one(r, c), table[(bin(0) << 14) | (bin(1) << 7) | bin(2)]) << r << "," << c;
        }
    // Still one build after two labellings with different budgets and a request for the whole
    // table.
    EXPECT_EQ(detail::lut_builds(), 1);

    // An ink that is not a number: the whole search, row by row.
    inks[2][1] = NAN;
    std::vector<std::int32_t> full(LUT_ROWS);
    _nearest(lut_lab(), LUT_ROWS, inks.data()->data(), inks.size(), full.data());
    const LabelImage odd = assign_labels(img, inks);
    for (int r = 0; r < H; ++r)
        for (int c = 0; c < W; ++c) {
            const auto bin = [&](int k) { return (std::size_t)img(r, c, k) >> 1; };
            ASSERT_EQ(odd(r, c), full[(bin(0) << 14) | (bin(1) << 7) | bin(2)]) << r << "," << c;
        }
    EXPECT_TRUE(detail::lut_inks(inks) == full);
}

TEST(AssignLabels, RunsOfOneColourTakeTheirOwnCells) {
    // Runs of equal colours, zeros of both signs side by side, a NaN and
    // colours a hair apart that fall in different cells: every pixel is
    // labelled by its own cell of the table.
    const Rgb colours[] = {{0.0f, 0.0f, 0.0f}, {-0.0f, 0.0f, -0.0f}, {NAN, 10.0f, 20.0f}, {1.99f, 2.0f, 3.0f},
                           {2.0f, 2.0f, 3.0f},  {255.7f, 128.0f, 4.0f}, {130.0f, 40.0f, 250.0f}};
    velkin::core::Rng rng(13);
    const int H = 4, W = 61;
    ImageF img(H, W, 3);
    for (int r = 0; r < H; ++r)
        for (int c = 0; c < W;) {
            const Rgb& a = colours[(std::size_t)(rng.uniform() * 7.0)];
            // The inner loop advances the column itself, which is why the outer loop has no step.
            // Runs are 1 to 5 pixels long and cut at the row's end; two runs in a row may draw the
            // same colour and so join up.
            for (int e = std::min(W, c + 1 + (int)(rng.uniform() * 5.0)); c < e; ++c) set_px(img, r, c, a);
        }
    InkPalette inks;
    for (int i = 0; i < 9; ++i)
        inks.push_back(srgb_to_lab((float)(rng.uniform() * 255), (float)(rng.uniform() * 255),
                                   (float)(rng.uniform() * 255)));
    const LabelImage got = assign_labels(img, inks);
    const std::vector<std::int32_t> table = detail::lut_inks(inks);
    auto bin = [](float v) {
        // The order of the comparisons matters: NaN > 0 is false, so NaN goes to 0 along with
        // negatives and both zeros. 255.7 is cut to 255 and falls in bin 127, while 1.99 and 2.0
        // fall in bins 0 and 1.
        const float c = v > 0.0f ? (v < 255.0f ? v : 255.0f) : 0.0f;
        return (std::size_t)c >> 1;
    };
    for (int r = 0; r < H; ++r)
        for (int c = 0; c < W; ++c)
            ASSERT_EQ(got(r, c), table[(bin(img(r, c, 0)) << 14) | (bin(img(r, c, 1)) << 7) | bin(img(r, c, 2))])
                << r << "," << c;
}

TEST(AssignLabels, PixelsTakeTheInkNearestToTheirCubeCentre) {
    // (10, 20, 30) and (11, 21, 31) share a cube; (9, 20, 30) is in the one below.
    const InkPalette inks = {srgb_to_lab(10.5f, 20.5f, 30.5f), srgb_to_lab(8.5f, 20.5f, 30.5f)};
    ImageF img(1, 3, 3);
    set_px(img, 0, 0, {10, 20, 30});
    set_px(img, 0, 1, {11, 21, 31});
    set_px(img, 0, 2, {9, 20, 30});
    const LabelImage l = assign_labels(img, inks);
    EXPECT_EQ(l(0, 0), 0);
    EXPECT_EQ(l(0, 1), 0);
    EXPECT_EQ(l(0, 2), 1);
    EXPECT_EQ(detail::lut_builds(), 1);

    // Clipping and truncation: 255.7 -> bin 127, 1.99 -> 0, -3 -> 0.
    const InkPalette reds = {srgb_to_lab(254.5f, 0.5f, 0.5f), srgb_to_lab(254.5f, 2.5f, 0.5f),
                             srgb_to_lab(252.5f, 0.5f, 0.5f), srgb_to_lab(254.5f, 0.5f, 2.5f)};
    struct Case {
        Rgb px;
        int label;
    };
    const Case cases[] = {
        {{255.7f, 1.99f, -3.0f}, 0},
        {{254.0f, 2.0f, 0.0f}, 1},
        {{253.99f, 0.0f, 1.0f}, 2},
        {{300.0f, -1.0f, 3.0f}, 3},
    };
    ImageF px(1, 4, 3);
    for (int i = 0; i < 4; ++i) set_px(px, 0, i, cases[i].px);
    const LabelImage lp = assign_labels(px, reds);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(lp(0, i), cases[i].label) << "case " << i;

    // One ink labels everything 0; the table is not rebuilt.
    EXPECT_EQ(assign_labels(px, InkPalette{{50, 0, 0}}), LabelImage(1, 4, 1, 0));
    EXPECT_EQ(detail::lut_builds(), 1);
    // With no ink there is no valid label to give, so an empty palette is an error and not a blank
    // picture.
    EXPECT_THROW(assign_labels(px, InkPalette{}), velkin::core::ValueError);
}

// ---------------------------------------------------------- edge mask

TEST(EdgeMask, MarksBothSidesOfAStep) {
    struct Case {
        std::string name;
        std::function<void(ImageF&)> draw;
        std::vector<std::string> expect;
    };
    // A step of exactly 20 in one channel counts, and 19.9 does not even when all three channels
    // move together, so channels are judged one by one and not summed. The single pixel shows that
    // diagonal neighbours count too: it marks the 3 x 3 block around itself. The picture's own
    // border is no edge.
    const std::vector<Case> cases = {
        {"flat", [](ImageF&) {}, {"......", "......", "......", "......"}},
        {"green +20 from column 3",
         [](ImageF& img) {
             for (int r = 0; r < 4; ++r)
                 for (int c = 3; c < 6; ++c) img(r, c, 1) += 20;
         },
         {"..11..", "..11..", "..11..", "..11.."}},
        {"19.9 in every channel",
         [](ImageF& img) {
             for (int r = 0; r < 4; ++r)
                 for (int c = 3; c < 6; ++c)
                     for (int k = 0; k < 3; ++k) img(r, c, k) += 19.9f;
         },
         {"......", "......", "......", "......"}},
        {"single pixel", [](ImageF& img) { img(1, 3, 2) -= 25; }, {"..111.", "..111.", "..111.", "......"}},
        {"left column",
         [](ImageF& img) {
             for (int r = 0; r < 4; ++r) img(r, 0, 0) = 0;
         },
         {"11....", "11....", "11....", "11...."}},
    };
    for (const Case& c : cases) {
        ImageF img = solid(4, 6, {100, 100, 100});
        c.draw(img);
        EXPECT_EQ(mask_rows(edge_mask(img)), c.expect) << c.name;
    }
    // A single pixel has no neighbour to differ from.
    EXPECT_EQ(mask_rows(edge_mask(solid(1, 1, {0, 0, 0}))), std::vector<std::string>{"."});
}

// ---------------------------------------------------------- anti-alias resolution

TEST(ResolveAntialias, NothingToDo) {
    const LabelImage l = labels_from({"0011", "0011"});
    const ImageF img = colours_of(l, {{0, 0, 0}, {255, 255, 255}});
    // Starts as true so that the checks below prove the call writes false and does not merely
    // leave the flag alone.
    bool changed = true;
    // With one ink, label 1 already means transparent, and a blend needs a pair of inks.
    EXPECT_EQ(resolve_antialias(l, img, 1, 2, nullptr, 12.0, &changed), l);
    EXPECT_FALSE(changed);
    const Mask none(2, 4);
    EXPECT_EQ(resolve_antialias(l, img, 2, 2, &none, 12.0, &changed), l);
    EXPECT_FALSE(changed);
    // Edge pixels that are all transparent (label n_ink = 2).
    const LabelImage t = labels_from({"2222", "0011"});
    Mask top(2, 4);
    for (int c = 0; c < 4; ++c) top(0, c) = 1;
    EXPECT_EQ(resolve_antialias(t, img, 2, 2, &top, 12.0, &changed), t);
    EXPECT_FALSE(changed);
}

// All pixels are marked as edges, so each ink's mean falls back to all of its pixels and equals
// their colour exactly. No label can then find a nearer blend, yet the flag must be true: it
// reports that the pass ran, not that some label differs.
TEST(ResolveAntialias, TransparentPixelsNeverChange) {
    const LabelImage l = labels_from({"000222", "001222", "011222", "111222"});
    ImageF img = colours_of(l, {{200, 200, 200}, {0, 0, 200}, {100, 100, 200}});
    const Mask all(4, 6, 1, 1);
    bool changed = false;
    const LabelImage out = resolve_antialias(l, img, 2, 2, &all, 0.0, &changed);
    EXPECT_TRUE(changed);
    for (int r = 0; r < 4; ++r)
        for (int c = 3; c < 6; ++c) EXPECT_EQ(out(r, c), 2);
}

TEST(ResolveAntialias, ThinSliverGivesWayToTheBlendOfItsNeighbours) {
    // A | C | B, C one pixel wide; C's mean colour comes from its own flat
    // area below. The sliver's colour lies 30 % of the way from A to B.
    std::vector<std::string> rows;
    for (int r = 0; r < 12; ++r) rows.push_back("00000002111111");
    for (int r = 0; r < 6; ++r) rows.push_back("22222222222222");
    const LabelImage l = labels_from(rows);
    const Rgb a = {200, 0, 0}, b = {0, 0, 200}, c = {150, 10, 50};
    struct Case {
        Rgb sliver;
        int label;
    };
    // The first sliver colour is on the A-B segment at t = 0.3 and about 17.3 from C's mean (10
    // off in each channel), so it goes to A, the nearer end. The second is C's own colour at
    // distance 0, which no blend can beat, so the line stays.
    for (const Case k : {Case{{140, 0, 60}, 0}, Case{c, 2}}) {
        ImageF img = colours_of(l, {a, b, c});
        for (int r = 0; r < 12; ++r) set_px(img, r, 7, k.sliver);
        const LabelImage out = resolve_antialias(l, img, 3, 2);
        for (int r = 0; r < 9; ++r) EXPECT_EQ(out(r, 7), k.label) << "row " << r;
        // Pixels outside the sliver already have their ink's exact colour and must come through
        // unchanged.
        for (int r = 0; r < 18; ++r)
            for (int q = 0; q < 14; ++q) {
                if (q == 7) continue;
                EXPECT_EQ(out(r, q), l(r, q)) << r << "," << q;
            }
    }
}

TEST(ResolveAntialias, RimPixelsNeedTheMarginUnlessThin) {
    // p = (6, 5) on the rim of the large C area, A above-left, B above-right.
    // Its colour is 10 from the A-B segment (t = 0.2) and `gap` + 10 from C's
    // mean colour.
    std::vector<std::string> rows;
    for (int r = 0; r < 6; ++r) rows.push_back("000000111111");
    for (int r = 0; r < 6; ++r) rows.push_back("222222222222");
    const LabelImage l = labels_from(rows);
    const Rgb a = {100, 100, 100}, b = {200, 100, 100}, x = {120, 100, 110};
    struct Case {
        float gap;
        int row, radius;
        int label;
    };
    // Off a thin part, a blend must win by the margin of 12. Here it scores 10 + 12 = 22 against
    // the distance to C, which is gap + 10: 22.5 loses to it and 21.5 does not. In row 9 a radius
    // of 2 sees rows 7 to 11, all C, so there is no A-B pair; a radius of 4 reaches row 5.
    const Case cases[] = {
        {12.5f, 6, 2, 0},   // beats the margin: the nearer end, A
        {11.5f, 6, 2, 2},   // does not
        {12.5f, 9, 2, 2},   // A and B farther than the radius
        {12.5f, 9, 4, 0},   // within a wider radius
    };
    for (const Case& k : cases) {
        const Rgb c = {120, 100, 110 + 10 + k.gap};
        ImageF img = colours_of(l, {a, b, c});
        set_px(img, k.row, 5, x);
        const Mask e = only(12, 12, k.row, 5);
        const LabelImage out = resolve_antialias(l, img, 3, k.radius, &e);
        EXPECT_EQ(out(k.row, 5), k.label) << "gap " << k.gap << " row " << k.row << " radius " << k.radius;
    }
    // A pixel 2 from the A-B segment and 5 from C's mean colour moves only
    // where it is thin (margin 0): on a one-pixel C line, not on C's rim.
    std::vector<std::string> line_rows = rows;
    for (int r = 7; r < 12; ++r) line_rows[r] = "000000111111";
    // On the rim the blend scores 2 + 12 = 14, which does not beat 5, so C stays. On the line the
    // margin drops to 0 and 2 beats 5, giving A because t = 0.2.
    for (const auto& [layout, label] : {std::pair{rows, 2}, std::pair{line_rows, 0}}) {
        const LabelImage ll = labels_from(layout);
        ImageF img = colours_of(ll, {a, b, {120, 100, 107}});
        set_px(img, 6, 5, {120, 100, 102});
        const Mask e = only(12, 12, 6, 5);
        EXPECT_EQ(resolve_antialias(ll, img, 3, 2, &e)(6, 5), label);
    }
}

TEST(ResolveAntialias, PairOrderTiesAndTheHalfwayPoint) {
    // p = (1, 1) lies at the midpoint of both A-B and C-D: the earlier pair
    // wins the tie, and at t = 0.5 its higher-numbered ink.
    const LabelImage l = labels_from({"012", "300", "000"});
    ImageF img = colours_of(l, {{100, 100, 100}, {200, 100, 100}, {150, 50, 100}, {150, 150, 100}});
    set_px(img, 1, 1, {150, 100, 100});
    const Mask e = only(3, 3, 1, 1);
    // The pixel starts as A, 50 away from A's mean. Pair (0, 1) brings the distance to 0; the
    // later pair (2, 3) also reaches 0, but a candidate has to be strictly smaller to replace the
    // best.
    EXPECT_EQ(resolve_antialias(l, img, 4, 1, &e, 0.0)(1, 1), 1);
}

TEST(ResolveAntialias, CoincidingMeanColoursFormNoPair) {
    struct Case {
        float b_red;  // B's mean red; A's is 100
        int label;
    };
    // Pairs whose squared distance is below 1e-6 are dropped. A gap of 0.0005 gives 2.5e-7, so B
    // is kept. A gap of 0.002 gives 4e-6, so the pair counts: t is clamped to 0, the distance is
    // 10 against B's 10.002, and the pixel goes to A. A dropped pair also avoids dividing by
    // almost nothing.
    for (const Case k : {Case{100.0005f, 1}, Case{100.002f, 0}}) {
        const LabelImage l = labels_from({"000", "111", "111"});
        ImageF img = colours_of(l, {{100, 100, 100}, {k.b_red, 100, 100}});
        set_px(img, 1, 1, {90, 100, 100});
        const Mask e = only(3, 3, 1, 1);
        EXPECT_EQ(resolve_antialias(l, img, 2, 1, &e, 0.0)(1, 1), k.label) << k.b_red;
    }
}

namespace {

// The anti-alias resolution written out pixel by pixel: presence by scanning
// the window, thinness as a minimum filter followed by a maximum filter of
// the own ink's mask, then every pair in (i, j) order.
LabelImage resolve_by_scanning(const LabelImage& lbl, const ImageF& rgb, int n_ink, int radius, const Mask& edges,
                               float margin) {
    const int H = lbl.height(), W = lbl.width();
    auto is_edge = [&](int y, int x) { return edges(y, x) && lbl(y, x) < n_ink; };
    std::vector<Rgb> ink(n_ink, Rgb{0, 0, 0});
    for (int k = 0; k < n_ink; ++k) {
        // An ink's mean colour is taken from its pixels off the edges, since those on edges are
        // blends. If it has none there, a second round uses all its pixels. An ink without any
        // pixel keeps black, which does no harm because it is never present in a window.
        for (bool off_edge_only : {true, false}) {
            double s[3] = {0, 0, 0};
            long n = 0;
            for (int y = 0; y < H; ++y)
                for (int x = 0; x < W; ++x)
                    if (lbl(y, x) == k && !(off_edge_only && is_edge(y, x))) {
                        for (int c = 0; c < 3; ++c) s[c] += rgb(y, x, c);
                        ++n;
                    }
            if (n == 0) continue;
            for (int c = 0; c < 3; ++c) ink[k][c] = (float)(s[c] / (double)n);
            break;
        }
    }
    // The filter window is radius + 1 wide. Radius 2 gives 3, one pixel to each side; radius 3
    // gives 4, two before and one after. Both filters use this same reach.
    const int ts = radius + 1, before = ts / 2, after = ts - 1 - ts / 2;
    // Decisions are read from the untouched input and written to a copy, so a pixel already moved
    // does not influence its neighbours.
    LabelImage out = lbl;
    for (int py = 0; py < H; ++py)
        for (int px = 0; px < W; ++px) {
            if (!is_edge(py, px)) continue;
            const int cur = lbl(py, px);
            std::vector<bool> present(n_ink, false);
            for (int y = std::max(0, py - radius); y <= std::min(H - 1, py + radius); ++y)
                for (int x = std::max(0, px - radius); x <= std::min(W - 1, px + radius); ++x)
                    if (lbl(y, x) >= 0 && lbl(y, x) < n_ink) present[lbl(y, x)] = true;
            // Windows are cut at the picture's border, so pixels outside do not count against an
            // ink that touches it.
            auto min_at = [&](int qy, int qx) {
                for (int y = std::max(0, qy - before); y <= std::min(H - 1, qy + after); ++y)
                    for (int x = std::max(0, qx - before); x <= std::min(W - 1, qx + after); ++x)
                        if (lbl(y, x) != cur) return false;
                return true;
            };
            bool solid = false;
            for (int y = std::max(0, py - before); y <= std::min(H - 1, py + after) && !solid; ++y)
                for (int x = std::max(0, px - before); x <= std::min(W - 1, px + after) && !solid; ++x)
                    solid = min_at(y, x);
            // Where the ink has no full window of its own nearby it is thin, and a blend needs no
            // head start to replace it.
            const float pm = solid ? margin : 0.0f;
            const float x0 = rgb(py, px, 0), x1 = rgb(py, px, 1), x2 = rgb(py, px, 2);
            const Rgb& c = ink[cur];
            float best = std::sqrt(((x0 - c[0]) * (x0 - c[0]) + (x1 - c[1]) * (x1 - c[1])) + (x2 - c[2]) * (x2 - c[2]));
            int best_lbl = cur;
            for (int i = 0; i < n_ink; ++i)
                for (int j = i + 1; j < n_ink; ++j) {
                    if (!present[i] || !present[j]) continue;
                    const Rgb& a = ink[i];
                    const float v0 = ink[j][0] - a[0], v1 = ink[j][1] - a[1], v2 = ink[j][2] - a[2];
                    const float vv = (v0 * v0 + v1 * v1) + v2 * v2;
                    if ((double)vv < 1e-06) continue;
                    float t = (((x0 - a[0]) * v0 + (x1 - a[1]) * v1) + (x2 - a[2]) * v2) / vv;
                    // Clamping keeps the nearest point on the segment itself, so a colour beyond
                    // an end is measured to that end.
                    t = std::min(std::max(t, 0.0f), 1.0f);
                    const float r0 = x0 - (a[0] + t * v0), r1 = x1 - (a[1] + t * v1), r2 = x2 - (a[2] + t * v2);
                    const float d = std::sqrt((r0 * r0 + r1 * r1) + r2 * r2) + pm;
                    if (d < best) {
                        best = d;
                        // At exactly t = 0.5 the higher-numbered ink j is taken.
                        best_lbl = t < 0.5f ? i : j;
                    }
                }
            out(py, px) = best_lbl;
        }
    return out;
}

}  // namespace

TEST(ResolveAntialias, AgreesWithAPixelByPixelScan) {
    velkin::core::Rng rng(17);
    auto below = [&](int n) { return (int)std::floor(rng.uniform() * n); };
    for (int n_ink : {5, 70, 150, 200}) {
        // Rectangles of random inks over a random ground, some transparent.
        const int H = 26, W = 33;
        LabelImage l(H, W, 1, 0);
        for (int i = 0; i < 60; ++i) {
            const int y = below(H), x = below(W), h = 1 + below(8), w = 1 + below(8);
            const int k = below(n_ink + 1);  // n_ink: transparent
            for (int r = y; r < std::min(H, y + h); ++r)
                for (int c = x; c < std::min(W, x + w); ++c) l(r, c) = k;
        }
        // One entry more than there are inks, because the transparent label also looks up a
        // colour.
        std::vector<Rgb> base(n_ink + 1);
        for (Rgb& c : base) c = {(float)below(256), (float)below(256), (float)below(256)};
        ImageF img = colours_of(l, base);
        Mask edges(H, W);
        for (int r = 0; r < H; ++r)
            for (int c = 0; c < W; ++c) {
                edges(r, c) = rng.uniform() < 0.5 ? 1 : 0;
                if (edges(r, c))  // edge pixels get a blend of random colours
                    for (int k = 0; k < 3; ++k) img(r, c, k) = (float)below(256);
            }
        // Radius 0 sees just the pixel's own ink, so no pair can form; radius 40 is larger than
        // the picture, so every window covers all of it.
        for (int radius : {0, 1, 2, 3, 4, 5, 8, 12, 40}) {
            const LabelImage want = resolve_by_scanning(l, img, n_ink, radius, edges, 12.0f);
            // No margin is passed here while the scan gets 12, so this also pins the resolver's
            // default.
            EXPECT_EQ(resolve_antialias(l, img, n_ink, radius, &edges), want) << n_ink << " inks, radius " << radius;
        }
    }
}

TEST(ResolveAntialias, NarrowPicturesWhereWindowsReachPastBothEnds) {
    // Rows no wider than a window, or a little wider: the windows cut by
    // the row's ends and those inside it are found in different ways.
    velkin::core::Rng rng(29);
    auto below = [&](int n) { return (int)std::floor(rng.uniform() * n); };
    for (int n_ink : {4, 90}) {
        std::vector<Rgb> base(n_ink + 1);
        for (Rgb& c : base) c = {(float)below(256), (float)below(256), (float)below(256)};
        for (const auto& [H, W] : {std::pair{1, 1}, std::pair{3, 2}, std::pair{2, 5}, std::pair{4, 9}, std::pair{6, 10},
                                   std::pair{9, 4}}) {
            LabelImage l(H, W, 1, 0);
            // About a quarter of the pixels are transparent, and the rest use at most the first
            // six inks, so that even in tiny windows inks meet often.
            for (std::size_t i = 0; i < l.size(); ++i) l[i] = below(4) == 0 ? n_ink : below(std::min(n_ink, 6));
            ImageF img = colours_of(l, base);
            Mask edges(H, W);
            for (int r = 0; r < H; ++r)
                for (int c = 0; c < W; ++c) {
                    edges(r, c) = rng.uniform() < 0.6 ? 1 : 0;
                    if (edges(r, c))
                        for (int k = 0; k < 3; ++k) img(r, c, k) = (float)below(256);
                }
            // Radius 4 makes a window of 9 pixels: exactly as wide as the 9-column picture, one
            // less than the 10-column one, and wider than the others.
            for (int radius : {0, 1, 2, 3, 4}) {
                const LabelImage want = resolve_by_scanning(l, img, n_ink, radius, edges, 12.0f);
                EXPECT_EQ(resolve_antialias(l, img, n_ink, radius, &edges), want)
                    << H << "x" << W << ", " << n_ink << " inks, radius " << radius;
            }
        }
    }
}

namespace {

// Random rectangles of n_ink inks (and transparent ones) over a ground.
LabelImage random_rects(velkin::core::Rng& rng, int H, int W, int n_ink, int count) {
    auto below = [&](int n) { return (int)std::floor(rng.uniform() * n); };
    LabelImage l(H, W, 1, 0);
    for (int i = 0; i < count; ++i) {
        // Sides run from 1 to 40 and are cut at the border; later rectangles cover earlier ones.
        const int y = below(H), x = below(W), h = 1 + below(40), w = 1 + below(40);
        const int k = below(n_ink + 1);  // n_ink: transparent
        for (int r = y; r < std::min(H, y + h); ++r)
            for (int c = x; c < std::min(W, x + w); ++c) l(r, c) = k;
    }
    return l;
}

}  // namespace

TEST(ResolveAntialias, LargePicturesGiveTheSameLabelsInPlaceAndOnAnyThreadCount) {
    // Tall enough for many bands of rows and pieces of the colour sums.
    BudgetGuard guard;
    velkin::core::Rng rng(29);
    const int H = 300, W = 460, n_ink = 9;
    const LabelImage l = random_rects(rng, H, W, n_ink, 400);
    std::vector<Rgb> base(n_ink + 1);
    for (Rgb& c : base) c = {(float)std::floor(rng.uniform() * 256), (float)std::floor(rng.uniform() * 256), 40.0f};
    ImageF img = colours_of(l, base);
    for (std::size_t i = 0; i < img.size(); ++i)  // soft noise, fractional values
        img[i] = std::min(255.0f, img[i] + (float)(rng.uniform() * 9.0));
    const Mask edges = edge_mask(img, 8.0);
    for (int radius : {1, 4, 9}) {
        const LabelImage want = resolve_by_scanning(l, img, n_ink, radius, edges, 12.0f);
        for (int threads : {1, 3, 8}) {
            velkin::core::set_thread_budget(threads);
            EXPECT_EQ(resolve_antialias(l, img, n_ink, radius, &edges), want) << radius << " / " << threads;
            // A fresh copy for each run, since the call overwrites its input. Reading labels that
            // were already rewritten would show up as a difference from the scan.
            LabelImage inplace = l;
            EXPECT_TRUE(resolve_antialias_in_place(inplace, img, n_ink, radius, &edges));
            EXPECT_EQ(inplace, want) << radius << " / " << threads;
        }
    }
    LabelImage one = LabelImage(4, 4, 1, 0);
    // With a single ink there is nothing to resolve, and the return value says so.
    EXPECT_FALSE(resolve_antialias_in_place(one, ImageF(4, 4, 3), 1, 2));
}

TEST(ResolveAntialias, InkColourSumsAreThePixelOrderSums) {
    // Whole numbers add up exactly in any order; fine fractions, tiny values
    // beside large ones, NaN and infinities do not, and must come out as the
    // pixel-order loop adds them.
    BudgetGuard guard;
    const int H = 256, W = 600, n_ink = 4;
    struct Case {
        std::string name;
        std::function<float(velkin::core::Rng&, int)> value;  // (rng, ink)
    };
    const std::vector<Case> cases = {
        {"whole", [](velkin::core::Rng& r, int) { return (float)std::floor(r.uniform() * 256); }},
        {"fractions", [](velkin::core::Rng& r, int) { return (float)(r.uniform() * 255); }},
        {"tiny and large",
         [](velkin::core::Rng& r, int k) { return k == 1 && r.uniform() < 0.5 ? 1e-6f : 254.75f; }},
        {"halves", [](velkin::core::Rng& r, int) { return (float)std::floor(r.uniform() * 510) * 0.5f; }},
        {"nan", [](velkin::core::Rng& r, int k) { return k == 2 && r.uniform() < 1e-4 ? NAN : 7.0f; }},
        {"signed zeros and a fraction",
         [](velkin::core::Rng& r, int) {
             const double u = r.uniform();
             return u < 0.3 ? -0.0f : (u < 0.6 ? 0.0f : (u < 0.99 ? 3.0f : 1e-7f));
         }},
        {"infinities",
         [](velkin::core::Rng& r, int k) {
             const double u = r.uniform();
             return k == 3 && u < 1e-4 ? INFINITY : (k == 3 && u < 2e-4 ? -INFINITY : 3.0f);
         }},
    };
    // Reseeding gives every case the same label picture, so cases differ by their values and what
    // those draw from the generator.
    for (const Case& cs : cases) {
        velkin::core::Rng rng(5);
        const LabelImage l = random_rects(rng, H, W, n_ink, 300);
        ImageF img(H, W, 3);
        Mask edges(H, W);
        for (std::size_t i = 0; i < l.pixels(); ++i) {
            // Transparent pixels draw a value as if they were the last ink, which keeps the
            // callback's ink number in range. They are left out of the sums below.
            for (int k = 0; k < 3; ++k) img[3 * i + k] = cs.value(rng, std::min(l[i], n_ink - 1));
            edges[i] = rng.uniform() < 0.3 ? 1 : 0;
        }
        // Two groups of n_ink sums: pixels off the edges first, then those on edges. With 4 inks,
        // an edge pixel of ink 1 is added to entry 5.
        std::vector<std::array<double, 3>> want(2 * n_ink, {0.0, 0.0, 0.0});
        std::vector<std::size_t> count(2 * n_ink, 0);
        for (std::size_t i = 0; i < l.pixels(); ++i) {
            if (l[i] >= n_ink) continue;
            const std::size_t a = (edges[i] ? n_ink : 0) + (std::size_t)l[i];
            ++count[a];
            for (int k = 0; k < 3; ++k) want[a][k] += (double)img[3 * i + k];
        }
        for (int threads : {1, 8}) {
            velkin::core::set_thread_budget(threads);
            const detail::InkColourSums got = detail::ink_colour_sums(l, img, n_ink, edges);
            ASSERT_EQ(got.sum.size(), want.size());
            EXPECT_EQ(got.count, count) << cs.name;
            for (std::size_t a = 0; a < want.size(); ++a)
                for (int k = 0; k < 3; ++k) {
                    std::uint64_t gb, wb;
                    // Bits are compared because == would not do: NaN differs from itself, and -0.0
                    // equals 0.0. A sum that starts at 0.0 and gets nothing but -0.0 stays +0.0,
                    // and the result has to show that sign.
                    std::memcpy(&gb, &got.sum[a][k], sizeof gb);
                    std::memcpy(&wb, &want[a][k], sizeof wb);
                    EXPECT_EQ(gb, wb) << cs.name << ", sum " << a << " channel " << k << ", " << threads << " threads";
                }
        }
    }
}

// ---------------------------------------------------------- label smoothing

TEST(SmoothLabels, SkipsAndCopies) {
    const LabelImage l = labels_from({"0110", "0110", "0020"});
    bool changed = true;
    // Sigma 0.05 and a single label are both skipped, while 0.06 runs. That last call returns
    // equal labels but sets the flag, so the flag again means that the pass ran.
    EXPECT_EQ(smooth_labels(l, 3, 0.05, &changed), l);
    EXPECT_FALSE(changed);
    EXPECT_EQ(smooth_labels(l, 1, 2.0, &changed), l);
    EXPECT_FALSE(changed);
    EXPECT_EQ(smooth_labels(l, 3, 0.06, &changed), l);
    EXPECT_TRUE(changed);
}

TEST(SmoothLabels, ThinLinesAndStraightBorders) {
    // A one-pixel line across the picture survives while the kernel's centre
    // weight is above one half (sigma 0.75: 0.532) and vanishes below (0.8: 0.499).
    LabelImage line(21, 21, 1, 0);
    // The line spans the full width, so blurring along it takes nothing away and its share depends
    // on the blur across it alone.
    for (int c = 0; c < 21; ++c) line(10, c) = 2;  // label 1 occurs nowhere
    EXPECT_EQ(smooth_labels(line, 3, 0.75), line);
    EXPECT_EQ(smooth_labels(line, 3, 0.8), LabelImage(21, 21, 1, 0));
    // A straight border running into the picture's edges stays put.
    LabelImage halves(16, 16, 1, 0);
    for (int r = 0; r < 16; ++r)
        for (int c = 9; c < 16; ++c) halves(r, c) = 1;
    EXPECT_EQ(smooth_labels(halves, 2, 3.0), halves);
    // A lone pixel and a jagged step give way.
    LabelImage jag = halves;
    jag(3, 3) = 1;
    jag(8, 9) = 0;
    // At sigma 1 the centre weight is about 0.4 x 0.4 = 0.16, far too little for a lone pixel to
    // hold its place. In the dent, label 1 has about 0.70 from its side of the border less the
    // missing 0.16, so 0.54, and wins the pixel back.
    EXPECT_EQ(smooth_labels(jag, 2, 1.0), halves);
}

TEST(SmoothLabels, EqualValuesGoToTheLowerLabel) {
    // The middle pixel sees labels 0 and 1 mirrored: equal blurred values.
    const LabelImage l = labels_from({"021"});
    EXPECT_EQ(smooth_labels(l, 3, 2.0)(0, 1), 0);
    const LabelImage r = labels_from({"120"});
    EXPECT_EQ(smooth_labels(r, 3, 2.0)(0, 1), 0);
}

// ---------------------------------------------------------- the whole road

namespace {

// Coverage of each pixel by a shape, from 8 x 8 samples per pixel.
template <class Inside>
std::vector<double> coverage(int h, int w, Inside inside) {
    std::vector<double> a((std::size_t)h * w);
    for (int r = 0; r < h; ++r)
        for (int c = 0; c < w; ++c) {
            int n = 0;
            // Samples lie at the centres of the 8 x 8 sub-cells, with x along columns and y along
            // rows. Shares are multiples of 1/64, so a fully covered pixel gives exactly 1.
            for (int i = 0; i < 8; ++i)
                for (int j = 0; j < 8; ++j) n += inside(c + (j + 0.5) / 8.0, r + (i + 0.5) / 8.0) ? 1 : 0;
            a[(std::size_t)r * w + c] = n / 64.0;
        }
    return a;
}

}  // namespace

TEST(LabelPipeline, AntialiasedShapesGetTheirInksAndEdgesGoToTheLargerShare) {
    const int h = 120, w = 140;
    const Rgb bg = {255, 255, 255};
    const std::vector<Rgb> fg = {{200, 30, 40}, {30, 60, 190}, {20, 120, 50}};
    std::vector<std::vector<double>> cov;
    // A disc, a turned rectangle and an ellipse, placed well apart, so a pixel is a blend of the
    // background and at most one shape.
    cov.push_back(coverage(h, w, [](double x, double y) { return std::hypot(x - 38.3, y - 40.6) < 24.0; }));
    cov.push_back(coverage(h, w, [](double x, double y) {
        const double a = 0.35, dx = x - 100.2, dy = y - 42.7;
        const double u = dx * std::cos(a) + dy * std::sin(a), v = -dx * std::sin(a) + dy * std::cos(a);
        return std::fabs(u) < 20.0 && std::fabs(v) < 14.0;
    }));
    cov.push_back(coverage(h, w, [](double x, double y) {
        const double dx = (x - 70.4) / 50.0, dy = (y - 96.1) / 14.0;
        return dx * dx + dy * dy < 1.0;
    }));
    ImageF img = solid(h, w, bg);
    for (std::size_t s = 0; s < cov.size(); ++s)
        for (int r = 0; r < h; ++r)
            for (int c = 0; c < w; ++c) {
                const double al = cov[s][(std::size_t)r * w + c];
                if (al == 0.0) continue;
                // Blends are rounded to whole numbers, as in a picture with 8-bit channels.
                for (int k = 0; k < 3; ++k)
                    img(r, c, k) = (float)std::nearbyint((1.0 - al) * bg[k] + al * fg[s][k]);
            }

    const InkPalette inks = build_palette(img, Mask(h, w, 1, 1), 50);
    // Three shapes and the background: no blend along an outline may become an ink of its own.
    ASSERT_EQ(inks.size(), 4u);
    auto ink_of = [&](const Rgb& c) {
        const Lab want = srgb_to_lab(c);
        // Exact equality is meant: an ink has to be the Lab value of the flat colour itself, not
        // an average with edge pixels mixed in.
        for (std::size_t i = 0; i < inks.size(); ++i)
            if (inks[i] == want) return (int)i;
        return -1;
    };
    const int bg_ink = ink_of(bg);
    ASSERT_GE(bg_ink, 0);
    std::vector<int> fg_ink;
    for (const Rgb& c : fg) {
        fg_ink.push_back(ink_of(c));
        ASSERT_GE(fg_ink.back(), 0);
    }

    const LabelImage raw = assign_labels(img, inks);
    const Mask edges = edge_mask(img);
    const LabelImage out = resolve_antialias(raw, img, (int)inks.size(), 2, &edges);
    int checked_edges = 0;
    for (int r = 0; r < h; ++r)
        for (int c = 0; c < w; ++c) {
            int want = bg_ink;
            double share = 0.0;
            for (std::size_t s = 0; s < cov.size(); ++s) {
                const double al = cov[s][(std::size_t)r * w + c];
                // The shapes do not overlap, so at most one of them sets the share and the
                // expected ink.
                if (al > 0.0) share = al;
                if (al >= 0.5) want = fg_ink[s];
            }
            // Near one half, rounding can tip a pixel either way, so shares from 29/64 to 35/64
            // are left out; 28/64 = 0.4375 is still checked.
            if (std::fabs(share - 0.5) < 0.05) continue;
            EXPECT_EQ(out(r, c), want) << "pixel " << r << "," << c << " share " << share;
            checked_edges += edges(r, c) && share > 0.0 && share < 1.0;
        }
    // Makes sure that enough partly covered edge pixels were really compared; flat areas alone
    // would pass without testing the resolver.
    EXPECT_GT(checked_edges, 200);
}
