/*
 * Fixes the exact text the SVG writer produces, from single numbers and separators up to whole
 * documents, including class numbering, line wrapping and the dropping of outlines that draw
 * nothing. Small documents are compared literally, while long path data is checked by properties:
 * line length, greedy filling and unchanged content once the breaks are removed. Most expected
 * strings depend on the shortest form of each number and command, so a change in formatting shows
 * up in several tests at once.
 */
#include "writers/svgwriter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace velkin::writers {
namespace {

Segment L(double x, double y) { return Segment::line({x, y}); }

// The last line returns to the start explicitly, which is why the expected paths end in a drawn
// edge before z, as in "v-4z".
Subpath square(double x, double y, double s) {
    return Subpath{{x, y}, {L(x + s, y), L(x + s, y + s), L(x, y + s), L(x, y)}};
}

std::vector<std::string> lines_of(const std::string& doc) {
    std::vector<std::string> out;
    std::size_t from = 0;
    for (std::size_t nl; (nl = doc.find('\n', from)) != std::string::npos; from = nl + 1) {
        out.push_back(doc.substr(from, nl - from));
    }
    // Text after the last line feed would be left out of the result, so this check reports it
    // instead of letting it vanish.
    EXPECT_EQ(from, doc.size()) << "the document ends with a line feed";
    return out;
}

// The third line of the document. The svg tag continues on the fourth line, where the size is
// written.
const char* const HEAD3 =
    "<svg version=\"1.1\" id=\"Layer_1\" xmlns=\"http://www.w3.org/2000/svg\" "
    "xmlns:xlink=\"http://www.w3.org/1999/xlink\" x=\"0px\" y=\"0px\"";

TEST(Num, HundredthsAsShortestDecimal) {
    // Input counts hundredths, and trailing zeros go: 1010 is 10.10 and prints as 10.1, while 1001
    // keeps its inner zero. For -5 the whole part is 0 and carries no sign, so the minus must be
    // written separately. INT64_MIN has no positive counterpart in 64 bits, so plain negation
    // would overflow.
    const struct {
        std::int64_t h;
        const char* text;
    } cases[] = {
        {0, "0"},         {1, "0.01"},       {5, "0.05"},   {10, "0.1"},   {50, "0.5"},
        {100, "1"},       {123, "1.23"},     {1001, "10.01"}, {1010, "10.1"}, {1230, "12.3"},
        {100000, "1000"}, {-1, "-0.01"},     {-5, "-0.05"}, {-100, "-1"},  {-150, "-1.5"},
        {INT64_MIN, "-92233720368547758.08"},
    };
    for (const auto& c : cases) EXPECT_EQ(_num(c.h), c.text) << c.h;
}

TEST(Join, MinusSignIsTheSeparator) {
    // A comma is needed only before a number without a minus sign: -5 follows 10 directly, but 3
    // needs one.
    EXPECT_EQ(_join(std::vector<std::string>{"10", "-5", "3"}), "10-5,3");
    EXPECT_EQ(_join(std::vector<std::string>{"-1", "2"}), "-1,2");
    EXPECT_EQ(_join(std::vector<std::string>{"7"}), "7");
}

TEST(BuildSvg, ExampleDocumentByteForByte) {
    // The outline stops at (0, 10) and the expected path leaves the last edge to z. The lower-case
    // fill must come out in upper case.
    const std::vector<SvgShape> shapes = {
        SvgShape{"#ff8000", {Subpath{{0, 0}, {L(10, 0), L(10, 10), L(0, 10)}}}},
    };
    const std::string expected = std::string("<?xml version=\"1.0\" encoding=\"utf-8\"?>\n") +
                                 "<!-- Generator: velkinSVG image trace -->\n" + HEAD3 + "\n" +
                                 "\t viewBox=\"0 0 10 10\" style=\"enable-background:new 0 0 10 10;\" "
                                 "xml:space=\"preserve\">\n"
                                 "<style type=\"text/css\">\n"
                                 "\t.st0{fill:#FF8000;}\n"
                                 "</style>\n"
                                 "<path class=\"st0\" d=\"M0,0h10v10h-10z\"/>\n"
                                 "</svg>\n";
    EXPECT_EQ(build_svg(shapes, 10, 10), expected);
}

TEST(BuildSvg, NothingToDrawGivesFiveLines) {
    const std::vector<SvgShape> shapes = {
        SvgShape{"#000000", {Subpath{{0, 0}, {L(10, 0), L(0, 0)}}}},  // there and back: no area
        SvgShape{"#000000", {}},
    };
    // An empty list and a list of shapes without area must give the same result: no style block
    // and no paths, only the header and the closing tag.
    for (const auto& list : {std::vector<SvgShape>{}, shapes}) {
        const auto lines = lines_of(build_svg(list, 1024, 768.5, "test"));
        ASSERT_EQ(lines.size(), 5u);
        EXPECT_EQ(lines[1], "<!-- Generator: test -->");
        EXPECT_EQ(lines[2], HEAD3);
        EXPECT_EQ(lines[3],
                  "\t viewBox=\"0 0 1024 768.5\" style=\"enable-background:new 0 0 1024 768.5;\" "
                  "xml:space=\"preserve\">");
        EXPECT_EQ(lines[4], "</svg>");
    }
}

TEST(BuildSvg, ClassesByFillAndRule) {
    const Subpath flat{{0, 0}, {L(5, 0), L(0, 0)}};  // draws nothing
    // A class stands for a fill, compared without regard to case, together with a fill rule.
    // Numbers are given on first use, and the rule depends on how many subpaths remain after
    // pruning, not on how many were passed in.
    const std::vector<SvgShape> shapes = {
        SvgShape{"#123456", {flat}},                           // skipped: takes no class number
        SvgShape{"#ff8000", {square(0, 0, 4)}},                // st0
        SvgShape{"#FF8000", {square(1, 1, 2)}},                // shares st0
        SvgShape{"#ff8000", {square(0, 0, 4), square(1, 1, 2)}},  // even-odd: st1
        SvgShape{"#1a1a1a", {square(0, 0, 1), flat}},          // one drawing subpath left: st2, nonzero
    };
    const auto lines = lines_of(build_svg(shapes, 4, 4));
    // Skips the four header lines, which other tests cover.
    const std::vector<std::string> tail(lines.begin() + 4, lines.end());
    const std::vector<std::string> expected = {
        "<style type=\"text/css\">",
        "\t.st0{fill:#FF8000;}",
        "\t.st1{fill-rule:evenodd;clip-rule:evenodd;fill:#FF8000;}",
        "\t.st2{fill:#1A1A1A;}",
        "</style>",
        "<path class=\"st0\" d=\"M0,0h4v4h-4v-4z\"/>",
        "<path class=\"st0\" d=\"M1,1h2v2h-2v-2z\"/>",
        "<path class=\"st1\" d=\"M0,0h4v4h-4v-4zM1,1h2v2h-2v-2z\"/>",
        "<path class=\"st2\" d=\"M0,0h1v1h-1v-1z\"/>",
        "</svg>",
    };
    EXPECT_EQ(tail, expected);
}

// Splits path data into its tokens (each starts with a command letter).
std::vector<std::string> tokens_of(const std::string& line) {
    std::vector<std::string> out;
    for (char ch : line) {
        // The line has to begin with one of these letters, because out.back() needs a token to
        // append to.
        if (std::string("Mclhvz").find(ch) != std::string::npos) out.emplace_back();
        out.back() += ch;
    }
    return out;
}

TEST(PathData, GreedyWrapNeverSplitsATokenAndFillsLines) {
    // A wavy outline with many tokens of varied length.
    Subpath wave{{0, 0}, {}};
    for (int i = 1; i <= 120; ++i) {
        const double x = i * 1.37, y = (i % 7) * 3.1 - (i % 3) * 11.05;
        wave.segs.push_back(i % 4 == 0 ? Segment::cubic({x - 1, y + 2.5}, {x - 0.5, y - 4}, {x, y}) : L(x, y));
    }
    wave.segs.push_back(L(0, 0));
    const std::vector<Subpath> subs = {wave, square(3, 3, 0.5)};
    // A limit of 2^30 is far beyond the text's length, so this is the unbroken reference.
    const std::string flat = path_data(subs, 1u << 30);
    const std::string wrapped = path_data(subs);
    ASSERT_EQ(flat.find('\n'), std::string::npos);

    std::vector<std::string> lines;
    std::size_t from = 0;
    // The break is three characters long, so the pieces hold path data only and the tabs do not
    // count towards the limit.
    for (std::size_t at; (at = wrapped.find("\n\t\t", from)) != std::string::npos; from = at + 3) {
        lines.push_back(wrapped.substr(from, at - from));
    }
    lines.push_back(wrapped.substr(from));
    // Makes sure the loop below really sees several breaks.
    ASSERT_GT(lines.size(), 3u);

    std::string joined;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        joined += lines[i];
        EXPECT_LE(lines[i].size(), 100u);
        if (i + 1 < lines.size()) {  // broken only where the next token would not fit
            // If the next token had fitted within 100 characters, a greedy writer would have kept
            // it on this line.
            EXPECT_GT(lines[i].size() + tokens_of(lines[i + 1]).front().size(), 100u) << i;
        }
    }
    // Breaks may only be inserted between tokens; the data itself must stay the same.
    EXPECT_EQ(joined, flat);
}

TEST(PathData, OverlongTokenStandsAlone) {
    // Coordinates near 1e15 units: one cubic token of 6 x 19 characters and more.
    const double b = 123456789012345.67;
    const std::vector<Subpath> subs = {
        Subpath{{0, 0}, {Segment::cubic({-b, -b}, {-b, b}, {b, b}), L(0, 0)}},
    };
    const std::string d = path_data(subs);
    const std::size_t first_break = d.find("\n\t\t");
    ASSERT_NE(first_break, std::string::npos);
    // The oversized token does not fit after the move, so the move is left alone on the first
    // line.
    EXPECT_EQ(d.substr(0, first_break), "M0,0");
    // The closing part after the cubic must start a new line too, since that line is already too
    // long.
    const std::size_t second_break = d.find("\n\t\t", first_break + 3);
    ASSERT_NE(second_break, std::string::npos);
    const std::string cubic = d.substr(first_break + 3, second_break - first_break - 3);
    EXPECT_GT(cubic.size(), 100u);
    EXPECT_EQ(cubic.front(), 'c');
}

TEST(PruneAndCount, OnlyDrawingSubpathsCount) {
    const Subpath flat{{0, 0}, {L(5, 0), L(0, 0)}};
    const Subpath curve{{0, 0}, {Segment::cubic({0, 5.52}, {4.48, 10}, {10, 10}), L(10, 0), L(0, 0)}};
    const std::vector<Subpath> subs = {flat, square(0, 0, 2), curve, Subpath{{1, 1}, {}}};
    const std::vector<Subpath> kept = prune_subpaths(subs);
    ASSERT_EQ(kept.size(), 2u);
    EXPECT_EQ(kept[0], subs[1]);
    EXPECT_EQ(kept[1], subs[2]);
    // The square counts 4 and the curve 3, one per segment, with the return to the start not
    // counted as an extra point. The flat and the empty subpath add nothing.
    EXPECT_EQ(count_anchors(subs), 4 + 3);
    EXPECT_EQ(count_anchors({}), 0);
}

TEST(BuildSvg, ErrorsReachTheCaller) {
    const std::vector<SvgShape> shapes = {SvgShape{"#000000", {square(0, 0, 1)}}};
    // Not-a-number and infinity are told apart by exception type, and both must be reported
    // instead of written into the header.
    EXPECT_THROW(build_svg(shapes, std::nan(""), 10), core::ValueError);
    EXPECT_THROW(build_svg(shapes, 10, HUGE_VAL), OverflowError);
    // A bad coordinate must raise as well, and not be pruned quietly as an outline that draws
    // nothing.
    const std::vector<SvgShape> bad = {SvgShape{"#000000", {Subpath{{0, 0}, {L(1, std::nan(""))}}}}};
    EXPECT_THROW(build_svg(bad, 10, 10), core::ValueError);
}

}  // namespace
}  // namespace velkin::writers
