/*
 * Checks how path geometry becomes integer commands in hundredths of a unit, and how those
 * commands are judged to draw something or not. Coordinates are first quantised, then walked as
 * relative moves in which collinear neighbours merge, and the finished list is tested for enclosed
 * area. The cases go from ordinary shapes to values near the 64-bit limits, where the merge test
 * and the area sum must still be exact. Malformed, non-finite and oversized input must raise an
 * error instead of giving a wrong path.
 */
#include "writers/pathdata.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace velkin::writers {
namespace {

Segment L(double x, double y) { return Segment::line({x, y}); }
Segment C(double x1, double y1, double x2, double y2, double x, double y) {
    return Segment::cubic({x1, y1}, {x2, y2}, {x, y});
}

// "M 0 0|h 1000|z": letters and values of a command list.
std::string show(const CommandList& cmds) {
    std::string out;
    for (const PathCommand& c : cmds) {
        if (!out.empty()) out += '|';
        out += c.letter;
        // A command without values, such as z, adds only its letter.
        for (std::int64_t v : c.vals()) out += ' ' + std::to_string(v);
    }
    return out;
}

TEST(Quantise, HundredthsRoundedOnceHalfToEven) {
    const struct {
        double v;
        std::int64_t q;
    } cases[] = {
        {0.125, 12}, {-0.125, -12}, {0.375, 38}, {0.015, 2}, {0.025, 2}, {1.005, 100},
        {0.005, 0},  {-0.005, 0},   {12.34, 1234}, {-7.0, -700}, {1e16, 1000000000000000000},
    };
    // The value is multiplied by 100 and ties go to the even neighbour: 0.125 gives 12.5 and then
    // 12, while 0.375 gives 37.5 and then 38. 1.005 is stored slightly below its decimal value, so
    // it lands on 100 without being a tie.
    for (const auto& c : cases) EXPECT_EQ(_q(c.v), c.q) << c.v;
}

TEST(Quantise, NonFiniteAndHugeRaiseAsPython) {
    const double inf = std::numeric_limits<double>::infinity();
    // Returns "none" when nothing is thrown, so a missing error shows up as a plain mismatch in
    // the comparisons below.
    auto kind_of = [](double v) -> std::string {
        try {
            _q(v);
        } catch (const core::Error& e) {
            return e.kind();
        }
        return "none";
    };
    EXPECT_EQ(kind_of(std::nan("")), "ValueError");
    EXPECT_EQ(kind_of(inf), "OverflowError");
    EXPECT_EQ(kind_of(-inf), "OverflowError");
    EXPECT_EQ(kind_of(1e307), "OverflowError");  // the product itself overflows
    // 5e16 becomes 5e18, which an int64 could still hold, so the accepted range is narrower than
    // the type; the 1e18 of the test above is inside it.
    EXPECT_EQ(kind_of(5e16), "OverflowError");   // beyond the 64-bit command range
}

struct CommandCase {
    const char* name;
    Point start;
    std::vector<Segment> segs;
    const char* expected;
    // Whether the path encloses any area; a line walked out and back does not.
    bool draws;
};

TEST(Commands, ReferenceCases) {
    Segment other;  // a kind other than C and L, drawn as lines through its points
    other.kind = 'Q';
    other.count = 2;
    other.pts[0] = {10, 0};
    other.pts[1] = {10, 10};
    Segment three;  // one line segment walking three points
    three.kind = 'L';
    three.count = 3;
    three.pts[0] = {20, 10};
    three.pts[1] = {20, 20};
    three.pts[2] = {10, 20};

    // In "collinear run" the pieces (1000, 1000), (1000, 1001) and (1000, 1004) add up to (3000,
    // 3005); the next one, (1000, 1025), bends too far and starts a new command. In "axis runs" h
    // -400 and h 200 stay apart because a reversal is never merged, even on the same axis.
    const std::vector<CommandCase> cases = {
        {"square", {10, 10}, {L(20, 10), L(20, 20), L(10, 20), L(10, 10)},
         "M 1000 1000|h 1000|v 1000|h -1000|v -1000|z", true},
        {"square with a multi-point line", {10, 10}, {three, L(10, 10)},
         "M 1000 1000|h 1000|v 1000|h -1000|v -1000|z", true},
        {"axis runs", {0, 0},
         {L(5, 0), L(10, 0), L(10, 4), L(10, 10), L(6, 10), L(8, 10), L(0, 10), L(0, 0)},
         "M 0 0|h 1000|v 1000|h -400|h 200|h -800|v -1000|z", true},
        {"collinear run", {0, 0}, {L(10, 10), L(20, 20.01), L(30, 30.05), L(40, 40.3), L(40, 0)},
         "M 0 0|l 3000 3005|l 1000 1025|v -4030|z", true},
        {"curve", {0, 0}, {C(0, 5.52, 4.48, 10, 10, 10), L(10, 0), L(0, 0)},
         "M 0 0|c 0 552 448 1000 1000 1000|v -1000|h -1000|z", true},
        {"vanishing curve", {1, 1}, {C(1.001, 1.004, 0.998, 1.003, 1.002, 0.996), L(2, 1), L(2, 2), L(1, 1)},
         "M 100 100|h 100|v 100|l -100 -100|z", true},
        {"dropped curve joins lines", {0, 0}, {L(10, 10), C(10, 10, 10, 10, 10, 10), L(20, 20)},
         "M 0 0|l 2000 2000|z", false},
        {"loop curve", {0, 0}, {C(10, 0, 10, 10, 0, 0)}, "M 0 0|c 1000 0 1000 1000 0 0|z", true},
        {"degenerate", {5, 5}, {L(5.004, 5.001), L(5, 5)}, "M 500 500|z", false},
        {"there and back", {0, 0}, {L(10, 0), L(0, 0)}, "M 0 0|h 1000|h -1000|z", false},
        {"one line", {0, 0}, {L(3, 4)}, "M 0 0|l 300 400|z", false},
        {"one point short", {0, 0}, {L(10, 0), L(10, 10)}, "M 0 0|h 1000|v 1000|z", true},
        {"other kind", {0, 0}, {other, L(0, 0)}, "M 0 0|h 1000|v 1000|l -1000 -1000|z", true},
        {"empty", {3, 4}, {}, "M 300 400|z", false},
        // A zero move does not end a run; a vertical piece does.
        {"zero move inside a run", {0, 0}, {L(1, 0), L(1.001, 0), L(2, 0), L(2, 1), L(0, 0)},
         "M 0 0|h 200|v 100|l -200 -100|z", true},
    };
    for (const auto& c : cases) {
        const CommandList cmds = _commands(c.start, c.segs);
        EXPECT_EQ(show(cmds), c.expected) << c.name;
        EXPECT_EQ(_draws(cmds), c.draws) << c.name;
        // drawable starts from the raw points and must agree with _draws on the command list built
        // from them.
        EXPECT_EQ(drawable(c.start, c.segs), c.draws) << c.name;
    }
}

TEST(Commands, MalformedSegmentsRaise) {
    Segment short_cubic;
    // A cubic needs two controls and an end point, so a count of 2 is malformed.
    short_cubic.kind = 'C';
    short_cubic.count = 2;
    EXPECT_THROW(_commands({0, 0}, std::vector<Segment>{short_cubic}), core::ValueError);
    Segment broken = L(1, 1);
    broken.count = 9;  // more points than a segment can hold: never read past them
    EXPECT_THROW(_commands({0, 0}, std::vector<Segment>{broken}), core::ValueError);
    EXPECT_THROW(_commands({0, 0}, std::vector<Segment>{L(1, std::nan(""))}), core::ValueError);
    // The start point is checked as well, even when no segments follow it.
    EXPECT_THROW(_commands({std::numeric_limits<double>::infinity(), 0}, {}), OverflowError);
}

// Two vectors count as collinear when their dot product is positive and their cross product is
// small against their lengths. The small cases fit a limit of 0.002 times the product of the
// lengths: (1000, 0) and (1000, 2) have a cross product of 2000 against 2000.004 and pass, while
// (1000, 3) gives 3000 and fails.
TEST(Collinear, SignOfDotAndBoundOfCross) {
    // The large cases come in pairs whose last y differs by one and flips the answer. Doubles of
    // that size are 256 apart, so floating-point arithmetic could not be relied on to separate
    // them.
    const std::int64_t big = (std::int64_t{1} << 62) - 1;
    const struct {
        std::array<std::int64_t, 2> a, b;
        bool expected;
    } cases[] = {
        {{1000, 1000}, {1000, 1001}, true},
        {{2000, 2001}, {1000, 1004}, true},
        {{3000, 3005}, {1000, 1025}, false},
        {{1000, 0}, {1000, 2}, true},    // bound 2000.004
        {{1000, 0}, {1000, 3}, false},
        {{5, 0}, {-5, 0}, false},        // turns back
        {{5, 0}, {0, 5}, false},         // right angle: dot 0
        // Magnitudes near 2^62: the squared-length product needs 250 bits.
        {{big, 1350851717672992089}, {4611686018427375559, 1360872361237641859}, true},
        {{big, 1350851717672992089}, {4611686018427375559, 1360872361237641860}, false},
        {{big, 1350851717672992089}, {4000000000000000000, 1180368616423466741}, true},
        {{big, 1350851717672992089}, {4000000000000000000, 1180368616423466742}, false},
        {{INT64_MIN, INT64_MIN}, {INT64_MIN, INT64_MIN}, true},  // no overflow anywhere
        {{INT64_MAX, 1}, {INT64_MAX, -1}, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(_collinear(c.a, c.b), c.expected) << c.a[0] << "," << c.a[1] << " " << c.b[0] << "," << c.b[1];
    }
}

// The values are copied without a bounds check, so a caller must not pass more than a PathCommand
// holds.
PathCommand cmd(char letter, std::vector<std::int64_t> vals) {
    PathCommand c;
    c.letter = letter;
    c.count = static_cast<std::uint8_t>(vals.size());
    for (std::size_t i = 0; i < vals.size(); ++i) c.values[i] = vals[i];
    return c;
}

TEST(Draws, AreaSumsBeyond128BitsStayExact) {
    // A square of side 2^62 drawn eight times one way: twice its area sums to
    // 2^128, beyond any 128-bit accumulator; then eight times back to zero.
    const std::int64_t side = std::int64_t{1} << 62;
    CommandList one_way{cmd('M', {0, 0})};
    for (int k = 0; k < 8; ++k) {
        // Each square ends where it began, so the same four moves can be repeated without a new M.
        for (auto c : {cmd('h', {side}), cmd('v', {side}), cmd('h', {-side}), cmd('v', {-side})}) one_way.push_back(c);
    }
    // Copied before the closing z is added, so that the second set of squares continues the same
    // open path.
    CommandList both = one_way;
    for (int k = 0; k < 8; ++k) {
        // Taking v before h walks the square in the opposite direction, so each turn cancels one
        // of the earlier eight.
        for (auto c : {cmd('v', {side}), cmd('h', {side}), cmd('v', {-side}), cmd('h', {-side})}) both.push_back(c);
    }
    one_way.push_back(cmd('z', {}));
    both.push_back(cmd('z', {}));
    EXPECT_TRUE(_draws(one_way));
    EXPECT_FALSE(_draws(both));
}

TEST(Draws, LargeArtboardTriangle) {
    // Positions of ~9e13 hundredths: products far beyond 64 bits.
    const std::vector<Segment> segs = {L(9e11, 0), L(9e11, 9e11 + 0.01)};
    EXPECT_TRUE(drawable({0, 0}, segs));
    // Every point lies on the diagonal, so the large products must cancel to exactly zero.
    EXPECT_FALSE(drawable({0, 0}, std::vector<Segment>{L(9e11, 9e11), L(4.5e11, 4.5e11)}));
}

}  // namespace
}  // namespace velkin::writers
