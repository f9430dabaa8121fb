// JSON text as the local server speaks it: one line, ", " and ": " between
// elements, every character outside printable ASCII escaped (lower-case hex,
// surrogate pairs above U+FFFF); and a lenient reader of request bodies.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace velkin::desktop {

// The deepest nesting of arrays and objects a request body may have.
inline constexpr int JSON_MAX_DEPTH = 256;

// Single-line ASCII text of `value`, members in their own order. Floats are
// written as their shortest round-trip digits ("0.1", "1.0", "1e+16"), NaN and
// infinities as NaN / Infinity / -Infinity. A byte of a text that is not part
// of valid UTF-8 is written as the escape \udcXX of that byte, so a file name
// in another encoding still travels whole.
std::string json_line(const nlohmann::ordered_json& value);

// Parses UTF-8 JSON text; nothing when it is not valid JSON, not valid UTF-8
// or nested deeper than `max_depth`.
std::optional<nlohmann::ordered_json> parse_json(std::string_view text, int max_depth = JSON_MAX_DEPTH);

// A whole number as int() takes it from a JSON value: an integer, a finite
// float truncated, or a text that spells a decimal integer; nothing otherwise.
std::optional<long long> json_whole_number(const nlohmann::ordered_json& v);

}  // namespace velkin::desktop
