/*
 * Converts numbers to text and back, and quotes text for error messages. The float writers hand
 * inf and nan to a shared helper, and the repr form lays out the digits of std::to_chars itself.
 * Both parsers strip whitespace, take the sign and check the grammar by hand; the integer one adds
 * up its value directly, while the float one rebuilds a clean text for std::from_chars. A refused
 * text is quoted by repr_str inside a ValueError. No state is kept between calls.
 */
#include "core/format.h"

#include "core/errors.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>
#include <vector>

namespace velkin::core {

namespace {

// The whitespace Python's int() and float() strip from ASCII text:
// space, \t, \n, \v, \f, \r.
bool is_py_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The result is a view into the caller's text, so it lives no longer than that text; input of
// whitespace alone gives an empty view.
std::string_view strip(std::string_view s) {
    std::size_t b = 0, e = s.size();
    while (b < e && is_py_space(s[b])) ++b;
    while (e > b && is_py_space(s[e - 1])) --e;
    return s.substr(b, e - b);
}

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Only a is folded, so lower_b must already be in lower case.
bool equals_ignore_case(std::string_view a, std::string_view lower_b) {
    if (a.size() != lower_b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower_b[i]) return false;
    return true;
}

// An underscore is allowed only between two digits.
bool underscore_ok(std::string_view s, std::size_t i) {
    return i > 0 && i + 1 < s.size() && is_digit(s[i - 1]) && is_digit(s[i + 1]);
}

// Reads digits (with underscores) from s[pos], appending them to out.
// Returns the number of digits read.
std::size_t read_digits(std::string_view s, std::size_t& pos, std::string& out, bool& bad) {
    std::size_t count = 0;
    while (pos < s.size()) {
        const char c = s[pos];
        if (is_digit(c)) {
            out.push_back(c);
            ++count;
        } else if (c == '_') {
            // A misplaced underscore only sets the flag and reading goes on; bad is never cleared
            // here, so one flag can serve several calls and be tested once at the end.
            if (!underscore_ok(s, pos)) bad = true;
        } else {
            break;
        }
        ++pos;
    }
    return count;
}

// Truncate to n code points (UTF-8), as Python's "%.200R" does.
std::string cut_code_points(std::string s, std::size_t n) {
    std::size_t points = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        // UTF-8 continuation bytes have the form 10xxxxxx and are not counted, so the cut falls
        // just before a lead byte and never splits a character.
        if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
            if (points == n) {
                s.resize(i);
                break;
            }
            ++points;
        }
    }
    return s;
}

// The cut comes after the quoting, so the opening quote counts towards the 200 and a long text
// loses its closing quote.
[[noreturn]] void bad_int(std::string_view text) {
    throw ValueError("invalid literal for int() with base 10: " + cut_code_points(repr_str(text), 200));
}

[[noreturn]] void bad_float(std::string_view text) {
    throw ValueError("could not convert string to float: " + repr_str(text));
}

// NaN is tested first because its comparison with 0 is false, which would otherwise print it as
// inf.
std::string nonfinite(double x) {
    if (std::isnan(x)) return "nan";
    return x < 0 ? "-inf" : "inf";
}

}  // namespace

std::string format_repr(double x) {
    if (!std::isfinite(x)) return nonfinite(x);
    char buf[64];
    // Without a precision argument to_chars writes the shortest digits that read back as the same
    // double, at most 17, so 64 bytes are ample.
    const auto res = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
    const std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));

    // sci is "[-]d[.ddd]e(+|-)XX": split into sign, digits and exponent.
    std::size_t pos = 0;
    // The sign is taken from the text, not from x < 0, so that -0.0 keeps its minus.
    const bool negative = sci[0] == '-';
    if (negative) ++pos;
    std::string digits;
    for (; sci[pos] != 'e'; ++pos)
        if (sci[pos] != '.') digits.push_back(sci[pos]);
    ++pos;  // 'e'
    const bool exp_negative = sci[pos] == '-';
    ++pos;
    int exp = 0;
    for (; pos < sci.size(); ++pos) exp = exp * 10 + (sci[pos] - '0');
    if (exp_negative) exp = -exp;

    std::string out = negative ? "-" : "";
    const int nd = static_cast<int>(digits.size());
    if (exp >= -4 && exp < 16) {
        if (exp >= 0) {
            // All digits lie before the point: 1500.0 arrives as 1.5e+03, so digits is "15" and
            // exp is 3, two zeros are added and the result is "1500.0".
            if (nd <= exp + 1) {
                out += digits;
                out.append(static_cast<std::size_t>(exp + 1 - nd), '0');
                out += ".0";
            } else {
                // The point falls inside the digits: 12.5 has digits "125" and exp 1, so two
                // digits go before it.
                out.append(digits, 0, static_cast<std::size_t>(exp + 1));
                out += '.';
                out.append(digits, static_cast<std::size_t>(exp + 1));
            }
        } else {
            out += "0.";
            // For 0.00015 the exponent is -4, so three zeros stand between the point and "15".
            out.append(static_cast<std::size_t>(-exp - 1), '0');
            out += digits;
        }
    } else {
        out += digits[0];
        if (nd > 1) {
            out += '.';
            out.append(digits, 1);
        }
        out += exp < 0 ? "e-" : "e+";
        const int a = exp < 0 ? -exp : exp;
        // Pads the exponent to two digits, as in 1.5e-05.
        if (a < 10) out += '0';
        out += std::to_string(a);
    }
    return out;
}

std::string format_general(double x, int precision) {
    if (precision < 0) throw ValueError("precision must not be negative");
    if (!std::isfinite(x)) return nonfinite(x);
    std::vector<char> buf(static_cast<std::size_t>(precision) + 32);
    const auto res = std::to_chars(buf.data(), buf.data() + buf.size(), x, std::chars_format::general, precision);
    return std::string(buf.data(), res.ptr);
}

std::string format_fixed(double x, int decimals) {
    if (decimals < 0) throw ValueError("decimals must not be negative");
    if (!std::isfinite(x)) return nonfinite(x);
    // The largest double has 309 digits before the point; 330 leaves room for them, the sign and
    // the point.
    std::vector<char> buf(static_cast<std::size_t>(decimals) + 330);
    const auto res = std::to_chars(buf.data(), buf.data() + buf.size(), x, std::chars_format::fixed, decimals);
    return std::string(buf.data(), res.ptr);
}

std::string format_int(std::int64_t v) {
    char buf[24];
    const auto res = std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, res.ptr);
}

std::int64_t parse_int64(std::string_view text) {
    const std::string_view s = strip(text);
    std::size_t pos = 0;
    bool negative = false;
    if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
        negative = s[pos] == '-';
        ++pos;
    }
    // Refuses empty text, whitespace alone and a lone sign.
    if (pos >= s.size()) bad_int(text);
    constexpr std::uint64_t limit = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t magnitude = 0;
    bool overflow = false;
    std::size_t digits = 0;
    for (; pos < s.size(); ++pos) {
        const char c = s[pos];
        if (is_digit(c)) {
            const auto d = static_cast<std::uint64_t>(c - '0');
            // Tests before multiplying, so magnitude never wraps. After an overflow the loop still
            // runs to the end, because a later bad character must be refused and not saturated.
            if (magnitude > (limit - d) / 10)
                overflow = true;
            else
                magnitude = magnitude * 10 + d;
            ++digits;
        } else if (c == '_' && underscore_ok(s, pos)) {
            continue;
        } else {
            bad_int(text);
        }
    }
    if (digits == 0) bad_int(text);

    constexpr std::uint64_t max_pos = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    if (negative) {
        if (overflow || magnitude > max_pos + 1) return std::numeric_limits<std::int64_t>::min();
        // The magnitude 2^63 belongs to INT64_MIN but does not fit a positive int64, so it is
        // returned directly and never reaches the cast and negation below.
        if (magnitude == max_pos + 1) return std::numeric_limits<std::int64_t>::min();
        return -static_cast<std::int64_t>(magnitude);
    }
    if (overflow || magnitude > max_pos) return std::numeric_limits<std::int64_t>::max();
    return static_cast<std::int64_t>(magnitude);
}

double parse_double(std::string_view text) {
    const std::string_view s = strip(text);
    std::size_t pos = 0;
    bool negative = false;
    if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
        negative = s[pos] == '-';
        ++pos;
    }
    // The special words must fill the whole rest of the text; a partial match such as "info" goes
    // on to the digit rules and is refused there.
    const std::string_view word = s.substr(pos);
    if (equals_ignore_case(word, "inf") || equals_ignore_case(word, "infinity")) {
        return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
    }
    if (equals_ignore_case(word, "nan")) {
        const double nan = std::numeric_limits<double>::quiet_NaN();
        return negative ? -nan : nan;
    }

    // [digits][.digits][(e|E)[sign]digits], at least one mantissa digit.
    std::string clean = negative ? "-" : "";
    bool bad = false;
    std::string int_digits, frac_digits;
    read_digits(s, pos, int_digits, bad);
    if (pos < s.size() && s[pos] == '.') {
        ++pos;
        read_digits(s, pos, frac_digits, bad);
    }
    if (int_digits.empty() && frac_digits.empty()) bad_float(text);
    // The rebuilt text drops a plus sign, which from_chars does not accept, and the underscores:
    // "+1_0.5e3" becomes "10.5e3".
    clean += int_digits;
    clean += '.';
    clean += frac_digits;
    long long exp10 = 0;
    if (pos < s.size() && (s[pos] == 'e' || s[pos] == 'E')) {
        ++pos;
        bool exp_negative = false;
        if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
            exp_negative = s[pos] == '-';
            ++pos;
        }
        std::string exp_digits;
        if (read_digits(s, pos, exp_digits, bad) == 0) bad_float(text);
        for (char c : exp_digits) {
            // Growth stops once the value reaches 1000000000, so a very long exponent cannot
            // overflow exp10.
            if (exp10 < 1000000000LL) exp10 = exp10 * 10 + (c - '0');  // far beyond any double
        }
        if (exp_negative) exp10 = -exp10;
        clean += 'e';
        clean += std::to_string(exp10);
    }
    // Catches misplaced underscores and leftover characters, as in "1__0" or "1.5x".
    if (bad || pos != s.size()) bad_float(text);

    double value = 0.0;
    const auto res = std::from_chars(clean.data(), clean.data() + clean.size(), value, std::chars_format::general);
    if (res.ptr != clean.data() + clean.size()) bad_float(text);
    // On this error from_chars leaves value unchanged, so the result has to be chosen here.
    if (res.ec == std::errc::result_out_of_range) {
        // Decide between overflow and underflow by the decimal magnitude:
        // the position of the first non-zero digit relative to the point.
        long long magnitude;
        const std::size_t lead = int_digits.find_first_not_of('0');
        if (lead != std::string::npos) {
            // For "1e999" this is 1 + 999 = 1000, above zero, hence infinity.
            magnitude = static_cast<long long>(int_digits.size() - lead) + exp10;
        } else {
            const std::size_t first = frac_digits.find_first_not_of('0');
            // For "0.001e-400" two zeros follow the point, giving -2 - 400 = -402, hence zero.
            magnitude = -static_cast<long long>(first == std::string::npos ? 0 : first) + exp10;
        }
        value = magnitude > 0 ? std::numeric_limits<double>::infinity() : 0.0;
        // The sign inside clean was lost with the failed conversion, so it is applied again; a
        // negative underflow gives -0.0.
        if (negative) value = -value;
    } else if (res.ec != std::errc()) {
        bad_float(text);
    }
    return value;
}

std::string repr_str(std::string_view text) {
    const bool has_single = text.find('\'') != std::string_view::npos;
    const bool has_double = text.find('"') != std::string_view::npos;
    // With both kinds of quote in the text, single quotes enclose it and the inner ones are
    // escaped.
    const char quote = (has_single && !has_double) ? '"' : '\'';
    std::string out;
    out.reserve(text.size() + 2);
    out += quote;
    static constexpr char hex[] = "0123456789abcdef";
    for (char ch : text) {
        // The unsigned value keeps UTF-8 bytes from 0x80 up out of the control range where char is
        // signed, and makes the table index below valid: 0x1b gives "\x1b".
        const auto c = static_cast<unsigned char>(ch);
        if (ch == quote || ch == '\\') {
            out += '\\';
            out += ch;
        } else if (ch == '\t') {
            out += "\\t";
        } else if (ch == '\n') {
            out += "\\n";
        } else if (ch == '\r') {
            out += "\\r";
        } else if (c < 0x20 || c == 0x7f) {
            out += "\\x";
            out += hex[c >> 4];
            out += hex[c & 0xf];
        } else {
            out += ch;
        }
    }
    out += quote;
    return out;
}

}  // namespace velkin::core
