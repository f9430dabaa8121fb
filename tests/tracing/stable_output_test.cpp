// The same picture and options give the same SVG bytes, whatever is done to
// make the trace faster. Each case traces a stored picture and compares the
// drawing with the stored one byte for byte, with and without the processor's
// wide instructions.
//
// When a change is meant to alter drawings, look at the new ones first, then
// store them: VELKIN_STORE_STABLE=1 test_tracing --gtest_filter='Stable*'
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "core/cpu.h"
#include "imageio/codec.h"
#include "tracing/tracer.h"

using namespace velkin;

namespace {

struct StableCase {
    const char* name;
    const char* picture;
    const char* preset;
    const char* overrides;  // JSON object merged over the preset
};

const StableCase CASES[] = {
    {"flat_icon", "icon_flat.png", "icon", "{}"},
    {"degraded_icon", "icon_noisy.png", "icon", "{}"},
    {"transparent_logo", "logo_alpha.png", "icon", R"({"background": "transparent"})"},
    {"illustration", "../../../samples/sample.png", "illustration", R"({"work_size": 1100})"},
};

std::string dir() { return std::string(VELKIN_TEST_DATA) + "/tracing/stable/"; }

std::string read_all(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

class Stable : public ::testing::TestWithParam<StableCase> {};

TEST_P(Stable, SameDrawingBytes) {
    const StableCase& c = GetParam();
    tracing::TraceOptions opt = tracing::TraceOptions::for_preset(c.preset);
    const auto extra = nlohmann::json::parse(c.overrides);
    for (const auto& [k, v] : extra.items()) {
        if (v.is_string())
            opt.set(k, core::Value(v.get<std::string>()));
        else
            opt.set(k, core::Value(v.get<std::int64_t>()));
    }
    tracing::TraceOptions again = opt;  // as given: a trace may fill in what it chose
    const tracing::TraceResult res = tracing::trace_image(imageio::load_rgba(dir() + c.picture), opt);
    {
        // The loops with wide-instruction forms draw the same in their plain forms.
        struct PlainLoops {
            PlainLoops() { core::allow_avx2(false); }
            ~PlainLoops() { core::allow_avx2(true); }
        } plain_loops;
        const tracing::TraceResult plain = tracing::trace_image(imageio::load_rgba(dir() + c.picture), again);
        EXPECT_TRUE(plain.svg == res.svg) << c.name << ": the plain loops draw otherwise";
    }
    const std::string stored_path = dir() + c.name + ".svg";
    if (std::getenv("VELKIN_STORE_STABLE")) {
        std::ofstream(stored_path, std::ios::binary) << res.svg;
        GTEST_SKIP() << "stored " << stored_path;
    }
    const std::string stored = read_all(stored_path);
    ASSERT_FALSE(stored.empty()) << "no stored drawing at " << stored_path;
    if (res.svg != stored) {
        std::size_t at = 0;
        while (at < res.svg.size() && at < stored.size() && res.svg[at] == stored[at]) ++at;
        const std::string got_path = ::testing::TempDir() + c.name + ".got.svg";
        std::ofstream(got_path, std::ios::binary) << res.svg;
        FAIL() << c.name << ": drawing differs from byte " << at << " (" << res.svg.size() << " vs "
               << stored.size() << " bytes); new drawing in " << got_path << "\n  got:    "
               << res.svg.substr(at > 40 ? at - 40 : 0, 120) << "\n  stored: "
               << stored.substr(at > 40 ? at - 40 : 0, 120);
    }
}

INSTANTIATE_TEST_SUITE_P(Pictures, Stable, ::testing::ValuesIn(CASES),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
