/*
 * Checks that _keep_drawn gives a piece of ink all its pixels back when a vote took more than half
 * of them and the piece stands out from the other ink around it. The call edits voted in place, so
 * the tests compare the result with before or with a copy taken ahead of the call. make() builds
 * one small piece for the tests of single rules. The last test runs random pictures through both
 * _keep_drawn and restore_by_morphology, which spells the rule out step by step, and expects equal
 * labels.
 */
#include "tracing/cleanup/keep_drawn.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "raster/label.h"
#include "raster/morphology.h"

using namespace velkin::tracing;
using namespace velkin::tracing::cleanup;
using velkin::raster::ImageF;
using velkin::raster::ImageI;
using velkin::raster::Mask;

namespace {

// A 20 x 20 box of ink 0 (grey 120) holding a 4 x 4 piece of ink 1 at rows
// and columns 8-11 in grey `piece`; the vote is taken to have given
// `taken` of the piece's pixels (row by row) to ink 0.
struct Box {
    ImageI before, voted;
    ImageF rgb;
    // The masks mark where each ink lay before the vote. They are stored apart from before, so a
    // test can change one and leave the other.
    Mask m0, m1;
};

Box make(float piece, int taken) {
    Box b{ImageI(20, 20), ImageI(20, 20), ImageF(20, 20, 3), Mask(20, 20), Mask(20, 20)};
    int n = 0;
    for (int r = 0; r < 20; ++r)
        for (int c = 0; c < 20; ++c) {
            const bool in = r >= 8 && r < 12 && c >= 8 && c < 12;
            b.before(r, c) = in ? 1 : 0;
            // The counter n moves only inside the piece, because && stops before n++ elsewhere.
            // With taken = 12 the piece's first three rows go to ink 0 and its last row keeps ink
            // 1.
            b.voted(r, c) = in && n++ >= taken ? 1 : 0;
            for (int k = 0; k < 3; ++k) b.rgb(r, c, k) = in ? piece : 120.0f;
            b.m0(r, c) = in ? 0 : 1;
            b.m1(r, c) = in ? 1 : 0;
        }
    return b;
}

int count(const ImageI& img, int v) {
    int n = 0;
    for (std::size_t i = 0; i < img.size(); ++i) n += img[i] == v;
    return n;
}

}  // namespace

// The piece keeps 4 of 16 pixels, fewer than the 8 that make half, and grey 40 is far from 120, so
// the 12 lost pixels must return.
TEST(KeepDrawn, LostDrawnPieceComesBackWhole) {
    Box b = make(40.0f, 12);
    _keep_drawn(b.voted, b.before, b.rgb, {0, 1}, {&b.m0, &b.m1}, 5.0, 3.5);
    EXPECT_EQ(b.voted, b.before);
}

TEST(KeepDrawn, PiecesStayAsVoted) {
    struct Case {
        const char* name;
        float grey;
        int taken;
        double de;
    };
    // Each row fails one condition. Keeping 8 of 16 is not below half; grey 123 is too close to
    // 120 for the minimum distance of 6; grey 100 would pass that minimum, but a de of 40 raises
    // the limit to 20.
    const Case cases[] = {
        {"half kept is not lost", 40.0f, 8, 5.0},
        {"no contrast with the other ink", 123.0f, 16, 5.0},
        {"contrast below half of a large de", 100.0f, 16, 40.0},
    };
    for (const Case& k : cases) {
        Box b = make(k.grey, k.taken);
        const ImageI voted = b.voted;
        _keep_drawn(b.voted, b.before, b.rgb, {0, 1}, {&b.m0, &b.m1}, k.de, 3.5);
        EXPECT_EQ(b.voted, voted) << k.name;
        // Ties the result to the fixture: 8, 0 and 0 pixels of ink 1 must remain, so an accidental
        // change to make() shows up here.
        EXPECT_EQ(count(b.voted, 1), 16 - k.taken) << k.name;
    }
}

TEST(KeepDrawn, RingComesFromTheOtherInkBeforeTheVote) {
    // The piece's surroundings hold a third ink: no ring, no restore.
    Box b = make(40.0f, 16);
    // Only before changes. The masks still describe the same piece and voted still holds ink 0
    // around it, so a ring read from either of those would wrongly restore the piece.
    for (std::size_t i = 0; i < b.before.size(); ++i)
        if (b.before[i] == 0) b.before[i] = 2;
    const ImageI voted = b.voted;
    _keep_drawn(b.voted, b.before, b.rgb, {0, 1}, {&b.m0, &b.m1}, 5.0, 3.5);
    EXPECT_EQ(b.voted, voted);
}

// The expected depths fit sigma / 3.5 rounded to the nearest integer and never below 1. Ties show
// the rounding: 5.25 gives 1.5 and goes up to 2, 8.75 gives 2.5 and goes down to 2, 12.25 gives
// 3.5 and goes up to 4.
TEST(KeepDrawn, NearRoundsHalfToEven) {
    const std::pair<double, int> cases[] = {{0.0, 1}, {5.24, 1}, {5.25, 2}, {8.75, 2}, {12.25, 4}, {-3.0, 1}};
    for (const auto& [sigma, near] : cases) EXPECT_EQ(cleanup::detail::drawn_near(sigma), near) << sigma;
}

TEST(KeepDrawn, BoxEdgeErodesThePiece) {
    // A piece two columns wide along the box's left edge: nothing survives
    // the erosion (beyond the edge counts as outside the piece), so the
    // interior is the whole piece, whose dark second column gives the
    // contrast; its first column alone matches the surroundings.
    Box b = make(120.0f, 0);
    for (int r = 0; r < 20; ++r)
        for (int c = 0; c < 20; ++c) {
            const bool in = r >= 5 && r < 15 && c < 2;
            b.before(r, c) = in ? 1 : 0;
            b.voted(r, c) = 0;
            b.m0(r, c) = in ? 0 : 1;
            b.m1(r, c) = in ? 1 : 0;
            for (int k = 0; k < 3; ++k) b.rgb(r, c, k) = in && c == 1 ? 40.0f : 120.0f;
        }
    // Sigma 3.5 means a depth of 1. The ring beside the piece is then columns 3 and 4: column 2 is
    // too close, and the ring ends 3 pixels out.
    _keep_drawn(b.voted, b.before, b.rgb, {0, 1}, {&b.m0, &b.m1}, 5.0, 3.5);
    EXPECT_EQ(b.voted, b.before);
}

namespace {

// The restore as the erosions and dilations of the 3 x 3 square describe
// it, piece by piece, for comparison.
void restore_by_morphology(ImageI& voted, const ImageI& before, const ImageF& rgb, std::array<std::int32_t, 2> pair,
                           const std::array<const Mask*, 2>& masks, double de, double sigma) {
    using namespace velkin::raster;
    const Mask eight = structure_square3();
    const int near = cleanup::detail::drawn_near(sigma);
    const int h = voted.height(), w = voted.width();
    for (int side = 0; side < 2; ++side) {
        const std::int32_t k = pair[(std::size_t)side], other = pair[(std::size_t)(1 - side)];
        const Labels comp = label(*masks[(std::size_t)side], Connectivity::Eight);
        const std::vector<velkin::raster::Box> objs = find_objects(comp.labels, comp.count);
        // Slot 0 collects the pixels outside the mask, so that the counting loop needs no test;
        // the pieces themselves start at label 1.
        std::vector<int> sizes((std::size_t)comp.count + 1, 0), kept((std::size_t)comp.count + 1, 0);
        for (std::size_t p = 0; p < voted.size(); ++p) {
            ++sizes[(std::size_t)comp.labels[p]];
            if (voted[p] == k) ++kept[(std::size_t)comp.labels[p]];
        }
        std::vector<int> restore;
        for (int c = 1; c <= comp.count; ++c) {
            if (!(kept[(std::size_t)c] < 0.5 * sizes[(std::size_t)c])) continue;
            // Boxes count from 0 and labels from 1. Growing by 4 * near leaves room for the widest
            // dilation, 3 * near, without cutting it off at the window, except where the picture
            // itself ends.
            const velkin::raster::Box sl = objs[(std::size_t)c - 1].grown(4 * near, h, w);
            Mask shape(sl.height(), sl.width());
            for (int y = 0; y < sl.height(); ++y)
                for (int x = 0; x < sl.width(); ++x) shape(y, x) = comp.labels(sl.r0 + y, sl.c0 + x) == c;
            Mask inner = binary_erosion(shape, eight, near);
            // A piece too thin to survive the erosion is measured whole, so in_sum always has
            // pixels to work on.
            if (count_set(inner) == 0) inner = shape;
            const Mask outer = binary_dilation(shape, eight, 3 * near), close = binary_dilation(shape, eight, near);
            cleanup::RgbSum in_sum, ring_sum;
            for (int y = 0; y < sl.height(); ++y)
                for (int x = 0; x < sl.width(); ++x) {
                    const float* px = &rgb(sl.r0 + y, sl.c0 + x, 0);
                    if (inner(y, x)) in_sum.add(px);
                    // The ring lies near + 1 to 3 * near pixels from the piece, which skips the
                    // blended pixels at its edge, and takes only pixels that held the other ink
                    // before the vote.
                    if (outer(y, x) && !close(y, x) && before(sl.r0 + y, sl.c0 + x) == other) ring_sum.add(px);
                }
            if (ring_sum.n == 0) continue;
            if (cleanup::lab_distance_f32(in_sum.lab(), ring_sum.lab()) >= std::max(6.0, 0.5 * de)) restore.push_back(c);
        }
        for (int c : restore)
            for (std::size_t p = 0; p < voted.size(); ++p)
                if (comp.labels[p] == c) voted[p] = k;
    }
}

}  // namespace

TEST(KeepDrawn, AgreesWithErosionsAndDilations) {
    // Random pieces of two inks and a third, random colours and votes, for
    // several depths near.
    std::uint64_t s = 2024;
    // The fixed seed and unsigned wraparound give the same pictures on every run, so a failing
    // round can be repeated. The shift drops the low bits, which are the least random in such a
    // generator.
    auto next = [&](int n) {
        s = s * 6364136223846793005ull + 1442695040888963407ull;
        return (int)((s >> 33) % (std::uint64_t)n);
    };
    int restored = 0;
    // These give depths of 1, 2 and 3.
    for (double sigma : {2.0, 6.0, 11.2}) {
        for (int round = 0; round < 6; ++round) {
            const int h = 20 + next(40), w = 20 + next(40);
            ImageI before(h, w), voted(h, w);
            ImageF rgb(h, w, 3);
            for (int n = 0; n < 30; ++n) {
                const int cy = next(h), cx = next(w), ry = next(5), rx = next(5), ink = next(3);
                for (int y = std::max(0, cy - ry); y <= std::min(h - 1, cy + ry); ++y)
                    for (int x = std::max(0, cx - rx); x <= std::min(w - 1, cx + rx); ++x) before(y, x) = ink;
            }
            for (std::size_t p = 0; p < before.size(); ++p) {
                // About a third of the pixels of inks 0 and 1 change sides. Larger pieces
                // therefore mostly keep over half, and it is chiefly the tiny ones that need
                // restoring.
                voted[p] = (before[p] < 2 && next(3) == 0) ? 1 - before[p] : before[p];
                const float base = before[p] == 1 ? 60.0f : 150.0f;
                for (int k = 0; k < 3; ++k) rgb[3 * p + (std::size_t)k] = base + (float)next(40);
            }
            Mask m0(h, w), m1(h, w);
            for (std::size_t p = 0; p < before.size(); ++p) {
                m0[p] = before[p] == 0;
                m1[p] = before[p] == 1;
            }
            // Copied before either restore runs, so both start from the same vote.
            ImageI want = voted;
            restore_by_morphology(want, before, rgb, {0, 1}, {&m0, &m1}, 9.0, sigma);
            restored += want != voted;
            _keep_drawn(voted, before, rgb, {0, 1}, {&m0, &m1}, 9.0, sigma);
            EXPECT_EQ(voted, want) << "sigma " << sigma << " round " << round;
        }
    }
    // Without this, the comparison would also pass if neither side ever restored anything. More
    // than 6 of the 18 rounds must change labels.
    EXPECT_GT(restored, 6) << "the cases should restore pieces";
}
