/*
 * Pins the text forms of numbers and strings to Python's conventions, in both directions.
 * Formatting is checked as shortest round-trip, general, fixed and integer output; parsing is
 * checked for accepted spellings, range limits and the exact wording of errors. A randomized test
 * joins the two halves by parsing back what format_repr wrote. Doubles are compared by their bits
 * where the sign of zero matters.
 */
#include "core/format.h"

#include "core/errors.h"
#include "core/random.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

using namespace velkin::core;

namespace {

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr double INF = std::numeric_limits<double>::infinity();

// Serves both directions: the formatting tests feed x and expect text, while the parsing test
// feeds text and expects x.
struct NumText {
    double x;
    const char* text;
};

// Only ValueError is turned into text. Another exception type escapes and fails the test, and a
// call that does not throw yields a marker that matches no expected message.
template <class F>
std::string value_error_text(F f) {
    try {
        f();
    } catch (const ValueError& e) {
        return e.what();
    }
    return "<no error>";
}

}  // namespace

TEST(FormatRepr, MatchesPythonRepr) {
    // The output is the shortest digit string that reads back as the same double. Plain notation
    // holds from 0.0001 up to just below 1e16; outside that range an exponent of at least two
    // digits appears, as in 1e-05. Whole numbers keep ".0", and the sign of a NaN is dropped while
    // that of -0.0 stays.
    for (NumText c : std::vector<NumText>{{0.1, "0.1"},
                                          {1e16, "1e+16"},
                                          {1e-5, "1e-05"},
                                          {123456789012345678.0, "1.2345678901234568e+17"},
                                          {5e-324, "5e-324"},
                                          {1.0, "1.0"},
                                          {100.0, "100.0"},
                                          {-0.0, "-0.0"},
                                          {0.0001, "0.0001"},
                                          {2.5e-05, "2.5e-05"},
                                          {0.00012, "0.00012"},
                                          {1e15, "1000000000000000.0"},
                                          {9999999999999998.0, "9999999999999998.0"},
                                          {123456789012345.6, "123456789012345.6"},
                                          {1.7976931348623157e308, "1.7976931348623157e+308"},
                                          {-1.5, "-1.5"},
                                          {1.0 / 3.0, "0.3333333333333333"},
                                          {INF, "inf"},
                                          {-INF, "-inf"},
                                          {-NaN, "nan"}})
        EXPECT_EQ(format_repr(c.x), c.text);
}

TEST(FormatRepr, RoundTripsThroughParseDouble) {
    // The fixed seed makes a failure repeatable.
    Rng rng(11);
    for (int i = 0; i < 20000; ++i) {
        // Random bit patterns, unlike uniform random values, spread over the whole exponent range,
        // so very large and very small doubles are both covered.
        const std::uint64_t bits = rng.next_u64();
        double x;
        std::memcpy(&x, &bits, sizeof x);
        // NaN would not survive a bit comparison, since its text carries neither sign nor payload.
        if (!std::isfinite(x)) continue;
        const std::string text = format_repr(x);
        const double back = parse_double(text);
        // Comparing bits also catches a lost minus sign on zero, which == would let through.
        ASSERT_EQ(std::memcmp(&back, &x, sizeof x), 0) << text;
    }
}

TEST(FormatNumbers, GeneralFixedAndInt) {
    // The default is six significant digits with trailing zeros removed, so 1234567 becomes
    // 1.23457e+06 and 0.1 + 0.2 becomes 0.3. 1e-320 is subnormal: the nearest storable value is
    // 2024 steps of about 4.94e-324, which prints as 9.99989e-321.
    for (NumText c : std::vector<NumText>{{0.0001, "0.0001"},
                                          {0.00001, "1e-05"},
                                          {123456, "123456"},
                                          {1234567, "1.23457e+06"},
                                          {100.0, "100"},
                                          {-0.0, "-0"},
                                          {0.1 + 0.2, "0.3"},
                                          {1e-320, "9.99989e-321"},
                                          {-NaN, "nan"},
                                          {-INF, "-inf"}})
        EXPECT_EQ(format_general(c.x), c.text);
    // With three digits the decimal exponent 3 is no longer below the precision, which forces
    // exponent form.
    EXPECT_EQ(format_general(1234.5, 3), "1.23e+03");
    EXPECT_EQ(format_general(0.000123456, 3), "0.000123");
    // 25 lies exactly between 2e+01 and 3e+01, and the tie goes to the even digit.
    EXPECT_EQ(format_general(25, 1), "2e+01");
    // A precision of zero counts as one significant digit.
    EXPECT_EQ(format_general(1.0, 0), "1");

    // Rounded from the exact binary value: 2.675 and 1.005 lie just below.
    for (NumText c : std::vector<NumText>{{2.675, "2.67"},
                                          {0.125, "0.12"},
                                          {0.375, "0.38"},
                                          {1.005, "1.00"},
                                          {-0.001, "-0.00"},
                                          {2.5, "2.50"},
                                          {1e20, "100000000000000000000.00"},
                                          {NaN, "nan"}})
        EXPECT_EQ(format_fixed(c.x, 2), c.text);
    // These halves are exact in binary, so ties go to the even neighbour: 2.5 and 1.5 both give 2.
    EXPECT_EQ(format_fixed(2.5, 0), "2");
    EXPECT_EQ(format_fixed(0.5, 0), "0");
    EXPECT_EQ(format_fixed(1.5, 0), "2");
    // The largest double has 309 integer digits; the point and one decimal make 311, so a short
    // fixed buffer would not do.
    EXPECT_EQ(format_fixed(1.7976931348623157e308, 1).size(), 311u);

    // The magnitude of the minimum does not fit in int64, so negating it before printing would
    // overflow.
    EXPECT_EQ(format_int(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808");
    EXPECT_EQ(format_int(42), "42");
}

TEST(ParseInt, LikePythonInt) {
    struct Case {
        const char* text;
        std::int64_t value;
    };
    // Surrounding whitespace, a sign, leading zeros and single underscores between digits are
    // accepted. Python's integers are unbounded; here a value outside int64 is clamped to the
    // nearest limit instead of raising an error.
    for (Case c : std::vector<Case>{{" 12 ", 12},
                                    {"+5", 5},
                                    {"1_000", 1000},
                                    {"-0", 0},
                                    {"007", 7},
                                    {"\t-42\n", -42},
                                    {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
                                    {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
                                    {"9223372036854775808", std::numeric_limits<std::int64_t>::max()},
                                    {"-99999999999999999999999", std::numeric_limits<std::int64_t>::min()}})
        EXPECT_EQ(parse_int64(c.text), c.value) << c.text;

    // The last entry is both too large and malformed: clamping must not stop the scan before the
    // trailing x is seen.
    for (const char* bad : {"12.5", "abc", "1__0", "_1", "1_", "- 1", "", "+", "1e3", "99999999999999999999x"})
        EXPECT_EQ(value_error_text([&] { parse_int64(bad); }),
                  std::string("invalid literal for int() with base 10: '") + bad + "'");
    // The message quotes its input as repr_str does, so an apostrophe switches it to double
    // quotes.
    EXPECT_EQ(value_error_text([] { parse_int64("it's"); }), "invalid literal for int() with base 10: \"it's\"");
}

TEST(ParseDouble, LikePythonFloat) {
    // Too large a magnitude gives infinity and too small a one gives zero, both keeping the sign.
    // Half the smallest subnormal is about 2.47e-324, so 2.5e-324 rounds up to 5e-324 and 2.4e-324
    // down to zero. A zero mantissa stays zero whatever the exponent, and an exponent too long for
    // int64 still has to parse.
    for (NumText c : std::vector<NumText>{{12.5, " 12.5 "},
                                          {5.0, "+5"},
                                          {1000.5, "1_000.5"},
                                          {0.5, ".5"},
                                          {5.0, "5."},
                                          {1e10, "1e1_0"},
                                          {-2.5e-3, "-2.5E-3"},
                                          {INF, "1e999"},
                                          {-INF, "-1" "000000000000000000000000000000000000000000000000000000000000000000000000000000000"
                                                 "0000000000000000000000000000000000000000000000000000000000000000000000000000000000"
                                                 "0000000000000000000000000000000000000000000000000000000000000000000000000000000000"
                                                 "000000000000000000000000000000000000000000000000000000000000000000000000000"},
                                          {-0.0, "-1e-999"},
                                          {0.0, "0e99999"},
                                          {0.0, "1e-99999999999999999999"},
                                          {INF, "Infinity"},
                                          {-INF, "-iNF"},
                                          {1e-310, "1e-310"},
                                          {5e-324, "2.5e-324"},
                                          {0.0, "2.4e-324"},
                                          {1.7976931348623157e308, "1.7976931348623158e308"},
                                          {INF, "1.7976931348623159e308"},
                                          {0.1, "0.1"}}) {
        const double v = parse_double(c.text);
        // A bit comparison separates -0.0 from 0.0.
        EXPECT_TRUE(std::memcmp(&v, &c.x, sizeof v) == 0) << c.text << " -> " << v;
    }
    EXPECT_TRUE(std::isnan(parse_double("nan")));
    EXPECT_TRUE(std::isnan(parse_double(" NaN\n")));
    // Parsing keeps the sign of a NaN, although format_repr does not print it.
    EXPECT_TRUE(std::signbit(parse_double("-nan")));

    // C's strtod would take 0x10 and nan(1) whole, and a prefix of infin or 1e5 5; Python's
    // float() rejects all four. An underscore needs a digit on both sides, which rules out 1_.5
    // and 1e_5.
    for (const char* bad : {"abc", "1__0", "_1", "1_", "1_.5", "1._5", "1e_5", ".", "e5", "1e", "0x10", "in_f",
                            "infin", "- 1", "+-1", "1e5 5", "nan(1)", ""})
        EXPECT_EQ(value_error_text([&] { parse_double(bad); }),
                  std::string("could not convert string to float: '") + bad + "'");
}

TEST(ReprStr, QuotesAndEscapes) {
    EXPECT_EQ(repr_str("abc"), "'abc'");
    // Double quotes are chosen when the text has an apostrophe and no double quote, which avoids
    // escaping.
    EXPECT_EQ(repr_str("it's"), "\"it's\"");
    // With both quote kinds present, single quotes stay and only the apostrophe is escaped.
    // Control bytes without a short form become \x and two hex digits.
    EXPECT_EQ(repr_str("a'b\"c\\\x01\x7f\n\t"), "'a\\'b\"c\\\\\\x01\\x7f\\n\\t'");
    // The two UTF-8 bytes of a printable non-ASCII letter pass through unescaped.
    EXPECT_EQ(repr_str("caf\xc3\xa9"), "'caf\xc3\xa9'");
}
