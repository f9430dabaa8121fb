/*
 * Tests region_rings, which joins fitted chains into outlines for each region id, and its helpers
 * _reverse and detail::key. The fit at index i belongs to the chain at index i: it is used
 * forwards for the region on the chain's left and reversed for the one on its right, and pieces
 * are joined where their rounded end points agree. Most maps go through rings_of_map, which uses
 * plain polylines as fits so that the expected rings can be read off the lattice. Other tests pass
 * hand-made chains and fits to reach cases a real map would not give.
 */
#include "tracing/abut/rings.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "tracing/abut/cracks.h"

namespace velkin::tracing::abut {
namespace {

using Pts = std::vector<Point>;

// Needs at least one point; n points give n - 1 segments.
Subpath lines_through(const Pts& pts) {
    Subpath s{pts.front(), {}};
    for (std::size_t i = 1; i < pts.size(); ++i) s.segs.push_back(Segment::line(pts[i]));
    return s;
}

// The polyline of a chain, a closed one with its closing line.
Subpath polyline(const CrackChain& c) {
    Pts pts = c.points;
    // The chain leaves out its repeated first point, so without this the last side of the loop
    // would be missing.
    if (c.closed) pts.push_back(pts.front());
    return lines_through(pts);
}

// Start and every end point of an outline.
Pts vertices(const Subpath& s) {
    // Control points are dropped, and a closed outline shows its start twice, first and last.
    Pts out{s.start};
    for (const Segment& g : s.segs) out.push_back(g.end());
    return out;
}

RegionRings rings_of_map(const std::vector<std::vector<std::int64_t>>& rows) {
    RegionIdMap m(int(rows.size()), int(rows[0].size()));
    for (int r = 0; r < m.height(); ++r)
        for (int c = 0; c < m.width(); ++c) m(r, c) = rows[r][c];
    const std::vector<CrackChain> chains = crack_chains(m);
    std::vector<Subpath> fitted;
    for (const CrackChain& c : chains) fitted.push_back(polyline(c));
    return region_rings(chains, fitted);
}

// Keeps the order of the entries, which the tests below rely on: ids appear in the order in which
// the chains first use them.
std::vector<std::int64_t> ids(const RegionRings& r) {
    std::vector<std::int64_t> out;
    for (const auto& e : r) out.push_back(e.id);
    return out;
}

std::vector<Pts> ring_vertices(const RegionRings& r, std::int64_t id) {
    std::vector<Pts> out;
    const auto* rings = r.find(id);
    if (rings)
        for (const Subpath& s : *rings) out.push_back(vertices(s));
    return out;
}

TEST(Reverse, LinesAndCubicsBackwards) {
    const Subpath s{{0, 0},
                    {Segment::line({1, 0}), Segment::cubic({1, 1}, {2, 1}, {2, 0}), Segment::line({3, 3})}};
    // A segment stores only where it ends, so its reverse must end where the one before it ended,
    // or at the start point. The cubic from (1, 0) to (2, 0) becomes one from (2, 0) to (1, 0)
    // with its two control points swapped.
    const Subpath r = _reverse(s.start, s.segs);
    const Subpath want{{3, 3},
                       {Segment::line({2, 0}), Segment::cubic({2, 1}, {1, 1}, {1, 0}), Segment::line({0, 0})}};
    EXPECT_EQ(r, want);
    EXPECT_EQ(_reverse(r.start, r.segs), s);
}

TEST(Reverse, AnyOtherKindBecomesALineAndEmptyStaysEmpty) {
    // Only the end (1, 1) survives; the inner point (1, 0) is lost, so unlike lines and cubics
    // this kind does not come back when reversed twice.
    const Subpath r = _reverse({0, 0}, {Segment::line2({1, 0}, {1, 1})});
    EXPECT_EQ(r, (Subpath{{1, 1}, {Segment::line({0, 0})}}));
    EXPECT_EQ(_reverse({4, 5}, {}), (Subpath{{4, 5}, {}}));
    EXPECT_THROW(_reverse({0, 0}, {Segment{}}), core::ValueError);
}

struct KeyCase {
    double in, want;
};

TEST(RingKey, RoundsToSixDecimalsFromTheExactValue) {
    // Cases where scaling by 1e6 and rounding would go the other way.
    const KeyCase cases[] = {{1.0587565, 1.058757}, {1.9783475, 1.978347}, {1.0000005, 1.000001},
                             {0.1234565, 0.123456}, {5e-07, 0.0},           {2.5, 2.5},
                             {-1.0587565, -1.058757}};
    // These decimals have no exact double, and the stored value lies slightly above or below the
    // tie. That decides the direction: 1.0587565 goes up to 1.058757, while 1.9783475 goes down to
    // 1.978347. Both coordinates must follow the same rule.
    for (const KeyCase& c : cases) {
        EXPECT_EQ(detail::key({c.in, 0.0}).first, c.want) << c.in;
        EXPECT_EQ(detail::key({0.0, c.in}).second, c.want) << c.in;
    }
    const auto k = detail::key({-4e-07, 1e300});
    EXPECT_EQ(k.first, 0.0);
    EXPECT_TRUE(std::signbit(k.first));  // -0.0, which still joins 0.0
    EXPECT_EQ(k.second, 1e300);
}

TEST(RegionRings, OneByTwo) {
    const RegionRings r = rings_of_map({{0, 1}});
    EXPECT_EQ(ids(r), (std::vector<std::int64_t>{1, 0}));
    // Region 1 is on the right of the first chain, which is reversed to run from (1, 1) to (1, 0),
    // and on the left of the third, which leads forwards from (1, 0) back to (1, 1).
    EXPECT_EQ(ring_vertices(r, 1), (std::vector<Pts>{{{1, 1}, {2, 1}, {2, 0}, {1, 0}, {1, 1}}}));
    EXPECT_EQ(ring_vertices(r, 0), (std::vector<Pts>{{{1, 0}, {0, 0}, {0, 1}, {1, 1}, {1, 0}}}));
}

TEST(RegionRings, TwoByTwoCheckerPassesTheCentreTwice) {
    const RegionRings r = rings_of_map({{0, 1}, {1, 0}});
    EXPECT_EQ(ids(r), (std::vector<std::int64_t>{1, 0}));
    // Two unused pieces of region 1 leave the centre, one to (0, 1) and one to (2, 1). The one
    // from the earlier chain is taken, so the ring goes on through (0, 1) and meets the centre
    // again. For region 0 the same choice leads back to (1, 0) and closes the first ring early,
    // which leaves a second one.
    EXPECT_EQ(ring_vertices(r, 1),
              (std::vector<Pts>{{{2, 1}, {2, 0}, {1, 0}, {1, 1}, {0, 1}, {0, 2}, {1, 2}, {1, 1}, {2, 1}}}));
    EXPECT_EQ(ring_vertices(r, 0), (std::vector<Pts>{{{1, 0}, {0, 0}, {0, 1}, {1, 1}, {1, 0}},
                                                     {{2, 1}, {1, 1}, {1, 2}, {2, 2}, {2, 1}}}));
}

TEST(RegionRings, ClosedLoopsGoForwardsLeftAndReversedRight) {
    const RegionRings r = rings_of_map({{0, 0, 0}, {0, 1, 0}, {0, 0, 0}});
    EXPECT_EQ(ids(r), (std::vector<std::int64_t>{0, 1}));
    const Pts outline_rev{{0, 0}, {0, 1}, {0, 2}, {0, 3}, {1, 3}, {2, 3}, {3, 3},
                          {3, 2}, {3, 1}, {3, 0}, {2, 0}, {1, 0}, {0, 0}};
    // The picture's outline has region 0 on its right and is reversed, while the inner loop has it
    // on its left and stays forwards, so the two run in opposite directions.
    EXPECT_EQ(ring_vertices(r, 0), (std::vector<Pts>{outline_rev, {{1, 1}, {2, 1}, {2, 2}, {1, 2}, {1, 1}}}));
    EXPECT_EQ(ring_vertices(r, 1), (std::vector<Pts>{{{1, 1}, {1, 2}, {2, 2}, {2, 1}, {1, 1}}}));
}

TEST(RegionRings, NegativeIdsEmptyFitsAndExtraEntriesGetNothing) {
    const std::vector<CrackChain> chains{
        {{{0, 0}, {1, 0}}, -2, -1, false},  // between two negative ids
        {{{0, 0}, {1, 0}}, 3, 4, false},    // empty fit
        {{{0, 0}, {1, 0}}, -1, 5, false},   // reversed to 5
        {{{0, 0}, {1, 0}}, 6, 7, false},    // no fit at this index
    };
    const std::vector<Subpath> fitted{lines_through({{0, 0}, {1, 0}}), Subpath{{0, 0}, {}},
                                      lines_through({{0, 0}, {1, 0}, {1, 1}})};
    const RegionRings r = region_rings(chains, fitted);
    EXPECT_EQ(ids(r), (std::vector<std::int64_t>{5}));
    // The points come from the fit, not from the chain, whose own list ends at (1, 0).
    EXPECT_EQ(ring_vertices(r, 5), (std::vector<Pts>{{{1, 1}, {1, 0}, {0, 0}}}));
    EXPECT_EQ(r.find(3), nullptr);
    EXPECT_TRUE(region_rings({}, {}).empty());
}

TEST(RegionRings, JoinsByRoundedKeysAndKeepsUnfinishedRings) {
    // Region 0 on the left of every piece. Piece 1 ends a hair off piece
    // 2's start (same key); piece 3's start rounds the other way, so the
    // first ring stops open and piece 3 starts a ring of its own.
    const std::vector<CrackChain> chains{
        {{}, 0, -1, false}, {{}, 0, -1, false}, {{}, 0, -1, false}, {{}, 0, -1, false}};
    const std::vector<Subpath> fitted{
        lines_through({{0, 0}, {1.0000004, 0}}),
        lines_through({{1, 0}, {1, 1.0000005}}),
        lines_through({{1, 1.0000004999}, {0, 0}}),
        lines_through({{5, 5}, {6, 5}, {5, 5}}),  // starts and ends on one key: a ring by itself
    };
    // The key of 1.0000004 is 1, so piece 2 joins; its own start (1, 0) is dropped and the end of
    // piece 1 kept. 1.0000005 rounds to 1.000001 but 1.0000004999 to 1, so piece 3 does not join.
    // It ends at (0, 0), where piece 1 starts, but that piece is already used.
    const RegionRings r = region_rings(chains, fitted);
    EXPECT_EQ(ring_vertices(r, 0), (std::vector<Pts>{{{0, 0}, {1.0000004, 0}, {1, 1.0000005}},
                                                     {{1, 1.0000004999}, {0, 0}},
                                                     {{5, 5}, {6, 5}, {5, 5}}}));
}

TEST(RegionRings, EveryPieceInExactlyOneRingAndEveryRingCloses) {
    // A map where regions touch themselves diagonally and surround others.
    const std::vector<std::vector<std::int64_t>> rows{
        {0, 0, 1, 1, 0, 0}, {0, 1, 0, 0, 1, 0}, {1, 0, 2, 2, 0, 1},
        {1, 0, 2, -1, 0, 1}, {0, 1, 0, 0, 1, 0}, {0, 0, 1, 1, 0, 3}};
    RegionIdMap m(6, 6);
    for (int y = 0; y < 6; ++y)
        for (int x = 0; x < 6; ++x) m(y, x) = rows[y][x];
    const std::vector<CrackChain> chains = crack_chains(m);
    std::vector<Subpath> fitted;
    std::size_t open_pieces = 0;
    for (const CrackChain& c : chains) {
        fitted.push_back(polyline(c));
        // A chain counts once for each side with an id of 0 or more, as only those sides get a
        // ring.
        open_pieces += c.closed ? 0 : (c.left >= 0) + (c.right >= 0);
    }
    const RegionRings r = region_rings(chains, fitted);
    std::vector<std::int64_t> got = ids(r);
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<std::int64_t>{0, 1, 2, 3}));
    std::size_t segs = 0, want_segs = 0;
    for (const CrackChain& c : chains)
        want_segs += (c.points.size() - (c.closed ? 0 : 1)) * ((c.left >= 0) + (c.right >= 0));
    for (const auto& e : r)
        for (const Subpath& s : e.rings) {
            segs += s.segs.size();
            // Exact comparison works here because the polylines keep whole lattice coordinates.
            EXPECT_EQ(s.segs.back().end(), s.start) << "region " << e.id;
        }
    EXPECT_GT(open_pieces, 0u);
    // A piece that was left out or used twice would change the total.
    EXPECT_EQ(segs, want_segs);
}

}  // namespace
}  // namespace velkin::tracing::abut
