// Corner detection, corner sharpening and the corner list with its fixes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>

#include "contour_fixtures.h"
#include "tracing/contour/corner_fixes.h"
#include "tracing/contour/corners.h"
#include "tracing/contour/sharpen.h"
#include "tracing/contour/vec2.h"

using namespace velkin::tracing::contour;
using velkin::Point;

namespace {

constexpr double PI = std::numbers::pi;

PointChain rotate(const PointChain& P, int by) {
    PointChain out(P.begin() + by, P.end());
    out.insert(out.end(), P.begin(), P.begin() + by);
    return out;
}

// The ring of a 40 x 40 pixel square at (10, 10) blurred with sigma 1.5:
// its corners come out rounded over a few points. Its points are about a pixel apart, so the
// corner window is 6 pixels (the trace's 3 at scale 2): a flank needs six
// points within two windows.
PointChain blurred_square() {
    const auto rings = contour_test::trace_rings(
        contour_test::draw(60, 60, [](int r, int c) { return r >= 10 && r < 50 && c >= 10 && c < 50; }), 1.5);
    EXPECT_EQ(rings.size(), 1u);
    return rings.at(0);
}

int nearest(const PointChain& P, Point q) {
    int best = 0;
    for (int i = 1; i < (int)P.size(); ++i)
        if (dist(P[i], q) < dist(P[best], q)) best = i;
    return best;
}

const Point SQUARE_CORNERS[4] = {{10, 10}, {50, 10}, {50, 50}, {10, 50}};

}  // namespace

TEST(FindCorners, SquareCornersAndTheSizeLimits) {
    struct Case {
        const char* what;
        PointChain P;
        double window;
        std::vector<int> want;
    };
    const PointChain sq8 = contour_test::square_ring(0, 0, 10, 2);
    PointChain sq7 = sq8;
    sq7.erase(sq7.begin() + 1);
    const PointChain sq40 = contour_test::square_ring(0, 0, 10, 10);
    const Case cases[] = {
        {"8 points are examined", sq8, 1.0, {0, 2, 4, 6}},
        {"7 points are not", sq7, 1.0, {}},
        {"dense square", sq40, 2.0, {0, 10, 20, 30}},
        {"a loop of exactly six windows is examined", sq40, 40.0 / 6.0, {0, 10, 20, 30}},
        {"a slightly shorter one is not", sq40, 40.0 / 6.0 + 1e-9, {}},
        {"corners at the last point and wrapping", rotate(sq40, 1), 2.0, {9, 19, 29, 39}},
    };
    for (const Case& c : cases) EXPECT_EQ(find_corners(c.P, c.window, PI / 3, 0.6), c.want) << c.what;
}

TEST(FindCorners, SmoothCircleHasNoCorners) {
    PointChain circle = contour_test::arc_points(0, 0, 12, 0, 2 * PI, 101);
    circle.pop_back();
    EXPECT_TRUE(find_corners(circle, 3.0, 0.2, 0.6).empty());
    // Without the concentration test its long-window turn would qualify.
    EXPECT_FALSE(find_corners(circle, 3.0, 0.2, 0.0).empty());
}

TEST(FindCorners, StrongestCandidateSuppressesItsNeighbours) {
    // A sharp corner at 0 and a blunter bend two points later: within the
    // suppression reach only the sharp one is kept.
    PointChain P = contour_test::square_ring(0, 0, 20, 20);
    P[2] = Point{2, 0.6};
    const auto c = find_corners(P, 3.0, 0.5, 0.0);
    EXPECT_TRUE(std::find(c.begin(), c.end(), 0) != c.end());
    EXPECT_TRUE(std::find(c.begin(), c.end(), 2) == c.end());
    EXPECT_TRUE(std::is_sorted(c.begin(), c.end()));
}

TEST(SharpenCorners, BlurredSquareCornersAreRebuiltAtTheTrueCorners) {
    const PointChain P = blurred_square();
    std::vector<int> corners;
    for (const Point& q : SQUARE_CORNERS) corners.push_back(nearest(P, q));
    std::sort(corners.begin(), corners.end());
    const FixTable fix = sharpen_corners(P, corners, 6.0, PI / 3, 0.25, 4.0);
    ASSERT_EQ(fix.size(), 4u);
    for (const Point& q : SQUARE_CORNERS) {
        const auto it = fix.find(nearest(P, q));
        ASSERT_NE(it, fix.end());
        EXPECT_LT(dist(it->second.x, q), 0.1) << q.x << "," << q.y;
        EXPECT_GT(it->second.back + it->second.fwd, 0);  // the rounded points are replaced
    }
}

TEST(SharpenCorners, SharpCornerGetsAFixOfItsOwnPoint) {
    const PointChain P = contour_test::square_ring(0, 0, 20, 20);
    const FixTable fix = sharpen_corners(P, {0, 20, 40, 60}, 3.0, PI / 3, 0.5, 2.0);
    ASSERT_EQ(fix.size(), 4u);
    const CornerFix& f = fix.at(20);
    EXPECT_EQ(f.back, 0);
    EXPECT_EQ(f.fwd, 0);
    EXPECT_NEAR(f.x.x, 20.0, 1e-9);
    EXPECT_NEAR(f.x.y, 0.0, 1e-9);
}

TEST(SharpenCorners, SwitchedOffOrTooSmall) {
    const PointChain P = contour_test::square_ring(0, 0, 20, 20);
    EXPECT_TRUE(sharpen_corners(P, {0, 20, 40, 60}, 3.0, PI / 3, 0.5, 0.0).empty());
    EXPECT_TRUE(sharpen_corners(P, {}, 3.0, PI / 3, 0.5, 2.0).empty());
    const PointChain seven(P.begin(), P.begin() + 7);
    EXPECT_TRUE(sharpen_corners(seven, {0}, 3.0, PI / 3, 0.5, 2.0).empty());
    // A bend gentler than min_angle is not rebuilt.
    EXPECT_TRUE(sharpen_corners(P, {0, 20, 40, 60}, 3.0, 2.0, 0.5, 2.0).empty());
    // Flanks with only 5 points within reach give no fix.
    const PointChain coarse = contour_test::square_ring(0, 0, 20, 4);
    EXPECT_TRUE(sharpen_corners(coarse, {0, 4, 8, 12}, 3.0, PI / 3, 0.5, 2.0).empty());
}

TEST(CornerFlank, WalkReadsRoundedZoneThenLine) {
    // Points before a corner at index 0 of a ring: the walk backwards first
    // meets two points off the line, then points on it.
    PointChain P = contour_test::square_ring(0, 0, 20, 20);
    P[79] = Point{0.8, 0.8};   // one step back from the corner, off the left side
    P[78] = Point{0.4, 2.0};
    std::vector<double> s(P.size() + 1, 0.0);
    for (std::size_t i = 1; i <= P.size(); ++i) s[i] = s[i - 1] + dist(P[i % P.size()], P[i - 1]);
    const auto f = _flank(P, s, 0, -1, 8.0, 60, 0.3);
    ASSERT_TRUE(f.has_value());
    EXPECT_EQ(f->k, 2);
    EXPECT_NEAR(std::fabs(f->u.y), 1.0, 1e-9);
    EXPECT_GT(f->u.y, 0.0);  // away from the corner
    // An off-line point after the line starts: no flank.
    P[74] = Point{0.9, 6.0};
    EXPECT_FALSE(_flank(P, s, 0, -1, 8.0, 60, 0.3).has_value());
}

TEST(CornersAndFixes, SwitchesAndTheBlurredSquare) {
    const PointChain sq = contour_test::square_ring(0, 0, 20, 20);
    auto [none, nofix] = _corners_and_fixes(sq, 3.0, 0.0, 0.6, 0.5, 2.0);
    EXPECT_TRUE(none.empty());
    EXPECT_TRUE(nofix.empty());
    auto [plain, empty] = _corners_and_fixes(sq, 3.0, PI / 3, 0.6, 0.5, 0.0);
    EXPECT_EQ(plain, find_corners(sq, 3.0, PI / 3, 0.6));
    EXPECT_TRUE(empty.empty());

    const PointChain P = blurred_square();
    auto [corners, fix] = _corners_and_fixes(P, 6.0, PI / 3, 0.6, 0.25, 4.0);
    ASSERT_EQ(corners.size(), 4u);
    EXPECT_TRUE(std::is_sorted(corners.begin(), corners.end()));
    ASSERT_EQ(fix.size(), 4u);
    for (const auto& [c, f] : fix) {
        EXPECT_TRUE(std::find(corners.begin(), corners.end(), c) != corners.end());
        double best = 1e9;
        for (const Point& q : SQUARE_CORNERS) best = std::min(best, dist(f.x, q));
        EXPECT_LT(best, 0.1);
    }
}

TEST(CornersAndFixes, NearStrictMeasuresTheShortWayRound) {
    std::vector<double> s;
    for (int i = 0; i <= 10; ++i) s.push_back(i);
    EXPECT_TRUE(detail::near_strict(9, {1}, s, 10.0, 2.0));   // across point 0
    EXPECT_FALSE(detail::near_strict(9, {1}, s, 10.0, 1.99));
    EXPECT_TRUE(detail::near_strict(4, {1, 4}, s, 10.0, 0.0));  // a strict corner itself
    EXPECT_FALSE(detail::near_strict(4, {}, s, 10.0, 5.0));
}

TEST(CornerAngles, ChordEndsAreTheFirstPointsBeyondTheWindow) {
    // A wobbly loop of uneven spacing (repeated points included): every
    // angle is the one between the chords to the points found by searching
    // the arc positions from scratch.
    PointChain P;
    for (int i = 0; i < 90; ++i) {
        const double a = 2.0 * std::numbers::pi * i / 90.0;
        const double r = 20.0 + 3.0 * std::sin(5.0 * a) + (i % 7 == 0 ? 1.5 : 0.0);
        P.push_back(Point{r * std::cos(a), r * std::sin(a)});
        if (i % 11 == 0) P.push_back(P.back());
    }
    const std::size_t n = P.size();
    std::vector<double> s(n, 0.0);
    for (std::size_t k = 1; k < n; ++k) s[k] = s[k - 1] + dist(P[k], P[k - 1]);
    const double total = s[n - 1] + dist(P[0], P[n - 1]);
    for (const double w : {0.5, 3.0, 10.0, 40.0}) {
        const std::vector<double> got = detail::corner_angles(P, s, total, w);
        for (std::size_t i = 0; i < n; ++i) {
            // First position at least w ahead, and last one more than w behind.
            std::size_t a = 0;
            while (a < 2 * n && (a < n ? s[a] : s[a - n] + total) < s[i] + w) ++a;
            std::size_t b = 0;
            while (b < 2 * n && (b < n ? s[b] - total : s[b - n]) < s[i] - w) ++b;
            const Point ahead = P[a % n], behind = P[(b + 2 * n - 1) % n];
            const Point d1 = P[i] - behind, d2 = ahead - P[i];
            const double want = std::fabs(std::atan2(d1.x * d2.y - d1.y * d2.x, d1.x * d2.x + d1.y * d2.y));
            EXPECT_EQ(got[i], want) << "w " << w << " point " << i;
        }
    }
}

TEST(Corners, TheSkippedAnglesChangeNoCorner) {
    // find_corners against the selection made from every point's two
    // corner_angles, for least angles on both sides of the skipping's range.
    PointChain P;
    for (int i = 0; i < 120; ++i) {
        const double a = 2.0 * std::numbers::pi * i / 120.0;
        const double r = 30.0 + 4.0 * std::sin(4.0 * a) + (i % 17 == 0 ? 2.5 : 0.0) + (i % 29 == 0 ? -3.0 : 0.0);
        P.push_back(Point{r * std::cos(a), r * std::sin(a)});
    }
    const int n = (int)P.size();
    std::vector<double> s(n, 0.0);
    for (int k = 1; k < n; ++k) s[k] = s[k - 1] + dist(P[k], P[k - 1]);
    const double total = s[n - 1] + dist(P[0], P[n - 1]);
    for (const double window : {2.0, 5.0}) {
        const std::vector<double> big = detail::corner_angles(P, s, total, window);
        const std::vector<double> small = detail::corner_angles(P, s, total, window / 3.0);
        int reach = 0;
        for (int j = 1; j < n; ++j) reach += s[j] < window;
        reach = std::max(1, reach);
        for (const double angle : {0.0, 1e-9, 0.05, 0.3, 1.0, 1.5, 1.6, 3.0}) {
            for (const double conc : {0.0, 0.6}) {
                std::vector<int> idx;
                for (int i = 0; i < n; ++i)
                    if (big[i] >= angle && small[i] >= conc * big[i]) idx.push_back(i);
                std::stable_sort(idx.begin(), idx.end(), [&](int a, int b) { return big[a] > big[b]; });
                std::vector<int> want;
                std::vector<char> taken(n, 0);
                for (int i : idx) {
                    if (taken[i]) continue;
                    want.push_back(i);
                    for (int t = -reach; t <= reach; ++t) taken[((i + t) % n + n) % n] = 1;
                }
                std::sort(want.begin(), want.end());
                EXPECT_EQ(find_corners(P, window, angle, conc), want) << window << " " << angle << " " << conc;
            }
        }
    }
}
