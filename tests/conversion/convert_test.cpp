// The conversion of one picture file: output naming, source protection,
// automatic preset, enlargement, icon files and the written set.
#include "conversion/convert.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "core/errors.h"
#include "core/interrupt.h"
#include "imageio/codec.h"
#include "imageio/encode.h"
#include "tracing/constants.h"
#include "writers/preview.h"
#include "writers/recolor.h"
#include "writers/svgread.h"
#include "writers/svgwriter.h"

namespace velkin::conversion {
namespace {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;
namespace split = tracing::split;
using platform::_write_all;
using platform::OutputFiles;
using tracing::TraceOptions;
using tracing::TraceResult;
using writers::OutputPaths;

struct TempDir {
    fs::path path;
    TempDir() {
        static int serial = 0;
        path = fs::temp_directory_path() /
               ("velkin_conv_" + std::to_string(::getpid()) + "_" + std::to_string(++serial));
        // A folder of this name may remain from an earlier process that had the same id. It is
        // emptied first because several tests list the folder and expect exact contents.
        fs::remove_all(path);
        fs::create_directories(path);
    }
    ~TempDir() {
        // Cleanup errors are dropped here, since a destructor must not throw.
        std::error_code ec;
        fs::remove_all(path, ec);
    }
    fs::path operator/(const std::string& name) const { return path / name; }
};

// Reads in binary mode so that the bytes compare exactly on every platform. A file that cannot be
// opened gives an empty string, not an error.
std::string get(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A w x h RGBA picture: white paper, a red block and a blue block.
void draw_picture(const fs::path& file, int w = 120, int h = 90) {
    // Every channel starts at 255, alpha included, so block only has to set the three colours and
    // the picture stays opaque.
    raster::Image<std::uint8_t> img(h, w, 4, 255);
    auto block = [&](int r0, int c0, int r1, int c1, std::uint8_t R, std::uint8_t G, std::uint8_t B) {
        for (int r = r0; r < r1; ++r)
            for (int c = c0; c < c1; ++c) {
                img(r, c, 0) = R;
                img(r, c, 1) = G;
                img(r, c, 2) = B;
            }
    };
    // At the default 120 x 90 the red block covers rows 15 to 44 and columns 15 to 59, the blue
    // one rows 45 to 78 and columns 60 to 107; the end values passed to block are exclusive. The
    // two meet at one corner only.
    block(h / 6, w / 8, h / 2, w / 2, 220, 30, 40);
    block(h / 2, w / 2, h - h / 8, w - w / 10, 30, 60, 200);
    const std::vector<std::uint8_t> png = imageio::encode_png(img);
    // The bytes are PNG whatever the suffix of the file name. The temporary stream closes at the
    // end of the statement, so the picture can be read straight away.
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(png.data()), (std::streamsize)png.size());
}

// The path is closed by an explicit fourth line back to the start point, so each square counts
// four anchors in fixed_result.
Subpath square(double x, double y, double s) {
    return Subpath{{x, y},
                   {Segment::line({x + s, y}), Segment::line({x + s, y + s}), Segment::line({x, y + s}),
                    Segment::line({x, y})}};
}

// A fixed result standing in for the trace: paper and two squares.
TraceResult fixed_result() {
    TraceResult r;
    r.shapes = {SvgShape{"#FFFFFF", {square(0, 0, 40)}}, SvgShape{"#C81E28", {square(4, 4, 10)}},
                SvgShape{"#1E3CC8", {square(24, 24, 10)}}};
    r.width = 40;
    r.height = 40;
    // The document is built from the very shapes of the result, so tests can compare a written
    // file with fixed_result().svg byte for byte.
    r.svg = writers::build_svg(r.shapes, r.width, r.height);
    r.paths = 3;
    // Three squares with four anchors each.
    r.anchors = 12;
    r.colors = 3;
    r.palette_size = 3;
    r.stats["quantize"] = 0.0;
    return r;
}

// Hooks around the fixed result that record what the conversion asked for.
struct Fake {
    int chose = 0, loads = 0, traces = 0, writes = 0;
    std::string preset = "illustration";
    std::vector<fs::path> loaded;
    std::vector<TraceOptions> traced_with;
    std::vector<split::IconGroup> icons;
    std::vector<fs::path> written;  // the paths of the set, in the order handed over

    // The hooks hold a pointer to this object, so it must outlive them and stay where it is. Tests
    // may replace single hooks afterwards; a replaced one no longer updates the counters here.
    ConvertHooks hooks() {
        ConvertHooks h;
        h.choose = [this](const fs::path&) {
            ++chose;
            return preset;
        };
        // No enlargement is wanted by default, and the upscale hook is therefore left unset; a
        // test that answers true here must supply that hook too.
        h.upscale_needed = [](const fs::path&) { return false; };
        h.load = [this](const fs::path& p) {
            ++loads;
            loaded.push_back(p);
            // A tiny blank picture is enough, as the trace hook ignores its pixels.
            return raster::ImageF(4, 4, 4, 255.0f);
        };
        h.trace = [this](const raster::ImageF&, TraceOptions& opt) {
            ++traces;
            // The settings are copied as they arrive, so a test can see what the automatic preset
            // or a missing record led to.
            traced_with.push_back(opt);
            return fixed_result();
        };
        h.find_icons = [this](std::span<const SvgShape>, double, double) { return icons; };
        // Each icon gets the same 10 x 10 artboard whatever its group, which lets a test recognise
        // an icon file by its width.
        h.icon_shapes = [](std::span<const SvgShape>, const split::Bounds&, std::span<const std::size_t>, double) {
            return split::IconArtboard{{SvgShape{"#C81E28", {square(1, 1, 8)}}}, 10.0, 10.0};
        };
        h.write_all = [this](const OutputFiles& files) {
            // Counted before the real writing starts, so an attempt that fails is counted as well.
            // The files do reach the disk, which lets tests check both the order asked for and the
            // outcome.
            ++writes;
            for (const auto& f : files) written.push_back(f.first);
            _write_all(files);
        };
        return h;
    }
};

// The second list of each group names shapes of fixed_result by index: red, blue, then both. The
// paper, index 0, belongs to no icon.
std::vector<split::IconGroup> three_icons() {
    return {split::IconGroup{{0, 0, 10, 10}, {1}}, split::IconGroup{{20, 0, 30, 10}, {2}},
            split::IconGroup{{0, 20, 10, 30}, {1, 2}}};
}

// ---- output naming ---------------------------------------------------------

TEST(OutputPaths, FormatsInTheirOwnOrderWithTheSuffixReplaced) {
    struct Case {
        std::string dst;
        Strings formats;
        std::vector<std::pair<std::string, std::string>> want;
    };
    // The SVG comes first even when no format is named, and EPS precedes JPG whatever the order
    // asked for; png adds nothing. Only the last suffix is replaced, a leading dot does not start
    // one, and a trailing slash is dropped.
    const std::vector<Case> cases = {
        {"out/pic.svg", {}, {{"svg", "out/pic.svg"}}},
        {"out/pic.svg",
         {"jpg", "png", "eps", "svg"},
         {{"svg", "out/pic.svg"}, {"eps", "out/pic.eps"}, {"jpg", "out/pic.jpg"}}},
        {"a.b.svg", {"eps"}, {{"svg", "a.b.svg"}, {"eps", "a.b.eps"}}},
        {"dir/noext", {"jpg"}, {{"svg", "dir/noext"}, {"jpg", "dir/noext.jpg"}}},
        {"dir/.hidden", {"eps"}, {{"svg", "dir/.hidden"}, {"eps", "dir/.hidden.eps"}}},
        {"out/pic.svg/", {"eps"}, {{"svg", "out/pic.svg"}, {"eps", "out/pic.eps"}}},
    };
    for (const Case& c : cases) {
        const OutputPaths got = output_paths(c.dst, c.formats);
        // The sizes must agree before the loop, which indexes the expected list by the positions
        // of the result.
        ASSERT_EQ(got.size(), c.want.size()) << c.dst;
        for (std::size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].first, c.want[i].first) << c.dst;
            EXPECT_EQ(got[i].second, fs::path(c.want[i].second)) << c.dst;
        }
    }
}

// ---- the real pipeline -----------------------------------------------------

TEST(TraceFile, DrawnPictureBecomesSvgEpsAndJpegAtOnce) {
    TempDir tmp;
    const fs::path src = tmp / "drawn.png";
    draw_picture(src);
    // Neither folder exists yet; the conversion has to create both.
    const fs::path dst = tmp.path / "out" / "deep" / "drawn.svg";
    TraceOptions opt = TraceOptions::for_preset("icon");
    // With the picture 120 wide, this size makes the document 120 x 90, so points in the drawing
    // and in the SVG share coordinates in the checks below.
    opt.size = 120;
    const Strings formats = {"svg", "eps", "jpg"};
    const TraceResult res = trace_file(src, dst, opt, formats);

    // The SVG on disk is the result's document and reads back as its shapes.
    ASSERT_TRUE(fs::exists(dst));
    EXPECT_EQ(get(dst), res.svg);
    EXPECT_GE(res.paths, 3);
    const writers::SvgDocument doc = writers::read_svg(get(dst));
    // One shape is read back for each path counted, so none was lost or merged in the writing.
    EXPECT_EQ((long long)doc.shapes.size(), res.paths);
    EXPECT_DOUBLE_EQ(doc.width, 120.0);
    EXPECT_DOUBLE_EQ(doc.height, 90.0);

    // The EPS carries the DOS binary header; the JPEG is the preview at its
    // budgeted size, showing the red block where the picture has it.
    const std::string eps = get(tmp.path / "out" / "deep" / "drawn.eps");
    // The DOS header of an EPS file is 30 bytes long; a shorter file cannot hold it, and the
    // checks on its content would mean nothing.
    ASSERT_GE(eps.size(), 30u);
    EXPECT_EQ(eps.substr(0, 4), std::string("\xC5\xD0\xD3\xC6", 4));
    EXPECT_NE(eps.find("%!PS-Adobe-3.0 EPSF-3.0"), std::string::npos);
    const imageio::DecodedPicture jpg = imageio::decode_file(tmp.path / "out" / "deep" / "drawn.jpg");
    EXPECT_EQ(jpg.format, imageio::Format::JPEG);
    const double scale = writers::preview_scale(120, 90);
    EXPECT_EQ(jpg.width(), (int)std::nearbyint(120 * scale));
    EXPECT_EQ(jpg.height(), (int)std::nearbyint(90 * scale));
    // Row 30, column 35 of the drawing lies well within the red block, away from its edges. The
    // limits below are wide because JPEG changes colours slightly: the drawn red is 220 and the
    // blue 40.
    const int r = (int)(30 * scale), c = (int)(35 * scale);  // inside the red block
    EXPECT_GT(jpg.rgba(r, c, 0), 180);
    EXPECT_LT(jpg.rgba(r, c, 2), 90);

    // Nothing else was left beside them; the statistics come in their order.
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(tmp.path / "out" / "deep")) names.push_back(e.path().filename().string());
    // A directory is listed in no fixed order, so the names are sorted before they are compared.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (Strings{"drawn.eps", "drawn.jpg", "drawn.svg"}));
    std::vector<std::string> keys;
    for (const auto& [k, v] : res.stats.items()) keys.push_back(k);
    ASSERT_GE(keys.size(), 4u);
    // The conversion adds these four behind whatever the trace recorded, so only the end of the
    // list is compared.
    EXPECT_EQ(Strings(keys.end() - 4, keys.end()), (Strings{"ai_upscale", "preset", "icons", "tips"}));
    EXPECT_EQ(res.stats["ai_upscale"], false);
    // No automatic choice was asked for, so the preset entry is null although the settings came
    // from a named preset.
    EXPECT_TRUE(res.stats["preset"].is_null());
    EXPECT_EQ(res.stats["icons"], 0);
    // A 120 x 90 picture is small: the advice says so, with the source's size.
    ASSERT_TRUE(res.stats["tips"].is_array());
    ASSERT_FALSE(res.stats["tips"].empty());
    EXPECT_NE(res.stats["tips"][0].get<std::string>().find("(120\u00D790)"), std::string::npos);

    // The written set is one this program recognises as its own: recolouring
    // rewrites all three files.
    const std::string first = res.shapes.at(0).fill;
    // The new colour has to differ from the old one, or the recolouring would have nothing visible
    // to prove.
    const std::string other = first == "#00FF00" ? "#FF00FF" : "#00FF00";
    EXPECT_EQ(writers::recolor(dst, writers::ColourMap{{first, other}}), 3);
    EXPECT_EQ(writers::read_svg(get(dst)).shapes.at(0).fill, other);
}

// ---- source protection -----------------------------------------------------

TEST(TraceFile, RefusesEveryOutputThatIsTheSource) {
    TempDir tmp;
    fs::create_directories(tmp / "pics");
    fs::create_directories(tmp / "out");
    draw_picture(tmp / "pics" / "pic.jpg", 20, 20);   // PNG bytes: the name does not matter
    draw_picture(tmp / "pics" / "pic.svg", 20, 20);
    // The same file now has a second name in another folder, so comparing paths as text cannot
    // reveal that linked.eps is the source.
    fs::create_hard_link(tmp / "pics" / "pic.jpg", tmp / "out" / "linked.eps");
    std::error_code link_error;
    fs::create_directory_symlink(tmp / "pics", tmp / "alias", link_error);
    // Windows makes symbolic links only with a privilege: the linked-folder
    // case is left out where none can be made.
    struct Case {
        const char* what;
        fs::path src, dst;
        Strings formats;
        const char* format;  // in the message; nullptr: converts
    };
    // Each refused case reaches the source by a different route, and the message names the format
    // that would hit it. In the first, pic.svg is a separate file and only the JPEG is the
    // picture. The accepted case writes other.svg and other.eps beside the source without touching
    // it.
    std::vector<Case> cases = {
        {"JPEG beside its SVG", tmp / "pics" / "pic.jpg", tmp / "pics" / "pic.svg", {"jpg"}, "JPG"},
        {"same call without jpg", tmp / "pics" / "pic.jpg", tmp / "pics" / "other.svg", {"eps"}, nullptr},
        {"relative form", tmp / "pics" / "pic.svg", tmp / "pics" / "." / ".." / "pics" / "pic.svg", {}, "SVG"},
        {"through a linked folder", tmp / "pics" / "pic.svg", tmp / "alias" / "pic.svg", {}, "SVG"},
        {"hard link under another name", tmp / "pics" / "pic.jpg", tmp / "out" / "linked.svg", {"eps"}, "EPS"},
    };
#ifdef _WIN32
    // Names differ from the file's only in letter case on Windows.
    cases.push_back({"other letter case", tmp / "pics" / "pic.svg", tmp / "PICS" / "Pic.SVG", {}, "SVG"});
#endif
    for (const Case& c : cases) {
        if (link_error && c.dst.parent_path() == tmp / "alias") continue;
        Fake fake;
        // The bytes are kept so that a refusal can be shown to have left the picture whole, not
        // merely in place.
        const std::string before = get(c.src);
        if (!c.format) {
            EXPECT_NO_THROW(trace_file(c.src, c.dst, TraceOptions{}, c.formats, fake.hooks())) << c.what;
            EXPECT_EQ(fake.writes, 1) << c.what;
            continue;
        }
        try {
            trace_file(c.src, c.dst, TraceOptions{}, c.formats, fake.hooks());
            ADD_FAILURE() << c.what << ": not refused";
        } catch (const core::ValueError& e) {
            // The whole text is compared, format name included, so a refusal for the wrong output
            // does not pass.
            EXPECT_EQ(std::string(e.what()), std::string("the ") + c.format +
                                                 " would overwrite the picture itself: choose another output folder")
                << c.what;
        }
        // Refused before any work: nothing was read, traced or written.
        EXPECT_EQ(fake.loads + fake.traces + fake.writes + fake.chose, 0) << c.what;
        EXPECT_EQ(get(c.src), before) << c.what;
    }
}

// A destination carrying an extra's suffix would name one file twice: the
// SVG and that extra would be written over each other.
TEST(TraceFile, RefusesADestinationThatIsOneOfItsOwnExtras) {
    TempDir tmp;
    draw_picture(tmp / "pic.png", 20, 20);
    struct Case {
        std::string dst;
        Strings formats;
        const char* message;  // nullptr: converts
    };
    // The clash depends on the formats asked for, not on the suffix alone: pic.eps is refused
    // together with eps but accepted with jpg. A trailing slash does not hide the clash, and the
    // order of the formats makes no difference.
    const std::vector<Case> cases = {
        {"pic.eps", {"eps"}, "the EPS would overwrite the SVG: choose an SVG name that does not end in .eps"},
        {"pic.jpg", {"eps", "jpg"}, "the JPG would overwrite the SVG: choose an SVG name that does not end in .jpg"},
        {"pic.eps/", {"jpg", "eps"}, "the EPS would overwrite the SVG: choose an SVG name that does not end in .eps"},
        {"pic.eps", {"jpg"}, nullptr},  // the EPS is not asked for: pic.eps is the SVG, pic.jpg its preview
        {"pic", {"eps"}, nullptr},      // no suffix: the EPS is pic.eps
    };
    for (const Case& c : cases) {
        // c refers to an element of the vector, so its distance from the start is its index: the
        // cases use out_0, out_1 and so on, and none sees another's folder.
        const fs::path out = tmp / ("out_" + std::to_string(&c - cases.data()));
        Fake fake;
        if (!c.message) {
            EXPECT_NO_THROW(trace_file(tmp / "pic.png", out / c.dst, TraceOptions{}, c.formats, fake.hooks()))
                << c.dst;
            EXPECT_EQ(fake.writes, 1) << c.dst;
            // The file named pic.eps holds SVG text here, because the destination is the SVG
            // whatever its suffix.
            EXPECT_EQ(get(out / c.dst), fixed_result().svg) << c.dst;
            continue;
        }
        try {
            trace_file(tmp / "pic.png", out / c.dst, TraceOptions{}, c.formats, fake.hooks());
            ADD_FAILURE() << c.dst << ": not refused";
        } catch (const core::ValueError& e) {
            EXPECT_EQ(std::string(e.what()), c.message) << c.dst;
        }
        // Refused up front: nothing read or traced, no folder made.
        EXPECT_EQ(fake.loads + fake.traces + fake.writes + fake.chose, 0) << c.dst;
        EXPECT_FALSE(fs::exists(out)) << c.dst;
    }
}

TEST(TraceFile, IconOutputsThatAreTheSourceAreRefusedBeforeAnyFolderIsMade) {
    TempDir tmp;
    // The picture sits where the second icon's JPEG would go, once under its
    // own name and once as a hard link.
    fs::create_directories(tmp / "pics" / "pic_ikon");
    // For the destination pic.svg the icons go into pic_ikon beside it, and the second icon's JPEG
    // is pic_02.jpg, which is exactly this file.
    draw_picture(tmp / "pics" / "pic_ikon" / "pic_02.jpg", 20, 20);
    fs::create_directories(tmp / "links" / "pic_ikon");
    fs::create_hard_link(tmp / "pics" / "pic_ikon" / "pic_02.jpg", tmp / "links" / "pic_ikon" / "pic_02.jpg");
    fs::create_hard_link(tmp / "pics" / "pic_ikon" / "pic_02.jpg", tmp / "source.png");
    struct Case {
        fs::path src, dst;
    };
    const std::vector<Case> cases = {
        {tmp / "pics" / "pic_ikon" / "pic_02.jpg", tmp / "pics" / "pic.svg"},
        {tmp / "source.png", tmp / "links" / "pic.svg"},
    };
    for (const Case& c : cases) {
        Fake fake;
        // At least two icons are needed, or the name pic_02.jpg would never come up.
        fake.icons = three_icons();
        TraceOptions opt;
        opt.split_icons = true;
        try {
            trace_file(c.src, c.dst, opt, Strings{"jpg"}, fake.hooks());
            ADD_FAILURE() << c.dst << ": not refused";
        } catch (const core::ValueError& e) {
            EXPECT_EQ(std::string(e.what()),
                      "the JPG would overwrite the picture itself: choose another output folder");
        }
        // The icons are found in the traced shapes, so their output names are not known any
        // earlier.
        EXPECT_EQ(fake.traces, 1);  // checked after the trace
        EXPECT_EQ(fake.writes, 0);
        // The main SVG would harm nothing by itself, but one refused output stops the whole set.
        EXPECT_FALSE(fs::exists(c.dst));
    }
    // Without the icon split the same conversion goes through.
    Fake fake;
    fake.icons = three_icons();
    // The icons are still on offer from the hook, but with split_icons off only links/pic.svg and
    // links/pic.jpg are written, and neither is the source.
    trace_file(tmp / "source.png", tmp / "links" / "pic.svg", TraceOptions{}, Strings{"jpg"}, fake.hooks());
    EXPECT_EQ(fake.writes, 1);
}

// ---- the steps around the trace --------------------------------------------

TEST(TraceFile, IconSheetWritesOneSetPerIconInTheIconFolder) {
    TempDir tmp;
    draw_picture(tmp / "sheet.png", 20, 20);
    Fake fake;
    fake.icons = three_icons();
    TraceOptions opt;
    opt.split_icons = true;
    const fs::path out = tmp / "out";
    const TraceResult res = trace_file(tmp / "sheet.png", out / "pic.svg", opt, Strings{"eps"}, fake.hooks());
    EXPECT_EQ(res.stats["icons"], 3);
    const fs::path ik = out / "pic_ikon";
    // The main set comes first, then one set per icon with a two-digit number from 01, each with
    // its SVG ahead of its EPS.
    EXPECT_EQ(fake.written, (std::vector<fs::path>{out / "pic.svg", out / "pic.eps", ik / "pic_01.svg",
                                                    ik / "pic_01.eps", ik / "pic_02.svg", ik / "pic_02.eps",
                                                    ik / "pic_03.svg", ik / "pic_03.eps"}));
    for (const fs::path& p : fake.written) EXPECT_TRUE(fs::exists(p)) << p;
    const writers::SvgDocument icon = writers::read_svg(get(ik / "pic_02.svg"));
    // A width of 10 comes from the icon's artboard; the sheet itself is 40 wide.
    EXPECT_DOUBLE_EQ(icon.width, 10.0);
    ASSERT_EQ(icon.shapes.size(), 1u);
    EXPECT_EQ(icon.shapes[0].fill, "#C81E28");
    // No tip about an unrecognised sheet when icons were written.
    for (const auto& t : res.stats["tips"]) EXPECT_EQ(t.get<std::string>().find("ikon set"), std::string::npos);

    // A drawing that is no icon set: no folder, no icons, and the advice says so.
    Fake plain;
    // A second folder keeps this run apart from the files written above. Its fake has no icons,
    // which is how an unrecognised sheet looks to the conversion.
    TempDir tmp2;
    draw_picture(tmp2 / "p.png", 20, 20);
    const TraceResult res2 = trace_file(tmp2 / "p.png", tmp2 / "o" / "p.svg", opt, Strings{"eps"}, plain.hooks());
    EXPECT_EQ(res2.stats["icons"], 0);
    EXPECT_FALSE(fs::exists(tmp2 / "o" / "p_ikon"));
    bool told = false;
    for (const auto& t : res2.stats["tips"]) told |= t.get<std::string>().find("ikon set") != std::string::npos;
    EXPECT_TRUE(told);
}

// The caller's icon split, background, size and engine survive the automatic choice; colours, abut
// and the auto_preset flag come from the chosen preset. The trace hook's copy of the settings is
// what gets compared.
TEST(TraceFile, AutomaticPresetKeepsOnlyTheListedFields) {
    TempDir tmp;
    draw_picture(tmp / "p.png", 20, 20);
    TraceOptions mine = TraceOptions::for_preset("icon");
    mine.auto_preset = true;
    mine.split_icons = true;
    mine.background = "transparent";
    mine.size = 321;
    mine.engine = "potrace";
    // This value must not survive: the trace has to receive the illustration preset's own number
    // of colours.
    mine.colors = 77;
    mine.abut = true;
    Fake fake;
    fake.preset = "illustration";
    const TraceResult res = trace_file(tmp / "p.png", std::nullopt, mine, {}, fake.hooks());
    // The trace must have run exactly once before its recorded settings are read.
    ASSERT_EQ(fake.traced_with.size(), 1u);
    const TraceOptions& got = fake.traced_with[0];
    const TraceOptions illus = TraceOptions::for_preset("illustration");
    EXPECT_TRUE(got.split_icons);
    EXPECT_EQ(got.background, "transparent");
    EXPECT_EQ(got.size, 321);
    EXPECT_EQ(got.engine, "potrace");
    EXPECT_EQ(got.colors, illus.colors);
    EXPECT_EQ(got.abut, illus.abut);
    EXPECT_EQ(got.auto_preset, illus.auto_preset);
    EXPECT_EQ(res.stats["preset"], "illustration");

    // Off: no choice is made and the caller's own fields are traced.
    mine.auto_preset = false;
    Fake off;
    const TraceResult res2 = trace_file(tmp / "p.png", std::nullopt, mine, {}, off.hooks());
    // With the switch off the picture is not even examined for a preset.
    EXPECT_EQ(off.chose, 0);
    EXPECT_EQ(off.traced_with.at(0).colors, 77);
    EXPECT_TRUE(res2.stats["preset"].is_null());
}

TEST(TraceFile, EnlargedCopyIsTracedAndAlwaysRemoved) {
    TempDir tmp;
    draw_picture(tmp / "small.png", 40, 30);
    struct Case {
        bool makes_file;
        bool trace_fails;
    };
    int n = 0;
    // The three cases are an enlargement that works, one whose trace then fails, and one that
    // produces no file. In the last the conversion must carry on with the source picture.
    for (const Case c : {Case{true, false}, Case{true, true}, Case{false, false}}) {
        const fs::path dst = tmp / ("o" + std::to_string(++n) + ".svg");
        Fake fake;
        ConvertHooks h = fake.hooks();
        int discarded = 0;
        const fs::path big = tmp / "big.png";
        h.upscale_needed = [](const fs::path&) { return true; };
        h.upscale = [&](const fs::path& src) -> std::optional<Enlargement> {
            if (!c.makes_file) return std::nullopt;
            draw_picture(big, 80, 60);
            EXPECT_EQ(src, tmp / "small.png");
            // The returned value pairs the enlarged file with the action that discards it. The
            // action refers to variables of this loop pass, which outlive the call to trace_file.
            return Enlargement{big, [&] {
                                   ++discarded;
                                   fs::remove(big);
                               }};
        };
        if (c.trace_fails)
            h.trace = [](const raster::ImageF&, TraceOptions&) -> TraceResult { throw core::RuntimeError("boom"); };
        TraceOptions opt;
        opt.ai_upscale = true;
        if (c.trace_fails) {
            // The trace's own exception must come through unchanged, and the checks after the
            // branch still demand that the copy is gone.
            EXPECT_THROW(trace_file(tmp / "small.png", dst, opt, {}, h), core::RuntimeError);
            EXPECT_FALSE(fs::exists(dst));
        } else {
            const TraceResult res = trace_file(tmp / "small.png", dst, opt, {}, h);
            // The entry reports whether an enlarged copy was really used, not whether the option
            // was on.
            EXPECT_EQ(res.stats["ai_upscale"], c.makes_file);
            ASSERT_EQ(fake.loaded.size(), 1u);
            EXPECT_EQ(fake.loaded[0], c.makes_file ? big : tmp / "small.png");
            // The advice speaks of the source's size, not the enlarged copy's.
            ASSERT_FALSE(res.stats["tips"].empty());
            EXPECT_NE(res.stats["tips"][0].get<std::string>().find("(40\u00D730)"), std::string::npos);
        }
        // Exactly one removal where a copy was made, none where there was nothing to remove.
        EXPECT_EQ(discarded, c.makes_file ? 1 : 0);
        EXPECT_FALSE(fs::exists(big));
    }
}

// Ctrl+C at any step of a conversion: the interruption reaches the caller
// (never a fallback or a failure), the previous outputs stay as they were,
// no ".part" or ".old" file and no new icon folder is left, and the enlarged
// copy is removed.
TEST(TraceFile, CtrlCAtAnyStepWritesNothing) {
    // The interrupt request is shared by the whole process. Lowering it in a destructor keeps it
    // from reaching later tests, even if this one ends early through an exception.
    struct Lowered {
        ~Lowered() { core::clear_interrupt(); }
    } lowered;
    for (const char* step : {"enlargement", "trace", "icons", "writing"}) {
        SCOPED_TRACE(step);
        // The previous pass left the request raised; without this, the next conversion would be
        // interrupted before it reached its own step.
        core::clear_interrupt();
        TempDir tmp;
        draw_picture(tmp / "small.png", 40, 30);
        const fs::path out = tmp / "out";
        fs::create_directories(out);
        // An earlier output that must survive. Its text is no SVG, so an overwritten file could
        // not be mistaken for it.
        std::ofstream(out / "pic.svg") << "previous";
        Fake fake;
        // Icons must be found, or the icons step would not be reached and its pass would raise no
        // request.
        fake.icons = three_icons();
        ConvertHooks h = fake.hooks();
        const std::string at = step;
        int discarded = 0;
        const fs::path big = tmp / "big.png";
        h.upscale_needed = [](const fs::path&) { return true; };
        h.upscale = [&](const fs::path&) -> std::optional<Enlargement> {
            draw_picture(big, 80, 60);
            // The copy is handed back although the request is already raised, so the conversion
            // owns a file that it has to discard on the way out.
            if (at == "enlargement") core::request_interrupt();
            return Enlargement{big, [&] {
                                   ++discarded;
                                   fs::remove(big);
                               }};
        };
        h.trace = [&](const raster::ImageF&, TraceOptions&) {
            if (at == "trace") core::request_interrupt();
            return fixed_result();
        };
        h.icon_shapes = [&](std::span<const SvgShape>, const split::Bounds&, std::span<const std::size_t>, double) {
            if (at == "icons") core::request_interrupt();
            return split::IconArtboard{{SvgShape{"#C81E28", {square(1, 1, 8)}}}, 10.0, 10.0};
        };
        h.write_all = [&](const OutputFiles& files) {
            // The request is raised inside the hook, before the real _write_all runs, so it is
            // _write_all that has to notice it and leave the folder as it was.
            if (at == "writing") core::request_interrupt();  // while the new contents go down
            _write_all(files);
        };
        TraceOptions opt;
        opt.ai_upscale = true;
        opt.split_icons = true;
        EXPECT_THROW(trace_file(tmp / "small.png", out / "pic.svg", opt, Strings{"eps"}, h), core::Interrupted);
        EXPECT_EQ(get(out / "pic.svg"), "previous");
        std::vector<std::string> left;
        for (const auto& e : fs::directory_iterator(out)) left.push_back(e.path().filename().string());
        // A leftover pic.eps, pic_ikon folder or temporary file would make this list longer.
        EXPECT_EQ(left, Strings{"pic.svg"});
        EXPECT_EQ(discarded, 1);
        EXPECT_FALSE(fs::exists(big));
    }
}

TEST(TraceFile, WithoutDestinationOrOptions) {
    TempDir tmp;
    draw_picture(tmp / "p.png", 20, 20);
    Fake fake;
    TraceOptions opt;
    opt.split_icons = true;
    fake.icons = three_icons();
    // Formats and an icon split are both asked for, but without a destination there is nowhere to
    // put them: nothing is written and the icon count stays 0, although the hook has three icons
    // to offer. The advice is still given.
    const TraceResult a = trace_file(tmp / "p.png", std::nullopt, opt, Strings{"eps", "jpg"}, fake.hooks());
    EXPECT_EQ(fake.writes, 0);
    EXPECT_EQ(a.stats["icons"], 0);
    EXPECT_TRUE(a.stats.contains("tips"));
    // The source picture is the one entry left in the folder.
    EXPECT_EQ(std::distance(fs::directory_iterator(tmp.path), fs::directory_iterator()), 1);

    // No options: no advice key, and the trace gets the default record.
    Fake bare;
    // Passing no settings is different from passing default ones: the trace receives the same
    // record, but the result has no tips entry at all.
    const TraceResult b = trace_file(tmp / "p.png", tmp / "q.svg", std::nullopt, {}, bare.hooks());
    EXPECT_FALSE(b.stats.contains("tips"));
    EXPECT_EQ(bare.traced_with.at(0), TraceOptions{});
    EXPECT_EQ(get(tmp / "q.svg"), fixed_result().svg);
}

}  // namespace
}  // namespace velkin::conversion
