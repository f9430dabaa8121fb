/*
 * Exercises the tracer's option record: defaults, presets, conversion to and from mappings and
 * JSON, and the validation that brings loose input into range. The first tests use hand-picked
 * cases; the later ones walk a table of the fields and lists of preset overrides spelled out
 * below, so a changed default, bound or preset has to be changed there too. Mappings are ordered
 * lists of pairs compared by position, which makes field order part of what is tested. Validation
 * works in place and in a fixed order, numbers before enumerated texts, and several tests depend
 * on which failure comes first.
 */
#include "tracing/options.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <optional>

#include "core/errors.h"
#include "tracing/constants.h"

using namespace velkin::tracing;
using velkin::core::Value;
using velkin::core::ValueError;
using velkin::core::ValueList;

namespace {

// Turns a throwing call into its message, so a test can compare the exact wording. Only ValueError
// is caught: an exception of another type escapes and fails the test by itself.
std::string error_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const ValueError& e) {
        return e.what();
    }
    return "";
}

// NaN is unequal even to itself, so the tables below use it only as an input, never as an expected
// result.
const double NaN = std::numeric_limits<double>::quiet_NaN();
const double Inf = std::numeric_limits<double>::infinity();

}  // namespace

TEST(TraceOptions, FieldTableHasFiftyFiveFieldsInOrder) {
    const auto& names = option_names();
    // A fatal check, because the fixed indexes below would read past the end of a shorter list.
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
    // Pairing by index works because both mappings list the same fields in the same order. Each
    // unequal pair adds 1, so the sum is the number of fields the preset changes.
    for (std::size_t i = 0; i < a.size(); ++i) differing += !(a[i].second == b[i].second);
    EXPECT_EQ(differing, 8);
    EXPECT_EQ(icon.artboard_mp, ARTBOARD_MP);

    TraceOptions autop = TraceOptions::for_preset("auto");
    EXPECT_TRUE(autop.auto_preset);
    // The flag is the only thing that sets "auto" apart from "icon": once it is cleared, the two
    // records must be equal in every field.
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
    // The same trick for the simple variant: put its 10 colours back to 85 and nothing may be left
    // that differs from the full illustration preset.
    simple.colors = 85;
    EXPECT_EQ(simple, ill);
    EXPECT_EQ(TraceOptions::for_preset("illustration-medium").colors, 30);

    // Preset names are matched with their case, so "Icon" is refused. The message lists the names
    // in the order of the preset table.
    EXPECT_EQ(error_of([] { TraceOptions::for_preset("Icon"); }),
              "preset must be one of ('icon', 'illustration', 'illustration-medium', "
              "'illustration-simple', 'auto')");
}

TEST(TraceOptions, RoundTripIsExactForEveryPreset) {
    // The plain defaults are not a preset, so they are added by hand. Each record here must
    // already be in range, or reading it back would clamp a value and break the equality.
    std::vector<TraceOptions> recs = {TraceOptions().validate()};
    for (const auto& p : PRESETS()) recs.push_back(TraceOptions::for_preset(p.first));
    for (const auto& rec : recs) {
        EXPECT_EQ(TraceOptions::from_dict(rec.to_dict()), rec);
        // And across the process boundary, as JSON text.
        auto text = rec.to_json().dump();
        // Fractions such as 0.3 or 1.15 have to come back from the text as the very same double,
        // since the records are compared without a tolerance.
        EXPECT_EQ(TraceOptions::from_json(nlohmann::ordered_json::parse(text)), rec);
    }
}

TEST(TraceOptions, FromDictDefaultsAndUnknownKeys) {
    // A missing mapping, an empty one and a JSON null all mean "no options given" and yield the
    // plain defaults, not the icon preset, whose artboard_mp would be 16.
    TraceOptions def = TraceOptions::from_dict(std::optional<OptionMap>{});
    EXPECT_EQ(def, TraceOptions());
    EXPECT_EQ(def.artboard_mp, 0.0);
    EXPECT_EQ(TraceOptions::from_dict(OptionMap{}), TraceOptions());
    EXPECT_EQ(TraceOptions::from_json(nullptr), TraceOptions());
    // An unknown key is skipped without an error, and the known key next to it is still validated:
    // 500 colours become 100.
    TraceOptions r = TraceOptions::from_dict({{"no_such_field", 3}, {"colors", 500}});
    EXPECT_EQ(r.colors, 100);
    // Null is accepted as JSON input but an array is not, even an empty one.
    EXPECT_THROW(TraceOptions::from_json(nlohmann::ordered_json::array()), ValueError);
}

TEST(Validate, NumbersClampAndConvert) {
    struct Case {
        const char* field;
        Value in;
        Value out;
    };
    // Integers drop the fraction towards zero before clamping: 2.7 gives 2, while -3.9 gives -3
    // and then the lower bound 1. Values too large for 64 bits, as a double or as digits in a
    // text, end at the nearer bound instead of wrapping. In fractional fields NaN goes to the
    // lower bound, so line_band gets 0.1, not 0. Flags go by truthiness, not meaning: the text
    // "false", a list holding a 0 and NaN all count as true, null and an empty list as false.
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
    // Integer fields are stricter than fractional ones. The text "12.5" fails although the double
    // 2.7 is truncated, and NaN and infinity fail here while tolerance clamps them. Null is
    // refused by both kinds, though a flag takes it as false.
    const std::vector<std::pair<const char*, Value>> cases = {
        {"colors", "12.5"}, {"colors", "abc"}, {"colors", Value()}, {"colors", NaN},
        {"colors", Inf},    {"noise", ValueList{}}, {"tolerance", "abc"}, {"tolerance", Value()},
    };
    for (const auto& [field, v] : cases) {
        SCOPED_TRACE(std::string(field) + " <- " + v.describe());
        std::string msg = error_of([&] { TraceOptions::from_dict({{field, v}}); });
        // Only the field's name is looked for, so the rest of the wording may differ between the
        // kinds of failure.
        EXPECT_NE(msg.find(field), std::string::npos) << msg;
    }
}

TEST(Validate, EnumeratedFieldsReportTheFirstFailure) {
    TraceOptions o;
    o.engine = "Contour";
    o.colors = 0;
    o.tolerance = NaN;
    // The match is exact in case. The two bad numbers do not raise an error of their own, because
    // they can be clamped.
    EXPECT_EQ(error_of([&] { o.validate(); }), "engine must be one of ('potrace', 'contour')");
    EXPECT_EQ(o.colors, 1);  // numbers were normalised before the failure
    EXPECT_EQ(o.tolerance, 0.0);

    TraceOptions p;
    p.palette = "flat";
    EXPECT_EQ(error_of([&] { p.validate(); }), "palette must be one of ('full-tone', 'limited')");
    TraceOptions b;
    // Enumerated texts are not trimmed, unlike numbers given as text, where "  42 " is read as 42.
    b.background = " white";
    EXPECT_EQ(error_of([&] { b.validate(); }), "background must be one of ('white', 'transparent')");

    // All three texts are bad and the mapping names background first, yet engine is reported: the
    // order of validation decides, not the order of the input.
    EXPECT_EQ(error_of([] {
                  TraceOptions::from_dict({{"background", 3}, {"palette", Value()}, {"engine", "x"}});
              }),
              "engine must be one of ('potrace', 'contour')");
    // A value of the wrong type gets the same message as an unknown word.
    EXPECT_EQ(error_of([] { TraceOptions::from_dict({{"palette", 7}}); }),
              "palette must be one of ('full-tone', 'limited')");
}

TEST(Validate, IsIdempotentAndReturnsTheRecord) {
    TraceOptions o;
    o.colors = 1000;
    o.corners = NaN;
    o.line_radius = 1e9;
    // The first call changes all three fields: colors to 100, corners to 0 and line_radius to
    // 100000. The copy taken afterwards is needed because validate() alters the record itself, so
    // a second call could otherwise only be compared with its own result.
    TraceOptions& back = o.validate();
    EXPECT_EQ(&back, &o);
    TraceOptions once = o;
    EXPECT_EQ(o.validate(), once);
}

TEST(TraceConstants, SampleTables) {
    EXPECT_EQ(BZ_SAMPLES.size(), 8u);
    EXPECT_EQ(BZ_SAMPLES.front(), 0.125);
    EXPECT_EQ(BZ_SAMPLES.back(), 1.0);
    // Both ends are included, so 33 samples make 32 steps of 1/32. The table above leaves out 0
    // and starts at its first step, 1/8. These fractions are exact in binary, so plain equality is
    // enough.
    EXPECT_EQ(TURN_SAMPLES.size(), 33u);
    EXPECT_EQ(TURN_SAMPLES.front(), 0.0);
    EXPECT_EQ(TURN_SAMPLES[1], 1.0 / 32);
    EXPECT_EQ(TURN_SAMPLES.back(), 1.0);
}

// The documented record, written out from the field table and the range table
// of the options documents (not from the code), so that a wrong default, a
// wrong bound, a field out of place or a preset value gone astray shows here.
namespace {

enum class Kind { Integer, Number, Flag, Text };

// One row of the documented table. The bounds mean something only for Integer and Number rows;
// flags and texts leave them at their defaults. An upper bound may be absent only on an Integer
// row, because the clamping test reads it unchecked for a Number.
struct DocField {
    DocField(const char* n, Kind k, Value d, int o, double lo = 0.0, std::optional<double> hi = std::nullopt)
        : name(n), kind(k), def(std::move(d)), order(o), lower(lo), upper(hi) {}
    const char* name;
    Kind kind;
    Value def;
    int order;  // place in the order validation handles the fields
    double lower;
    std::optional<double> upper;  // none: no upper bound
};

constexpr auto I = Kind::Integer;
constexpr auto N = Kind::Number;
constexpr auto F = Kind::Flag;
constexpr auto T = Kind::Text;
// Marks a row without an upper bound: such a field must let even the largest 64-bit integer
// through unchanged.
const std::optional<double> NONE;

// In field order.
const std::vector<DocField>& doc_fields() {
    // Columns are name, kind, default, validation order, lower and upper bound. The order column
    // holds each of 1 to 55 once and is not the row number: arc_tol is the 23rd row but is handled
    // 16th, before line_radius and min_segment. The type of a default counts as well, so a Number
    // row needs 0.0, not 0.
    static const std::vector<DocField> t = {
        {"colors", I, 1, 1, 1, 100},
        {"palette", T, "full-tone", 54},
        {"noise", I, 25, 2, 0, NONE},
        {"speck_colour", F, true, 26},
        {"detail", N, 6.0, 27, 0.0, 1000.0},
        {"corners", N, 1.15, 3, 0.0, 1.334},
        {"tolerance", N, 0.5, 4, 0.0, 5.0},
        {"smoothing", N, 0.5, 5, 0.0, 5.0},
        {"background", T, "white", 55},
        {"size", I, 0, 6, 0, NONE},
        {"artboard_mp", N, 0.0, 7, 0.0, 60.0},
        {"upscale_small", F, true, 8},
        {"work_size", I, 2000, 9, 500, 8000},
        {"max_turn", N, 90.0, 10, 0.0, 180.0},
        {"max_angle", N, 0.0, 11, 0.0, 90.0},
        {"engine", T, "contour", 53},
        {"corner_angle", N, 60.0, 12, 0.0, 180.0},
        {"curve_smooth", N, 1.5, 13, 0.0, 10.0},
        {"line_min", N, 10.0, 14, 0.0, 1000.0},
        {"line_band", N, 1.5, 15, 0.1, 10.0},
        {"min_segment", N, 1.5, 18, 0.0, 20.0},
        {"line_radius", N, 800.0, 17, 10.0, 100000.0},
        {"arc_tol", N, 1.0, 16, 0.0, 10.0},
        {"corner_sharpen", N, 0.0, 19, 0.0, 20.0},
        {"curve_unshrink", N, 0.0, 20, 0.0, 1.0},
        {"fills", N, 0.45, 22, 0.0, 1.0},
        {"shade", N, 3.5, 24, 0.0, 20.0},
        {"dirt", N, 150.0, 23, 0.0, 10000.0},
        {"wisp", N, 1.5, 21, 0.0, 20.0},
        {"underlap", N, 1.0, 25, 0.0, 10.0},
        {"fine_palette", F, false, 28},
        {"line_merge", N, 0.0, 29, 0.0, 50.0},
        {"antiring", F, false, 30},
        {"denoise", N, 0.0, 31, 0.0, 100.0},
        {"soft_merge", N, 0.0, 32, 0.0, 1.0},
        {"hairline", N, 0.0, 34, 0.0, 10.0},
        {"even_outline", N, 0.0, 35, 0.0, 20.0},
        {"align_edges", N, 0.0, 36, 0.0, 5.0},
        {"ink_merge", N, 0.0, 33, 0.0, 20.0},
        {"blend_band", N, 0.0, 37, 0.0, 20.0},
        {"flicker", N, 0.0, 38, 0.0, 20.0},
        {"dust", N, 0.0, 39, 0.0, 10000.0},
        {"shade_flat", N, 0.0, 40, 0.0, 100.0},
        {"drop_specks", F, false, 41},
        {"max_path_anchors", I, 0, 42, 0, NONE},
        {"ai_upscale", F, false, 45},
        {"remove_bg", F, false, 51},
        {"abut", F, false, 50},
        {"self_repair", F, false, 49},
        {"auto_preset", F, false, 48},
        {"split_icons", F, false, 47},
        {"straighten", N, 0.0, 46, 0.0, 10.0},
        {"fair_curves", N, 0.0, 52, 0.0, 10.0},
        {"small_loops", F, false, 44},
        {"bw_snap", N, 0.0, 43, 0.0, 20.0},
    };
    return t;
}

// The preset override lists, each in the documents' order.
const OptionMap DOC_ICON = {
    {"artboard_mp", 16.0}, {"bw_snap", 8.0},     {"ai_upscale", true},  {"small_loops", true},
    {"straighten", 1.5},   {"fair_curves", 0.6}, {"self_repair", true}, {"drop_specks", true},
};
// Order matters here, since the overrides are compared by position. A field not listed keeps its
// default; bw_snap, for one, stays at 0 although the icon preset sets it to 8.
const OptionMap DOC_ILLUSTRATION = {
    {"colors", 85},          {"palette", "limited"}, {"fine_palette", true},    {"fills", 0.0},
    {"smoothing", 0.25},     {"tolerance", 0.3},     {"work_size", 3700},       {"line_merge", 10.0},
    {"antiring", true},      {"wisp", 2.5},          {"denoise", 12.0},         {"soft_merge", 0.5},
    {"blend_band", 4.0},     {"flicker", 2.5},       {"dust", 60.0},            {"shade_flat", 18.0},
    {"ink_merge", 3.0},      {"corner_sharpen", 3.0}, {"hairline", 2.0},        {"even_outline", 5.0},
    {"align_edges", 1.25},   {"artboard_mp", 16.0},  {"drop_specks", true},     {"max_path_anchors", 1500},
    {"ai_upscale", true},    {"small_loops", true},  {"straighten", 1.5},       {"fair_curves", 0.6},
    {"self_repair", true},
};

// Works on its own copy, so the shared lists stay as they are, and keeps the entry's position. A
// key that is not in the list changes nothing and adds nothing.
OptionMap replaced(OptionMap m, const std::string& key, Value v) {
    for (auto& [k, val] : m)
        if (k == key) val = v;
    return m;
}
// Adds at the end without looking for the key, so it must be new to the list. For "auto" this puts
// the flag after the eight icon overrides.
OptionMap appended(OptionMap m, const std::string& key, Value v) {
    m.emplace_back(key, std::move(v));
    return m;
}

const std::vector<Preset>& doc_presets() {
    static const std::vector<Preset> t = {
        {"icon", DOC_ICON},
        {"illustration", DOC_ILLUSTRATION},
        {"illustration-medium", replaced(DOC_ILLUSTRATION, "colors", 30)},
        {"illustration-simple", replaced(DOC_ILLUSTRATION, "colors", 10)},
        {"auto", appended(DOC_ICON, "auto_preset", true)},
    };
    return t;
}

// Strict about the stored type: an integer in a Number field does not pass, even if its value is
// right.
bool has_kind(const Value& v, Kind k) {
    switch (k) {
    case Kind::Integer: return v.is_int();
    case Kind::Number: return v.is_double();
    case Kind::Flag: return v.is_bool();
    case Kind::Text: return v.is_text();
    }
    return false;
}

Value field_of(const OptionMap& m, const std::string& name) {
    for (const auto& [k, v] : m)
        if (k == name) return v;
    // Records a failure but lets the test go on with an empty value, because a fatal assertion
    // cannot be used in a function that returns something.
    ADD_FAILURE() << "no field " << name;
    return {};
}

}  // namespace

TEST(DocumentedOptions, FieldOrderKindsAndDefaults) {
    const auto& doc = doc_fields();
    ASSERT_EQ(doc.size(), 55u);
    ASSERT_EQ(option_names().size(), doc.size());
    const OptionMap defaults = TraceOptions().to_dict();
    // The loop indexes all three lists with the same i, so their sizes have to agree before it
    // starts.
    ASSERT_EQ(defaults.size(), doc.size());
    for (std::size_t i = 0; i < doc.size(); ++i) {
        SCOPED_TRACE(doc[i].name);
        EXPECT_EQ(option_names()[i], doc[i].name);
        EXPECT_EQ(defaults[i].first, doc[i].name);
        EXPECT_TRUE(has_kind(defaults[i].second, doc[i].kind)) << defaults[i].second.describe();
        EXPECT_EQ(defaults[i].second, doc[i].def) << defaults[i].second.describe();
    }
    // The defaults lie inside their ranges: validation leaves them alone.
    TraceOptions d;
    EXPECT_EQ(d.validate(), TraceOptions());
}

TEST(DocumentedOptions, EveryBoundClampsExactlyThere) {
    const double inf = std::numeric_limits<double>::infinity();
    const std::int64_t big = std::numeric_limits<std::int64_t>::max();
    const std::int64_t small = std::numeric_limits<std::int64_t>::min();
    for (const DocField& f : doc_fields()) {
        if (f.kind != Kind::Integer && f.kind != Kind::Number) continue;
        SCOPED_TRACE(f.name);
        // (given, expected) pairs around both bounds.
        std::vector<std::pair<Value, Value>> cases;
        if (f.kind == Kind::Integer) {
            const auto lo = (std::int64_t)f.lower;
            // With colors, whose lower bound is 1, the inputs 1, 0 and the smallest integer must
            // all give 1, and 2 must stay 2. The last pair shows that the clamp does not bite too
            // early.
            cases = {{lo, lo}, {lo - 1, lo}, {small, lo}, {lo + 1, lo + 1}};
            if (f.upper) {
                const auto hi = (std::int64_t)*f.upper;
                cases.insert(cases.end(), {{hi, hi}, {hi + 1, hi}, {big, hi}, {hi - 1, hi - 1}});
            } else {
                cases.push_back({big, big});
            }
        } else {
            // nextafter gives the closest double on either side of a bound. One such step outside
            // must land on the bound and one step inside must survive unchanged, so a bound that
            // is off by the smallest amount is noticed.
            const double lo = f.lower, hi = *f.upper;
            cases = {{lo, lo},
                     {std::nextafter(lo, -inf), lo},
                     {std::nextafter(lo, inf), std::nextafter(lo, inf)},
                     {-inf, lo},
                     {NaN, lo},
                     {hi, hi},
                     {std::nextafter(hi, inf), hi},
                     {std::nextafter(hi, -inf), std::nextafter(hi, -inf)},
                     {inf, hi}};
        }
        for (const auto& [in, out] : cases) {
            // Only the field under test is given; the others take their defaults, so nothing else
            // can cause a failure.
            const Value got = field_of(TraceOptions::from_dict({{f.name, in}}).to_dict(), f.name);
            EXPECT_EQ(got, out) << in.describe() << " gave " << got.describe();
        }
    }
}

TEST(DocumentedOptions, NumbersAreConvertedInTheDocumentedOrder) {
    // Every number and integer field holds a text that is no number; the
    // failure names the first of them in the order validation handles them.
    std::vector<const DocField*> left;
    for (const DocField& f : doc_fields())
        if (f.kind == Kind::Integer || f.kind == Kind::Number) left.push_back(&f);
    // 55 fields less 12 flags and 3 texts.
    ASSERT_EQ(left.size(), 40u);
    std::stable_sort(left.begin(), left.end(), [](const DocField* a, const DocField* b) { return a->order < b->order; });
    // Given in the reverse order, so the mapping's own order cannot decide it.
    std::vector<const DocField*> given(left.rbegin(), left.rend());
    // Each round expects the earliest remaining field to be reported, then removes it so that the
    // next one comes to the front. The mapping shrinks from 40 bad entries to one, which checks
    // the whole order and not just its start.
    for (const DocField* first : left) {
        OptionMap d;
        for (const DocField* g : given) d.emplace_back(g->name, "not a number");
        const std::string msg = error_of([&] { TraceOptions::from_dict(d); });
        // Searching backwards from position 0 can match only at the start, so this tests for a
        // prefix.
        EXPECT_EQ(msg.rfind(std::string(first->name) + " must be ", 0), 0u) << msg;
        given.erase(std::find(given.begin(), given.end(), first));
    }
}

TEST(DocumentedOptions, PresetsHoldTheFullOverrideLists) {
    const auto& doc = doc_presets();
    ASSERT_EQ(PRESETS().size(), doc.size());
    OptionMap defaults;
    for (const DocField& f : doc_fields()) defaults.emplace_back(f.name, f.def);
    for (std::size_t p = 0; p < doc.size(); ++p) {
        const auto& [name, overrides] = doc[p];
        SCOPED_TRACE(name);
        EXPECT_EQ(PRESETS()[p].first, name);
        const OptionMap& have = PRESETS()[p].second;
        EXPECT_EQ(have.size(), overrides.size());
        // A difference in size is reported above without stopping the test, so the loop keeps to
        // the shorter list.
        for (std::size_t i = 0; i < std::min(have.size(), overrides.size()); ++i) {
            EXPECT_EQ(have[i].first, overrides[i].first) << "override " << i;
            EXPECT_EQ(have[i].second, overrides[i].second) << overrides[i].first << ": " << have[i].second.describe();
        }
        // The preset's record: the documented defaults with its overrides.
        OptionMap want = defaults;
        // Each override replaces a default in place, so the expected record keeps the field order
        // and can be compared by index with the real one.
        for (const auto& [k, v] : overrides) want = replaced(want, k, v);
        const OptionMap got = TraceOptions::for_preset(name).to_dict();
        ASSERT_EQ(got.size(), want.size());
        for (std::size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].first, want[i].first);
            EXPECT_EQ(got[i].second, want[i].second) << got[i].first << ": " << got[i].second.describe();
        }
    }
    EXPECT_EQ(ILLUSTRATION(), DOC_ILLUSTRATION);
}
