/*
 * Turns JSON values into a single line of pure ASCII text and reads JSON text back under a nesting
 * limit. Writing walks the value recursively and appends to one string; object keys and string
 * values share the same escaping, which decodes UTF-8 and spells everything outside printable
 * ASCII as an escape. Reading measures the bracket depth before the parser sees the text, and
 * reports failure as an empty result. A separate helper draws whole numbers out of values of
 * several JSON types.
 */
#include "desktop/jsontext.h"

#include <cmath>
#include <cstdint>

#include "core/errors.h"
#include "core/format.h"

namespace velkin::desktop {

namespace {

void put_u16(std::string& out, unsigned v) {
    static const char* hex = "0123456789abcdef";
    out += "\\u";
    out += hex[(v >> 12) & 0xF];
    out += hex[(v >> 8) & 0xF];
    out += hex[(v >> 4) & 0xF];
    out += hex[v & 0xF];
}

// Length of the valid UTF-8 sequence at s[i] and its code point; 0 when the
// bytes there do not form one (overlong forms and surrogates included).
std::size_t utf8_at(std::string_view s, std::size_t i, std::uint32_t& cp) {
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    // The lead byte fixes the length and gives the top bits. C0 and C1 could only start overlong
    // forms, and F5 and up would pass U+10FFFF, so they are refused at once. E2 82 AC goes 0x2,
    // 0x82, 0x20AC.
    const unsigned c = b(i);
    std::size_t n;
    if (c < 0x80) {
        cp = c;
        return 1;
    } else if (c >= 0xC2 && c <= 0xDF) {
        n = 2;
        cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
        n = 3;
        cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4;
        cp = c & 0x07;
    } else {
        return 0;
    }
    if (i + n > s.size()) return 0;
    for (std::size_t k = 1; k < n; ++k) {
        if ((b(i + k) & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (b(i + k) & 0x3F);
    }
    // Some bad forms show only in the finished code point: E0 80 80 gives 0 (overlong), ED A0 80
    // gives D800 (a surrogate), F4 90 80 80 gives 110000 (out of range).
    if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF))
        return 0;
    return n;
}

void put_string(std::string& out, std::string_view s) {
    out += '"';
    for (std::size_t i = 0; i < s.size();) {
        std::uint32_t cp = 0;
        const std::size_t n = utf8_at(s, i, cp);
        if (n == 0) {
            put_u16(out, 0xDC00u + static_cast<unsigned char>(s[i]));
            ++i;
            continue;
        }
        i += n;
        switch (cp) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            default:
                if (cp >= 0x20 && cp <= 0x7E) {
                    out += static_cast<char>(cp);
                } else if (cp <= 0xFFFF) {
                    put_u16(out, cp);
                } else {
                    const std::uint32_t v = cp - 0x10000;
                    put_u16(out, 0xD800 + (v >> 10));
                    put_u16(out, 0xDC00 + (v & 0x3FF));
                }
        }
    }
    out += '"';
}

void put_value(std::string& out, const nlohmann::ordered_json& v) {
    using t = nlohmann::ordered_json::value_t;
    switch (v.type()) {
        case t::null: out += "null"; break;
        case t::boolean: out += v.get<bool>() ? "true" : "false"; break;
        case t::number_integer: out += std::to_string(v.get<std::int64_t>()); break;
        case t::number_unsigned: out += std::to_string(v.get<std::uint64_t>()); break;
        case t::number_float: {
            const double d = v.get<double>();
            // Only NaN differs from itself. The three words written here are not standard JSON, so
            // parse_json() does not accept them back.
            if (d != d) out += "NaN";
            else if (d == HUGE_VAL) out += "Infinity";
            else if (d == -HUGE_VAL) out += "-Infinity";
            else out += core::format_repr(d);
            break;
        }
        case t::string: put_string(out, v.get_ref<const std::string&>()); break;
        case t::array: {
            out += '[';
            bool first = true;
            for (const auto& e : v) {
                if (!first) out += ", ";
                first = false;
                put_value(out, e);
            }
            out += ']';
            break;
        }
        case t::object: {
            out += '{';
            bool first = true;
            for (auto it = v.begin(); it != v.end(); ++it) {
                if (!first) out += ", ";
                first = false;
                put_string(out, it.key());
                out += ": ";
                put_value(out, it.value());
            }
            out += '}';
            break;
        }
        case t::binary:
        case t::discarded: out += "null"; break;
    }
}

// The deepest nesting of brackets outside strings.
int nesting_depth(std::string_view text) {
    // A plain scan without recursion, so deep input costs no stack here. Brackets inside strings
    // do not count: {"a":["[["]} has depth 2. Unbalanced text is left for the parser to reject.
    int depth = 0, deepest = 0;
    bool in_string = false, escaped = false;
    for (const char c : text) {
        if (in_string) {
            if (escaped) escaped = false;
            else if (c == '\\') escaped = true;
            else if (c == '"') in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > deepest) deepest = depth;
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return deepest;
}

}  // namespace

std::string json_line(const nlohmann::ordered_json& value) {
    std::string out;
    put_value(out, value);
    return out;
}

std::optional<long long> json_whole_number(const nlohmann::ordered_json& v) {
    if (v.is_number_integer()) return v.get<long long>();
    if (v.is_number_unsigned()) {
        const auto u = v.get<unsigned long long>();
        if (u > static_cast<unsigned long long>(INT64_MAX)) return std::nullopt;
        return static_cast<long long>(u);
    }
    if (v.is_number_float()) {
        const double d = v.get<double>();
        // The bound lies just under 2^63 (about 9.22e18), which keeps the cast in range. The cast
        // cuts toward zero: 2.9 gives 2 and -2.9 gives -2.
        if (!std::isfinite(d) || std::fabs(d) >= 9.2e18) return std::nullopt;
        return static_cast<long long>(d);
    }
    // A string counts when core::parse_int64() accepts it. Booleans, null, arrays and objects fall
    // through to nothing.
    if (v.is_string()) {
        try {
            return core::parse_int64(v.get_ref<const std::string&>());
        } catch (const core::Error&) {
            return std::nullopt;
        }
    }
    return std::nullopt;
}

std::optional<nlohmann::ordered_json> parse_json(std::string_view text, int max_depth) {
    // A depth equal to max_depth is still accepted, and 0 admits only values without brackets. The
    // limit also bounds how deep put_value() recurses if the parsed value is written again.
    if (nesting_depth(text) > max_depth) return std::nullopt;
    auto v = nlohmann::ordered_json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
    // With exceptions turned off, the parser marks a syntax error by returning a discarded value.
    if (v.is_discarded()) return std::nullopt;
    return v;
}

}  // namespace velkin::desktop
