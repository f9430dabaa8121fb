/*
 * Holds the set of trace options and turns loosely typed input, from option maps, JSON or named
 * presets, into a validated record. A field table ties each option name to a member pointer, so
 * setting, clamping and exporting visit the typed member instead of naming it. Input passes
 * through set(), which converts one value to the member's type, and then validate(), which clamps
 * numbers and rejects unlisted choice texts. set() alone does no range check, so code that calls
 * it directly must call validate() afterwards. The lookup tables are function-local statics, built
 * on first use and only read after that.
 */
#include "tracing/options.h"

#include <cmath>
#include <limits>
#include <map>

#include "core/errors.h"
#include "core/format.h"
#include "tracing/constants.h"

namespace velkin::tracing {

using core::Value;
using core::ValueError;

namespace {

using IntField = std::int64_t TraceOptions::*;
using NumField = double TraceOptions::*;
using FlagField = bool TraceOptions::*;
using TextField = std::string TraceOptions::*;
using FieldPtr = std::variant<IntField, NumField, FlagField, TextField>;

struct Field {
    const char* name;
    // The alternative held here is the option's type; std::visit uses it to pick conversion,
    // clamping or export at compile time.
    FieldPtr ptr;
};

// Expands the option list macro into one row per option, in declaration order. That order carries
// through to option_names(), to_dict() and to_json().
const std::vector<Field>& fields() {
    static const std::vector<Field> table = {
#define VELKIN_FIELD_ENTRY(name, type, def) {#name, FieldPtr(&TraceOptions::name)},
        VELKIN_TRACE_OPTION_FIELDS(VELKIN_FIELD_ENTRY)
#undef VELKIN_FIELD_ENTRY
    };
    return table;
}

// Returns null for an unknown name. The index stores pointers into the fields() table, which stays
// valid because that vector is never changed once built. The std::less<> comparator lets a
// string_view be looked up without building a string.
const Field* find_field(std::string_view name) {
    static const std::map<std::string, const Field*, std::less<>> index = [] {
        std::map<std::string, const Field*, std::less<>> m;
        for (const auto& f : fields()) m.emplace(f.name, &f);
        return m;
    }();
    auto it = index.find(name);
    return it == index.end() ? nullptr : it->second;
}

// Clamp order of validation (not quite the field order), with the ranges.
struct Rule {
    const char* name;
    double lower;
    // Empty means the option has no upper limit.
    std::optional<double> upper;
};
constexpr double NO_UPPER = std::numeric_limits<double>::quiet_NaN();

// Each name here must also be in fields(), because validate() uses the lookup result without a
// null test. A new option needs a row here as well: from_dict() walks this table, so an option
// without one would be dropped from its input. Row order decides which conversion error is
// reported first.
const std::vector<Rule>& rules() {
    static const std::vector<Rule> table = [] {
        struct Raw {
            const char* name;
            double lower, upper;  // NaN upper: none; flags carry no range
        };
        // The 0, 0 pair on flag and text options is a placeholder that validate() never reads. On
        // a numeric option the same pair would force the value to zero.
        const Raw raw[] = {
            {"colors", 1, 100},          {"noise", 0, NO_UPPER},       {"corners", 0.0, 1.334},
            {"tolerance", 0.0, 5.0},     {"smoothing", 0.0, 5.0},      {"size", 0, NO_UPPER},
            {"artboard_mp", 0.0, 60.0},  {"upscale_small", 0, 0},      {"work_size", 500, 8000},
            {"max_turn", 0.0, 180.0},    {"max_angle", 0.0, 90.0},     {"corner_angle", 0.0, 180.0},
            {"curve_smooth", 0.0, 10.0}, {"line_min", 0.0, 1000.0},    {"line_band", 0.1, 10.0},
            {"arc_tol", 0.0, 10.0},      {"line_radius", 10.0, 100000.0}, {"min_segment", 0.0, 20.0},
            {"corner_sharpen", 0.0, 20.0}, {"curve_unshrink", 0.0, 1.0}, {"wisp", 0.0, 20.0},
            {"fills", 0.0, 1.0},         {"dirt", 0.0, 10000.0},       {"shade", 0.0, 20.0},
            {"underlap", 0.0, 10.0},     {"speck_colour", 0, 0},       {"detail", 0.0, 1000.0},
            {"fine_palette", 0, 0},      {"line_merge", 0.0, 50.0},    {"antiring", 0, 0},
            {"denoise", 0.0, 100.0},     {"soft_merge", 0.0, 1.0},     {"ink_merge", 0.0, 20.0},
            {"hairline", 0.0, 10.0},     {"even_outline", 0.0, 20.0},  {"align_edges", 0.0, 5.0},
            {"blend_band", 0.0, 20.0},   {"flicker", 0.0, 20.0},       {"dust", 0.0, 10000.0},
            {"shade_flat", 0.0, 100.0},  {"drop_specks", 0, 0},        {"max_path_anchors", 0, NO_UPPER},
            {"bw_snap", 0.0, 20.0},      {"small_loops", 0, 0},        {"ai_upscale", 0, 0},
            {"straighten", 0.0, 10.0},   {"split_icons", 0, 0},        {"auto_preset", 0, 0},
            {"self_repair", 0, 0},       {"abut", 0, 0},               {"remove_bg", 0, 0},
            {"fair_curves", 0.0, 10.0},  {"engine", 0, 0},             {"palette", 0, 0},
            {"background", 0, 0},
        };
        std::vector<Rule> out;
        for (const auto& r : raw) {
            std::optional<double> up;
            // NaN marks a missing bound only in the raw rows. It becomes an empty optional here,
            // because a comparison with NaN is false and the clamp would then return NaN itself.
            if (!std::isnan(r.upper)) up = r.upper;
            out.push_back({r.name, r.lower, up});
        }
        return out;
    }();
    return table;
}

// The clamp keeps a value only when it is strictly inside a bound, so NaN
// lands on the lower bound and infinity on the upper.
double clamp_number(double v, double lo, const std::optional<double>& hi) {
    // Written as "keep if greater" on purpose: NaN fails the comparison and takes the lower bound.
    // Swapping the test to v < lo would let NaN through.
    v = (v > lo) ? v : lo;
    if (hi) v = (v < *hi) ? v : *hi;
    return v;
}

// Bounds are cut to whole numbers before comparing, so the value itself never passes through
// double and large integers stay exact. With bounds 500 and 8000, 9000 becomes 8000 and 100
// becomes 500.
std::int64_t clamp_int(std::int64_t v, double lo, const std::optional<double>& hi) {
    const auto l = (std::int64_t)lo;
    v = (v > l) ? v : l;
    if (hi) {
        const auto h = (std::int64_t)*hi;
        v = (v < h) ? v : h;
    }
    return v;
}

// Casting a double outside the 64-bit range is undefined behaviour, so both ends are caught first.
// The upper literal rounds to 2^63 as a double, one above the largest integer, which is why the
// test includes equality.
std::int64_t saturate_whole(double d) {
    // d is finite and already truncated.
    if (d >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
    if (d <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
    return (std::int64_t)d;
}

[[noreturn]] void conversion_failed(std::string_view field, const Value& v, const char* what) {
    throw ValueError(std::string(field) + " must be " + what + ", not " + v.describe());
}

// Fractions are cut toward zero, so 2.9 gives 2 and -2.9 gives -2. NaN and infinity are rejected
// because they have no whole value, and huge finite numbers saturate. A value of any other kind
// ends in a ValueError.
std::int64_t to_integer(std::string_view field, const Value& v) {
    if (v.is_bool()) return std::get<bool>(v.v) ? 1 : 0;
    if (v.is_int()) return std::get<std::int64_t>(v.v);
    if (v.is_double()) {
        double d = std::get<double>(v.v);
        if (!std::isfinite(d)) conversion_failed(field, v, "a whole number");
        return saturate_whole(std::trunc(d));
    }
    if (v.is_text()) {
        try {
            return core::parse_int64(std::get<std::string>(v.v));
        } catch (const ValueError&) {
            // Replaces the parser's error with one that names the option and describes the value
            // given.
            conversion_failed(field, v, "a whole number");
        }
    }
    conversion_failed(field, v, "a whole number");
}

// Unlike to_integer(), this lets a NaN or infinite double through, leaving validate() to bring it
// to a bound. Integers beyond 2^53 may be rounded.
double to_number(std::string_view field, const Value& v) {
    if (v.is_bool()) return std::get<bool>(v.v) ? 1.0 : 0.0;
    if (v.is_int()) return (double)std::get<std::int64_t>(v.v);
    if (v.is_double()) return std::get<double>(v.v);
    if (v.is_text()) {
        try {
            return core::parse_double(std::get<std::string>(v.v));
        } catch (const ValueError&) {
            conversion_failed(field, v, "a number");
        }
    }
    conversion_failed(field, v, "a number");
}

// Formats the half-open range as ('a', 'b'); an empty range gives ().
std::string choices_text(const char* const* begin, const char* const* end) {
    std::string out = "(";
    for (auto it = begin; it != end; ++it) {
        if (it != begin) out += ", ";
        out += "'";
        out += *it;
        out += "'";
    }
    return out + ")";
}

// The match is exact, including case. A text option has no nearest legal value to fall back on, so
// a mismatch throws instead of being adjusted.
template <std::size_t N>
void check_choice(const std::string& value, const char* field, const std::array<const char*, N>& allowed) {
    for (const char* a : allowed)
        if (value == a) return;
    throw ValueError(std::string(field) + " must be one of " + choices_text(allowed.data(), allowed.data() + N));
}

}  // namespace

// Works in place and returns the same object so that calls can be chained. Choices are checked
// after the clamps, so when one throws, the numbers have already been adjusted.
TraceOptions& TraceOptions::validate() {
    for (const Rule& r : rules()) {
        const Field* f = find_field(r.name);
        std::visit(
            [&](auto ptr) {
                using T = std::remove_reference_t<decltype(this->*ptr)>;
                // The branch must be chosen at compile time, since the clamp calls would not
                // compile for a text member. Flags and texts match neither branch and stay as they
                // are.
                if constexpr (std::is_same_v<T, std::int64_t>) {
                    this->*ptr = clamp_int(this->*ptr, r.lower, r.upper);
                } else if constexpr (std::is_same_v<T, double>) {
                    this->*ptr = clamp_number(this->*ptr, r.lower, r.upper);
                }
            },
            f->ptr);
    }
    check_choice(engine, "engine", ENGINES);
    check_choice(palette, "palette", PALETTES);
    check_choice(background, "background", BACKGROUNDS);
    return *this;
}

// Converts and stores one option without clamping it. An unknown name throws KeyError, and a
// failed numeric conversion throws before the assignment, so the old value stays. Flags accept any
// value through its truthiness.
void TraceOptions::set(std::string_view name, const Value& value) {
    const Field* f = find_field(name);
    if (!f) throw core::KeyError("'" + std::string(name) + "' is not a trace option");
    std::visit(
        [&](auto ptr) {
            using T = std::remove_reference_t<decltype(this->*ptr)>;
            if constexpr (std::is_same_v<T, std::int64_t>) {
                this->*ptr = to_integer(name, value);
            } else if constexpr (std::is_same_v<T, double>) {
                this->*ptr = to_number(name, value);
            } else if constexpr (std::is_same_v<T, bool>) {
                this->*ptr = value.truthy();
            } else {
                // Anything but a text is never one of the allowed values; its
                // description (never a bare word) keeps it so until validation.
                this->*ptr = value.is_text() ? std::get<std::string>(value.v) : value.describe();
            }
        },
        f->ptr);
}

// Starts from the defaults and overrides what the map supplies. Unknown names are skipped
// silently, and when a name is repeated the last entry wins, because later pointers overwrite
// earlier ones. The pointers refer to elements of d, so nothing is copied before conversion.
TraceOptions TraceOptions::from_dict(const OptionMap& d) {
    std::map<std::string, const Value*, std::less<>> given;
    for (const auto& [k, v] : d)
        if (find_field(k)) given[k] = &v;
    TraceOptions rec;
    // Convert in the order validation handles the fields, so the first field
    // that cannot be converted is the one reported.
    for (const Rule& r : rules()) {
        auto it = given.find(r.name);
        if (it != given.end()) rec.set(r.name, *it->second);
    }
    // Choice texts are checked only here, so a number that cannot be converted is reported ahead
    // of a bad choice.
    return rec.validate();
}

// An absent map gives the same result as an empty one: the validated defaults.
TraceOptions TraceOptions::from_dict(const std::optional<OptionMap>& d) {
    return d ? from_dict(*d) : from_dict(OptionMap{});
}

// JSON null means defaults, while any other non-object, such as an array, is an error. Values are
// converted for all keys before from_dict() discards the unknown ones.
TraceOptions TraceOptions::from_json(const nlohmann::ordered_json& j) {
    if (j.is_null()) return from_dict(OptionMap{});
    if (!j.is_object()) throw ValueError("trace options must be a mapping");
    OptionMap d;
    for (auto it = j.begin(); it != j.end(); ++it) d.emplace_back(it.key(), core::from_json(it.value()));
    return from_dict(d);
}

// Exports every field, including those still at their defaults, with its native type kept in the
// Value.
OptionMap TraceOptions::to_dict() const {
    OptionMap out;
    out.reserve(OPTION_COUNT);
    for (const Field& f : fields()) {
        std::visit([&](auto ptr) { out.emplace_back(f.name, Value(this->*ptr)); }, f.ptr);
    }
    return out;
}

nlohmann::ordered_json TraceOptions::to_json() const {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    for (const auto& [k, v] : to_dict()) j[k] = core::to_json(v);
    return j;
}

// Applies the preset's overrides to a default record, then validates. Names must match exactly.
// Unlike from_dict(), a misspelt option in a preset table is not skipped: set() throws KeyError.
TraceOptions TraceOptions::for_preset(std::string_view name) {
    for (const auto& [pname, overrides] : PRESETS()) {
        if (pname != name) continue;
        TraceOptions rec;
        for (const auto& [k, v] : overrides) rec.set(k, v);
        return rec.validate();
    }
    std::vector<const char*> names;
    // The loop must bind by reference: the stored pointers lead into the static preset table,
    // whereas a copy of the pair would leave them dangling.
    for (const auto& p : PRESETS()) names.push_back(p.first.c_str());
    throw ValueError("preset must be one of " + choices_text(names.data(), names.data() + names.size()));
}

const std::vector<std::string>& option_names() {
    static const std::vector<std::string> names = [] {
        std::vector<std::string> out;
        for (const auto& f : fields()) out.emplace_back(f.name);
        return out;
    }();
    return names;
}

bool is_option_name(std::string_view name) { return find_field(name) != nullptr; }

// Lists overrides only; options not named here keep their defaults. It is also the base from which
// PRESETS() derives the reduced-colour variants.
const OptionMap& ILLUSTRATION() {
    static const OptionMap table = {
        {"colors", 85},
        {"palette", "limited"},
        {"fine_palette", true},
        {"fills", 0.0},
        {"smoothing", 0.25},
        {"tolerance", 0.3},
        {"work_size", 3700},
        {"line_merge", 10.0},
        {"antiring", true},
        {"wisp", 2.5},
        {"denoise", 12.0},
        {"soft_merge", 0.5},
        {"blend_band", 4.0},
        {"flicker", 2.5},
        {"dust", 60.0},
        {"shade_flat", 18.0},
        {"ink_merge", 3.0},
        {"corner_sharpen", 3.0},
        {"hairline", 2.0},
        {"even_outline", 5.0},
        {"align_edges", 1.25},
        {"artboard_mp", ARTBOARD_MP},
        {"drop_specks", true},
        {"max_path_anchors", 1500},
        {"ai_upscale", true},
        {"small_loops", true},
        {"straighten", 1.5},
        {"fair_curves", 0.6},
        {"self_repair", true},
    };
    return table;
}

const std::vector<Preset>& PRESETS() {
    static const std::vector<Preset> table = [] {
        const OptionMap icon = {
            {"artboard_mp", ARTBOARD_MP}, {"bw_snap", 8.0},   {"ai_upscale", true},
            {"small_loops", true},        {"straighten", 1.5}, {"fair_curves", 0.6},
            {"self_repair", true},        {"drop_specks", true},
        };
        // Takes the base map by value, so the shared source stays unchanged. An existing key is
        // replaced in place, as when "colors" goes from 85 to 30; a missing one, such as
        // "auto_preset" in icon, is appended. Either way no key is duplicated.
        auto with = [](OptionMap base, const char* key, Value v) {
            for (auto& [k, val] : base)
                if (k == key) {
                    val = v;
                    return base;
                }
            base.emplace_back(key, v);
            return base;
        };
        return std::vector<Preset>{
            {"icon", icon},
            {"illustration", ILLUSTRATION()},
            {"illustration-medium", with(ILLUSTRATION(), "colors", 30)},
            {"illustration-simple", with(ILLUSTRATION(), "colors", 10)},
            {"auto", with(icon, "auto_preset", true)},
        };
    }();
    return table;
}

}  // namespace velkin::tracing
