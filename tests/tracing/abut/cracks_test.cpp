/*
 * Checks crack_chains, which splits the borders between pixels of different id into chains of
 * lattice points, each with one id on its left and one on its right; OUT stands for the area
 * beyond the picture. A table of small maps pins points, sides and order exactly. A larger
 * pseudo-random map is then checked by rules: the test lists the cracks from the map on its own,
 * walks the chains step by step, and compares the two sets.
 */
#include "tracing/abut/cracks.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <set>
#include <tuple>
#include <vector>

namespace velkin::tracing::abut {
namespace {

using Rows = std::vector<std::vector<std::int64_t>>;

// The width is taken from the first row, so no later row may be shorter; no rows at all give a 0 x
// 0 map.
RegionIdMap make_map(const Rows& rows) {
    const int h = int(rows.size());
    const int w = h ? int(rows[0].size()) : 0;
    RegionIdMap m(h, w);
    for (int r = 0; r < h; ++r)
        for (int c = 0; c < w; ++c) m(r, c) = rows[r][c];
    return m;
}

// Points are given as (x, y), while the map is indexed (row, column). A closed chain is listed
// without repeating its first point.
CrackChain chain(std::vector<std::pair<int, int>> xy, std::int64_t left, std::int64_t right, bool closed) {
    CrackChain c;
    for (auto [x, y] : xy) c.points.push_back(Point{double(x), double(y)});
    c.left = left;
    c.right = right;
    c.closed = closed;
    return c;
}

struct ChainCase {
    // Also becomes part of the gtest name, so it must be unique and hold only letters, digits and
    // underscores.
    const char* name;
    Rows map;
    std::vector<CrackChain> want;
};

class CrackChainTable : public ::testing::TestWithParam<ChainCase> {};

TEST_P(CrackChainTable, ChainsInOrder) {
    const ChainCase& c = GetParam();
    const std::vector<CrackChain> got = crack_chains(make_map(c.map));
    ASSERT_EQ(got.size(), c.want.size());
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], c.want[i]) << c.name << ": chain " << i;
}

// Open chains run between points where more than two cracks meet. These points are visited row by
// row, and the unused cracks at each are taken in the order +x, -x, +y, -y: in one_by_two the
// chains leave (1, 0) to the right, to the left, then down. With y growing downwards, a step to +x
// has the upper pixel on its left. A chain that returns to its own junction stays open and repeats
// that point, as (2, 2) does in chain_back_into_its_junction.
INSTANTIATE_TEST_SUITE_P(
    Examples, CrackChainTable,
    ::testing::Values(
        ChainCase{"one_pixel", {{0}}, {chain({{0, 0}, {1, 0}, {1, 1}, {0, 1}}, OUT, 0, true)}},
        ChainCase{"one_pixel_no_region", {{-1}}, {chain({{0, 0}, {1, 0}, {1, 1}, {0, 1}}, OUT, -1, true)}},
        ChainCase{"one_id_everywhere",
                  {{7, 7, 7}, {7, 7, 7}},
                  {chain({{0, 0}, {1, 0}, {2, 0}, {3, 0}, {3, 1}, {3, 2}, {2, 2}, {1, 2}, {0, 2}, {0, 1}}, OUT, 7,
                         true)}},
        ChainCase{"one_by_two",
                  {{0, 1}},
                  {chain({{1, 0}, {2, 0}, {2, 1}, {1, 1}}, OUT, 1, false),
                   chain({{1, 0}, {0, 0}, {0, 1}, {1, 1}}, 0, OUT, false),
                   chain({{1, 0}, {1, 1}}, 1, 0, false)}},
        ChainCase{"three_by_three_centre",
                  {{0, 0, 0}, {0, 1, 0}, {0, 0, 0}},
                  {chain({{0, 0}, {1, 0}, {2, 0}, {3, 0}, {3, 1}, {3, 2}, {3, 3}, {2, 3}, {1, 3}, {0, 3}, {0, 2},
                          {0, 1}},
                         OUT, 0, true),
                   chain({{1, 1}, {2, 1}, {2, 2}, {1, 2}}, 0, 1, true)}},
        ChainCase{"two_by_two_checker",
                  {{0, 1}, {1, 0}},
                  {chain({{1, 0}, {2, 0}, {2, 1}}, OUT, 1, false), chain({{1, 0}, {0, 0}, {0, 1}}, 0, OUT, false),
                   chain({{1, 0}, {1, 1}}, 1, 0, false), chain({{0, 1}, {1, 1}}, 0, 1, false),
                   chain({{0, 1}, {0, 2}, {1, 2}}, 1, OUT, false), chain({{1, 1}, {2, 1}}, 1, 0, false),
                   chain({{1, 1}, {1, 2}}, 0, 1, false), chain({{2, 1}, {2, 2}, {1, 2}}, OUT, 0, false)}},
        ChainCase{"chain_back_into_its_junction",
                  {{0, 0, 0}, {0, 1, 0}, {0, 0, 2}},
                  {chain({{2, 2}, {3, 2}}, 0, 2, false),
                   chain({{2, 2}, {1, 2}, {1, 1}, {2, 1}, {2, 2}}, 0, 1, false),
                   chain({{2, 2}, {2, 3}}, 2, 0, false), chain({{3, 2}, {3, 3}, {2, 3}}, OUT, 2, false),
                   chain({{3, 2}, {3, 1}, {3, 0}, {2, 0}, {1, 0}, {0, 0}, {0, 1}, {0, 2}, {0, 3}, {1, 3}, {2, 3}}, 0,
                         OUT, false)}},
        ChainCase{"no_rows", {}, {}}),
    [](const ::testing::TestParamInfo<ChainCase>& info) { return std::string(info.param.name); });

TEST(CrackChains, NoColumnsGiveNothing) { EXPECT_TRUE(crack_chains(RegionIdMap(3, 0)).empty()); }

TEST(CrackChains, MoreThanOneChannelIsRejected) {
    EXPECT_THROW(crack_chains(RegionIdMap(2, 2, 2)), core::ValueError);
}

// On a busy map every crack lies in exactly one chain, with the right ids
// on its two sides, and the chains keep their shape invariants.
TEST(CrackChains, EveryCrackOnceWithItsSides) {
    const int H = 23, W = 31;
    RegionIdMap m(H, W);
    std::uint64_t s = 12345;
    for (int r = 0; r < H; ++r)
        for (int c = 0; c < W; ++c) {
            s = s * 6364136223846793005ull + 1442695040888963407ull;
            // Blocky ids with some single pixels and no-region pixels.
            const int v = int((s >> 33) % 7);
            // A v of 0 copies the pixel above and 1 the one up and to the left, so the map must be
            // filled row by row. Other values give ids 1 to 5; in the first row and column 0 and 1
            // give -1 and 0.
            m(r, c) = v < 2 && r > 0 && c > 0 ? m(r - 1, c - (v & 1)) : std::int64_t(v) - 1;
        }
    // Islands inside frames: their borders are closed loops.
    const int islands[][3] = {{2, 3, 9}, {12, 20, -1}, {15, 5, 4}};
    // Each island is a 6 x 6 block with a rim of 8, an id inside and a single pixel of 7. Neither
    // 8 nor 7 comes from the generator, so each island adds two loops: rim against id, and id
    // against 7.
    for (const auto& [r0, c0, id] : islands)
        for (int r = 0; r < 6; ++r)
            for (int c = 0; c < 6; ++c)
                m(r0 + r, c0 + c) = (r == 0 || r == 5 || c == 0 || c == 5) ? 8 : (r == 2 && c == 2 ? 7 : id);
    auto label = [&](int y, int x) -> std::int64_t {
        return (y < 0 || y >= H || x < 0 || x >= W) ? OUT : m(y, x);
    };
    std::set<std::tuple<int, int, int, int>> expected;  // (y0, x0, y1, x1), ordered ends
    // Runs to y = H inclusive, as the picture's lower edge is a border too; the loop for upright
    // cracks does the same with x = W.
    for (int y = 0; y <= H; ++y)
        for (int x = 0; x < W; ++x)
            if (label(y - 1, x) != label(y, x)) expected.insert({y, x, y, x + 1});
    for (int y = 0; y < H; ++y)
        for (int x = 0; x <= W; ++x)
            if (label(y, x - 1) != label(y, x)) expected.insert({y, x, y + 1, x});

    const std::vector<CrackChain> chains = crack_chains(m);
    std::set<std::tuple<int, int, int, int>> seen;
    bool loops_started = false;
    for (const CrackChain& ch : chains) {
        ASSERT_NE(ch.left, ch.right);
        const auto& P = ch.points;
        if (ch.closed) {
            loops_started = true;
            ASSERT_GE(P.size(), 4u);
            EXPECT_NE(P.front(), P.back());
            EXPECT_EQ(P[1].x, P[0].x + 1);  // leaves towards +x
            // Twice the signed area. The loop (0, 0), (1, 0), (1, 1), (0, 1) sums to 0 + 1 + 1 + 0
            // = 2; walked the other way it gives -2. A positive sum therefore means that the
            // enclosed side lies on the right.
            double area2 = 0;
            for (std::size_t i = 0; i < P.size(); ++i) {
                const Point& a = P[i];
                const Point& b = P[(i + 1) % P.size()];
                area2 += a.x * b.y - b.x * a.y;
            }
            EXPECT_GT(area2, 0.0);
        } else {
            EXPECT_FALSE(loops_started) << "junction chains come before loops";
            ASSERT_GE(P.size(), 2u);
        }
        // A closed chain has one more step, from its last point back to the first.
        const std::size_t steps = ch.closed ? P.size() : P.size() - 1;
        for (std::size_t i = 0; i < steps; ++i) {
            const Point a = P[i], b = P[(i + 1) % P.size()];
            const int ax = int(a.x), ay = int(a.y), bx = int(b.x), by = int(b.y);
            // Must stop the test on failure: the last branch below takes whatever is left for a
            // step to -y.
            ASSERT_EQ(std::abs(ax - bx) + std::abs(ay - by), 1);
            // Left and right of this step, as seen walking from a to b.
            std::int64_t l, r;
            // A crack is named by its lesser end, so steps to -x and -y look up their pixels with
            // bx and by. Example from one_by_two: (1, 0) to (1, 1) goes to +y, so left is label(0,
            // 1) = 1 and right is label(0, 0) = 0.
            if (bx == ax + 1) l = label(ay - 1, ax), r = label(ay, ax);
            else if (bx == ax - 1) l = label(ay, bx), r = label(ay - 1, bx);
            else if (by == ay + 1) l = label(ay, ax), r = label(ay, ax - 1);
            else l = label(by, ax - 1), r = label(by, ax);
            EXPECT_EQ(l, ch.left);
            EXPECT_EQ(r, ch.right);
            // Puts the ends in the order used in expected, so a crack walked in both directions
            // gives the same key and the second insert fails.
            const auto crack = (ay < by || (ay == by && ax < bx)) ? std::make_tuple(ay, ax, by, bx)
                                                                  : std::make_tuple(by, bx, ay, ax);
            EXPECT_TRUE(seen.insert(crack).second) << "crack walked twice";
        }
    }
    EXPECT_EQ(seen, expected);
    // Without any loop in the map, the checks on closed chains above would pass without having
    // run.
    EXPECT_TRUE(loops_started);
}

}  // namespace
}  // namespace velkin::tracing::abut
