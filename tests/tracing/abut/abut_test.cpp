#include "tracing/abut/abut.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <stdexcept>
#include <vector>

#include "tracing/abut/border_fit.h"

namespace velkin::tracing::abut {
namespace {

using contour::PointChain;
using Pts = std::vector<Point>;

Subpath lines_through(const Pts& pts) {
    Subpath s{pts.front(), {}};
    for (std::size_t i = 1; i < pts.size(); ++i) s.segs.push_back(Segment::line(pts[i]));
    return s;
}

RegionIdMap draw(int h, int w, const std::function<std::int64_t(double x, double y)>& id_at) {
    RegionIdMap m(h, w);
    for (int r = 0; r < h; ++r)
        for (int c = 0; c < w; ++c) m(r, c) = id_at(c + 0.5, r + 0.5);
    return m;
}

// ---- straightening ---------------------------------------------------------

TEST(Straighten, CollinearChainBecomesOneLine) {
    const PointChain P{{0, 0}, {1, 0}, {2, 0}};
    const Subpath got = _straighten({0, 0}, {Segment::line({1, 0}), Segment::line({2, 0})}, P, 1.0);
    EXPECT_EQ(got, (Subpath{{0, 0}, {Segment::line({2, 0})}}));
}

TEST(Straighten, BoundShrinksWithTheChord) {
    // 51 points along y = 0 but one lifted: the bound is min(tol, 0.6).
    PointChain P;
    for (int x = 0; x <= 50; ++x) P.push_back(Point{double(x), 0.0});
    const std::vector<Segment> segs{Segment::line({25, 0}), Segment::line({50, 0})};
    const Point start{0.25, 0.0};  // the given start is kept
    struct Case {
        double lift, tol;
        bool straightened;
    };
    const Case cases[] = {{0.5, 5.0, true}, {0.7, 5.0, false}, {0.5, 0.4, false}, {0.4, 0.4, true}};
    for (const Case& c : cases) {
        PointChain Q = P;
        Q[17].y = c.lift;
        const Subpath got = _straighten(start, segs, Q, c.tol);
        const Subpath want = c.straightened ? Subpath{start, {Segment::line({50, 0})}} : Subpath{start, segs};
        EXPECT_EQ(got, want) << c.lift << " " << c.tol;
    }
}

TEST(Straighten, LeavesBentChainsSingleSegmentsAndCoincidentEnds) {
    PointChain L;
    for (int y = 0; y <= 5; ++y) L.push_back(Point{0, double(y)});
    for (int x = 1; x <= 5; ++x) L.push_back(Point{double(x), 5});
    const std::vector<Segment> two{Segment::line({0, 5}), Segment::line({5, 5})};
    EXPECT_EQ(_straighten({0, 0}, two, L, 100.0), (Subpath{{0, 0}, two}));

    const PointChain flat{{0, 0}, {1, 0}, {2, 0}, {3, 0}};
    const std::vector<Segment> one{Segment::cubic({1, 0.2}, {2, -0.2}, {3, 0})};
    EXPECT_EQ(_straighten({0, 0}, one, flat, 100.0), (Subpath{{0, 0}, one}));

    const PointChain back{{2, 2}, {1, 2}, {1, 1}, {2, 1}, {2, 2}};
    const std::vector<Segment> loop{Segment::line({1, 2}), Segment::line({1, 1}), Segment::line({2, 2})};
    EXPECT_EQ(_straighten({2, 2}, loop, back, 100.0), (Subpath{{2, 2}, loop}));
}

// ---- fallbacks and pinning through the fitter hook ------------------------

std::optional<Subpath> fit_throws(const PointChain&, bool, const AbutParams&) {
    throw std::runtime_error("no fit");
}
std::optional<Subpath> fit_nothing(const PointChain&, bool, const AbutParams&) { return std::nullopt; }
std::optional<Subpath> fit_empty(const PointChain& P, bool, const AbutParams&) { return Subpath{P[0], {}}; }
std::optional<Subpath> fit_out_of_memory(const PointChain&, bool, const AbutParams&) { throw std::bad_alloc(); }

TEST(AbutRegions, FailedFitsFallBackToThePolyline) {
    const detail::ChainFitter fitters[] = {fit_throws, fit_nothing, fit_empty, fit_out_of_memory};
    RegionIdMap one(1, 1, 1, 0);
    RegionIdMap pair(1, 2, 1, 0);
    pair(0, 1) = 1;
    for (const auto& fit : fitters) {
        // Closed chain (0,0) (1,0) (1,1) (0,1): the closing line is written
        // out; region 0 is on its right and gets it reversed.
        int fallbacks = 0;
        const RegionRings a = detail::abut_regions_with(one, AbutParams{}, 0.0, fit, &fallbacks);
        EXPECT_EQ(fallbacks, 1);
        ASSERT_EQ(a.size(), 1u);
        EXPECT_EQ(*a.find(0), (std::vector<Subpath>{lines_through({{0, 0}, {0, 1}, {1, 1}, {1, 0}, {0, 0}})}));

        // Open chains end at their last point, with no closing line.
        const RegionRings b = detail::abut_regions_with(pair, AbutParams{}, 0.0, fit);
        EXPECT_EQ(*b.find(1), (std::vector<Subpath>{lines_through({{1, 1}, {2, 1}, {2, 0}, {1, 0}, {1, 1}})}));
        EXPECT_EQ(*b.find(0), (std::vector<Subpath>{lines_through({{1, 0}, {0, 0}, {0, 1}, {1, 1}, {1, 0}})}));
    }
}

TEST(AbutRegions, OpenChainEndsArePinnedToTheirLatticePoints) {
    // A fitter whose open paths miss both ends and end on a cubic.
    auto sloppy = [](const PointChain& P, bool closed, const AbutParams&) -> std::optional<Subpath> {
        if (closed) return std::nullopt;
        const Point a = P.front(), b = P.back();
        return Subpath{{a.x + 0.25, a.y - 0.25},
                       {Segment::line({a.x + 0.5, a.y}), Segment::cubic({7, 8}, {9, 10}, {b.x + 0.3, b.y})}};
    };
    RegionIdMap pair(1, 2, 1, 0);
    pair(0, 1) = 1;
    const RegionRings r = detail::abut_regions_with(pair, AbutParams{}, 0.0, sloppy);
    // Region 0: chain (1,0)..(1,1) forwards, then chain (1,0)-(1,1) reversed.
    const Subpath want{{1, 0},
                       {Segment::line({1.5, 0}), Segment::cubic({7, 8}, {9, 10}, {1, 1}),
                        Segment::cubic({9, 10}, {7, 8}, {1.5, 0}), Segment::line({1, 0})}};
    EXPECT_EQ(*r.find(0), std::vector<Subpath>{want});
}

TEST(AbutRegions, StraighteningTouchesOpenChainsOnly) {
    // The fitter draws every chain through all its points.
    auto dense = [](const PointChain& P, bool closed, const AbutParams&) -> std::optional<Subpath> {
        Pts pts = P;
        if (closed) pts.push_back(P.front());
        return lines_through(pts);
    };
    // Region 1 is a bar across the middle rows: its borders with region 0
    // are straight open chains between junctions on the picture's edge.
    const RegionIdMap bar = draw(6, 8, [](double, double y) { return y > 2 && y < 4 ? 1 : 0; });
    const RegionRings off = detail::abut_regions_with(bar, AbutParams{}, 0.0, dense);
    const RegionRings on = detail::abut_regions_with(bar, AbutParams{}, 1.0, dense);
    std::size_t segs_off = 0, segs_on = 0;
    for (const Subpath& s : *off.find(1)) segs_off += s.segs.size();
    for (const Subpath& s : *on.find(1)) segs_on += s.segs.size();
    EXPECT_EQ(segs_off, 2u * 8 + 2u * 2);
    EXPECT_EQ(segs_on, 4u);  // every side, an open chain, becomes one line

    // A closed loop stays as fitted, however straight its sides.
    const RegionIdMap box = draw(6, 6, [](double x, double y) { return x > 1 && x < 5 && y > 1 && y < 5; });
    const RegionRings loop = detail::abut_regions_with(box, AbutParams{}, 100.0, dense);
    EXPECT_EQ(loop.find(1)->at(0).segs.size(), 16u);
}

TEST(AbutRegions, NoRegionsNoRings) {
    EXPECT_TRUE(abut_regions(RegionIdMap(5, 7, 1, -1), AbutParams{}).empty());
    EXPECT_TRUE(abut_regions(RegionIdMap(0, 0), AbutParams{}).empty());
}

// ---- neighbours share their border curve exactly ---------------------------

// (from, segment) steps of a ring, the way it is drawn.
struct Step {
    Point from;
    Segment seg;
    bool operator==(const Step&) const = default;
};

std::vector<Step> steps(const Subpath& s) {
    std::vector<Step> out;
    Point at = s.start;
    for (const Segment& g : s.segs) {
        out.push_back(Step{at, g});
        at = g.end();
    }
    return out;
}

struct SharedRun {
    std::size_t length = 0;
    Point from, to;
    bool has_cubic = false;
};

// The longest stretch that ring a draws exactly as ring b drawn backwards:
// bit-identical points, control points swapped. Rings are cyclic.
SharedRun shared_run(const Subpath& a, const Subpath& b) {
    const std::vector<Step> A = steps(a), B = steps(_reverse(b.start, b.segs));
    SharedRun best;
    for (std::size_t i = 0; i < A.size(); ++i)
        for (std::size_t j = 0; j < B.size(); ++j) {
            std::size_t k = 0;
            while (k < A.size() && k < B.size() && A[(i + k) % A.size()] == B[(j + k) % B.size()]) ++k;
            if (k > best.length) {
                best.length = k;
                best.from = A[i].from;
                best.to = A[(i + k - 1) % A.size()].seg.end();
                best.has_cubic = false;
                for (std::size_t q = 0; q < k; ++q) best.has_cubic |= A[(i + q) % A.size()].seg.is_cubic();
            }
        }
    return best;
}

void expect_closed_rings(const RegionRings& r) {
    for (const auto& e : r)
        for (const Subpath& s : e.rings) {
            ASSERT_FALSE(s.segs.empty());
            EXPECT_EQ(s.segs.back().end(), s.start) << "region " << e.id;
        }
}

int fallbacks_of(const RegionIdMap& m, const AbutParams& p) {
    int n = 0;
    detail::abut_regions_with(m, p, 0.0, fit_chain, &n);
    return n;
}

TEST(AbutRegions, TwoNeighboursShareTheirWavyBorderExactly) {
    const int H = 40, W = 48;
    auto border = [](double y) { return 24.0 + 6.0 * std::sin(y / 40.0 * 2.0 * 3.141592653589793); };
    const RegionIdMap m = draw(H, W, [&](double x, double y) { return x < border(y) ? 0 : 1; });
    int top = 0, bottom = 0;
    while (m(0, top) == 0) ++top;
    while (m(H - 1, bottom) == 0) ++bottom;

    const AbutParams p;
    const RegionRings r = abut_regions(m, p);
    ASSERT_EQ(r.size(), 2u);
    ASSERT_EQ(r.find(0)->size(), 1u);
    ASSERT_EQ(r.find(1)->size(), 1u);
    expect_closed_rings(r);
    EXPECT_EQ(fallbacks_of(m, p), 0);

    const SharedRun run = shared_run(r.find(0)->front(), r.find(1)->front());
    // Region 0 keeps the border on its left going up the picture.
    EXPECT_EQ(run.from, (Point{double(bottom), double(H)}));
    EXPECT_EQ(run.to, (Point{double(top), 0.0}));
    EXPECT_TRUE(run.has_cubic);
    EXPECT_LT(run.length, std::size_t(H) / 2);  // a fitted curve, not the staircase
}

TEST(AbutRegions, DiscAndItsSurroundingShareOneLoop) {
    const RegionIdMap m = draw(32, 32, [](double x, double y) { return std::hypot(x - 15.3, y - 16.6) < 9.0; });
    const AbutParams p;
    const RegionRings r = abut_regions(m, p);
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r.entries()[0].id, 0);
    const std::vector<Subpath>& outer = *r.find(0);
    const std::vector<Subpath>& disc = *r.find(1);
    ASSERT_EQ(outer.size(), 2u);  // the picture's outline, then the hole
    ASSERT_EQ(disc.size(), 1u);
    EXPECT_EQ(disc[0], _reverse(outer[1].start, outer[1].segs));
    EXPECT_EQ(fallbacks_of(m, p), 0);
    expect_closed_rings(r);
}

TEST(AbutRegions, ThreeRegionsShareEachBorderExactly) {
    // Region 0 on the left, 1 top right, 2 bottom right; both borders wavy.
    const int H = 36, W = 44;
    const RegionIdMap m = draw(H, W, [](double x, double y) -> std::int64_t {
        if (x < 20.0 + 4.0 * std::sin(y / 9.0)) return 0;
        return y < 18.0 + 3.0 * std::cos(x / 7.0) ? 1 : 2;
    });
    const AbutParams p;
    const RegionRings r = abut_regions(m, p);
    ASSERT_EQ(r.size(), 3u);
    expect_closed_rings(r);
    EXPECT_EQ(fallbacks_of(m, p), 0);
    auto whole = [](double v) { return v == std::floor(v); };
    const std::pair<int, int> pairs[] = {{0, 1}, {0, 2}, {1, 2}};
    for (auto [a, b] : pairs) {
        ASSERT_EQ(r.find(a)->size(), 1u);
        ASSERT_EQ(r.find(b)->size(), 1u);
        const SharedRun run = shared_run(r.find(a)->front(), r.find(b)->front());
        EXPECT_GE(run.length, 1u) << a << "/" << b;
        EXPECT_TRUE(run.has_cubic) << a << "/" << b;
        // A shared stretch runs from junction to junction: lattice points.
        EXPECT_TRUE(whole(run.from.x) && whole(run.from.y) && whole(run.to.x) && whole(run.to.y)) << a << "/" << b;
        EXPECT_NE(run.from, run.to);
    }
    // The three regions meet at one junction inside the picture.
    const SharedRun r01 = shared_run(r.find(0)->front(), r.find(1)->front());
    const SharedRun r02 = shared_run(r.find(0)->front(), r.find(2)->front());
    EXPECT_EQ(r01.from, r02.to);
}

}  // namespace
}  // namespace velkin::tracing::abut
