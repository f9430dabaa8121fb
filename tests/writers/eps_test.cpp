// EPS document and DOS EPS binary header; the Ghostscript check renders the
// document and compares it with the preview renderer's picture.
#include "writers/epswriter.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "imageio/codec.h"
#include "imageio/encode.h"
#include "writers/preview.h"

namespace velkin::writers {
namespace {

Segment L(double x, double y) { return Segment::line({x, y}); }

// Returns to its first corner with an explicit fourth line. Rectangles made with ascending corners
// all run the same way round, so an inner one shows as a hole only under the even-odd rule.
Subpath rect(double x0, double y0, double x1, double y1) {
    return Subpath{{x0, y0}, {L(x1, y0), L(x1, y1), L(x0, y1), L(x0, y0)}};
}

// Splits at line feeds and keeps empty lines. Text after the last line feed is not returned but
// fails the check below.
std::vector<std::string> lines_of(const std::string& doc) {
    std::vector<std::string> out;
    std::size_t from = 0;
    for (std::size_t nl; (nl = doc.find('\n', from)) != std::string::npos; from = nl + 1)
        out.push_back(doc.substr(from, nl - from));
    EXPECT_EQ(from, doc.size()) << "the document ends with a line feed";
    return out;
}

// "%%CreationDate: YYYY-MM-DD HH:MM:SS".
bool is_timestamp_line(const std::string& line) {
    const std::string head = "%%CreationDate: ", shape = "dddd-dd-dd dd:dd:dd";
    // The length is compared first, so the indexing below stays in range. Only the form is
    // checked: a month of 99 would pass.
    if (line.size() != head.size() + shape.size() || line.rfind(head, 0) != 0) return false;
    for (std::size_t i = 0; i < shape.size(); ++i) {
        const char c = line[head.size() + i];
        if (shape[i] == 'd' ? !(c >= '0' && c <= '9') : c != shape[i]) return false;
    }
    return true;
}

TEST(BuildEps, EmptyDrawingHasOnlyTheFrame) {
    const std::vector<SvgShape> none;
    // A single line from (1, 1) to (5, 1) encloses no area, so this shape must leave the document
    // as empty as having no shapes.
    const std::vector<SvgShape> nothing_drawn = {SvgShape{"#123456", {Subpath{{1, 1}, {L(5, 1)}}}}};
    for (const auto* shapes : {&none, &nothing_drawn}) {
        const auto lines = lines_of(build_eps(*shapes, 10, 20, "t"));
        ASSERT_EQ(lines.size(), 28u);
        EXPECT_EQ(lines[0], "%!PS-Adobe-3.0 EPSF-3.0");
        EXPECT_EQ(lines[1], "%%Creator: velkinSVG");
        EXPECT_EQ(lines[2], "%%Title: t");
        EXPECT_TRUE(is_timestamp_line(lines[3])) << lines[3];
        EXPECT_EQ(lines[21], "save velkinSVG_dict begin");
        EXPECT_EQ(lines[22], "0 setlinejoin 0 setlinecap 4 setmiterlimit newpath");
        EXPECT_EQ(lines[23], "end restore");
        EXPECT_EQ(lines[27], "%%EOF");
    }
}

TEST(BuildEps, BoundingBoxesFromHundredths) {
    const struct {
        double w;
        const char *bb, *hires;
    } cases[] = {{512, "512", "512"}, {512.004, "512", "512"}, {512.006, "513", "512.01"},
                 {383.5, "384", "383.5"}, {0.3, "1", "0.3"},   {0, "0", "0"}};
    // Sizes are rounded to hundredths before the integer box is rounded up: 512.004 becomes 512
    // and stays 512, while 512.006 becomes 512.01 and needs 513.
    for (const auto& c : cases) {
        const auto lines = lines_of(build_eps({}, c.w, c.w));
        EXPECT_EQ(lines[4], std::string("%%BoundingBox: 0 0 ") + c.bb + " " + c.bb) << c.w;
        EXPECT_EQ(lines[5], std::string("%%HiResBoundingBox: 0 0 ") + c.hires + " " + c.hires) << c.w;
    }
}

TEST(BuildEps, SquareIsOneFlippedPathLine) {
    // M [1000, 2000] h [500] v [500] h [-500] z on a 50-unit-high artboard.
    const std::vector<SvgShape> shapes = {
        SvgShape{"#ff0000", {Subpath{{10, 20}, {L(15, 20), L(15, 25), L(10, 25)}}}}};
    const auto lines = lines_of(build_eps(shapes, 50, 50));
    // Two lines more than the empty frame: one for the colour and one for the path.
    ASSERT_EQ(lines.size(), 30u);
    EXPECT_EQ(lines[23], "1 0 0 k");
    // The start is flipped to 50 - 20 = 30. The lines after it are relative steps, so their y
    // values only change sign, and h closes the square without a fourth line.
    EXPECT_EQ(lines[24], "10 30 m 5 0 l 0 -5 l -5 0 l h f");
}

TEST(BuildEps, FillRuleFollowsTheDrawingSubpaths) {
    const Subpath outer = rect(0, 0, 10, 10), hole = rect(2, 2, 4, 4), flat = Subpath{{1, 1}, {L(3, 1)}};
    // A second subpath that encloses an area switches the operator from f to e. The flat one draws
    // nothing, so it must not count.
    const struct {
        std::vector<Subpath> subpaths;
        char op;
    } cases[] = {{{outer}, 'f'}, {{outer, hole}, 'e'}, {{outer, flat}, 'f'}};
    for (const auto& c : cases) {
        const std::vector<SvgShape> shapes = {SvgShape{"#000000", c.subpaths}};
        const auto lines = lines_of(build_eps(shapes, 10, 10));
        // Five lines, from "end restore" to "%%EOF", follow the drawing, so its last line is the
        // sixth from the end.
        const std::string& last = lines[lines.size() - 6];
        EXPECT_EQ(last.back(), c.op) << last;
    }
}

TEST(PathTokens, CurveNegatesItsYValues) {
    // c [100, 0, 200, 50, 300, 150] from the start (0, 0).
    const std::vector<Subpath> sp = {Subpath{{0, 0}, {Segment::cubic({1, 0}, {2, 0.5}, {3, 1.5})}}};
    // The height is given in hundredths, so 1000 puts the start at y = 10. The control points are
    // relative to that start: 0.5 becomes -0.5 with no height added.
    const auto tokens = _path_tokens(sp, 1000);
    ASSERT_EQ(tokens.size(), 3u);
    EXPECT_EQ(tokens[0], "0 10 m");
    EXPECT_EQ(tokens[1], "1 0 2 -0.5 3 -1.5 c");
    EXPECT_EQ(tokens[2], "h");
}

TEST(Colour, EveryLevelReadsBack) {
    int two = 0, four = 0;
    for (int v = 0; v < 256; ++v) {
        // Room for the #, six digits and the closing zero byte.
        char fill[8];
        std::snprintf(fill, sizeof fill, "#%02X0000", v);
        const std::string text = _colour(fill);
        // Only red varies, so the text before the first blank is the level under test.
        const std::string level = text.substr(0, text.find(' '));
        const double c = std::stod(level);
        // The printed fraction times 255 must land at v or less than a quarter above it, so both
        // rounding and cutting off give v back. Level 1 is written 0.004, which reads as 1.02.
        EXPECT_LE(v, 255 * c + 1e-9) << v;
        EXPECT_LT(255 * c, v + 0.25) << v;
        const auto dot = level.find('.');
        const std::size_t decimals = dot == std::string::npos ? 0 : level.size() - dot - 1;
        if (decimals <= 2) ++two;
        if (decimals == 4) ++four;
    }
    // These totals pin how short the numbers are. Level 51 needs only 0.2. Level 38 needs four
    // decimals: 0.149 gives 37.995, which is too low, and 0.15 gives 38.25, which is not below the
    // limit, so 0.1491 is used.
    EXPECT_EQ(two, 26);
    EXPECT_EQ(four, 5);
    const struct {
        const char* fill;
        const char* text;
    } cases[] = {{"#000000", "0 0 0"},           {"#01337F", "0.004 0.2 0.499"}, {"#4080FE", "0.251 0.502 0.997"},
                 {"#FFFFFF", "1 1 1"},           {"#265982", "0.1491 0.3491 0.51"}, {"#8cbff2", "0.5491 0.7491 0.9491"}};
    for (const auto& c : cases) EXPECT_EQ(_colour(c.fill), c.text) << c.fill;
    EXPECT_EQ(_colour("#abcdef"), _colour("#ABCDEF"));
    // One digit too few, and then a character that is not hexadecimal, must both be refused rather
    // than read as some colour.
    EXPECT_THROW(_colour("#12345"), core::ValueError);
    EXPECT_THROW(_colour("#12G456"), core::ValueError);
}

TEST(PsText, OneUnderscorePerCodePoint) {
    const struct {
        std::string in, out;
    } cases[] = {
        {"", "untitled"},
        {"logo 1", "logo 1"},
        {"caf\xC3\xA9", "caf_"},                       // é: two bytes, one character
        {"\xE2\x82\xAC\xF0\x9F\x98\x80", "__"},        // euro sign, emoji
        {"a\tb\nc\x7F", "a_b_c_"},
        {"\x01\x02\x03", "___"},                      // controls only: not "untitled"
        {"x\xFFy", "x_y"},                            // a stray byte counts as one
        {std::string(300, 'a'), std::string(200, 'a')},
        {std::string(300, '\x01'), std::string(200, '_')},
    };
    // The last two rows of the table show the limit of 200 characters, which holds for replaced
    // characters as well. Only an empty input turns into "untitled".
    for (const auto& c : cases) EXPECT_EQ(_ps_text(c.in), c.out) << c.in;
    // The creator and the title both go through the same replacement on their way into the header.
    const auto lines = lines_of(build_eps({}, 1, 1, "", ""));
    EXPECT_EQ(lines[1], "%%Creator: untitled");
    EXPECT_EQ(lines[2], "%%Title: untitled");
}

TEST(Wrap, HundredCharactersFitOneLine) {
    std::vector<std::string> tokens(9, std::string(10, 'x'));  // 90 + 8 blanks = 98
    tokens.push_back("y");                                     // 98 + 1 + 1 = 100
    auto lines = _wrap(tokens);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].size(), 100u);
    // One more character makes 101, so the last token moves to a line of its own.
    tokens.back() = "yy";
    lines = _wrap(tokens);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1], "yy");
    // A token longer than the limit is neither split nor dropped; it gets its own line, and its
    // short neighbours do not join it.
    lines = _wrap(std::vector<std::string>{"a", std::string(120, 'b'), "c"});
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[1].size(), 120u);
}

// Reads four bytes, lowest first, so 06 04 00 00 gives 6 + 4 * 256 = 1030. The top byte is widened
// to unsigned before the shift, since a value of 128 or more would reach the sign bit of an int.
// The caller must leave four bytes from at onwards.
std::uint32_t u32(const std::vector<std::uint8_t>& b, std::size_t at) {
    return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | ((std::uint32_t)b[at + 3] << 24);
}

TEST(WithPreview, HeaderLayout) {
    const std::vector<std::uint8_t> ps(1000, 'P'), tiff(500, 'T');
    const auto f = with_preview(ps, tiff);
    // A 30-byte header, 1000 bytes of PostScript and 500 of TIFF.
    ASSERT_EQ(f.size(), 1530u);
    EXPECT_EQ(std::vector<std::uint8_t>(f.begin(), f.begin() + 4), (std::vector<std::uint8_t>{0xC5, 0xD0, 0xD3, 0xC6}));
    EXPECT_EQ(u32(f, 4), 30u);
    EXPECT_EQ(u32(f, 8), 1000u);
    EXPECT_EQ(u32(f, 12), 0u);
    EXPECT_EQ(u32(f, 16), 0u);
    // The TIFF follows the PostScript directly, at 30 + 1000.
    EXPECT_EQ(u32(f, 20), 1030u);
    EXPECT_EQ(u32(f, 24), 500u);
    EXPECT_EQ(f[28], 0xFF);
    EXPECT_EQ(f[29], 0xFF);
    EXPECT_EQ(std::vector<std::uint8_t>(f.begin() + 30, f.begin() + 1030), ps);
    EXPECT_EQ(std::vector<std::uint8_t>(f.begin() + 1030, f.end()), tiff);

    // Without a preview the offset still points just past the PostScript, at the end of the file,
    // with length 0. Without PostScript the preview starts right after the header, at 30.
    const auto no_tiff = with_preview(ps, {});
    EXPECT_EQ(u32(no_tiff, 20), no_tiff.size());
    EXPECT_EQ(u32(no_tiff, 24), 0u);
    const auto no_ps = with_preview({}, tiff);
    EXPECT_EQ(u32(no_ps, 8), 0u);
    EXPECT_EQ(u32(no_ps, 20), 30u);
}

// Ghostscript renders the EPS (binary header and all) at one pixel per point;
// the preview renderer paints the same shapes at scale 1. Both must show the
// same drawing: the hole of an even-odd shape, curves, and stacking order.
TEST(BuildEps, GhostscriptDrawsWhatThePreviewShows) {
    // A nonzero result means the program could not be run, and the test is then skipped rather
    // than failed.
    if (std::system("gs --version > /dev/null 2>&1") != 0) GTEST_SKIP() << "Ghostscript (gs) is not installed";
    const double W = 120, H = 80;
    const Subpath disc{{60, 10}, {Segment::cubic({80, 10}, {95, 25}, {95, 40}), Segment::cubic({95, 60}, {80, 70}, {60, 70}),
                                  Segment::cubic({40, 70}, {25, 60}, {25, 40}), Segment::cubic({25, 25}, {40, 10}, {60, 10})}};
    const std::vector<SvgShape> shapes = {
        SvgShape{"#2060C0", {rect(5, 5, 115, 75), rect(15, 15, 45, 65)}},  // frame with a window
        SvgShape{"#F0A010", {disc}},
        SvgShape{"#10A040", {Subpath{{70, 20}, {L(110, 50), L(70, 70)}}}},  // triangle on top
    };
    const auto tmp = std::filesystem::temp_directory_path() / ("velkin_eps_gs_" + std::to_string(::getpid()));
    std::filesystem::create_directories(tmp);
    const std::string ps = build_eps(shapes, W, H, "gs check");
    const raster::Image<std::uint8_t> thumb = render(shapes, W, H, 1.0);
    // The span only views the bytes of ps, so that string must stay alive through the call.
    const auto eps = with_preview(std::span(reinterpret_cast<const std::uint8_t*>(ps.data()), ps.size()),
                                  tiff_bytes(thumb));
    {
        // The temporary stream closes at the end of this statement, so the whole file is written
        // out before Ghostscript opens it.
        std::ofstream(tmp / "d.eps", std::ios::binary).write((const char*)eps.data(), (std::streamsize)eps.size());
    }
    // 72 dots per inch makes one pixel per point, and EPSCrop takes the page size from the
    // bounding box, so the picture should come out 120 by 80 like the preview.
    const std::string cmd = "gs -q -dSAFER -dBATCH -dNOPAUSE -dEPSCrop -sDEVICE=png16m -r72 -dGraphicsAlphaBits=4 "
                            "-sOutputFile=" + (tmp / "d.png").string() + " " + (tmp / "d.eps").string() + " 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    // The picture is decoded into memory before the folder is deleted.
    const imageio::DecodedPicture gs = imageio::decode_file(tmp / "d.png");
    std::filesystem::remove_all(tmp);
    ASSERT_EQ(gs.width(), (int)W);
    ASSERT_EQ(gs.height(), (int)H);
    // Counts pixels, not channels: the loop leaves a pixel at its first channel that differs by
    // more than 40. The limit comes to 9600 / 100 = 96 pixels.
    int differing = 0;
    for (int r = 0; r < (int)H; ++r)
        for (int c = 0; c < (int)W; ++c)
            for (int k = 0; k < 3; ++k)
                if (std::abs((int)gs.rgba(r, c, k) - (int)thumb(r, c, k)) > 40) {
                    ++differing;
                    break;
                }
    // Only anti-aliased edge pixels may differ; the interiors must agree.
    EXPECT_LT(differing, (int)(W * H) / 100) << differing << " pixels differ";
    // Pairs are row, then column. In order they hit the bare window of the frame, the disc seen
    // over that window, the frame itself, the disc, the triangle on top, and the empty margin.
    for (auto [r, c] : {std::pair{40, 20}, {40, 30}, {40, 10}, {40, 60}, {50, 90}, {2, 2}})
        for (int k = 0; k < 3; ++k) EXPECT_NEAR(gs.rgba(r, c, k), thumb(r, c, k), 2) << r << "," << c;
}

}  // namespace
}  // namespace velkin::writers
