#include "tracing/cleanup/even_outlines.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "core/parallel.h"
#include "raster/distance.h"

using namespace velkin::tracing;
using namespace velkin::tracing::cleanup;
using velkin::raster::ImageF;
using velkin::raster::ImageI;

namespace {

struct Fixture {
    ImageI lbl;
    ImageF rgb;
};

// White background (ink 2) in rows 0-9, a dark outline (ink 0) in rows
// 10-11, a light fill (ink 1) below. In columns 40-79 the outline reaches
// down to row 15: there the picture ramps from the outline's dark to the
// fill's grey, so the inner border is soft. `top` rows are cut off the top
// (with 10 the background is gone and the outline meets the picture edge).
Fixture outline(int top = 0) {
    const int h = 30 - top, w = 80;
    Fixture f{ImageI(h, w), ImageF(h, w, 3)};
    for (int rr = 0; rr < h; ++rr)
        for (int c = 0; c < w; ++c) {
            const int r = rr + top;
            const bool thick = c >= 40;
            int l;
            float v;
            if (r < 10) {
                l = 2;
                v = 255.0f;
            } else if (r < 12) {
                l = 0;
                v = 20.0f;
            } else if (thick) {
                l = r < 16 ? 0 : 1;
                v = std::min(200.0f, 20.0f + 20.0f * (float)(r - 11));
            } else {
                l = 1;
                v = 200.0f;
            }
            f.lbl(rr, c) = l;
            for (int k = 0; k < 3; ++k) f.rgb(rr, c, k) = v;
        }
    return f;
}

}  // namespace

TEST(EvenOutlines, ThickeningAlongASoftInnerBorderGoesToTheFill) {
    Fixture f = outline();
    ASSERT_TRUE(even_outlines(f.lbl, f.rgb, 3, 5.0, 2.0, 10.0));
    // The outline is two pixels wide: deeper than w = 2 from the background
    // the thick part's pixels became fill. Column 40 stays thick: beside the
    // thin part's jump to the fill grey the picture is not soft there.
    for (int r = 0; r < 30; ++r)
        for (int c = 0; c < 80; ++c) {
            const bool hard_edge = c == 40 && r < 16;
            const int want = r < 10 ? 2 : (r < 12 || hard_edge ? 0 : 1);
            EXPECT_EQ(f.lbl(r, c), want) << r << "," << c;
        }
}

TEST(EvenOutlines, NothingChanges) {
    struct Case {
        const char* name;
        int top, n_ink;
        double max_width, min_border;
    };
    const Case cases[] = {
        {"option off", 0, 3, 0.0, 10.0},
        {"one ink", 0, 1, 5.0, 10.0},
        {"no ridge at widths below 2", 0, 3, 1.9, 10.0},
        {"soft border too short", 0, 3, 5.0, 41.0},
        {"no third label in the box: the picture edge is no outer side", 10, 3, 5.0, 10.0},
    };
    for (const Case& k : cases) {
        Fixture f = outline(k.top);
        if (k.n_ink == 1) f.lbl.fill(0);
        const ImageI before = f.lbl;
        EXPECT_FALSE(even_outlines(f.lbl, f.rgb, k.n_ink, k.max_width, 2.0, k.min_border)) << k.name;
        EXPECT_EQ(f.lbl, before) << k.name;
    }
}

TEST(EvenOutlines, CrispInnerBorderKeepsItsWidth) {
    // The same thick outline without the ramp: its inner border is an edge.
    Fixture f = outline();
    for (int r = 12; r < 30; ++r)
        for (int c = 40; c < 80; ++c)
            for (int k = 0; k < 3; ++k) f.rgb(r, c, k) = r < 16 ? 20.0f : 200.0f;
    const ImageI before = f.lbl;
    EXPECT_FALSE(even_outlines(f.lbl, f.rgb, 3, 5.0, 2.0, 10.0));
    EXPECT_EQ(f.lbl, before);
}

TEST(EvenOutlines, BoundedDistanceEqualsTheTransform) {
    // Blobs of set pixels; the bounded distances are the transform's own
    // values up to the limit and +infinity beyond it.
    velkin::raster::Mask m(41, 57);
    std::uint64_t s = 7;
    for (int n = 0; n < 14; ++n) {
        s = s * 6364136223846793005ull + 1442695040888963407ull;
        const int cy = (int)((s >> 20) % 41), cx = (int)((s >> 40) % 57), r = 2 + (int)((s >> 8) % 12);
        for (int y = std::max(0, cy - r); y < std::min(41, cy + r + 1); ++y)
            for (int x = std::max(0, cx - r); x < std::min(57, cx + r + 1); ++x) m(y, x) = 1;
    }
    const velkin::raster::ImageD full = velkin::raster::distance_transform_edt(m);
    for (double limit : {0.0, 1.0, 2.5, 4.0, 8.0, 13.7}) {
        const velkin::raster::ImageD got = cleanup::detail::bounded_distance(m, limit);
        for (std::size_t i = 0; i < m.size(); ++i) {
            if (full[i] <= limit) ASSERT_EQ(got[i], full[i]) << limit << " at " << i;
            else ASSERT_TRUE(std::isinf(got[i])) << limit << " at " << i;
        }
    }
}

TEST(EvenOutlines, EveryThreadCountCountsTheSameSoftPairs) {
    // Twelve outlines stacked (360 rows, 400 columns: the soft pairs are
    // counted in blocks of rows, one a thread). At the longest min_border
    // that still lets the soft border change something, and one past it,
    // every thread count must give the one thread's labels: a pair lost or
    // counted twice at a block's edge moves the border past that point (the
    // thread counts put block edges on every row of an outline, the soft
    // border's included).
    const Fixture one = outline();
    const int tiles_r = 12, tiles_c = 5, h = one.lbl.height(), w = one.lbl.width();
    Fixture f{ImageI(h * tiles_r, w * tiles_c), ImageF(h * tiles_r, w * tiles_c, 3)};
    for (int r = 0; r < h * tiles_r; ++r)
        for (int c = 0; c < w * tiles_c; ++c) {
            f.lbl(r, c) = one.lbl(r % h, c % w);
            for (int k = 0; k < 3; ++k) f.rgb(r, c, k) = one.rgb(r % h, c % w, k);
        }
    const int old = velkin::core::thread_budget();
    velkin::core::set_thread_budget(1);
    auto changes = [&](double min_border) {
        ImageI lbl = f.lbl;
        return even_outlines(lbl, f.rgb, 3, 5.0, 2.0, min_border);
    };
    ASSERT_TRUE(changes(10.0));
    double lo = 10.0, hi = 1.0e6;  // changes at lo, none at hi
    ASSERT_FALSE(changes(hi));
    while (hi - lo > 1.0) {
        const double mid = std::floor((lo + hi) / 2.0);
        (changes(mid) ? lo : hi) = mid;
    }
    for (double min_border : {lo, hi}) {
        velkin::core::set_thread_budget(1);
        ImageI want = f.lbl;
        const bool changed = even_outlines(want, f.rgb, 3, 5.0, 2.0, min_border);
        EXPECT_EQ(changed, min_border == lo);
        for (int threads : {2, 3, 5, 7, 8, 11, 13, 15}) {
            velkin::core::set_thread_budget(threads);
            ImageI got = f.lbl;
            EXPECT_EQ(even_outlines(got, f.rgb, 3, 5.0, 2.0, min_border), changed) << min_border << " " << threads;
            EXPECT_EQ(got, want) << min_border << " " << threads;
        }
    }
    velkin::core::set_thread_budget(old);
}
