#include "tracing/options.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "core/errors.h"
#include "tracing/constants.h"

using namespace velkin::tracing;
using velkin::core::Value;
using velkin::core::ValueError;
using velkin::core::ValueList;

namespace {

std::string error_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const ValueError& e) {
        return e.what();
    }
    return "";
}

const double NaN = std::numeric_limits<double>::quiet_NaN();
const double Inf = std::numeric_limits<double>::infinity();

}  // namespace

TEST(TraceOptions, FieldTableHasFiftyFiveFieldsInOrder) {
    const auto& names = option_names();
    ASSERT_EQ(names.size(), 55u);
    EXPECT_EQ(names.front(), "colors");
    EXPECT_EQ(names[15], "engine");
    EXPECT_EQ(names[29], "underlap");
    EXPECT_EQ(names.back(), "bw_snap");
    TraceOptions d;
    auto m = d.to_dict();
    ASSERT_EQ(m.size(), 55u);
    for (std::size_t i = 0; i < m.size(); ++i) EXPECT_EQ(m[i].first, names[i]);
}

TEST(TraceOptions, PresetsDifferAsDocumented) {
    ASSERT_EQ(PRESETS().size(), 5u);
    EXPECT_EQ(ILLUSTRATION().size(), 29u);
    TraceOptions def;
    TraceOptions icon = TraceOptions::for_preset("icon");
    // The default record is no preset: exactly the eight icon fields differ.
    int differing = 0;
    auto a = def.to_dict(), b = icon.to_dict();
    for (std::size_t i = 0; i < a.size(); ++i) differing += !(a[i].second == b[i].second);
    EXPECT_EQ(differing, 8);
    EXPECT_EQ(icon.artboard_mp, ARTBOARD_MP);

    TraceOptions autop = TraceOptions::for_preset("auto");
    EXPECT_TRUE(autop.auto_preset);
    autop.auto_preset = false;
    EXPECT_EQ(autop, icon);

    TraceOptions ill = TraceOptions::for_preset("illustration");
    EXPECT_EQ(ill.colors, 85);
    EXPECT_EQ(ill.palette, "limited");
    EXPECT_EQ(ill.artboard_mp, ARTBOARD_MP);
    EXPECT_EQ(ill.work_size, 3700);
    EXPECT_EQ(ill.max_path_anchors, 1500);
    EXPECT_EQ(ill.bw_snap, 0.0);
    TraceOptions simple = TraceOptions::for_preset("illustration-simple");
    EXPECT_EQ(simple.colors, 10);
    simple.colors = 85;
    EXPECT_EQ(simple, ill);
    EXPECT_EQ(TraceOptions::for_preset("illustration-medium").colors, 30);

    EXPECT_EQ(error_of([] { TraceOptions::for_preset("Icon"); }),
              "preset must be one of ('icon', 'illustration', 'illustration-medium', "
              "'illustration-simple', 'auto')");
}

TEST(TraceOptions, RoundTripIsExactForEveryPreset) {
    std::vector<TraceOptions> recs = {TraceOptions().validate()};
    for (const auto& p : PRESETS()) recs.push_back(TraceOptions::for_preset(p.first));
    for (const auto& rec : recs) {
        EXPECT_EQ(TraceOptions::from_dict(rec.to_dict()), rec);
        // And across the process boundary, as JSON text.
        auto text = rec.to_json().dump();
        EXPECT_EQ(TraceOptions::from_json(nlohmann::ordered_json::parse(text)), rec);
    }
}

TEST(TraceOptions, FromDictDefaultsAndUnknownKeys) {
    TraceOptions def = TraceOptions::from_dict(std::optional<OptionMap>{});
    EXPECT_EQ(def, TraceOptions());
    EXPECT_EQ(def.artboard_mp, 0.0);
    EXPECT_EQ(TraceOptions::from_dict(OptionMap{}), TraceOptions());
    EXPECT_EQ(TraceOptions::from_json(nullptr), TraceOptions());
    TraceOptions r = TraceOptions::from_dict({{"no_such_field", 3}, {"colors", 500}});
    EXPECT_EQ(r.colors, 100);
    EXPECT_THROW(TraceOptions::from_json(nlohmann::ordered_json::array()), ValueError);
}

TEST(Validate, NumbersClampAndConvert) {
    struct Case {
        const char* field;
        Value in;
        Value out;
    };
    const std::vector<Case> cases = {
        {"colors", 0, 1},
        {"colors", 150, 100},
        {"colors", 2.7, 2},
        {"colors", -3.9, 1},
        {"colors", 1e300, 100},
        {"colors", -1e300, 1},
        {"colors", "  42 ", 42},
        {"colors", "99999999999999999999999", 100},
        {"colors", true, 1},
        {"work_size", 100, 500},
        {"work_size", 9000, 8000},
        {"noise", -5, 0},
        {"noise", 1000000, 1000000},
        {"corners", 2.0, 1.334},
        {"line_band", 0.0, 0.1},
        {"line_radius", 5, 10.0},
        {"tolerance", "0.8", 0.8},
        {"tolerance", NaN, 0.0},
        {"line_band", NaN, 0.1},
        {"line_radius", NaN, 10.0},
        {"tolerance", Inf, 5.0},
        {"tolerance", -Inf, 0.0},
        {"tolerance", "inf", 5.0},
        {"denoise", "1e3", 100.0},
        {"upscale_small", 0, false},
        {"upscale_small", 2, true},
        {"upscale_small", "", false},
        {"upscale_small", "false", true},
        {"upscale_small", Value(), false},
        {"upscale_small", ValueList{}, false},
        {"upscale_small", ValueList{Value(0)}, true},
        {"upscale_small", NaN, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.field) + " <- " + c.in.describe());
        OptionMap d = {{c.field, c.in}};
        auto got = TraceOptions::from_dict(d).to_dict();
        for (const auto& [k, v] : got)
            if (k == c.field) {
                EXPECT_EQ(v, c.out) << v.describe();
            }
    }
}

TEST(Validate, UnconvertibleValuesFail) {
    const std::vector<std::pair<const char*, Value>> cases = {
        {"colors", "12.5"}, {"colors", "abc"}, {"colors", Value()}, {"colors", NaN},
        {"colors", Inf},    {"noise", ValueList{}}, {"tolerance", "abc"}, {"tolerance", Value()},
    };
    for (const auto& [field, v] : cases) {
        SCOPED_TRACE(std::string(field) + " <- " + v.describe());
        std::string msg = error_of([&] { TraceOptions::from_dict({{field, v}}); });
        EXPECT_NE(msg.find(field), std::string::npos) << msg;
    }
}

TEST(Validate, EnumeratedFieldsReportTheFirstFailure) {
    TraceOptions o;
    o.engine = "Contour";
    o.colors = 0;
    o.tolerance = NaN;
    EXPECT_EQ(error_of([&] { o.validate(); }), "engine must be one of ('potrace', 'contour')");
    EXPECT_EQ(o.colors, 1);  // numbers were normalised before the failure
    EXPECT_EQ(o.tolerance, 0.0);

    TraceOptions p;
    p.palette = "flat";
    EXPECT_EQ(error_of([&] { p.validate(); }), "palette must be one of ('full-tone', 'limited')");
    TraceOptions b;
    b.background = " white";
    EXPECT_EQ(error_of([&] { b.validate(); }), "background must be one of ('white', 'transparent')");

    EXPECT_EQ(error_of([] {
                  TraceOptions::from_dict({{"background", 3}, {"palette", Value()}, {"engine", "x"}});
              }),
              "engine must be one of ('potrace', 'contour')");
    EXPECT_EQ(error_of([] { TraceOptions::from_dict({{"palette", 7}}); }),
              "palette must be one of ('full-tone', 'limited')");
}

TEST(Validate, IsIdempotentAndReturnsTheRecord) {
    TraceOptions o;
    o.colors = 1000;
    o.corners = NaN;
    o.line_radius = 1e9;
    TraceOptions& back = o.validate();
    EXPECT_EQ(&back, &o);
    TraceOptions once = o;
    EXPECT_EQ(o.validate(), once);
}

TEST(TraceConstants, SampleTables) {
    EXPECT_EQ(BZ_SAMPLES.size(), 8u);
    EXPECT_EQ(BZ_SAMPLES.front(), 0.125);
    EXPECT_EQ(BZ_SAMPLES.back(), 1.0);
    EXPECT_EQ(TURN_SAMPLES.size(), 33u);
    EXPECT_EQ(TURN_SAMPLES.front(), 0.0);
    EXPECT_EQ(TURN_SAMPLES[1], 1.0 / 32);
    EXPECT_EQ(TURN_SAMPLES.back(), 1.0);
}
