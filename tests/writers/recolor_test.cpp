// Recolouring a result on disk: the SVG, its existing companions and its
// icon files change their fills and nothing else, and drawings this program
// did not write are left alone.
#include "writers/recolor.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "core/errors.h"
#include "imageio/codec.h"
#include "writers/epswriter.h"
#include "writers/extras.h"
#include "writers/preview.h"
#include "writers/svgread.h"
#include "writers/svgwriter.h"

namespace velkin::writers {
namespace {

namespace fs = std::filesystem;

struct TempDir {
    fs::path path;
    TempDir() {
        static int serial = 0;
        path = fs::temp_directory_path() /
               ("velkin_recolor_" + std::to_string(::getpid()) + "_" + std::to_string(++serial));
        fs::remove_all(path);
        fs::create_directories(path);
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
    fs::path operator/(const std::string& name) const { return path / name; }
};

std::string get(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void put(const fs::path& p, const std::string& s) { std::ofstream(p, std::ios::binary) << s; }

// The text as a Windows tool or a line-end converting transfer leaves it.
std::string crlf(const std::string& text) {
    std::string out;
    for (const char ch : text) out += ch == '\n' ? std::string("\r\n") : std::string(1, ch);
    return out;
}

Subpath square(double x, double y, double s) {
    return Subpath{{x, y},
                   {Segment::line({x + s, y}), Segment::line({x + s, y + s}), Segment::line({x, y + s}),
                    Segment::line({x, y})}};
}

// Paper, an #AABBCC square with a hole (even-odd) and a #123456 square.
std::vector<SvgShape> drawing() {
    return {SvgShape{"#FFFFFF", {square(0, 0, 60)}}, SvgShape{"#AABBCC", {square(5, 5, 30), square(15, 15, 10)}},
            SvgShape{"#123456", {square(40, 40, 15)}}};
}

// A result written the way a conversion writes it: the SVG and the extras
// that `formats` names.
void write_result(const fs::path& svg, const std::vector<SvgShape>& shapes, double w, double h,
                  const std::vector<std::string>& formats) {
    OutputPaths paths{{"svg", svg}};
    for (const std::string& f : {std::string("eps"), std::string("jpg")})
        if (std::find(formats.begin(), formats.end(), f) != formats.end())
            paths.emplace_back(f, fs::path(svg).replace_extension("." + f));
    const std::string doc = build_svg(shapes, w, h);
    platform::OutputFiles files{{svg, std::vector<std::uint8_t>(doc.begin(), doc.end())}};
    for (auto& e : _extras(shapes, w, h, svg.stem().string(), paths)) files.push_back(std::move(e));
    platform::_write_all(files);
}

std::vector<std::string> fills(const fs::path& svg) {
    std::vector<std::string> out;
    for (const SvgShape& s : read_svg(get(svg)).shapes) out.push_back(s.fill);
    return out;
}

// The pixel of the JPEG preview at artboard point (x, y).
std::array<int, 3> jpeg_at(const fs::path& jpg, double w, double h, double x, double y) {
    const imageio::DecodedPicture pic = imageio::decode_file(jpg);
    const double s = preview_scale(w, h);
    const int r = (int)(y * s), c = (int)(x * s);
    return {pic.rgba(r, c, 0), pic.rgba(r, c, 1), pic.rgba(r, c, 2)};
}

void expect_near(const std::array<int, 3>& got, const std::array<int, 3>& want) {
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(got[(std::size_t)k], want[(std::size_t)k], 6) << "channel " << k;
}

TEST(Recolor, ChangesOnlyFillsInTheSvgItsCompanionsAndIconFiles) {
    TempDir tmp;
    const fs::path svg = tmp / "logo.svg";
    write_result(svg, drawing(), 60, 60, {"eps", "jpg"});
    const fs::path ik = tmp / "logo_ikon";
    fs::create_directories(ik);
    const std::vector<SvgShape> icon = {SvgShape{"#aabbcc", {square(1, 1, 8)}}};
    write_result(ik / "logo_01.svg", icon, 10, 10, {"eps"});
    write_result(ik / "logo_02.svg", icon, 10, 10, {"eps"});
    // Not icon files of this result: never read, never rewritten.
    put(ik / "other_01.svg", "not ours");
    put(ik / "logo_03.txt", "not ours");
    fs::create_directory(ik / "logo_04.svg");
    const std::vector<Subpath> geometry_before = read_svg(get(svg)).shapes[1].subpaths;

    const ColourMap mapping = {{"#aabbcc", "#ff8a00"}, {"#abc", "#000000"},      {"aabbcc", "#000000"},
                               {"#AABBCCDD", "#000000"}, {"#GG0000", "#000000"}, {"#123456\n", "#000000"},
                               {"#FFFFFF", "#00000"}};
    EXPECT_EQ(recolor(svg, mapping), 7);  // SVG + EPS + JPEG, two icons with an EPS each

    EXPECT_EQ(fills(svg), (std::vector<std::string>{"#FFFFFF", "#FF8A00", "#123456"}));
    const std::string doc = get(svg);
    EXPECT_EQ(doc.find("AABBCC"), std::string::npos);  // the style block is derived afresh
    EXPECT_EQ(read_svg(doc).shapes[1].subpaths, geometry_before);
    EXPECT_EQ(doc, build_svg(std::vector<SvgShape>{drawing()[0], SvgShape{"#FF8A00", drawing()[1].subpaths},
                                                   drawing()[2]},
                             60, 60));

    // The companions are drawn again in the new colour: the EPS's colour
    // line and the preview pixel inside the square (outside its hole).
    const std::string eps = get(tmp / "logo.eps");
    EXPECT_NE(eps.find(_colour("#FF8A00") + " k"), std::string::npos);
    EXPECT_EQ(eps.find(_colour("#AABBCC") + " k"), std::string::npos);
    expect_near(jpeg_at(tmp / "logo.jpg", 60, 60, 8, 8), {0xFF, 0x8A, 0x00});
    expect_near(jpeg_at(tmp / "logo.jpg", 60, 60, 20, 20), {0xFF, 0xFF, 0xFF});  // the hole
    expect_near(jpeg_at(tmp / "logo.jpg", 60, 60, 47, 47), {0x12, 0x34, 0x56});

    for (const char* name : {"logo_01", "logo_02"}) {
        EXPECT_EQ(fills(ik / (std::string(name) + ".svg")), (std::vector<std::string>{"#FF8A00"}));
        EXPECT_NE(get(ik / (std::string(name) + ".eps")).find(_colour("#FF8A00") + " k"), std::string::npos);
        EXPECT_FALSE(fs::exists(ik / (std::string(name) + ".jpg")));  // a missing companion is not made
    }
    EXPECT_EQ(get(ik / "other_01.svg"), "not ours");
    EXPECT_EQ(get(ik / "logo_03.txt"), "not ours");
}

TEST(Recolor, SwapsAndCounts) {
    struct Case {
        std::vector<std::string> formats;
        ColourMap mapping;
        std::vector<std::string> want;
        int count;
    };
    const std::vector<Case> cases = {
        {{}, {{"#AABBCC", "#123456"}, {"#123456", "#aabbcc"}}, {"#FFFFFF", "#123456", "#AABBCC"}, 1},
        {{"jpg"}, {{"#00FF00", "#FF0000"}}, {"#FFFFFF", "#AABBCC", "#123456"}, 2},  // no shape uses the key
        // A repeated key keeps its place and takes the later value.
        {{"eps", "jpg"}, {{"#aabbcc", "#000001"}, {"#AABBCC", "#000002"}}, {"#FFFFFF", "#000002", "#123456"}, 3},
    };
    for (const Case& c : cases) {
        TempDir tmp;
        write_result(tmp / "r.svg", drawing(), 60, 60, c.formats);
        EXPECT_EQ(recolor(tmp / "r.svg", c.mapping), c.count);
        EXPECT_EQ(fills(tmp / "r.svg"), c.want);
        EXPECT_EQ(fs::exists(tmp / "r.jpg"), c.count >= 2);
        EXPECT_FALSE(fs::exists(tmp / "r.svg.old"));
    }
    EXPECT_EQ(detail::validated({{"#aabbcc", "#000001"}, {"#123456", "#000003"}, {"#AABBCC", "#000002"}}),
              (ColourMap{{"#AABBCC", "#000002"}, {"#123456", "#000003"}}));
}

TEST(Recolor, NothingValidTouchesNothing) {
    TempDir tmp;
    EXPECT_EQ(recolor(tmp / "missing.svg", ColourMap{}), 0);
    EXPECT_EQ(recolor(tmp / "missing.svg", ColourMap{{"#abc", "#000000"}, {"#AABBCC", "red"}}), 0);
    EXPECT_THROW(recolor(tmp / "missing.svg", ColourMap{{"#AABBCC", "#000000"}}), core::FileNotFoundError);
}

TEST(Recolor, JsonMappingChecksTypesBeforeReading) {
    TempDir tmp;
    write_result(tmp / "r.svg", drawing(), 60, 60, {});
    const std::string before = get(tmp / "r.svg");
    using json = nlohmann::ordered_json;
    EXPECT_THROW(recolor(tmp / "r.svg", json::parse(R"({"#AABBCC": 5})")), core::TypeError);
    EXPECT_THROW(recolor(tmp / "r.svg", json::parse(R"(["#AABBCC"])")), core::TypeError);
    EXPECT_EQ(get(tmp / "r.svg"), before);
    // The key is tested first: an invalid key's value is never looked at.
    EXPECT_EQ(recolor(tmp / "r.svg", json::parse(R"({"bad": 5, "#aabbcc": "#010203"})")), 1);
    EXPECT_EQ(fills(tmp / "r.svg")[1], "#010203");
}

// Copies of our own drawing that only travelled: CR LF line ends (also
// inside a wrapped path), the last line feed lost. They are recoloured and
// written back in our own form.
TEST(Recolor, OwnDrawingsPassAfterLineEndChanges) {
    Subpath zigzag{{0, 50}, {}};
    for (int i = 1; i <= 30; ++i) zigzag.segs.push_back(Segment::line({2.0 * i, 50.0 + 3 * (i % 2)}));
    zigzag.segs.push_back(Segment::line({0, 50}));
    std::vector<SvgShape> shapes = drawing();
    shapes.push_back(SvgShape{"#AABBCC", {zigzag}});
    const std::string ours = build_svg(shapes, 60, 60);
    ASSERT_NE(ours.find("\n\t\t"), std::string::npos);  // the zigzag's data is wrapped
    std::vector<SvgShape> want = shapes;
    for (SvgShape& s : want)
        if (s.fill == "#AABBCC") s.fill = "#FF8A00";

    const std::string cut = ours.substr(0, ours.size() - 1);
    struct Case {
        const char* what;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"CR LF line ends", crlf(ours)},
        {"no last line feed", cut},
        {"CR LF without the last line end", crlf(cut)},
    };
    for (const Case& c : cases) {
        TempDir tmp;
        write_result(tmp / "r.svg", shapes, 60, 60, {"eps"});
        put(tmp / "r.svg", c.text);
        EXPECT_EQ(recolor(tmp / "r.svg", ColourMap{{"#aabbcc", "#ff8a00"}}), 2) << c.what;
        EXPECT_EQ(get(tmp / "r.svg"), build_svg(want, 60, 60)) << c.what;
        EXPECT_NE(get(tmp / "r.eps").find(_colour("#FF8A00") + " k"), std::string::npos) << c.what;
    }
}

// Documents an editor changed, or that some other program wrote: recolouring
// them from what the reader understood would drop what it did not.
TEST(Recolor, RefusesDrawingsThisProgramDidNotWrite) {
    const std::string ours = build_svg(drawing(), 60, 60);
    auto edited = [&](const std::string& from, const std::string& to) {
        std::string s = ours;
        const std::size_t at = s.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        return s.replace(at, from.size(), to);
    };
    const std::string square_d = "M40,40h15v15h-15z";
    const std::string own_d = "M40,40h15v15h-15v-15z";  // the #123456 square as written
    struct Case {
        const char* what;
        std::string text;
        const char* why;  // the reason the refusal gives
    };
    const std::vector<Case> cases = {
        {"another generator", edited("velkinSVG image trace", "Inkscape"), "no generator comment of ours"},
        {"no generator comment", edited("<!-- Generator: velkinSVG image trace -->\n", ""),
         "no generator comment of ours"},
        {"a path the reader does not match",
         edited("</svg>", "<path fill=\"#000000\" d=\"" + square_d + "\"/>\n</svg>"), "a path element it cannot read"},
        {"a path with a style of its own", edited("\"/>\n</svg>", "\" style=\"fill:#000000\"/>\n</svg>"),
         "a path element it cannot read"},
        {"a path whose class has no fill", edited("</svg>", "<path class=\"st9\" d=\"" + square_d + "\"/>\n</svg>"),
         "a path element it cannot read"},
        {"a rectangle", edited("</svg>", "<rect x=\"0\" y=\"0\" width=\"5\" height=\"5\"/>\n</svg>"),
         "it holds other elements"},
        {"a group", edited("<path", "<g>\n<path"), "it holds other elements"},
        {"a transform", edited("<path class=\"st0\"", "<path transform=\"translate(5 5)\" class=\"st0\""),
         "it holds a transform"},
        {"a transform on the root", edited("xml:space=\"preserve\"", "xml:space=\"preserve\" transform=\"scale(2)\""),
         "it holds a transform"},
        {"a stroke in the style", edited("fill:#123456;}", "fill:#123456;stroke:#000000;}"),
         "its style block holds more than fill classes"},
        {"a moved viewBox", edited("viewBox=\"0 0 60 60\"", "viewBox=\"5 5 60 60\""),
         "its header or root element was changed"},
        {"text after the root", ours + "<!-- edited -->\n", "text after its root element"},
        {"a CR LF copy with a rectangle",
         crlf(edited("</svg>", "<rect x=\"0\" y=\"0\" width=\"5\" height=\"5\"/>\n</svg>")),
         "it holds other elements"},
        // Curves the reader does not know: it would read their numbers as
        // lines and the rewrite would flatten them.
        {"a quadratic curve", edited(own_d, "M40,40Q55,40,55,55z"), "a path command it cannot read ('Q')"},
        {"a smooth cubic", edited(own_d, "M40,40h15s0,15-15,15z"), "a path command it cannot read ('s')"},
        {"a smooth quadratic", edited(own_d, "M40,40T55,40T55,55z"), "a path command it cannot read ('T')"},
        {"an arc", edited(own_d, "M40,40a7.5,7.5,0,1,1,0,15a7.5,7.5,0,1,1,0-15z"),
         "a path command it cannot read ('a')"},
        {"a letter that is no exponent", edited(own_d, "M40,40h15v15e h-15v-15z"),
         "a path command it cannot read ('e')"},
        {"other text in the data", edited(own_d, "M40,40h15v15h-15v-15z#"), "path data it cannot read"},
    };
    for (const Case& c : cases) {
        TempDir tmp;
        put(tmp / "r.svg", c.text);
        try {
            recolor(tmp / "r.svg", ColourMap{{"#AABBCC", "#000000"}});
            ADD_FAILURE() << c.what << ": recoloured";
        } catch (const core::ValueError& e) {
            const std::string said = e.what();
            EXPECT_NE(said.find("not a drawing written by this program (" + std::string(c.why) + ")"),
                      std::string::npos)
                << c.what << ": " << said;
        }
        EXPECT_EQ(get(tmp / "r.svg"), c.text) << c.what;
    }

    // Our own documents pass, the empty one included.
    TempDir tmp;
    put(tmp / "empty.svg", build_svg({}, 30, 20));
    EXPECT_EQ(recolor(tmp / "empty.svg", ColourMap{{"#AABBCC", "#000000"}}), 1);
    EXPECT_EQ(get(tmp / "empty.svg"), build_svg({}, 30, 20));

    // A foreign icon file stops the whole set: the main file stays as it was.
    write_result(tmp / "m.svg", drawing(), 60, 60, {"eps"});
    fs::create_directories(tmp / "m_ikon");
    write_result(tmp / "m_ikon" / "m_01.svg", drawing(), 60, 60, {});
    put(tmp / "m_ikon" / "m_02.svg", edited("</svg>", "<circle r=\"3\"/>\n</svg>"));
    const std::string main_before = get(tmp / "m.svg"), eps_before = get(tmp / "m.eps");
    EXPECT_THROW(recolor(tmp / "m.svg", ColourMap{{"#AABBCC", "#000000"}}), core::ValueError);
    EXPECT_EQ(get(tmp / "m.svg"), main_before);
    EXPECT_EQ(get(tmp / "m.eps"), eps_before);
}

}  // namespace
}  // namespace velkin::writers
