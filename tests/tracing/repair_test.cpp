#include "tracing/repair.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "core/errors.h"
#include "raster/image.h"
#include "raster/label.h"
#include "raster/morphology.h"

using namespace velkin;
using namespace velkin::tracing;
using velkin::raster::Mask;

namespace {

// The closed rectangle around pixels rows [r0, r1) x columns [c0, c1).
Subpath rect(double c0, double r0, double c1, double r1) {
    Subpath s;
    s.start = {c0, r0};
    s.segs = {Segment::line({c1, r0}), Segment::line({c1, r1}), Segment::line({c0, r1}), Segment::line({c0, r0})};
    return s;
}

Mask box_mask(int h, int w, int r0, int c0, int r1, int c1) {
    Mask m(h, w);
    for (int r = r0; r < r1; ++r)
        for (int c = c0; c < c1; ++c) m(r, c) = 1;
    return m;
}

long long count(const Mask& m) {
    long long n = 0;
    for (auto v : m.vec()) n += v;
    return n;
}

}  // namespace

TEST(Flat, CubicsGiveEightSamplesAndLinesTheirPoints) {
    Subpath s;
    s.start = {0, 0};
    s.segs = {Segment::cubic({0, 4}, {4, 4}, {4, 0}), Segment::line2({2, -1}, {0, 0})};
    const auto poly = _flat(s.start, s.segs);
    ASSERT_EQ(poly.size(), 11u);
    EXPECT_EQ(poly[4], (Point{2.0, 3.0}));  // t = 0.5
    EXPECT_EQ(poly[8], (Point{4.0, 0.0}));  // t = 1 is the end point
    EXPECT_EQ(poly[9], (Point{2.0, -1.0}));
    EXPECT_EQ(poly[10], (Point{0.0, 0.0}));
}

TEST(Drawn, PixelOutlinesDrawTheirPixels) {
    const Mask m = drawn({rect(1, 2, 4, 5)}, {8, 8});
    EXPECT_EQ(m, box_mask(8, 8, 2, 1, 5, 4));
}

TEST(Drawn, RingsCombineByExclusiveOr) {
    // A ring inside a ring is a hole; two separate rings leave their overlap clear.
    const Mask hole = drawn({rect(0, 0, 6, 6), rect(2, 2, 4, 4)}, {6, 6});
    EXPECT_EQ(count(hole), 32);
    EXPECT_EQ(hole(2, 2), 0);
    const Mask overlap = drawn({rect(0, 0, 4, 4), rect(2, 2, 6, 6)}, {6, 6});
    EXPECT_EQ(count(overlap), 24);
    EXPECT_EQ(overlap(3, 3), 0);
}

TEST(Drawn, ShortAndOutsidePolygonsDrawNothingAndOthersAreClipped) {
    Subpath two;
    two.start = {0, 0};
    two.segs = {Segment::line({5, 5})};
    EXPECT_EQ(count(drawn({two, rect(20, 20, 30, 30), rect(-5, -5, -1, -1)}, {8, 8})), 0);
    EXPECT_EQ(drawn({rect(-3, 5, 3, 12)}, {8, 8}), box_mask(8, 8, 5, 0, 8, 3));
}

TEST(BiggestMiss, OpeningKeepsOnlyWidePatches) {
    const Mask none(10, 10);
    struct Case {
        std::vector<Subpath> sub;
        int thin;
        std::int64_t miss;
    };
    const std::vector<Case> cases = {
        {{rect(2, 2, 5, 5)}, 1, 5},                      // 3 x 3: the corners go
        {{rect(2, 2, 6, 6)}, 1, 12},                     // 4 x 4
        {{rect(0, 0, 10, 2)}, 1, 0},                     // a 2 x n strip vanishes
        {{rect(0, 0, 3, 3), rect(5, 5, 9, 9)}, 1, 12},   // the larger of two patches
        {{rect(0, 0, 3, 3), rect(3, 3, 6, 6)}, 1, 5},    // corner contact: two patches
        {{rect(2, 2, 6, 6)}, 0, 12},                     // thin 0 acts as 1
        {{rect(2, 2, 6, 6)}, 2, 0},                      // thin 2 removes a 4 x 4
    };
    for (const Case& c : cases) EXPECT_EQ(biggest_miss(c.sub, none, c.thin), c.miss);
}

TEST(BiggestMiss, EmptyTracingMissesTheWholeRegionAndAnExactOneNothing) {
    const Mask region = box_mask(12, 12, 2, 3, 9, 10);
    EXPECT_EQ(biggest_miss({}, region), 49);
    EXPECT_EQ(biggest_miss({rect(3, 2, 10, 9)}, region), 0);
    // Half a pixel off on every side is a one-pixel band: still no miss.
    EXPECT_EQ(biggest_miss({rect(2.6, 1.6, 10.4, 9.4)}, region), 0);
}

namespace {

// The outline of the 10 x 10 region at rows/columns [1, 11) less a block of
// (c1 - 1) x (r1 - 1) pixels at its top-left corner. The block is the miss;
// the opening cuts its four corners off.
std::vector<Subpath> notch(double c1, double r1) {
    Subpath s;
    s.start = {c1, 1};
    s.segs = {Segment::line({11, 1}), Segment::line({11, 11}), Segment::line({1, 11}), Segment::line({1, r1}),
              Segment::line({c1, r1}), Segment::line({c1, 1})};
    return {s};
}

}  // namespace

TEST(Repair, RetriesOnlyAboveTheLimitAndTakesAClearlyBetterOne) {
    const Mask region = box_mask(12, 12, 1, 1, 11, 11);
    const std::vector<Subpath> bad = notch(7, 5);  // a 6 x 4 block: 24 - 4 = 20
    const std::vector<Subpath> seven = notch(7, 4);  // 6 x 3: 14, exactly 0.7 x 20
    const std::vector<Subpath> worse = notch(8, 4);  // 7 x 3: 17
    const std::vector<Subpath> good = {rect(1, 1, 11, 11)};
    ASSERT_EQ(biggest_miss(bad, region), 20);
    ASSERT_EQ(biggest_miss(seven, region), 14);
    ASSERT_EQ(biggest_miss(worse, region), 17);

    int calls = 0;
    auto ret = [&calls](std::vector<Subpath> v) {
        return RepairRetry([&calls, v] {
            ++calls;
            return v;
        });
    };
    std::vector<RepairRetry> retries;

    // A first miss equal to the limit: nothing is called.
    retries = {ret(good)};
    RepairOutcome o = repair(bad, region, retries, 20.0);
    EXPECT_FALSE(o.repaired);
    EXPECT_EQ(o.subpaths, bad);
    EXPECT_EQ(calls, 0);

    // Above it: every retry is called, empty ones skipped, the best taken.
    retries = {ret({}), ret(worse), ret(good), ret(seven)};
    o = repair(bad, region, retries, 10.0);
    EXPECT_TRUE(o.repaired);
    EXPECT_EQ(o.subpaths, good);
    EXPECT_EQ(calls, 4);

    // Exactly 0.7 of the first miss is taken; above it the tracing stays.
    retries = {ret(seven)};
    o = repair(bad, region, retries, 10.0);
    EXPECT_TRUE(o.repaired);
    EXPECT_EQ(o.subpaths, seven);
    retries = {ret(worse)};
    o = repair(bad, region, retries, 10.0);
    EXPECT_FALSE(o.repaired);
    EXPECT_EQ(o.subpaths, bad);

    // Equal misses: the earlier retry stays.
    std::vector<Subpath> seven_b = seven;
    seven_b[0].start.y += 1e-9;
    seven_b[0].segs.back().pts[0].y += 1e-9;
    ASSERT_NE(seven_b, seven);
    retries = {ret(seven), ret(seven_b)};
    o = repair(bad, region, retries, 10.0);
    EXPECT_EQ(o.subpaths, seven);
}

TEST(Repair, RetryErrorsReachTheCaller) {
    const Mask region = box_mask(12, 12, 1, 1, 11, 11);
    const std::vector<RepairRetry> retries = {[]() -> std::vector<Subpath> { throw core::ValueError("boom"); }};
    EXPECT_THROW(repair(notch(7, 5), region, retries, 0.0), core::ValueError);
}

TEST(BiggestMiss, OpenedPatchMatchesOpeningAndLabelling) {
    // The reference: binary_opening with the cross, 4-connected labels, the
    // largest count; over blobs and noise of several widths, some of them
    // touching the border.
    std::mt19937 rng(11);
    for (int t = 0; t < 60; ++t) {
        const int h = 1 + (int)(rng() % 40), w = 1 + (int)(rng() % 70);
        Mask m(h, w);
        const int blobs = (int)(rng() % 6);
        for (int k = 0; k < blobs; ++k) {
            const int r0 = (int)(rng() % (unsigned)h), c0 = (int)(rng() % (unsigned)w);
            const int r1 = std::min(h, r0 + 1 + (int)(rng() % 12)), c1 = std::min(w, c0 + 1 + (int)(rng() % 20));
            for (int r = r0; r < r1; ++r)
                for (int c = c0; c < c1; ++c) m(r, c) = (std::uint8_t)(k % 2 ? 1 : 5);
        }
        for (int k = 0; k < h * w / 8; ++k) m((int)(rng() % (unsigned)h), (int)(rng() % (unsigned)w)) ^= 1;
        const int iterations = 1 + t % 3;
        const Mask opened = raster::binary_opening(m, raster::structure_cross(), iterations);
        const raster::Labels comps = raster::label(opened, raster::Connectivity::Four);
        const std::vector<long long> sizes = raster::label_sizes(comps.labels, comps.count);
        long long want = 0;
        for (std::size_t i = 1; i < sizes.size(); ++i) want = std::max(want, sizes[i]);
        EXPECT_EQ(detail::largest_opened_patch(m, iterations), want) << h << " x " << w << ", " << iterations;
    }
}
