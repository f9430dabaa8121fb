#include "tracing/cleanup/shading.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>

#include "raster/filters.h"

using namespace velkin::tracing;
using namespace velkin::tracing::cleanup;
using velkin::raster::ImageF;
using velkin::raster::ImageI;
using velkin::raster::Mask;

namespace {

struct Fixture {
    ImageI lbl;
    ImageF rgb;
};

void paint(Fixture& f, int r, int c, int label, float grey) {
    f.lbl(r, c) = label;
    for (int k = 0; k < 3; ++k) f.rgb(r, c, k) = grey;
}

// 40 x 40: ink 0 (grey 120) left of column 20, ink 1 (grey 124) right of
// it, with one-pixel teeth of ink 1 poking into ink 0 on every fourth row;
// a far ink 2 (a red) in the last two columns. Two 3 x 3 dots of ink 1 lie
// inside ink 0: a dark drawn one and one in ink 0's own grey.
Fixture shaded() {
    Fixture f{ImageI(40, 40), ImageF(40, 40, 3)};
    for (int r = 0; r < 40; ++r)
        for (int c = 0; c < 40; ++c) paint(f, r, c, c < 20 ? 0 : 1, c < 20 ? 120.0f : 124.0f);
    for (int r = 0; r < 40; ++r)
        for (int c = 38; c < 40; ++c) {
            f.lbl(r, c) = 2;
            f.rgb(r, c, 0) = 220.0f;
            f.rgb(r, c, 1) = f.rgb(r, c, 2) = 30.0f;
        }
    for (int r = 2; r < 40; r += 4) paint(f, r, 19, 1, 124.0f);
    for (int r = 8; r < 11; ++r)
        for (int c = 6; c < 9; ++c) {
            paint(f, r, c, 1, 40.0f);       // drawn: dark on grey
            paint(f, r + 20, c, 1, 120.0f);  // no contrast with ink 0
        }
    return f;
}

}  // namespace

TEST(Shading, BorderIsSmoothedAndTheDrawnDotSurvives) {
    Fixture f = shaded();
    ASSERT_TRUE(smooth_shading(f.lbl, f.rgb, 3, 2.0, 10.0));
    for (int r = 2; r < 38; r += 4) EXPECT_EQ(f.lbl(r, 19), 0) << "tooth at row " << r;
    for (int r = 8; r < 11; ++r)
        for (int c = 6; c < 9; ++c) {
            EXPECT_EQ(f.lbl(r, c), 1) << "drawn dot " << r << "," << c;
            EXPECT_EQ(f.lbl(r + 20, c), 0) << "plain dot " << r + 20 << "," << c;
        }
    for (int r = 0; r < 40; ++r) {
        for (int c = 21; c < 38; ++c) EXPECT_EQ(f.lbl(r, c), 1) << r << "," << c;
        for (int c = 38; c < 40; ++c) EXPECT_EQ(f.lbl(r, c), 2) << r << "," << c;
    }
}

TEST(Shading, FarPairsVoteOnFlatPixelsOnly) {
    // Inks 8 grey levels apart: too far for max_de, near enough for flat_de.
    // Rows 0-19 are flat; in rows 20-39 a fine stripe pattern makes the
    // picture busy, so the teeth there stay.
    Fixture f = shaded();
    for (int r = 0; r < 40; ++r)
        for (int c = 0; c < 38; ++c) {
            const bool busy = r >= 20 && (c % 2 == 0);
            const float base = f.lbl(r, c) == 0 ? 120.0f : 128.0f;
            for (int k = 0; k < 3; ++k) f.rgb(r, c, k) = busy ? base + 40.0f : base;
        }
    const double de = delta_e(srgb_to_lab(Rgb{120, 120, 120}), srgb_to_lab(Rgb{128, 128, 128}));
    ASSERT_GT(de, 3.0);
    Fixture off = f;
    EXPECT_FALSE(smooth_shading(off.lbl, off.rgb, 3, 2.0, 3.0)) << "no flat map, no vote";
    ASSERT_TRUE(smooth_shading(f.lbl, f.rgb, 3, 2.0, 3.0, 30.0, 1.5));
    for (int r = 2; r < 18; r += 4) EXPECT_EQ(f.lbl(r, 19), 0) << "flat tooth at row " << r;
    for (int r = 22; r < 40; r += 4) EXPECT_EQ(f.lbl(r, 19), 1) << "busy tooth at row " << r;
}

TEST(Shading, NothingToDo) {
    struct Case {
        const char* name;
        int n_ink;
        double sigma, max_de, flat_de;
    };
    const Case cases[] = {
        {"sigma 0.05 is off", 3, 0.05, 10.0, 30.0},
        {"kernel radius 0 keeps every label", 3, 0.06, 10.0, 30.0},
        {"max_de 0, even with a flat distance", 3, 2.0, 0.0, 30.0},
        {"inks too far apart", 3, 2.0, 0.5, 0.0},
        {"flat distance not above max_de", 3, 2.0, 0.5, 0.5},
        {"one ink", 1, 2.0, 10.0, 30.0},
    };
    for (const Case& k : cases) {
        Fixture f = shaded();
        if (k.n_ink == 1) f.lbl.fill(0);
        const ImageI before = f.lbl;
        EXPECT_FALSE(smooth_shading(f.lbl, f.rgb, k.n_ink, k.sigma, k.max_de, k.flat_de, 1.5)) << k.name;
        EXPECT_EQ(f.lbl, before) << k.name;
    }
}

TEST(Shading, ShortSharedBorderIsLeftAlone) {
    // Ink 1 only as 31 single pixels touching ink 0: fewer than 32 touch.
    Fixture f{ImageI(40, 40), ImageF(40, 40, 3)};
    for (int r = 0; r < 40; ++r)
        for (int c = 0; c < 40; ++c) paint(f, r, c, 0, 120.0f);
    for (int i = 0; i < 31; ++i) paint(f, 1 + i, 2 + (i % 3) * 12, 1, 124.0f);
    const ImageI before = f.lbl;
    EXPECT_FALSE(smooth_shading(f.lbl, f.rgb, 2, 2.0, 10.0));
    EXPECT_EQ(f.lbl, before);
    paint(f, 35, 20, 1, 124.0f);
    EXPECT_TRUE(smooth_shading(f.lbl, f.rgb, 2, 2.0, 10.0));
}

TEST(Shading, VoteEqualsTheWholeBoxFilter) {
    // Random blobs of two inks in boxes of several shapes, against the vote
    // taken on the whole-box Gaussian filters.
    std::uint64_t seed = 12345;
    auto next = [&]() {
        seed = seed * 6364136223846793005ull + 1442695040888963407ull;
        return (int)(seed >> 33);
    };
    const double sigmas[] = {0.06, 0.7, 1.3, 2.6, 4.1};
    const int shapes[][2] = {{31, 47}, {12, 60}, {9, 9}, {64, 23}};
    for (double sigma : sigmas)
        for (const auto& shape : shapes) {
            const int h = shape[0], w = shape[1];
            Mask mi(h, w), mj(h, w), both(h, w);
            for (int n = 0; n < 12; ++n) {
                const int cy = next() % h, cx = next() % w, r = 1 + next() % 6, ink = next() % 3;
                for (int y = std::max(0, cy - r); y < std::min(h, cy + r + 1); ++y)
                    for (int x = std::max(0, cx - r); x < std::min(w, cx + r + 1); ++x) {
                        mi(y, x) = ink == 0;
                        mj(y, x) = ink == 1;
                    }
            }
            ImageI voted(h, w, 1, 7);
            for (std::size_t p = 0; p < mi.size(); ++p) {
                both[p] = (mi[p] || mj[p]) && (p % 5 != 0);
                voted[p] = mi[p] ? 0 : (mj[p] ? 1 : 7);
            }
            ImageI want = voted;
            ImageF a, b;
            velkin::raster::gaussian_filter(mi, a, sigma, velkin::raster::BorderMode::Nearest);
            velkin::raster::gaussian_filter(mj, b, sigma, velkin::raster::BorderMode::Nearest);
            for (std::size_t p = 0; p < want.size(); ++p)
                if (both[p]) want[p] = a[p] >= b[p] ? 0 : 1;
            cleanup::detail::shading_vote(mi, mj, both, sigma, 0, 1, voted);
            EXPECT_EQ(voted, want) << "sigma " << sigma << ", " << h << " x " << w;
        }
}

TEST(Shading, WindowedVoteAgreesWithTheWholeBoxVote) {
    // Seeded random label images of two to four inks a shade apart (and one
    // far ink), blobs over blobs, with drawn pieces whose colour stands out
    // and noise: the pass as it runs (the vote near both inks only, drawn
    // pieces found by floods from the changes) against the whole-box vote
    // plus _keep_drawn over each pair's box, label for label.
    std::uint64_t seed = 0x5eed;
    auto next = [&](int n) {
        seed = seed * 6364136223846793005ull + 1442695040888963407ull;
        return (int)((seed >> 33) % (std::uint64_t)n);
    };
    const double sigmas[] = {0.7, 1.3, 2.6, 4.1, 8.0};
    int cases = 0, changed = 0;
    for (int t = 0; t < 160; ++t) {
        const int h = 12 + next(40), w = 12 + next(40), n_ink = 2 + next(3);
        const double sigma = sigmas[next(5)];
        const bool flat_pairs = next(3) == 0;
        Fixture f{ImageI(h, w), ImageF(h, w, 3)};
        auto grey = [](int k) { return 110.0f + 4.0f * (float)k; };
        for (int r = 0; r < h; ++r)
            for (int c = 0; c < w; ++c) paint(f, r, c, 0, grey(0));
        for (int n = 2 + next(10); n > 0; --n) {
            const int cy = next(h), cx = next(w), ry = 1 + next(8), rx = 1 + next(8), k = next(n_ink + 1);
            const bool drawn = next(4) == 0;
            for (int y = std::max(0, cy - ry); y < std::min(h, cy + ry + 1); ++y)
                for (int x = std::max(0, cx - rx); x < std::min(w, cx + rx + 1); ++x) {
                    if (k == n_ink) {  // the far ink
                        f.lbl(y, x) = n_ink;
                        f.rgb(y, x, 0) = 220.0f;
                        f.rgb(y, x, 1) = f.rgb(y, x, 2) = 30.0f;
                    } else {
                        paint(f, y, x, k, drawn ? 40.0f : grey(k));
                    }
                }
        }
        for (int n = next(3 * h * w / 10); n > 0; --n) {  // one-pixel teeth
            const int y = next(h), x = next(w), k = next(n_ink);
            paint(f, y, x, k, grey(k) + (float)next(3));
        }
        ImageI want = f.lbl, got = f.lbl;
        const double flat_de = flat_pairs ? 30.0 : 0.0, flat_radius = flat_pairs ? 1.5 : 0.0;
        const bool want_changed =
            cleanup::detail::smooth_shading_whole_box(want, f.rgb, n_ink + 1, sigma, 10.0, flat_de, flat_radius);
        const bool got_changed = smooth_shading(got, f.rgb, n_ink + 1, sigma, 10.0, flat_de, flat_radius);
        ASSERT_EQ(got, want) << "case " << t << ": " << h << " x " << w << ", " << n_ink << " inks, sigma " << sigma;
        ASSERT_EQ(got_changed, want_changed) << "case " << t;
        ++cases;
        changed += want_changed ? 1 : 0;
    }
    // The table exercises the votes: most cases change labels, not all.
    EXPECT_GT(changed, cases / 2);
    EXPECT_LT(changed, cases);
}
