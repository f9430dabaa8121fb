// Advice texts about a finished conversion (Indonesian, shown to the user):
// a picture too small for a clean trace, a shaded picture traced with few
// inks, a result heavy for a vector editor, an icon sheet not recognised,
// a sparse picture under the automatic illustration choice.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "tracing/options.h"

namespace velkin::conversion {

// Longest side, in pixels, of a picture small enough for the AI enlargement.
inline constexpr std::int64_t UPSCALE_MAX = 2000;

// At most three texts, in rule order. `stats` is the result's statistics
// ("ai_upscale", "icons", "preset"; a missing key reads as none), `size` the
// source picture's (width, height), `options` those the trace used, and
// paths, anchors and colors the result's counts. Pure.
std::vector<std::string> tips(const nlohmann::ordered_json& stats, std::pair<std::int64_t, std::int64_t> size,
                              const tracing::TraceOptions& options, std::int64_t paths, std::int64_t anchors,
                              std::int64_t colors);

}  // namespace velkin::conversion
