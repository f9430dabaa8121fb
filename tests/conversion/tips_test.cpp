/*
 * Runs a table of picture sizes, trace options and result counts through tips() and compares the
 * returned messages, including their order, with full Indonesian texts. The stats JSON carries
 * what tracing reported, while TraceOptions carries what was asked for; several rules depend on a
 * mismatch between the two. A second test covers the limited palette and the dots that group
 * digits.
 */
#include "conversion/tips.h"

#include <gtest/gtest.h>

namespace velkin::conversion {
namespace {

using json = nlohmann::ordered_json;
using tracing::TraceOptions;

const std::string A_1500 =
    "Gambar ini kecil (2000\u00d71500) dan tidak bisa diperbesar AI di komputer ini (perlu kartu grafis dengan "
    "Vulkan). Detail kecil bisa hilang: generate gambarnya di resolusi 2K.";
const std::string B_800 = "Gambar ini kecil (1000\u00d7800). Untuk hasil paling rapi, generate di resolusi 2K atau lebih.";
const std::string C_81 = "Ada 81 warna. Ini mungkin ilustrasi berbayang: coba jenis Otomatis atau Ilustrasi.";
const std::string D_15001 = "15.001 anchor, berat dibuka di editor vektor. Coba Ilustrasi warna sedang atau ringkas.";
const std::string E = "Tidak terbaca sebagai ikon set: tiap ikon harus dipisah ruang kosong yang jelas.";
const std::string F = "Dipilih Ilustrasi, tapi bentuknya sedikit. Kalau ini ikon flat, jenis Ikon lebih cepat.";

// option_colors goes into TraceOptions, whereas colors is the count passed to tips() and quoted in
// its text.
struct Case {
    const char* name;
    json stats;
    std::pair<std::int64_t, std::int64_t> size;
    bool ai, split;
    std::int64_t option_colors;
    std::int64_t paths, anchors, colors;
    std::vector<std::string> want;
};

TEST(Tips, RulesInOrder) {
    const json plain = {{"ai_upscale", false}, {"preset", nullptr}, {"icons", 0}};
    const json upscaled = {{"ai_upscale", true}, {"preset", nullptr}, {"icons", 0}};
    const json auto_ill = {{"ai_upscale", false}, {"preset", "illustration"}, {"icons", 0}};
    const json four_icons = {{"ai_upscale", false}, {"preset", nullptr}, {"icons", 4}};
    // Pairs of rows pin the limits: 80 colours, 15000 anchors and 40 paths give no tip, while 81,
    // 15001 and 39 give three. In the "at most three" row the icon and few-shapes rules would
    // match too, but the first three in rule order win.
    const Case cases[] = {
        {"nothing applies", plain, {3000, 2000}, false, false, 1, 500, 5000, 20, {}},
        {"AI asked, not done", plain, {2000, 1500}, true, false, 1, 500, 5000, 20, {A_1500}},
        {"too large for AI and not small", plain, {2001, 100}, true, false, 1, 500, 5000, 20, {}},
        {"enlarged: plain small text", upscaled, {1000, 800}, true, false, 1, 500, 5000, 20, {B_800}},
        {"not asked: plain small text", plain, {1000, 800}, false, false, 1, 500, 5000, 20, {B_800}},
        {"1200 is not small", plain, {1200, 1200}, false, false, 1, 500, 5000, 20, {}},
        {"limits are exclusive", auto_ill, {3000, 2000}, false, false, 1, 40, 15000, 80, {}},
        {"just over the limits", auto_ill, {3000, 2000}, false, false, 1, 39, 15001, 81, {C_81, D_15001, F}},
        {"many colours from eleven inks", plain, {3000, 2000}, false, false, 11, 500, 5000, 81, {}},
        {"at most three", auto_ill, {2000, 1500}, true, true, 1, 10, 15001, 81, {A_1500, C_81, D_15001}},
        {"icons found", four_icons, {3000, 2000}, false, true, 1, 500, 5000, 20, {}},
        {"icons not found", plain, {3000, 2000}, false, true, 1, 500, 5000, 20, {E}},
        {"missing keys read as none", json::object(), {3000, 2000}, false, true, 1, 10, 5000, 20, {E}},
    };
    for (const auto& c : cases) {
        // Fresh options for each row keep one row's flags out of the next.
        TraceOptions o;
        o.ai_upscale = c.ai;
        o.split_icons = c.split;
        o.colors = c.option_colors;
        EXPECT_EQ(tips(c.stats, c.size, o, c.paths, c.anchors, c.colors), c.want) << c.name;
    }
}

TEST(Tips, LimitedPaletteAndDigitGroups) {
    TraceOptions o;
    o.palette = "limited";
    const json s = json::object();
    // 200 colours is over the limit of 80, yet a limited palette gets no colour tip.
    EXPECT_TRUE(tips(s, {3000, 3000}, o, 100, 100, 200).empty());
    EXPECT_EQ(tips(s, {3000, 3000}, o, 100, 1234567, 10)[0].substr(0, 17), "1.234.567 anchor,");
    EXPECT_EQ(tips(s, {3000, 3000}, o, 100, 999999, 10)[0].substr(0, 14), "999.999 anchor");
}

}  // namespace
}  // namespace velkin::conversion
