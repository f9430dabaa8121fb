/*
 * Pins down how SVG text is turned back into filled outlines: path data alone, then whole
 * documents with style rules and a view box, then the UTF-8 check. Path cases compare exactly
 * against hand-built start points and absolute segments, so relative steps must already be summed.
 * Failures are mostly compared by the kind string an exception carries. The round trips at the end
 * feed the writer's output to the reader, so a format change on one side alone shows up there.
 */
#include "writers/svgread.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "writers/svgwriter.h"

namespace velkin::writers {
namespace {

Segment L(double x, double y) { return Segment::line({x, y}); }
Segment C(double x1, double y1, double x2, double y2, double x, double y) {
    return Segment::cubic({x1, y1}, {x2, y2}, {x, y});
}

// Turns a thrown core::Error into its kind text so that tables can compare it; "none" means
// nothing was thrown. An exception of another type is not caught here and fails the test.
std::string kind_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const core::Error& e) {
        return e.kind();
    }
    return "none";
}

// The style text has to end in its own line feed, because the closing style tag follows it
// directly.
std::string doc_with(const std::string& style, const std::string& paths,
                     const std::string& view = "viewBox=\"0 0 100 50\"") {
    return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<svg " + view + ">\n<style type=\"text/css\">\n" + style +
           "</style>\n" + paths + "</svg>\n";
}

TEST(Subpaths, PathTexts) {
    // In doubles this leaves about 5.6e-17, not 0. The case built on it ends just off its start,
    // so z must still add a line to (0, 0); a tolerance in the closing test would drop that line.
    const double residue = (0.1 + 0.2) + -0.3;  // the running sum of 0.1, 0.2, -0.3
    // A z adds a closing line only when the current point differs from the start, and then puts
    // the current point back there: in "m 1 1 l 1 1 z m 2 2" the second move counts from (1, 1)
    // and lands on (3, 3). A final lone move yields nothing, but a move followed by z or another
    // move leaves a subpath without segments. Extra pairs after a move become lines, absolute
    // after M and relative after m. The letter Q is passed over, so its numbers extend the M.
    const struct {
        const char* d;
        std::vector<Subpath> expected;
    } cases[] = {
        {"M 0 0 l 10 0 l 0 10 z", {{{0, 0}, {L(10, 0), L(10, 10), L(0, 0)}}}},
        {"M 0 0 l 10 0 l 0 10 l -10 -10 z", {{{0, 0}, {L(10, 0), L(10, 10), L(0, 0)}}}},
        {"M 0 0 l 0.1 0 l 0.2 0 l -0.3 0 z", {{{0, 0}, {L(0.1, 0), L(0.1 + 0.2, 0), L(residue, 0), L(0, 0)}}}},
        {"M 5 5 z", {{{5, 5}, {}}}},
        {"M 5 5", {}},
        {"M 1 1 M 2 2 l 1 0", {{{1, 1}, {}}, {{2, 2}, {L(3, 2)}}}},
        {"M 0 0 l 5 0 M 9 9 l 1 1", {{{0, 0}, {L(5, 0)}}, {{9, 9}, {L(10, 10)}}}},
        {"M 1 2 3 4 5 6", {{{1, 2}, {L(3, 4), L(5, 6)}}}},
        {"m 1 2 3 4", {{{1, 2}, {L(4, 6)}}}},
        {"m 1 1 l 1 1 z m 2 2 l 1 0 z", {{{1, 1}, {L(2, 2), L(1, 1)}}, {{3, 3}, {L(4, 3), L(3, 3)}}}},
        {"M 0 0 L 10 0 z l 5 5 z", {{{0, 0}, {L(10, 0), L(0, 0)}}, {{0, 0}, {L(5, 5), L(0, 0)}}}},
        {"M0 0h10v10H0z", {{{0, 0}, {L(10, 0), L(10, 10), L(0, 10), L(0, 0)}}}},
        {"M 0 0 c 1 1 2 2 3 3", {{{0, 0}, {C(1, 1, 2, 2, 3, 3)}}}},
        {"M 1 1 c 1 1 2 2 3 3 4 4 5 5 6 6 z", {{{1, 1}, {C(2, 2, 3, 3, 4, 4), C(8, 8, 9, 9, 10, 10), L(1, 1)}}}},
        {"M 0 0 C 1 1 2 2 3 3 V 7", {{{0, 0}, {C(1, 1, 2, 2, 3, 3), L(3, 7)}}}},
        {"M 0 0 Q 5 5", {{{0, 0}, {L(5, 5)}}}},
        {"", {}},
        {"z", {}},
        {"h 4 z", {{{0, 0}, {L(4, 0), L(0, 0)}}}},  // opens at the current point
        // Tokens: M 1.5 .5 -2e-3 4 (a plus sign is skipped; "1e" is "1" and a skipped e).
        {"M1.5.5-2e-3,+4", {{{1.5, 0.5}, {L(-0.002, 4)}}}},
        {"M 1e 2 -.5e+1 1.e1", {{{1, 2}, {L(-5, 10)}}}},
        {"M--3 4z", {{{-3, 4}, {}}}},
    };
    for (const auto& c : cases) EXPECT_EQ(_subpaths(c.d), c.expected) << c.d;
}

TEST(Subpaths, NumbersAsPythonFloat) {
    // Exponents beyond the range of a double are not errors: 1e999 becomes infinity and 1e-999
    // becomes zero, each keeping its sign.
    const auto subs = _subpaths("M 1e999 -1e999 L 1e-999 -1e-999");
    ASSERT_EQ(subs.size(), 1u);
    EXPECT_EQ(subs[0].start.x, std::numeric_limits<double>::infinity());
    EXPECT_EQ(subs[0].start.y, -std::numeric_limits<double>::infinity());
    const Point p = subs[0].segs[0].end();
    EXPECT_EQ(p.x, 0.0);
    // Since 0.0 == -0.0 holds, only signbit can tell the two zeros apart.
    EXPECT_FALSE(std::signbit(p.x));
    EXPECT_TRUE(std::signbit(p.y));
    // Any Unicode decimal digit is a digit, read as its value (Arabic-Indic, fullwidth).
    EXPECT_EQ(_subpaths("M \u0661\u0662 \uFF13 h \u0665.\u0665 z"),
              (std::vector<Subpath>{{{12, 3}, {L(17.5, 3), L(12, 3)}}}));
}

TEST(Subpaths, ErrorKinds) {
    // The kind depends on what is found where a number is due. A number with no command in force,
    // also after z, is a KeyError. A letter in the place of a number is a ValueError, as in "M 10
    // L". Running out of tokens is an IndexError: "C 1 2 3" supplies three of six numbers.
    const struct {
        const char* d;
        const char* kind;
    } cases[] = {
        {"10 20", "KeyError"},          {"Z 10 20", "KeyError"},       {"M 0 0 z 5", "KeyError"},
        {"M 10 L 20 30", "ValueError"}, {"M 0 0 C 1 2 L 3 4 5", "ValueError"},
        {"M 0 0 C 1 2 3", "IndexError"}, {"M 0", "IndexError"},
    };
    for (const auto& c : cases) EXPECT_EQ(kind_of([&] { _subpaths(c.d); }), c.kind) << c.d;
}

TEST(ReadSvg, FillsClassesAndViewBox) {
    const std::string text = doc_with(
        "\t.st0{fill:#a1b2c3;}\n"
        "\t.st1{fill-rule:evenodd;clip-rule:evenodd;fill:#00FF00;}\n"
        "\t.st2{fill:#abc;}\n"
        "\t.st3 {fill: #112233}\n"
        "\t.st3{stroke:red}\n"  // no fill: the earlier rule stays
        "\t.st4{ .st5{fill:#445566}\n",  // st4's body runs to the first closing brace
        "<path class=\"st0\" d=\"M0,0h10v10z\"/>\n"
        "<path class=\"st1\" d=\"M0 0h4v4h-4zM1,1h1v1z\"/>\n"
        "<path class=\"st2\" d=\"M0,0h10v10z\"/>\n"
        "<path class=\"st3\" d=\"M1 1 l1 1\"/>\n"
        "<path class=\"st4\" d=\"M2 2 l1 1\"/>\n"
        "<path class=\"st5\" d=\"M3 3 l1 1\"/>\n"
        "<path d=\"M0,0h10v10z\" class=\"st0\"/>\n"
        "<path class=\"st0\" d=\"M 5 5\"/>\n"
        "<path  class=\"st0\" d=\"M0,0h1v1z\"/>\n",
        "viewBox=\"10 20 800 600\"");
    const SvgDocument doc = read_svg(text);
    EXPECT_EQ(doc.width, 800);
    EXPECT_EQ(doc.height, 600);
    // Nine paths give four shapes. Dropped are st2 (a three-digit fill), st5 (no rule of its own),
    // the path with d before class, the lone move, and the tag with two spaces before class.
    ASSERT_EQ(doc.shapes.size(), 4u);
    EXPECT_EQ(doc.shapes[0].fill, "#A1B2C3");
    EXPECT_EQ(doc.shapes[0].subpaths, (std::vector<Subpath>{{{0, 0}, {L(10, 0), L(10, 10), L(0, 0)}}}));
    EXPECT_EQ(doc.shapes[1].fill, "#00FF00");
    EXPECT_EQ(doc.shapes[1].subpaths.size(), 2u);
    EXPECT_EQ(doc.shapes[2].fill, "#112233");
    EXPECT_EQ(doc.shapes[3].fill, "#445566");
    // The start (2, 2) shows that the colour went to st4, whose body swallowed the st5 rule.
    EXPECT_EQ(doc.shapes[3].subpaths[0].start, (Point{2, 2}));
}

TEST(ReadSvg, ViewBoxForms) {
    // Returns width and height, the third and fourth view box numbers, and lets reader errors
    // through so that kind_of can see them.
    const auto size_of = [](const std::string& view) {
        const SvgDocument d = read_svg(doc_with("", "", view));
        return std::make_pair(d.width, d.height);
    };
    EXPECT_EQ(size_of("viewBox=\"0,0,800,600\""), std::make_pair(800.0, 600.0));
    EXPECT_EQ(size_of("viewBox=\" 0 , 0  12.5 1.\t\""), std::make_pair(12.5, 1.0));
    EXPECT_EQ(size_of("viewBox=\"\u00A0-1.2.3 0 5 6\u3000\""), std::make_pair(5.0, 6.0));  // only 3 and 4 convert
    // A viewBox that does not have the expected form is passed over and the search goes on to the
    // next one.
    EXPECT_EQ(size_of("viewBox=\"0 0 \u0663 1e5\" viewBox=\"0 0 7 8\""), std::make_pair(7.0, 8.0));
    EXPECT_EQ(size_of("viewBox=\"0 0 1e999\" viewBox=\"0 0 1 2\""), std::make_pair(1.0, 2.0));
    // Here the form matches but a size does not convert, so the result is an error instead of a
    // further search.
    EXPECT_EQ(kind_of([&] { size_of("viewBox=\"0 0 1.2.3 5\""); }), "ValueError");
    EXPECT_EQ(kind_of([&] { size_of("viewBox=\"0 0 5 -\""); }), "ValueError");
    EXPECT_EQ(kind_of([&] { size_of("viewBox=\"0 0 . 5\""); }), "ValueError");
    try {
        // A no-break space is accepted around the list, as above, but does not separate two
        // numbers.
        size_of("width=\"5\" viewBox=\"0\u00A00 5 6\"");
        ADD_FAILURE() << "no viewBox expected";
    } catch (const core::ValueError& e) {
        EXPECT_STREQ(e.what(), "no viewBox");
        EXPECT_STREQ(e.kind(), "ValueError");
    }
}

TEST(ReadSvg, PathErrorsRaiseEvenWithoutAFill) {
    // No rule defines st9, so this path could not yield a shape, yet its data is still parsed and
    // its error must surface.
    EXPECT_EQ(kind_of([] { read_svg(doc_with("", "<path class=\"st9\" d=\"M 0 0 C 1 2 3\"/>\n")); }), "IndexError");
    EXPECT_EQ(kind_of([] { read_svg("<path class=\"st0\" d=\"M0 0h1v1z\"/>"); }), "ValueError");  // no viewBox
}

TEST(ReadSvg, InvalidUtf8IsADecodingError) {
    // The reported range covers the valid beginning of a broken sequence: in the fourth case bytes
    // 1-3 fit a four-byte character until y interrupts it. ED A0 would begin a surrogate and F4 90
    // a value above U+10FFFF, so there the second byte is already refused and only position 0 is
    // named.
    const struct {
        std::string bytes;
        const char* message;
    } cases[] = {
        {"ab\xff", "'utf-8' codec can't decode byte 0xff in position 2: invalid start byte"},
        {"\xe2(\xa1", "'utf-8' codec can't decode byte 0xe2 in position 0: invalid continuation byte"},
        {"\xe2\x82", "'utf-8' codec can't decode bytes in position 0-1: unexpected end of data"},
        {"x\xf0\x90\x80y", "'utf-8' codec can't decode bytes in position 1-3: invalid continuation byte"},
        {"\xed\xa0\x80", "'utf-8' codec can't decode byte 0xed in position 0: invalid continuation byte"},
        {"\xc0\x80", "'utf-8' codec can't decode byte 0xc0 in position 0: invalid start byte"},
        {"\xf4\x90\x80\x80", "'utf-8' codec can't decode byte 0xf4 in position 0: invalid continuation byte"},
    };
    for (const auto& c : cases) {
        try {
            check_utf8(c.bytes);
            ADD_FAILURE() << c.message;
        } catch (const UnicodeDecodeError& e) {
            EXPECT_STREQ(e.what(), c.message);
            EXPECT_STREQ(e.kind(), "UnicodeDecodeError");
            // Handlers written for ValueError must also catch decoding errors.
            EXPECT_NE(dynamic_cast<const core::ValueError*>(&e), nullptr);
        }
    }
    EXPECT_NO_THROW(check_utf8("plain \u00e9\u20ac\U0001F600"));
    // The view box is valid, so only the stray byte can cause the failure.
    EXPECT_EQ(kind_of([] { read_svg("viewBox=\"0 0 1 1\" \xff"); }), "UnicodeDecodeError");
}

// Shapes on a grid of quarters (exact in binary and in hundredths), without
// mergeable runs: written and read back they come out equal, except for the
// closing line the reader adds where a subpath stops one point short.
TEST(RoundTrip, WrittenShapesReadBackEqual) {
    // Both of these outlines return to their start, so reading them back adds no segment.
    const Subpath closed{{1.25, 2.5}, {L(10.75, 2.5), C(12, 4, 12, 8, 10.75, 9.5), L(1.25, 9.5), L(1.25, 2.5)}};
    const Subpath hole{{4, 4}, {L(4, 6.25), L(7.5, 6.25), L(7.5, 4), L(4, 4)}};
    const Subpath short_one{{-3, 0.25}, {L(20.5, -1.75), C(25, 5, 18, 30.25, 20, 12.5), L(-2.75, 18)}};
    const std::vector<SvgShape> shapes = {
        SvgShape{"#FF8000", {closed, hole}},
        SvgShape{"#1A1A1A", {short_one}},
        SvgShape{"#FF8000", {hole}},
    };
    const SvgDocument doc = read_svg(build_svg(shapes, 640.5, 480));
    EXPECT_EQ(doc.width, 640.5);
    EXPECT_EQ(doc.height, 480);

    std::vector<SvgShape> expected = shapes;
    // The outline stops at (-2.75, 18), so the z in the written path makes the reader add the line
    // back to (-3, 0.25).
    expected[1].subpaths[0].segs.push_back(L(-3, 0.25));
    EXPECT_EQ(doc.shapes, expected);
}

// Any written document, read back and written again, is stable from the
// second writing on: quantised positions survive the reading exactly.
TEST(RoundTrip, RewritingIsStable) {
    // The fixed seed makes a failure repeatable.
    std::uint64_t state = 0x9E3779B97F4A7C15ull;
    auto next = [&state] {  // splitmix64
        std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    };
    // The top 53 bits fit a double exactly and scale to [0, 1), which gives coordinates from -500
    // up to but not including 2500.
    auto coord = [&] { return static_cast<double>(next() >> 11) * 0x1p-53 * 3000.0 - 500.0; };
    std::vector<SvgShape> shapes;
    for (int s = 0; s < 40; ++s) {
        SvgShape shape{s % 3 == 0 ? "#a0b0c0" : "#0F0F0F", {}};
        for (int k = 0; k < 1 + s % 3; ++k) {
            Subpath sp{{coord(), coord()}, {}};
            const int n = 3 + static_cast<int>(next() % 12);
            for (int i = 0; i < n; ++i) {
                if (next() % 3 == 0) {
                    // C++ leaves the order of these calls open, so coordinates may differ between
                    // compilers; the checks compare only documents from the same run.
                    sp.segs.push_back(C(coord(), coord(), coord(), coord(), coord(), coord()));
                } else if (next() % 2 == 0) {  // axis-parallel pieces, to exercise the merges
                    const Point last = sp.segs.empty() ? sp.start : sp.segs.back().end();
                    sp.segs.push_back(next() % 2 ? L(coord(), last.y) : L(last.x, coord()));
                } else {
                    sp.segs.push_back(L(coord(), coord()));
                }
            }
            // About half the subpaths return to their start explicitly; the others leave that to
            // the closing z.
            if (next() % 2) sp.segs.push_back(L(sp.start.x, sp.start.y));
            shape.subpaths.push_back(sp);
        }
        shapes.push_back(shape);
    }
    const std::string first = build_svg(shapes, 2000.25, 1000);
    const SvgDocument read1 = read_svg(first);
    EXPECT_EQ(read1.shapes.size(), shapes.size());
    const std::string second = build_svg(read1.shapes, read1.width, read1.height);
    const SvgDocument read2 = read_svg(second);
    const std::string third = build_svg(read2.shapes, read2.width, read2.height);
    // The first text is not compared, because its input was not yet quantised and the reader may
    // add closing lines.
    EXPECT_EQ(third, second);
}

}  // namespace
}  // namespace velkin::writers
