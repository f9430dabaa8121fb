// The options record that steers one trace: 55 settings in a fixed order,
// five named presets, validation and the mapping form that crosses process
// boundaries.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/value.h"

namespace velkin::tracing {

// X(name, type, default) for every field, in field order.
#define VELKIN_TRACE_OPTION_FIELDS(X)            \
    X(colors, std::int64_t, 1)                   \
    X(palette, std::string, "full-tone")         \
    X(noise, std::int64_t, 25)                   \
    X(speck_colour, bool, true)                  \
    X(detail, double, 6.0)                       \
    X(corners, double, 1.15)                     \
    X(tolerance, double, 0.5)                    \
    X(smoothing, double, 0.5)                    \
    X(background, std::string, "white")          \
    X(size, std::int64_t, 0)                     \
    X(artboard_mp, double, 0.0)                  \
    X(upscale_small, bool, true)                 \
    X(work_size, std::int64_t, 2000)             \
    X(max_turn, double, 90.0)                    \
    X(max_angle, double, 0.0)                    \
    X(engine, std::string, "contour")            \
    X(corner_angle, double, 60.0)                \
    X(curve_smooth, double, 1.5)                 \
    X(line_min, double, 10.0)                    \
    X(line_band, double, 1.5)                    \
    X(min_segment, double, 1.5)                  \
    X(line_radius, double, 800.0)                \
    X(arc_tol, double, 1.0)                      \
    X(corner_sharpen, double, 0.0)               \
    X(curve_unshrink, double, 0.0)               \
    X(fills, double, 0.45)                       \
    X(shade, double, 3.5)                        \
    X(dirt, double, 150.0)                       \
    X(wisp, double, 1.5)                         \
    X(underlap, double, 1.0)                     \
    X(fine_palette, bool, false)                 \
    X(line_merge, double, 0.0)                   \
    X(antiring, bool, false)                     \
    X(denoise, double, 0.0)                      \
    X(soft_merge, double, 0.0)                   \
    X(hairline, double, 0.0)                     \
    X(even_outline, double, 0.0)                 \
    X(align_edges, double, 0.0)                  \
    X(ink_merge, double, 0.0)                    \
    X(blend_band, double, 0.0)                   \
    X(flicker, double, 0.0)                      \
    X(dust, double, 0.0)                         \
    X(shade_flat, double, 0.0)                   \
    X(drop_specks, bool, false)                  \
    X(max_path_anchors, std::int64_t, 0)         \
    X(ai_upscale, bool, false)                   \
    X(remove_bg, bool, false)                    \
    X(abut, bool, false)                         \
    X(self_repair, bool, false)                  \
    X(auto_preset, bool, false)                  \
    X(split_icons, bool, false)                  \
    X(straighten, double, 0.0)                   \
    X(fair_curves, double, 0.0)                  \
    X(small_loops, bool, false)                  \
    X(bw_snap, double, 0.0)

inline constexpr int OPTION_COUNT = 55;

struct TraceOptions;
using OptionMap = core::ValueMap;  // field name -> value, in order

struct TraceOptions {
#define VELKIN_DECLARE_FIELD(name, type, def) type name = def;
    VELKIN_TRACE_OPTION_FIELDS(VELKIN_DECLARE_FIELD)
#undef VELKIN_DECLARE_FIELD

    // Normalises the record in place and returns it: integers and numbers are
    // clamped into their ranges (NaN to the lower bound, infinity to the
    // upper), and engine, palette and background must be one of their
    // values (else ValueError, the first failing field of the three).
    // Fields handled before a failure keep their new values.
    TraceOptions& validate();

    // The preset's record, validated. Unknown names: ValueError.
    static TraceOptions for_preset(std::string_view name);

    // Exactly the 55 fields in field order, typed values (integers as int64,
    // numbers as double, flags as bool, texts as text). Not validated here.
    OptionMap to_dict() const;
    nlohmann::ordered_json to_json() const;

    // A record from the defaults with every entry whose key is a field name
    // applied (other keys are dropped), converted and validated. Values are
    // converted the way the command line, JSON and settings deliver them:
    // integers truncate toward zero (NaN or infinity fail, whole numbers beyond
    // the int64 range saturate), numbers take texts that spell a number, flags
    // take the truth of their value. A failed conversion is a ValueError.
    static TraceOptions from_dict(const OptionMap& d);
    static TraceOptions from_dict(const std::optional<OptionMap>& d);
    // JSON null or an empty object gives the default record; anything but an
    // object or null is a ValueError.
    static TraceOptions from_json(const nlohmann::ordered_json& j);

    // Sets one field from a loose value, converted (not clamped) as in
    // from_dict. Unknown names: KeyError.
    void set(std::string_view name, const core::Value& value);

    friend bool operator==(const TraceOptions&, const TraceOptions&) = default;
};

// Field names in field order.
const std::vector<std::string>& option_names();
bool is_option_name(std::string_view name);

// Preset name -> overrides, in order: icon, illustration,
// illustration-medium, illustration-simple, auto.
using Preset = std::pair<std::string, OptionMap>;
const std::vector<Preset>& PRESETS();
// The 29 overrides of the illustration preset.
const OptionMap& ILLUSTRATION();

// Fields that survive an automatic preset choice, in this order.
inline constexpr const char* AUTO_KEEP[] = {"split_icons", "background", "size", "engine"};

}  // namespace velkin::tracing
