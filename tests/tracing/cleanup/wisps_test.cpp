#include "tracing/cleanup/wisps.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>

#include "cleanup1_fixtures.h"
#include "core/random.h"
#include "raster/label.h"
#include "raster/morphology.h"
#include "tracing/constants.h"

using namespace velkin::tracing::cleanup;
using namespace cleanup_test;

namespace {

const Rgb FIELD{120, 140, 170}, NEAR{123, 141, 168}, FAR{230, 30, 30};

// A field of ink 1 with a one-pixel line of ink 0, 100 pixels long.
LabelImage crossed_field() {
    LabelImage lbl = filled(20, 110, 1);
    paint(lbl, 10, 5, 11, 105, 0);
    return lbl;
}

}  // namespace

TEST(RemoveWisps, SwitchesOff) {
    LabelImage lbl = crossed_field();
    const LabelImage orig = lbl;
    const ImageF rgb = picture_of(lbl, {{0, NEAR}, {1, FIELD}});
    EXPECT_FALSE(remove_wisps(lbl, rgb, 2, 0.0, 5.0));
    EXPECT_FALSE(remove_wisps(lbl, rgb, 2, 3.0, 0.0));
    EXPECT_FALSE(remove_wisps(lbl, rgb, 1, 3.0, 5.0));
    EXPECT_EQ(lbl, orig);
}

TEST(RemoveWisps, ThinLineOfANearColourJoinsTheField) {
    struct Case {
        double min_thick, dirt_px;
        Rgb line;
        bool joins;
    };
    const Case cases[] = {
        {3.0, 0.0, NEAR, true},     // the 3 x 3 square: the line is a wisp
        {1.5, 0.0, NEAR, false},    // every piece measures at least 2
        {1.5, 100.0, NEAR, true},   // ... but a dirt island moves anyway
        {1.5, 99.0, NEAR, false},   // one pixel too many for an island
        {3.0, 0.0, FAR, false},     // too far in colour, no blend to fall on
    };
    for (const Case& c : cases) {
        LabelImage lbl = crossed_field();
        const ImageF rgb = picture_of(lbl, {{0, c.line}, {1, FIELD}});
        const bool moved = remove_wisps(lbl, rgb, 2, c.min_thick, 5.0, c.dirt_px);
        EXPECT_EQ(moved, c.joins) << c.min_thick << " " << c.dirt_px;
        EXPECT_EQ(count_label(lbl, 0), c.joins ? 0 : 100) << c.min_thick << " " << c.dirt_px;
    }
}

TEST(RemoveWisps, ShortTailOfItsOwnBodyStays) {
    // Ink 0: a 6 x 6 block with a tail of three pixels, and a separate
    // three-pixel dash. With the plus (min_thick 2) the tail's first pixel
    // is body, so the rest of the tail is a short piece next to its own body
    // and stays; the dash has no body of its own ink near it and joins ink 1.
    LabelImage lbl = filled(20, 30, 1);
    paint(lbl, 4, 4, 10, 10, 0);
    paint(lbl, 6, 10, 7, 13, 0);
    paint(lbl, 15, 20, 16, 23, 0);
    const ImageF rgb = picture_of(lbl, {{0, NEAR}, {1, FIELD}});
    EXPECT_TRUE(remove_wisps(lbl, rgb, 2, 2.0, 5.0));
    for (int c = 10; c < 13; ++c) EXPECT_EQ(lbl(6, c), 0);
    for (int c = 20; c < 23; ++c) EXPECT_EQ(lbl(15, c), 1);
    EXPECT_EQ(count_label(lbl, 0), 39);
}

TEST(RemoveWisps, FarThickIslandStays) {
    LabelImage lbl = filled(12, 12, 1);
    paint(lbl, 4, 4, 7, 7, 0);
    const ImageF rgb = picture_of(lbl, {{0, FAR}, {1, FIELD}});
    EXPECT_FALSE(remove_wisps(lbl, rgb, 2, 1.5, 5.0, 9.0));
    EXPECT_EQ(count_label(lbl, 0), 9);
    // Near in colour, the same island moves whatever its thickness.
    const ImageF rgb2 = picture_of(lbl, {{0, NEAR}, {1, FIELD}});
    EXPECT_TRUE(remove_wisps(lbl, rgb2, 2, 1.5, 5.0, 9.0));
    EXPECT_EQ(count_label(lbl, 0), 0);
}

TEST(RemoveWisps, StripOnTheBlendGoesToTheNearerSide) {
    // Ink 0 on the left, ink 1 on the right, a one-pixel strip of ink 2
    // between them whose grey lies between theirs, far from both.
    struct Case {
        float grey;
        int side;
    };
    for (const Case& c : {Case{105.0f, 0}, Case{135.0f, 1}}) {
        LabelImage lbl = filled(10, 21, 0);
        paint(lbl, 0, 11, 10, 21, 1);
        paint(lbl, 0, 10, 10, 11, 2);
        const Rgb strip{c.grey, c.grey, c.grey};
        const ImageF rgb = picture_of(lbl, {{0, Rgb{60, 60, 60}}, {1, Rgb{180, 180, 180}}, {2, strip}});
        ASSERT_GT(lab_de(strip, Rgb{60, 60, 60}), 5.0);
        ASSERT_GT(lab_de(strip, Rgb{180, 180, 180}), 5.0);
        EXPECT_TRUE(remove_wisps(lbl, rgb, 3, 2.0, 5.0));
        EXPECT_EQ(count_label(lbl, 2), 0);
        for (int r = 0; r < 10; ++r) EXPECT_EQ(lbl(r, 10), c.side) << c.grey;
        // A blend is taken only by pieces no thicker than blend_thick.
        LabelImage again = filled(10, 21, 0);
        paint(again, 0, 11, 10, 21, 1);
        paint(again, 0, 10, 10, 11, 2);
        EXPECT_FALSE(remove_wisps(again, rgb, 3, 2.0, 5.0, 0.0, 3, 0.0, 1.0));
    }
}

TEST(RemoveWisps, SliverLimitAlongOneInkNextToAStrongEdge) {
    // A strip of ink 2 between a field of ink 0 (near its colour, but beyond
    // max_de) and a strongly different ink 1. With sliver_de above the
    // distance the strip joins ink 0; without it, it stays (blends are off:
    // blend_thick 1 is below every thickness).
    LabelImage lbl = filled(10, 21, 0);
    paint(lbl, 0, 11, 10, 21, 1);
    paint(lbl, 0, 10, 10, 11, 2);
    const Rgb zero{120, 140, 170}, strip{128, 146, 160};
    const ImageF rgb = picture_of(lbl, {{0, zero}, {1, Rgb{250, 240, 20}}, {2, strip}});
    const double d = lab_de(strip, zero);
    ASSERT_GT(d, 5.0);
    ASSERT_LT(d, 10.0);
    LabelImage keep = lbl;
    EXPECT_FALSE(remove_wisps(keep, rgb, 3, 2.0, 5.0, 0.0, 3, 0.0, 1.0));
    EXPECT_TRUE(remove_wisps(lbl, rgb, 3, 2.0, 5.0, 0.0, 3, 10.0, 1.0));
    for (int r = 0; r < 10; ++r) EXPECT_EQ(lbl(r, 10), 0);
}

TEST(RemoveWisps, TransparentPixelsNeverChangeNorReceive) {
    // Label 2 is transparent (n_labels 2): the line touching only it and
    // its own ink finds no candidate.
    LabelImage lbl = filled(20, 110, 2);
    paint(lbl, 10, 5, 11, 105, 0);
    paint(lbl, 0, 0, 5, 5, 1);
    const LabelImage orig = lbl;
    const ImageF rgb = picture_of(lbl, {{0, NEAR}, {1, FIELD}, {2, FIELD}});
    EXPECT_FALSE(remove_wisps(lbl, rgb, 2, 3.0, 5.0, 1000.0));
    EXPECT_EQ(lbl, orig);
}

TEST(RemoveWisps, InkColoursAreReadWhenFirstNeeded) {
    // Ink 2 is a blue block plus a reddish line inside the red field of
    // ink 0. That line (handled first, ink 2 before ink 3) moves to ink 0.
    // Only then is ink 2's colour first needed, by the line of ink 3 inside
    // the blue block: it is near the blue of the block alone, but not near
    // the mean that still counted the reddish line.
    LabelImage lbl = filled(30, 46, 0);
    paint(lbl, 0, 30, 30, 46, 2);
    paint(lbl, 1, 10, 29, 11, 2);
    paint(lbl, 3, 38, 27, 39, 3);
    const Rgb red{200, 60, 60}, blue{60, 60, 200}, reddish{200, 62, 58}, bluish{54, 60, 206};
    ImageF rgb = picture_of(lbl, {{0, red}, {2, blue}, {3, bluish}});
    for (int r = 1; r < 29; ++r) set_px(rgb, r, 10, reddish);
    const double max_de = 3.5;
    const auto start = label_rgb_sums(lbl, rgb, 4);
    ASSERT_GT(lab_de(bluish, start[2].mean()), max_de);  // the colour at the start of the call
    ASSERT_LE(lab_de(bluish, blue), max_de);             // the colour once the line has gone
    EXPECT_TRUE(remove_wisps(lbl, rgb, 4, 3.0, max_de));
    EXPECT_EQ(count_label(lbl, 3), 0);
    EXPECT_EQ(count_label(lbl, 2), 30 * 16);
}

namespace {

using velkin::raster::Mask;
using velkin::tracing::Lab64;

// The pass as its steps read: one whole-picture mask per ink, a solid-body
// cache of per-ink openings, ink colours scanned from the whole picture at
// first use. The pass itself must agree with it exactly.
LabelImage wisps_reference(LabelImage lbl, const ImageF& rgb, int n, double min_thick, double max_de, double dirt_px,
                           double sliver_de) {
    namespace tr = velkin::tracing;
    const double r = std::max(1.0, min_thick / 2.0);
    const Mask disk = velkin::raster::structure_disk(r);
    const double tail_area = 4.0 * (2 * r + 1) * (2 * r + 1);
    const double blend_thick = std::max(2.0, min_thick / 1.5);
    const int h = lbl.height(), w = lbl.width();
    std::vector<std::optional<Lab64>> lab(n);
    auto ink_lab = [&](int j) {
        if (!lab[j]) {
            Mask m(h, w);
            for (std::size_t p = 0; p < lbl.size(); ++p) m[p] = lbl[p] == j;
            lab[j] = tr::to_lab64(masked_rgb_sum(rgb, lbl.box(), m).lab());
        }
        return *lab[j];
    };
    auto mask_of = [&](const LabelImage& img, int k) {
        Mask m(h, w);
        for (std::size_t p = 0; p < img.size(); ++p) m[p] = img[p] == k;
        return m;
    };
    std::map<int, Mask> solids;
    for (int iter = 0; iter < 3; ++iter) {
        LabelImage body(h, w, 1, -1);
        Mask thin_all(h, w);
        for (int k = 0; k < n; ++k) {
            const Mask mk = mask_of(lbl, k);
            if (velkin::raster::count_set(mk) == 0) continue;
            if (!solids.count(k)) solids[k] = _open(mk, disk);
            for (std::size_t p = 0; p < mk.size(); ++p) {
                if (solids[k][p]) body[p] = k;
                if (mk[p] && !solids[k][p]) thin_all[p] = 1;
            }
        }
        if (velkin::raster::count_set(thin_all) == 0) break;
        const LabelImage before = lbl;
        bool moved = false;
        for (int k = 0; k < n; ++k) {
            const Mask mk = mask_of(before, k);
            if (velkin::raster::count_set(mk) == 0) continue;
            Mask loose(h, w), island(h, w);
            for (std::size_t p = 0; p < mk.size(); ++p) loose[p] = thin_all[p] && mk[p];
            if (dirt_px > 0) {
                const auto cc = velkin::raster::label(mk, velkin::raster::Connectivity::Eight);
                const auto sizes = velkin::raster::label_sizes(cc.labels, cc.count);
                for (std::size_t p = 0; p < mk.size(); ++p)
                    if (cc.labels[p] > 0 && (double)sizes[cc.labels[p]] <= dirt_px) island[p] = loose[p] = 1;
            }
            const auto pieces = velkin::raster::label(loose, velkin::raster::Connectivity::Eight);
            const auto boxes = velkin::raster::find_objects(pieces.labels, pieces.count);
            const auto psize = velkin::raster::label_sizes(pieces.labels, pieces.count);
            for (int id = 1; id <= pieces.count; ++id) {
                const velkin::raster::Box box = boxes[id - 1].grown(1, h, w);
                Mask own(box.height(), box.width());
                bool whole = dirt_px > 0, own_body = false;
                std::vector<char> has_body(n, 0);
                for (int y = box.r0; y < box.r1; ++y)
                    for (int x = box.c0; x < box.c1; ++x) {
                        if (body(y, x) >= 0) has_body[body(y, x)] = 1;
                        if (body(y, x) == k) own_body = true;
                        if (pieces.labels(y, x) != id) continue;
                        own(y - box.r0, x - box.c0) = 1;
                        if (!island(y, x)) whole = false;
                    }
                if (!whole && own_body && (double)psize[id] < tail_area) continue;
                const double thick = thickness(own);
                if (thick > min_thick && !whole) continue;
                const Mask ring = ring_of(own);
                std::vector<int> on_ring;
                long long total = 0;
                for (int y = 0; y < box.height(); ++y)
                    for (int x = 0; x < box.width(); ++x)
                        if (ring(y, x)) {
                            ++total;
                            on_ring.push_back(before(box.r0 + y, box.c0 + x));
                        }
                std::vector<int> labels_on_ring = on_ring;
                std::sort(labels_on_ring.begin(), labels_on_ring.end());
                labels_on_ring.erase(std::unique(labels_on_ring.begin(), labels_on_ring.end()), labels_on_ring.end());
                std::vector<int> cands;
                for (int j : labels_on_ring)
                    if (j != k && j >= 0 && j < n && has_body[j]) cands.push_back(j);
                if (cands.empty()) continue;
                const Lab64 mine = tr::to_lab64(masked_rgb_sum(rgb, box, own).lab());
                int target = cands[0];
                double best = tr::delta_e(ink_lab(cands[0]), mine);
                for (std::size_t q = 1; q < cands.size(); ++q) {
                    const double d = tr::delta_e(ink_lab(cands[q]), mine);
                    if (d < best) {
                        best = d;
                        target = cands[q];
                    }
                }
                double limit = max_de;
                if (sliver_de > max_de && thick <= min_thick) {
                    const long long along = std::count(on_ring.begin(), on_ring.end(), target);
                    if ((double)along >= velkin::tracing::SLIVER_ALONG * (double)total) {
                        double far = -1.0;
                        for (int j : labels_on_ring)
                            if (j != k && j != target && j >= 0 && j < n) far = std::max(far, tr::delta_e(ink_lab(j), mine));
                        if (far >= velkin::tracing::SLIVER_EDGE_DE) limit = sliver_de;
                    }
                }
                if (!(best <= limit)) {
                    if (thick > blend_thick || cands.size() < 2) continue;
                    double bd = -1.0;
                    int ink = -1;
                    for (std::size_t a = 0; a < cands.size(); ++a)
                        for (std::size_t b = a + 1; b < cands.size(); ++b) {
                            const Lab64 p0 = ink_lab(cands[a]), p1 = ink_lab(cands[b]);
                            const Lab64 v{p1[0] - p0[0], p1[1] - p0[1], p1[2] - p0[2]};
                            const double vv = v[0] * v[0] + v[1] * v[1] + v[2] * v[2];
                            if (vv < 1e-06) continue;
                            double t = ((mine[0] - p0[0]) * v[0] + (mine[1] - p0[1]) * v[1] + (mine[2] - p0[2]) * v[2]) / vv;
                            t = std::clamp(t, 0.0, 1.0);
                            const double d = tr::delta_e(mine, Lab64{p0[0] + t * v[0], p0[1] + t * v[1], p0[2] + t * v[2]});
                            if (bd < 0 || d < bd) {
                                bd = d;
                                ink = t < 0.5 ? cands[a] : cands[b];
                            }
                        }
                    if (bd < 0 || bd > velkin::tracing::BLEND_DE) continue;
                    target = ink;
                }
                for (int y = 0; y < box.height(); ++y)
                    for (int x = 0; x < box.width(); ++x)
                        if (own(y, x)) lbl(box.r0 + y, box.c0 + x) = target;
                solids.erase(k);
                solids.erase(target);
                moved = true;
            }
        }
        if (!moved) break;
    }
    return lbl;
}

}  // namespace

TEST(RemoveWisps, MatchesTheStepByStepPassOnRandomPictures) {
    velkin::core::Rng rng(31);
    const std::vector<Rgb> base{Rgb{240, 240, 235}, Rgb{120, 140, 170}, Rgb{126, 144, 166}, Rgb{200, 60, 50},
                                Rgb{60, 60, 60}, Rgb{160, 100, 120}};
    int changed = 0;
    for (int trial = 0; trial < 24; ++trial) {
        const int h = 70, w = 80;
        LabelImage lbl(h, w, 1, 0);
        for (int s = 0; s < 12; ++s) {
            const int k = (int)(rng.uniform() * 6.0) % 6;
            const int r0 = (int)(rng.uniform() * (h - 4)), c0 = (int)(rng.uniform() * (w - 4));
            if (rng.uniform() < 0.5) {
                paint(lbl, r0, c0, std::min(h, r0 + 3 + (int)(rng.uniform() * 25)),
                      std::min(w, c0 + 3 + (int)(rng.uniform() * 25)), k);
            } else {
                const double dr = rng.uniform() - 0.5, dc = rng.uniform() - 0.5;
                for (int t = 0; t < 60; ++t) {
                    const int r = r0 + (int)(t * dr), c = c0 + (int)(t * dc);
                    if (r >= 0 && r < h && c >= 0 && c < w) lbl(r, c) = k;
                }
            }
        }
        for (std::size_t p = 0; p < lbl.size(); ++p)
            if (rng.uniform() < 0.03) lbl[p] = (int)(rng.uniform() * 6.0) % 6;
        ImageF rgb(h, w, 3);
        for (int r = 0; r < h; ++r)
            for (int c = 0; c < w; ++c)
                for (int q = 0; q < 3; ++q)
                    rgb(r, c, q) = base[lbl(r, c)][q] + (float)((rng.uniform() - 0.5) * 30.0);
        const double thick = trial % 3 == 0 ? 1.5 : (trial % 3 == 1 ? 3.0 : 4.0);
        const double dirt = trial % 2 ? 6.0 : 0.0;
        const double sliver = trial % 4 < 2 ? 0.0 : 20.0;
        const LabelImage want = wisps_reference(lbl, rgb, 6, thick, 9.0, dirt, sliver);
        LabelImage got = lbl;
        changed += remove_wisps(got, rgb, 6, thick, 9.0, dirt, 3, sliver) ? 1 : 0;
        ASSERT_EQ(rows_of(got), rows_of(want)) << "trial " << trial;
    }
    EXPECT_GE(changed, 8);
}
