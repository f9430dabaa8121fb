/*
 * Pins down the cleanup helpers on two kinds of input: small hand-drawn pictures with known
 * answers, and seeded random pictures where a fast routine must equal a plainer computation of the
 * same thing. The plain side is built here from the raster distance transform, dilation and
 * opening, from a full recomputation, or from a direct scan. Tests of refreshed maps and kept sums
 * change labels first and then demand the result a fresh run gives. Comparisons are exact,
 * floating-point ones included, so equal ties and identical rounding are part of what is required.
 * Thread budget and the wide-loop switch are process-wide settings, and the tests that change them
 * set them again afterwards.
 */
#include "tracing/cleanup/common.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "core/cpu.h"
#include "core/parallel.h"
#include "core/random.h"
#include "raster/distance.h"
#include "raster/morphology.h"
#include "cleanup1_fixtures.h"

using namespace velkin::tracing::cleanup;
using namespace cleanup_test;
using velkin::raster::Mask;

namespace {

// Draws a mask as text: '#' is set and any other character is clear. The width comes from the
// first row, so the other rows must be at least as long; no rows give a 0 x 0 mask.
Mask mask_from(const std::vector<std::string>& rows) {
    Mask m((int)rows.size(), rows.empty() ? 0 : (int)rows[0].size());
    for (int r = 0; r < m.height(); ++r)
        for (int c = 0; c < m.width(); ++c) m(r, c) = rows[r][c] == '#';
    return m;
}

}  // namespace

TEST(Refill, NothingOrEverythingMarkedLeavesTheImage) {
    LabelImage lbl = labels_from({"012", "345"});
    const LabelImage orig = lbl;
    // The return value tells whether anything was refilled. A clear mask has nothing to fill; a
    // full one has no unmarked pixel left to donate a label, so the old labels stay.
    EXPECT_FALSE(_refill(lbl, Mask(2, 3)));
    EXPECT_EQ(lbl, orig);
    EXPECT_FALSE(_refill(lbl, Mask(2, 3, 1, 1)));
    EXPECT_EQ(lbl, orig);
}

TEST(Refill, SinglePixelTakesAnEdgeNeighbourNotADiagonal) {
    // Diagonals are 7; edge neighbours 1..4. The centre must take an edge label.
    LabelImage lbl = labels_from({"717", "293", "747"});
    // The four edge neighbours lie at distance 1 and the diagonals at about 1.41. The four are
    // equally near, so the test accepts whichever of them wins the tie.
    Mask un = mask_from({"...", ".#.", "..."});
    EXPECT_TRUE(_refill(lbl, un));
    const int v = lbl(1, 1);
    EXPECT_TRUE(v == 1 || v == 2 || v == 3 || v == 4) << v;
    // With every edge neighbour marked too, a diagonal gives its label.
    LabelImage lbl2 = labels_from({"717", "293", "747"});
    // Now just the four corners are unmarked. The centre reaches them at about 1.41, and (0,1) has
    // two of them right beside it, so both must become 7.
    EXPECT_TRUE(_refill(lbl2, mask_from({".#.", "###", ".#."})));
    EXPECT_EQ(lbl2(1, 1), 7);
    EXPECT_EQ(lbl2(0, 1), 7);
}

TEST(Refill, BandSplitsAlongItsMiddleAndUnmarkedPixelsKeep) {
    LabelImage lbl = labels_from({"00991111", "00991111", "00991111", "00991111"});
    // Column 2 is one step from the 0s and two from the 1s, column 3 the reverse, so the band of
    // 9s splits into one column of each. Unmarked columns must come through unchanged.
    Mask un = mask_from({"..##....", "..##....", "..##....", "..##...#"});
    lbl(3, 7) = 5;  // marked too: takes its neighbours' label 1
    EXPECT_TRUE(_refill(lbl, un));
    EXPECT_EQ(rows_of(lbl), (std::vector<std::string>{"00011111", "00011111", "00011111", "00011111"}));
}

TEST(Refill, RingSearchAgreesWithTheFeatureTransform) {
    // Random marked blobs and scattered pixels: the ring search and the
    // whole-picture transform give every marked pixel the same donor,
    // equally near donors included.
    velkin::core::Rng rng(23);
    // The first 20 trials mark about a fifth of the pixels, the rest about three fifths, and the
    // sizes vary so that rows and columns cannot be swapped unnoticed.
    for (int trial = 0; trial < 40; ++trial) {
        const int h = 20 + trial % 7, w = 25 + trial % 5;
        LabelImage lbl(h, w);
        for (std::size_t i = 0; i < lbl.size(); ++i) lbl[i] = (int)(rng.uniform() * 6.0);
        Mask un(h, w);
        const double density = trial < 20 ? 0.2 : 0.6;
        for (std::size_t i = 0; i < un.size(); ++i) un[i] = rng.uniform() < density;
        for (int b = 0; b < 3; ++b) {  // a few solid blocks
            const int r0 = (int)(rng.uniform() * (h - 5)), c0 = (int)(rng.uniform() * (w - 5));
            for (int r = r0; r < r0 + 5; ++r)
                for (int c = c0; c < c0 + 5; ++c) un(r, c) = 1;
        }
        // At least one pixel must stay unmarked, or there would be no donor and the refill would
        // report false.
        un(0, 0) = 0;
        LabelImage ring = lbl;
        // A reach of 1000 is larger than either side of the picture, so the search cannot run out
        // of rings before it meets a donor.
        ASSERT_TRUE(detail::refill_nearby(ring, un, 1000));
        // For a marked pixel, rows and cols hold the position of its nearest unmarked pixel; the
        // expected image copies the label found there.
        const auto ft = velkin::raster::distance_transform_edt_indices(un, false);
        LabelImage want = lbl;
        for (std::size_t i = 0; i < un.size(); ++i)
            if (un[i]) want[i] = lbl(ft.rows[i], ft.cols[i]);
        ASSERT_EQ(ring, want) << "trial " << trial;
        // A reach too short for the blocks gives up, and _refill still agrees.
        LabelImage full = lbl;
        // The middle of a solid 5 x 5 block is at least two rings from any unmarked pixel, even
        // when (0,0) was cleared out of the block, so a reach of 1 has to fail.
        EXPECT_FALSE(detail::refill_nearby(full, un, 1));
        // Start again from the original labels, so that nothing the failed search may have written
        // counts in the next check.
        full = lbl;
        EXPECT_TRUE(_refill(full, un));
        EXPECT_EQ(full, want);
    }
}

TEST(Refill, ShapeMismatchIsAValueError) {
    LabelImage lbl = filled(2, 2, 0);
    // Three mask rows against two label rows: the sizes must agree before any pixel is looked at
    // as a pair.
    EXPECT_THROW(_refill(lbl, Mask(3, 2)), velkin::core::ValueError);
}

TEST(OpenInsideBox, EmptyThinAndEdgeCases) {
    const Mask cross = velkin::raster::structure_cross();
    const Mask square = velkin::raster::structure_square3();
    // An empty mask has no set pixels to bound, yet the result must still have the full 4 x 5
    // size.
    const Mask empty = _open(Mask(4, 5), cross);
    EXPECT_EQ(empty.height(), 4);
    EXPECT_EQ(empty.width(), 5);
    EXPECT_EQ(velkin::raster::count_set(empty), 0);

    // Both elements need set pixels above and below their centre, so a line one pixel thick
    // vanishes under either.
    const Mask line = mask_from({".....", "#####", "....."});
    EXPECT_EQ(velkin::raster::count_set(_open(line, cross)), 0);
    EXPECT_EQ(velkin::raster::count_set(_open(line, square)), 0);

    // A 3 x 3 block in the picture's corner: the square fits only where the
    // whole block is inside; outside the picture counts as background.
    const Mask corner = mask_from({"###..", "###..", "###..", "....."});
    // Centred on (1,1) the square covers exactly the block, which therefore survives whole. The 2
    // x 2 block below would survive as well if cells beyond the border counted as set, because a
    // square centred on (0,0) would then fit.
    EXPECT_EQ(_open(corner, square), corner);
    const Mask corner2 = mask_from({"##...", "##...", "....."});
    EXPECT_EQ(velkin::raster::count_set(_open(corner2, square)), 0);
}

TEST(OpenInsideBox, NeverOutsideTheMaskAndEqualsTheWholePictureOpening) {
    velkin::core::Rng rng(7);
    const Mask disk = velkin::raster::structure_disk(1.5);
    for (int trial = 0; trial < 20; ++trial) {
        Mask m(17, 23);
        // The noise fills rows 3..13 and columns 2..19, leaving a clear margin on every side. The
        // box around the set pixels is thus smaller than the picture, and the result must not
        // depend on that.
        for (int r = 3; r < 14; ++r)
            for (int c = 2; c < 20; ++c) m(r, c) = rng.uniform() < 0.7;
        const Mask o = _open(m, disk);
        EXPECT_EQ(o, velkin::raster::binary_opening(m, disk));
        // An opening can remove pixels but not add any, so a pixel set in the result must be set
        // in the mask.
        for (std::size_t i = 0; i < m.size(); ++i) EXPECT_FALSE(o[i] && !m[i]);
    }
}

TEST(SortBySize, StableAscending) {
    // The tag records the input position, which shows whether the two entries of size 5 keep their
    // order: 0 before 2.
    struct E {
        long long size;
        int tag;
    };
    std::vector<E> v{{5, 0}, {3, 1}, {5, 2}};
    sort_by_size(v);
    EXPECT_EQ(v[0].tag, 1);
    EXPECT_EQ(v[1].tag, 0);
    EXPECT_EQ(v[2].tag, 2);
}

TEST(SolidBodies, MatchEveryInksOwnOpening) {
    velkin::core::Rng rng(11);
    // Disks take the run-based path; the lopsided element the cell-by-cell one.
    const Mask lopsided = mask_from({"###", ".#.", "..."});
    // The value -1.0 is no radius; it selects the lopsided element. That one differs from its own
    // mirror image top to bottom, so mixing up the two would change the result, which a symmetric
    // disk would hide.
    for (double r : {1.0, 1.25, 1.5, 2.0, 3.0, -1.0}) {
        const Mask disk = r > 0 ? velkin::raster::structure_disk(r) : lopsided;
        LabelImage lbl(30, 41);
        // Blocks of four inks with noise and one transparent label (4).
        for (int y = 0; y < lbl.height(); ++y)
            for (int x = 0; x < lbl.width(); ++x) {
                // Blocks are 8 rows by 10 columns. About 15% of the pixels are redrawn from 0..4,
                // and 4 lies outside the four inks passed on, so it acts as transparent.
                int v = (y / 8 + x / 10) % 4;
                if (rng.uniform() < 0.15) v = (int)(rng.uniform() * 5.0);
                lbl(y, x) = v;
            }
        const BodyMap body = solid_bodies(lbl, 4, disk);
        // Openings stay inside their own ink's pixels, so those of different inks cannot overlap
        // and one map can hold them all. A pixel must carry k exactly when the opening of ink k
        // alone keeps it.
        for (int k = 0; k < 4; ++k) {
            Mask m(lbl.height(), lbl.width());
            for (std::size_t i = 0; i < lbl.size(); ++i) m[i] = lbl[i] == k;
            const Mask o = _open(m, disk);
            for (std::size_t i = 0; i < lbl.size(); ++i) ASSERT_EQ(o[i] != 0, body[i] == k) << "r " << r << " ink " << k;
        }
        // The loop above merely shows that a transparent pixel carries none of the inks 0..3; this
        // demands the exact marker -1.
        for (std::size_t i = 0; i < lbl.size(); ++i) {
            if (lbl[i] == 4) {
                EXPECT_EQ(body[i], -1);
            }
        }
    }
}

TEST(SolidBodies, WideFlatBlocksAndThinPicturesMatchTheOpening) {
    // Large blocks with sparse noise, so that whole squares of one label
    // take the quick path beside the run tests; pictures a pixel wide or
    // no wider than the element, labels out of range inside the blocks, and
    // regions refreshed that reach the picture's right and bottom edge.
    velkin::core::Rng rng(29);
    // In a picture one or two pixels across, even the radius 1 disk fits nowhere, so the whole map
    // must be -1. The 70 x 83 picture has blocks of 23 x 19, with room for every disk used.
    for (const auto& [h, w] : {std::pair{70, 83}, std::pair{1, 40}, std::pair{40, 1}, std::pair{2, 9}, std::pair{7, 7},
                               std::pair{66, 5}}) {
        for (double r : {1.0, 2.0, 3.0}) {
            const Mask disk = velkin::raster::structure_disk(r);
            LabelImage lbl(h, w);
            for (int y = 0; y < h; ++y)
                for (int x = 0; x < w; ++x) {
                    int v = (y / 23 + x / 19) % 3;
                    const double u = rng.uniform();
                    // One draw picks the kind of noise: about 1% become -1 and 1% become 7, both
                    // outside 0..2, and 2% get a random valid label. The remaining 96% keep their
                    // block's label.
                    if (u < 0.01) v = -1;
                    else if (u < 0.02) v = 7;
                    else if (u < 0.04) v = (int)(rng.uniform() * 3.0);
                    lbl(y, x) = v;
                }
            const BodyMap body = solid_bodies(lbl, 3, disk);
            for (int k = 0; k < 3; ++k) {
                Mask m(h, w);
                for (std::size_t i = 0; i < lbl.size(); ++i) m[i] = lbl[i] == k;
                const Mask o = _open(m, disk);
                for (std::size_t i = 0; i < lbl.size(); ++i)
                    ASSERT_EQ(o[i] != 0, body[i] == k) << h << "x" << w << " r " << r << " ink " << k << " at " << i;
            }
            for (std::size_t i = 0; i < lbl.size(); ++i)
                if (lbl[i] < 0 || lbl[i] >= 3) {
                    ASSERT_EQ(body[i], -1) << h << "x" << w << " at " << i;
                }
            // The value 5 is neither -1 nor one of the labels 0..2, so a cell inside the box that
            // the refresh fails to write shows up.
            BodyMap part(h, w, 1, std::int16_t{5});
            // The box is half open: for 70 x 83 it covers rows 35..69 and columns 27..82. Cells
            // along its top and left edge must equal the full map too, so the refresh has to take
            // account of labels outside the box.
            refresh_solid_bodies(lbl, 3, disk, part, velkin::raster::Box{h / 2, w / 3, h, w});
            for (int y = h / 2; y < h; ++y)
                for (int x = w / 3; x < w; ++x) ASSERT_EQ(part(y, x), body(y, x)) << h << "x" << w << " r " << r;
        }
    }
}

TEST(LabelComponents, OneImageForAllLabelsInLabelThenRasterOrder) {
    const LabelImage lbl = labels_from({"10012", "10002", "22000", "00091"});
    const Components comps = label_components(lbl, 3);  // 9 is out of range
    ASSERT_EQ(comps.count, 6);
    // Id 0 means no component. Real ids start at 1, so the label, size and box of component c are
    // stored at index c - 1.
    EXPECT_EQ(comps.id(3, 3), 0);
    std::vector<std::pair<int, long long>> seen;
    // The ids come grouped by label and, within a label, in raster order of the first pixel. Ink 1
    // therefore lists its pair at (0,0) before the single pixels (0,3) and (3,4).
    for (int c : components_by_label(comps)) seen.emplace_back(comps.label[c - 1], comps.size[c - 1]);
    // ink 0: one component of 11; ink 1: (0,0)-(1,0), (0,3), (3,4); ink 2: (0,4)-(1,4), (2,0)-(2,1).
    const std::vector<std::pair<int, long long>> want{{0, 11}, {1, 2}, {1, 1}, {1, 1}, {2, 2}, {2, 2}};
    EXPECT_EQ(seen, want);
    const int c01 = comps.id(0, 0);
    // Rows 0 and 1 of column 0 give an end row of 2 and an end column of 1, since box ends are
    // exclusive.
    EXPECT_EQ(comps.box[c01 - 1], (velkin::raster::Box{0, 0, 2, 1}));
    // Two different labels outside the range are left out alike.
    LabelImage mixed = lbl;
    mixed(3, 3) = -4;
    // This pixel belonged to ink 0, whose component drops from 11 to 10 but stays in one piece
    // through (0,1)-(1,1), so the count remains 6.
    mixed(0, 2) = 7;
    const Components again = label_components(mixed, 3);
    EXPECT_EQ(again.id(0, 2), 0);
    EXPECT_EQ(again.id(3, 3), 0);
    EXPECT_EQ(again.count, 6);
    EXPECT_EQ(again.size[again.id(0, 1) - 1], 10);
}

TEST(CleanupPieceGeometry, ThicknessAndRing) {
    // Thickness is twice the largest distance from a set pixel to the nearest clear one, with
    // everything beyond the mask clear. A lone pixel gives 2 * 1, the centre of a 3 x 3 block 2 *
    // 2, and an empty mask 0.
    EXPECT_DOUBLE_EQ(thickness(mask_from({"#"})), 2.0);
    EXPECT_DOUBLE_EQ(thickness(mask_from({"####", "####"})), 2.0);
    EXPECT_DOUBLE_EQ(thickness(mask_from({"###", "###", "###"})), 4.0);
    EXPECT_DOUBLE_EQ(thickness(Mask(3, 3)), 0.0);
    // The ring is the eight pixels around the piece, diagonals included and the piece itself left
    // out.
    const Mask ring = ring_of(mask_from({"....", ".#..", "....", "...."}));
    EXPECT_EQ(ring, mask_from({"###.", "#.#.", "###.", "...."}));
}

TEST(CleanupPieceGeometry, BandIsTheDilationOutsideThePiece) {
    // Discs are stamped around the piece's outline only; other elements
    // (here a square ring and a cross's arm without its centre) dilate the
    // whole piece. Pieces: scattered pixels, solid blobs with holes, and
    // ones that touch the mask's edge.
    const Mask arm = mask_from({"...", "..#", "..."});
    const Mask hollow = mask_from({"###", "#.#", "###"});
    std::vector<Mask> elements = {arm, hollow, velkin::raster::structure_cross(), velkin::raster::structure_square3()};
    for (double r : {0.0, 1.0, 1.5, 2.0, 3.7, 6.0}) elements.push_back(velkin::raster::structure_disk(r));
    velkin::core::Rng rng(17);
    for (double density : {0.05, 0.5, 0.9}) {
        Mask own(23, 31);
        for (std::size_t i = 0; i < own.size(); ++i) own[i] = rng.uniform() < density ? 1 : 0;
        for (const Mask& se : elements) {
            Mask want = velkin::raster::binary_dilation(own, se);
            // The dilation may cover the piece as well; taking the piece's pixels away leaves the
            // band.
            for (std::size_t i = 0; i < want.size(); ++i) want[i] = want[i] && !own[i];
            EXPECT_EQ(band_of(own, se), want) << "density " << density << ", element " << se.height() << "x"
                                              << se.width();
        }
    }
    // An empty piece has an empty band of the same size, though there is no outline to stamp discs
    // on.
    EXPECT_EQ(band_of(Mask(4, 5), velkin::raster::structure_disk(2.0)), Mask(4, 5));
}

TEST(CleanupColours, MeansAndLabOfSums) {
    const LabelImage lbl = labels_from({"01", "13"});
    ImageF rgb = picture_of(lbl, {{0, Rgb{10, 20, 30}}, {1, Rgb{100, 100, 100}}, {3, Rgb{255, 0, 0}}});
    // Label 1 now has the pixels {100,100,100} and {200,100,0}, whose mean is {150,100,50}.
    set_px(rgb, 1, 0, Rgb{200, 100, 0});
    // With three labels asked for, the pixel labelled 3 is outside the range and must neither be
    // counted nor lengthen the result.
    const auto sums = label_rgb_sums(lbl, rgb, 3);
    ASSERT_EQ(sums.size(), 3u);
    EXPECT_EQ(sums[1].n, 2);
    EXPECT_EQ(sums[1].mean(), (Rgb{150, 100, 50}));
    // Label 2 occurs nowhere, so there is nothing to average; lab() must answer {0,0,0} instead of
    // dividing by a zero count.
    EXPECT_EQ(sums[2].n, 0);
    EXPECT_EQ(sums[2].lab(), (velkin::tracing::Lab{0, 0, 0}));
    EXPECT_EQ(sums[0].lab(), velkin::tracing::srgb_to_lab(10, 20, 30));
}

TEST(LabelRgbSums, KeptSumsServeOnlyTheSameLabelsOfTheSamePicture) {
    LabelImage lbl = labels_from({"0011", "0121", "2221"});
    const ImageF rgb = picture_of(lbl, {{0, Rgb{10, 20, 30}}, {1, Rgb{100, 100, 100}}, {2, Rgb{255, 0, 0}}});
    ImageF other = rgb;
    // Same size and labels, one pixel different: sums kept for rgb would give a wrong mean for
    // this picture.
    set_px(other, 0, 0, Rgb{40, 50, 60});
    LabelSumCache cache;
    // Ties the cache to this one picture while the object is in scope. The calls below do not pass
    // the cache themselves.
    const LabelSumCache::Use use(cache, rgb);
    // Compares sums exactly, because a kept result must be indistinguishable from a fresh one.
    auto same = [](const std::vector<RgbSum>& a, const std::vector<RgbSum>& b) {
        if (a.size() != b.size()) return false;
        for (std::size_t k = 0; k < a.size(); ++k)
            if (a[k].r != b[k].r || a[k].g != b[k].g || a[k].b != b[k].b || a[k].n != b[k].n) return false;
        return true;
    };
    const auto first = label_rgb_sums(lbl, rgb, 3);
    EXPECT_TRUE(same(label_rgb_sums(lbl, rgb, 3), first));
    // A label moved, a label count, another picture: summed afresh.
    lbl(1, 2) = 1;
    const auto moved = label_rgb_sums(lbl, rgb, 3);
    EXPECT_EQ(moved[1].n, first[1].n + 1);
    EXPECT_EQ(moved[2].n, first[2].n - 1);
    EXPECT_EQ(label_rgb_sums(lbl, rgb, 2).size(), 2u);
    // Label 0 now has three pixels, one of them repainted: red (40 + 10 + 10) / 3 = 20. Sums kept
    // for rgb would give 10.
    EXPECT_EQ(label_rgb_sums(lbl, other, 3)[0].mean(), (Rgb{20, 30, 40}));
    // The calls with another label count and another picture must not have disturbed what is
    // returned for rgb.
    EXPECT_TRUE(same(label_rgb_sums(lbl, rgb, 3), moved));
}

TEST(SolidBodies, RefreshInsideARegionMatchesAFullRecomputation) {
    velkin::core::Rng rng(5);
    const Mask disk = velkin::raster::structure_disk(2.0);
    LabelImage lbl(40, 50);
    for (int y = 0; y < lbl.height(); ++y)
        for (int x = 0; x < lbl.width(); ++x) lbl(y, x) = (y / 9 + x / 7) % 3;
    BodyMap body = solid_bodies(lbl, 3, disk);
    // Change a few labels inside rows 15..20, columns 20..28.
    for (int y = 15; y < 20; ++y)
        for (int x = 20; x < 28; ++x)
            if (rng.uniform() < 0.5) lbl(y, x) = (int)(rng.uniform() * 3.0);
    // With a radius of 2, a changed label alters where the disk fits up to 2 pixels away, and each
    // such place alters the opening up to 2 further. The box is therefore grown by 4, to rows
    // 11..23 and columns 16..31, and clipped to the picture.
    refresh_solid_bodies(lbl, 3, disk, body, velkin::raster::Box{15, 20, 20, 28}.grown(4, 40, 50));
    // The whole map is compared, so the cells outside the grown box must still hold correct values
    // from before the change.
    EXPECT_EQ(body, solid_bodies(lbl, 3, disk));
}

TEST(SolidBodies, DirtyTilesRefreshEverythingAChangeCanReach) {
    velkin::core::Rng rng(29);
    for (double r : {1.0, 4.0}) {
        const Mask disk = velkin::raster::structure_disk(r);
        const int reach = disk.height() / 2;
        LabelImage lbl(150, 170);
        for (int y = 0; y < lbl.height(); ++y)
            for (int x = 0; x < lbl.width(); ++x) lbl(y, x) = (y / 23 + x / 19) % 4;
        BodyMap body = solid_bodies(lbl, 4, disk);
        // Twice the reach for the same reason: the disk's fit shifts within one reach and the
        // opening within another. For radius 4 that is 8 pixels around each touched one.
        DirtyTiles dirty(lbl.height(), lbl.width(), 2 * reach);
        // The map and the tiles are carried from round to round, so a cell left stale in one round
        // would still be wrong in the next comparison.
        for (int round = 0; round < 5; ++round) {
            for (int q = 0; q < 30; ++q) {
                const int y = (int)(rng.uniform() * 150), x = (int)(rng.uniform() * 170);
                lbl(y, x) = (int)(rng.uniform() * 4.0);
                // Each changed pixel has to be touched before the refresh, which has no other
                // notice of where the labels differ.
                dirty.touch(y, x);
            }
            dirty.refresh(lbl, 4, disk, body);
            ASSERT_EQ(body, solid_bodies(lbl, 4, disk)) << "r " << r << " round " << round;
        }
    }
}

TEST(CleanupPieceGeometry, ThicknessAgreesWithTheDistanceTransform) {
    // Random blobs from thin to thick: the ring search and the transform on
    // the padded mask give the same thickness.
    velkin::core::Rng rng(37);
    for (int trial = 0; trial < 60; ++trial) {
        const int h = 5 + trial % 30, w = 4 + (trial * 7) % 29;
        Mask m(h, w);
        const double p = 0.5 + 0.5 * rng.uniform();
        for (std::size_t i = 0; i < m.size(); ++i) m[i] = rng.uniform() < p;
        // The border of clear pixels makes the transform treat the outside as background, as
        // thickness does; without it a full mask would have no clear pixel to measure to.
        Mask padded(h + 2, w + 2);
        for (int r = 0; r < h; ++r)
            for (int c = 0; c < w; ++c) padded(r + 1, c + 1) = m(r, c);
        const auto dist = velkin::raster::distance_transform_edt(padded);
        double best = 0.0;
        for (std::size_t i = 0; i < dist.size(); ++i) best = std::max(best, dist[i]);
        EXPECT_EQ(thickness(m), 2.0 * best) << "trial " << trial;
    }
}

TEST(SolidBodies, TallPicturesGiveTheSameMapOnAnyThreadCount) {
    // With one thread the rows go in a few tall strips, with many in short
    // ones; each strip reads the rows around it.
    velkin::core::Rng rng(31);
    LabelImage lbl(700, 53);
    for (int y = 0; y < lbl.height(); ++y)
        for (int x = 0; x < lbl.width(); ++x) {
            int v = (y / 23 + x / 9) % 3;
            if (rng.uniform() < 0.05) v = (int)(rng.uniform() * 4.0);  // 3: transparent
            lbl(y, x) = v;
        }
    const Mask disk = velkin::raster::structure_disk(2.5);
    // The thread budget outlives the test. It is put back before the first check, so a failed
    // assertion cannot leave later tests with a changed budget.
    const int saved = velkin::core::thread_budget();
    velkin::core::set_thread_budget(1);
    const BodyMap one = solid_bodies(lbl, 3, disk);
    velkin::core::set_thread_budget(8);
    const BodyMap many = solid_bodies(lbl, 3, disk);
    velkin::core::set_thread_budget(saved);
    EXPECT_EQ(one, many);
    // Equal maps could still share the same mistake, so the one-thread map is also held against
    // each ink's own opening.
    for (int k = 0; k < 3; ++k) {
        Mask m(lbl.height(), lbl.width());
        for (std::size_t i = 0; i < lbl.size(); ++i) m[i] = lbl[i] == k;
        const Mask o = _open(m, disk);
        for (std::size_t i = 0; i < lbl.size(); ++i) ASSERT_EQ(o[i] != 0, one[i] == k) << "ink " << k << " at " << i;
    }
}

TEST(LabelBoxes, EveryLabelsBoxOverRunsAndStrayValues) {
    // Runs of one label, labels outside [0, n) (no box), a label absent.
    velkin::core::Rng rng(8);
    for (const auto& [h, w] : {std::pair{1, 1}, std::pair{1, 9}, std::pair{40, 3}, std::pair{67, 80}}) {
        LabelImage lbl(h, w);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w;) {
                const int len = 1 + (int)(rng.uniform() * 7.0);
                const int v = (int)(rng.uniform() * 7.0) - 1;  // -1 .. 5; 5 is beyond n = 5, 4 never drawn
                // The inner loop moves x forward, which is why the outer one has no step; a run is
                // at least one pixel long, so it ends. Runs are cut at the row's end.
                for (int e = std::min(w, x + len); x < e; ++x) lbl(y, x) = v == 4 ? 2 : v;
            }
        const std::vector<velkin::raster::Box> got = label_boxes(lbl, 5);
        ASSERT_EQ(got.size(), 5u);
        for (int k = 0; k < 5; ++k) {
            // Starts inside out, so the first matching pixel sets all four sides. Ends are
            // exclusive, hence the + 1: a lone pixel at (2,3) gives {2, 3, 3, 4}.
            velkin::raster::Box want{h, w, -1, -1};
            bool any = false;
            for (int y = 0; y < h; ++y)
                for (int x = 0; x < w; ++x)
                    if (lbl(y, x) == k) {
                        any = true;
                        want = {std::min(want.r0, y), std::min(want.c0, x), std::max(want.r1, y + 1),
                                std::max(want.c1, x + 1)};
                    }
            if (!any) {
                // A label that is absent needs a box that reports itself empty; its coordinates
                // are left open.
                EXPECT_TRUE(got[(std::size_t)k].empty()) << h << "x" << w << " label " << k;
                continue;
            }
            EXPECT_EQ(got[(std::size_t)k], want) << h << "x" << w << " label " << k;
        }
    }
}

TEST(LabelRgbSums, KeptSumsFollowMovedLabelsAsAFreshScanSumsThem) {
    // Whole values (moved sums kept), and values a moved sum would round
    // differently (summed afresh), with the wide loops and without.
    struct Case {
        const char* name;
        // Picture values are base + step * n, with n a whole number from 0 to 254.
        float base, step;
        // Indexes the flat array of channel values, not the pixels, so it changes a single
        // channel.
        int odd_at;  // one pixel of another value at this index, or -1
        float odd;
    };
    // Whole values of this size add up exactly in a double, so subtracting a pixel from one label
    // and adding it to another gives the same sum in any order. Multiples of 0.1f can round
    // differently by order. The second case peaks at 16776960 + 254 = 16777214, just under the
    // 16777216 of the last.
    const Case cases[] = {
        {"whole", 0.0f, 1.0f, -1, 0.0f},
        {"whole near the limit", 16776960.0f, 1.0f, -1, 0.0f},
        {"fractions", 0.0f, 0.1f, -1, 0.0f},
        {"one fraction among whole values", 0.0f, 1.0f, 3 * 700 + 1, 0.5f},
        {"one negative value", 0.0f, 1.0f, 3 * 1500 + 2, -3.0f},
        {"one value at the limit", 0.0f, 1.0f, 3 * 41, 16777216.0f},
    };
    for (const bool wide : {true, false}) {
        // Runs all cases with the AVX2 loops permitted and then with them forbidden, since both
        // must round alike.
        velkin::core::allow_avx2(wide);
        for (const Case& cs : cases) {
            SCOPED_TRACE(std::string(cs.name) + (wide ? ", wide" : ", plain"));
            velkin::core::Rng rng(11);
            LabelImage lbl(37, 83);
            for (int y = 0; y < lbl.height(); ++y)
                for (int x = 0; x < lbl.width(); ++x) lbl(y, x) = (y / 5 + x / 29) % 4;  // 3: left out
            ImageF rgb(37, 83, 3);
            for (std::size_t k = 0; k < rgb.size(); ++k)
                rgb[k] = cs.base + cs.step * (float)(int)(rng.uniform() * 255.0);
            if (cs.odd_at >= 0) rgb[(std::size_t)cs.odd_at] = cs.odd;
            const ImageF copy = rgb;  // another picture: always summed afresh
            LabelSumCache cache;
            const LabelSumCache::Use use(cache, rgb);
            // The comparison comes before the moves, so the four rounds see 0, 40, 80 and 120 new
            // label writes since the previous one.
            for (int round = 0; round < 4; ++round) {
                const auto kept = label_rgb_sums(lbl, rgb, 3);
                const auto fresh = label_rgb_sums(lbl, copy, 3);
                ASSERT_EQ(kept.size(), fresh.size());
                for (std::size_t k = 0; k < kept.size(); ++k) {
                    // Compares the bytes of r, g and b in one go, which relies on them being three
                    // adjacent doubles. It is stricter than ==: even 0.0 and -0.0 differ.
                    EXPECT_EQ(std::memcmp(&kept[k].r, &fresh[k].r, 3 * sizeof(double)), 0) << "label " << k;
                    EXPECT_EQ(kept[k].n, fresh[k].n);
                }
                // New labels run from -1 to 3, so pixels also leave the counted range 0..2 and
                // come back, where a sum has to lose or gain a pixel with no partner label.
                for (int t = 0; t < 40 * (round + 1); ++t)
                    lbl((int)(rng.uniform() * 37), (int)(rng.uniform() * 83)) = (int)(rng.uniform() * 5) - 1;
            }
        }
    }
    velkin::core::allow_avx2(true);
}
