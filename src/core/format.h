// Locale-free number formatting and parsing (std::to_chars / std::from_chars)
// with Python's spellings: repr() of a float, format(x, 'g'), f'{x:.Nf}',
// int(text) and float(text). The locale is never consulted.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace velkin::core {

// Python repr(x) / str(x) of a float: the shortest digits that read back as
// the same double; fixed notation when the decimal exponent e satisfies
// -4 <= e < 16 ('0.0001', '100.0', '123456789012345.0'), otherwise
// scientific with at least two exponent digits ('1e+16', '1.5e-05',
// '5e-324'); whole values keep '.0'; 'inf', '-inf', 'nan', '-0.0'.
std::string format_repr(double x);

// Python format(x, '.<precision>g') (C's %.<precision>g): precision
// significant digits (0 counts as 1), trailing zeros removed; 'nan' never
// carries a sign.
std::string format_general(double x, int precision = 6);

// Python f'{x:.<decimals>f}': correctly rounded from the exact binary value
// (ties to even), e.g. 2.675 -> '2.67' because 2.675 is stored below it;
// negative values that round to zero keep the sign ('-0.00').
// decimals < 0 -> ValueError.
std::string format_fixed(double x, int decimals);

std::string format_int(std::int64_t v);

// Python int(text) with base 10: surrounding ASCII whitespace, an optional
// sign, decimal digits with single underscores allowed between digits
// ('1_000'). Values beyond int64 saturate to INT64_MIN / INT64_MAX (callers
// clamp afterwards). Anything else -> ValueError
// "invalid literal for int() with base 10: '<text>'" (the text as Python's
// repr shows it).
std::int64_t parse_int64(std::string_view text);

// Python float(text): surrounding ASCII whitespace, an optional sign, then
// digits with an optional fraction ('1.', '.5') and exponent, underscores
// between digits, or 'inf' / 'infinity' / 'nan' in any case. Overflow gives
// +-inf ('1e999'), underflow +-0.0. Anything else -> ValueError
// "could not convert string to float: '<text>'".
double parse_double(std::string_view text);

// Python repr() of a str: single quotes unless the text holds ' and no ",
// backslash escapes for \\, the quote, \t, \n, \r and \xNN for other control
// characters; other bytes (UTF-8 text) pass unchanged.
std::string repr_str(std::string_view text);

}  // namespace velkin::core
