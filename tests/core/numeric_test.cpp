/*
 * Holds the numeric helpers to the results of Python and numpy, often down to the last bit, so a
 * formula that is mathematically equal but rounds differently fails here. It moves from scalar
 * rounding and division through order statistics, spacing and sequence operations to searching and
 * sorting. Expected values with long decimal tails are therefore deliberate, and empty input, NaN,
 * infinities and the int64 limits have their own checks.
 */
#include "core/numeric.h"

#include "core/errors.h"
#include "core/random.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <type_traits>
#include <vector>

using namespace velkin::core;

namespace {

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr double INF = std::numeric_limits<double>::infinity();
constexpr double PI = 3.141592653589793;
constexpr std::int64_t I64_MIN = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t I64_MAX = std::numeric_limits<std::int64_t>::max();

// The caller names the exception type E, and the callable type is deduced. An exception outside
// E's family escapes and fails the test.
template <class E, class F>
std::string error_text(F f) {
    try {
        f();
    } catch (const E& e) {
        return e.what();
    }
    return "<no error>";
}

// Bitwise equality, so that -0.0 and 0.0 differ and NaN equals NaN.
bool same(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0 || (std::isnan(a) && std::isnan(b)); }

}  // namespace

TEST(Rounding, HalfToEvenAndCheckedConversion) {
    struct Case {
        double x, rounded;
    };
    // 0.49999999999999994 catches rounding done as floor(x + 0.5): that sum already rounds to 1.0.
    // The bitwise comparison makes -0.5 yield -0.0 rather than 0.0.
    for (Case c : std::vector<Case>{{0.5, 0.0}, {1.5, 2.0}, {2.5, 2.0}, {-0.5, -0.0}, {-1.5, -2.0},
                                    {-2.5, -2.0}, {3.5, 4.0}, {0.49999999999999994, 0.0}, {1e300, 1e300}})
        EXPECT_TRUE(same(round_half_even(c.x), c.rounded)) << c.x;

    // The plain conversion drops the fraction towards zero, whereas the rounding one below sends
    // halves to the even neighbour.
    EXPECT_EQ(to_int64_checked(2.9), 2);
    EXPECT_EQ(to_int64_checked(-2.9), -2);
    // -2^63 is exactly representable and the lowest accepted value; 2^63, one past the maximum,
    // must throw.
    EXPECT_EQ(to_int64_checked(-9223372036854775808.0), I64_MIN);
    EXPECT_EQ(round_to_int64_checked(2.5), 2);
    EXPECT_EQ(round_to_int64_checked(-3.5), -4);
    EXPECT_EQ(error_text<ValueError>([] { to_int64_checked(NaN); }), "cannot convert float NaN to integer");
    EXPECT_EQ(error_text<ValueError>([] { to_int64_checked(-INF); }), "cannot convert float infinity to integer");
    EXPECT_THROW(to_int64_checked(9223372036854775808.0), ValueError);
    EXPECT_THROW(round_to_int64_checked(NaN), ValueError);

    // The saturating form does not throw in these cases: it clamps to the limits, maps NaN to zero
    // and otherwise truncates.
    EXPECT_EQ(saturate_int64(1e30), I64_MAX);
    EXPECT_EQ(saturate_int64(-INF), I64_MIN);
    EXPECT_EQ(saturate_int64(NaN), 0);
    EXPECT_EQ(saturate_int64(-3.7), -3);
}

TEST(FloorDivMod, IntegersFollowPython) {
    struct Case {
        std::int64_t a, b, q, r;
    };
    // The quotient rounds down and the remainder takes the divisor's sign, so that a = b * q + r.
    // For -7 and 2 that is 2 * -4 + 1, where C++ itself would give -3 and -1.
    for (Case c : std::vector<Case>{{-7, 2, -4, 1},
                                    {7, -2, -4, -1},
                                    {-7, -2, 3, -1},
                                    {7, 2, 3, 1},
                                    {-6, 3, -2, 0},
                                    {I64_MIN, 1, I64_MIN, 0},
                                    {I64_MIN, 7, -1317624576693539402, 6},
                                    {I64_MAX, -2, -4611686018427387904, -1}}) {
        EXPECT_EQ(floordiv(c.a, c.b), c.q) << c.a << " // " << c.b;
        EXPECT_EQ(floormod(c.a, c.b), c.r) << c.a << " % " << c.b;
    }
    // The remainder is mathematically 0, but the built-in % is undefined here because the quotient
    // 2^63 does not fit. The division itself has no int64 answer and throws.
    EXPECT_EQ(floormod(I64_MIN, std::int64_t{-1}), 0);
    EXPECT_THROW(floordiv(I64_MIN, std::int64_t{-1}), ValueError);
    EXPECT_EQ(error_text<ZeroDivisionError>([] { floormod(5, 0); }), "integer division or modulo by zero");

    // Plain int arguments reach the integer versions.
    static_assert(std::is_same_v<decltype(floordiv(-7, 2)), std::int64_t>);
    EXPECT_EQ(floordiv(-7, 2), -4);
}

TEST(FloorDivMod, FloatsFollowPython) {
    struct Case {
        double a, b, q, r;
    };
    // The stored 0.1 is slightly above one tenth, so 5.0 holds it only 49 times and almost a full
    // 0.1 remains. A zero remainder takes the divisor's sign, as 0.0 and -3.0 show. With an
    // infinite divisor, -1.0 floors to -1 and the remainder becomes infinity.
    for (Case c : std::vector<Case>{{-7.5, 2.0, -4.0, 0.5},
                                    {7.5, -2.0, -4.0, -0.5},
                                    {0.0, -3.0, -0.0, -0.0},
                                    {-0.0, 5.0, -0.0, 0.0},
                                    {5.0, 0.1, 49.0, 0.09999999999999973},
                                    {1.0, INF, 0.0, 1.0},
                                    {-1.0, INF, -1.0, INF}}) {
        EXPECT_TRUE(same(floordiv(c.a, c.b), c.q)) << c.a << " // " << c.b << " = " << floordiv(c.a, c.b);
        EXPECT_TRUE(same(floormod(c.a, c.b), c.r)) << c.a << " % " << c.b << " = " << floormod(c.a, c.b);
    }
    EXPECT_EQ(error_text<ZeroDivisionError>([] { floormod(1.0, 0.0); }), "float modulo");
    // Negative zero counts as a zero divisor too, and division has a different message from
    // modulo.
    EXPECT_EQ(error_text<ZeroDivisionError>([] { floordiv(1.0, -0.0); }), "float floor division by zero");
}

TEST(OrderStatistics, MedianAndQuantile) {
    EXPECT_EQ(median(std::vector<double>{3, 1, 2}), 2.0);
    // An even count averages the two middle values, here 2 and 3.
    EXPECT_EQ(median(std::vector<double>{4, 1, 3, 2}), 2.5);
    EXPECT_EQ(median(std::vector<double>{7}), 7.0);
    // One NaN makes the whole median NaN, and so does empty input, rather than an error.
    EXPECT_TRUE(std::isnan(median(std::vector<double>{1, NaN, 3})));
    EXPECT_TRUE(std::isnan(median(std::vector<double>{})));
    EXPECT_EQ(median(std::vector<float>{2.0f, 1.0f}), 1.5f);

    const std::vector<double> v{5, 1, 4, 2, 3};
    struct Case {
        double q, expected;
    };
    // The position is q * (n - 1) in sorted order: 0.95 * 4 = 3.8, which lies 0.8 of the way from
    // 4 to 5 and gives 4.8.
    for (Case c : std::vector<Case>{{0.0, 1.0}, {0.25, 2.0}, {0.5, 3.0}, {0.95, 4.8}, {1.0, 5.0}})
        EXPECT_EQ(quantile(v, c.q), c.expected) << c.q;
    // numpy's own rounding: t >= 0.5 interpolates back from the upper value.
    EXPECT_EQ(quantile(std::vector<double>{1, 2, 3, 4}, 0.95), 3.8499999999999996);
    EXPECT_EQ(quantile(std::vector<double>{0.30000000000000004, 0.2, 0.1, 0.0}, 0.9), 0.2700000000000001);
    EXPECT_EQ(quantile(std::vector<double>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10.5}, 0.95), 9.825);
    EXPECT_EQ(quantile(std::vector<double>{10, 0}, 0.3), 3.0);
    // NaN wins even at q = 0, where the smallest number would otherwise be picked.
    EXPECT_TRUE(std::isnan(quantile(std::vector<double>{1, NaN}, 0.0)));
    EXPECT_EQ(error_text<ValueError>([&] { quantile(v, 1.5); }), "Quantiles must be in the range [0, 1]");
    // NaN fails the range check as well, so it cannot reach the index calculation.
    EXPECT_THROW(quantile(v, NaN), ValueError);
    // Unlike median, quantile throws on empty input.
    EXPECT_THROW(quantile(std::vector<double>{}, 0.5), IndexError);
}

TEST(EvenlySpaced, LinspaceAndArangeMatchNumpy) {
    EXPECT_EQ(linspace(0, 1, 7), (std::vector<double>{0.0, 0.16666666666666666, 0.3333333333333333, 0.5,
                                                       0.6666666666666666, 0.8333333333333333, 1.0}));
    // 0.1 + 2 * 0.3 is 0.7000000000000001: the last value is set to stop.
    EXPECT_EQ(linspace(0.1, 0.7, 3), (std::vector<double>{0.1, 0.4, 0.7}));
    // Without the endpoint the range is divided by the count: 4.2 / 4 = 1.05 per step. With it,
    // the divisor is one less than the count.
    EXPECT_EQ(linspace(-1.3, 2.9, 4, false), (std::vector<double>{-1.3, -0.25, 0.8, 1.8500000000000003}));
    // A single sample is the start value, although the endpoint is included by default.
    EXPECT_EQ(linspace(2, 5, 1), (std::vector<double>{2.0}));
    EXPECT_TRUE(linspace(2, 5, 0).empty());
    EXPECT_EQ(error_text<ValueError>([] { linspace(0, 1, -1); }), "Number of samples, -1, must be non-negative.");

    // The stop value is left out, and the tails match start plus index times step: 3 * 0.1 is
    // 0.30000000000000004.
    EXPECT_EQ(arange(0, 1, 0.1), (std::vector<double>{0.0, 0.1, 0.2, 0.30000000000000004, 0.4, 0.5,
                                                       0.6000000000000001, 0.7000000000000001, 0.8, 0.9}));
    // Rounding can let the stop value in: (2.2 - 1) / 0.3 comes out just above 4, so the length
    // rounds up to 5.
    EXPECT_EQ(arange(1, 2.2, 0.3), (std::vector<double>{1.0, 1.3, 1.6, 1.9000000000000001, 2.2}));
    EXPECT_TRUE(arange(3, 1, 1).empty());
    EXPECT_THROW(arange(0, 1, 0), ZeroDivisionError);
}

TEST(Sequences, UnwrapAcrossSeveralJumps) {
    // A step larger than pi is shifted by whole turns, and the shift carries over to later values.
    // 3.5 loses one turn and 7.0 two; the step from -1.0 to 10.0 is 11 and takes two more turns
    // off at once, giving 10 - 6 pi.
    EXPECT_EQ(unwrap(std::vector<double>{0.0, 3.5, 7.0, -1.0, 10.0, 3.14159265358979, 0.0}),
              (std::vector<double>{0.0, -2.7831853071795862, -5.5663706143591725, -7.283185307179586,
                                   -8.849555921538759, -9.424777960769383, -12.566370614359172}));
    // Steps of exactly +-pi are left alone.
    const std::vector<double> pi_steps{0.0, PI, 0.0, -PI, 2 * PI};
    // The last step is 3 pi, which reduces to +pi and not -pi, so the result is -pi + pi = 0.
    EXPECT_EQ(unwrap(pi_steps), (std::vector<double>{0.0, PI, 0.0, -PI, 0.0}));
    EXPECT_TRUE(unwrap(std::vector<double>{}).empty());
}

TEST(Sequences, GradientMatchesNumpy) {
    // Inner points use the central difference, such as (9 - 1) / 2 = 4; the two ends use the
    // one-sided one, 3 and 9.
    EXPECT_EQ(gradient(std::vector<double>{1, 4, 9, 16, 25}), (std::vector<double>{3, 4, 6, 8, 9}));
    EXPECT_EQ(gradient(std::vector<double>{1, 4, 9, 16}, 0.5), (std::vector<double>{6, 8, 12, 14}));
    // With uneven coordinates the nearer neighbour weighs more. At x = 1 the slopes are 3 over
    // width 1 and 2.5 over width 2, so the result is (3 * 2 + 2.5 * 1) / 3 = 2.8333.
    EXPECT_EQ(gradient(std::vector<double>{1, 4, 9, 16}, std::vector<double>{0, 1, 3, 4}),
              (std::vector<double>{3.0, 2.8333333333333335, 5.499999999999999, 7.0}));
    EXPECT_EQ(gradient(std::vector<double>{2, 5}), (std::vector<double>{3, 3}));
    // A difference needs two points, and coordinates must match the values in number.
    EXPECT_THROW(gradient(std::vector<double>{1}), ValueError);
    EXPECT_THROW(gradient(std::vector<double>{1, 2}, std::vector<double>{0}), ValueError);
}

TEST(Sequences, Polyfit1) {
    // The means are 1.5 and 4.125, so the slope is 10.75 / 5 = 2.15 and the intercept 4.125 - 2.15
    // * 1.5 = 0.9. A tolerance is used because the last bits depend on the solver.
    LineFit f = polyfit1(std::vector<double>{0, 1, 2, 3}, std::vector<double>{1, 3, 5, 7.5});
    EXPECT_NEAR(f.slope, 2.15, 1e-13);
    EXPECT_NEAR(f.intercept, 0.9, 1e-13);
    EXPECT_EQ(f.rank, 2);

    // Rank-deficient systems: numpy's minimum-norm answer on scaled columns.
    f = polyfit1(std::vector<double>{2, 2, 2}, std::vector<double>{1, 2, 6});
    // With x fixed at 2 only the mean of y, 3, can be matched. Scaling makes both columns equal,
    // so each term supplies half: 0.75 * 2 and 1.5.
    EXPECT_NEAR(f.slope, 0.75, 1e-13);
    EXPECT_NEAR(f.intercept, 1.5, 1e-13);
    EXPECT_EQ(f.rank, 1);
    f = polyfit1(std::vector<double>{-0.7, -0.7, -0.7, -0.7}, std::vector<double>{1, 2, 6, 3});
    // The same split with a negative x: 1.5 / -0.7 for the slope and 1.5 for the intercept.
    EXPECT_NEAR(f.slope, -2.142857142857143, 1e-12);
    EXPECT_NEAR(f.intercept, 1.5, 1e-12);
    EXPECT_EQ(f.rank, 1);
    f = polyfit1(std::vector<double>{3}, std::vector<double>{6});
    EXPECT_NEAR(f.slope, 1.0, 1e-13);
    EXPECT_NEAR(f.intercept, 3.0, 1e-13);
    // A column of zeros cannot be scaled by its own length. The slope stays exactly 0 and the
    // intercept takes the mean.
    f = polyfit1(std::vector<double>{0, 0}, std::vector<double>{1, 3});
    EXPECT_EQ(f.slope, 0.0);
    EXPECT_EQ(f.intercept, 2.0);

    // Empty or unequal input is a TypeError here, where gradient reports a ValueError.
    EXPECT_THROW(polyfit1(std::vector<double>{}, std::vector<double>{}), TypeError);
    EXPECT_THROW(polyfit1(std::vector<double>{1, 2}, std::vector<double>{1}), TypeError);
}

TEST(Sequences, CumulativeSums) {
    // Plain running addition is expected; compensated summation would change the last digit.
    EXPECT_EQ(cumsum(std::vector<double>{0.1, 0.1, 0.1}), (std::vector<double>{0.1, 0.2, 0.30000000000000004}));
    // int64 wraps around like numpy instead of overflowing.
    EXPECT_EQ(cumsum(std::vector<std::int64_t>{std::int64_t{1} << 62, std::int64_t{1} << 62, 1}),
              (std::vector<std::int64_t>{std::int64_t{1} << 62, I64_MIN, I64_MIN + 1}));
}

TEST(Search, BisectLeftAndRight) {
    const std::vector<double> a{1, 2, 2, 2, 3};
    struct Case {
        double v;
        std::size_t left, right;
    };
    // Left is the first index whose value is not less than v, and right is one past the last equal
    // value. For 2 that is 1 and 4; for the absent 2.5 both are 4.
    for (Case c : std::vector<Case>{{0, 0, 0}, {1, 0, 1}, {2, 1, 4}, {2.5, 4, 4}, {3, 4, 5}, {9, 5, 5}}) {
        EXPECT_EQ(bisect_left(a, c.v), c.left) << c.v;
        EXPECT_EQ(bisect_right(a, c.v), c.right) << c.v;
    }
    // NaN orders after the numbers, infinity included, and NaNs count as equal to each other. This
    // matches the order argsort_stable produces.
    const std::vector<double> with_nan{1, 2, NaN, NaN};
    EXPECT_EQ(bisect_left(with_nan, NaN), 2u);
    EXPECT_EQ(bisect_right(with_nan, NaN), 4u);
    EXPECT_EQ(bisect_left(with_nan, INF), 2u);
    EXPECT_EQ(bisect_left(std::vector<std::int64_t>{1, 5, 5}, std::int64_t{5}), 1u);
}

TEST(Sort, ArgsortStableWithTiesAndNaNs) {
    const std::vector<double> k{3, 1, NaN, 1, -INF, INF, NaN, 0.0, -0.0};
    EXPECT_EQ(argsort_stable(k), (std::vector<std::size_t>{4, 7, 8, 1, 3, 0, 5, 2, 6}));
    // Descending is not the ascending result reversed: ties keep their input order, as 1 before 3
    // shows, and NaNs still come last.
    EXPECT_EQ(argsort_stable_desc(k), (std::vector<std::size_t>{5, 0, 1, 3, 7, 8, 4, 2, 6}));
    EXPECT_EQ(argsort_stable(std::vector<std::int64_t>{2, -1, 2, 0}), (std::vector<std::size_t>{1, 3, 0, 2}));

    // Many ties and NaNs: ascending, ties in input order, NaNs last in input order.
    Rng rng(7);
    std::vector<float> keys(2000);
    for (float& x : keys) {
        const double u = rng.uniform();
        // Flooring u * 20 leaves few distinct values, so 2000 keys are bound to collide, and the
        // draws below 0.2 become NaN.
        x = u < 0.2 ? std::numeric_limits<float>::quiet_NaN() : static_cast<float>(std::floor(u * 20));
    }
    const std::vector<std::size_t> order = argsort_stable(std::span<const float>(keys));
    ASSERT_EQ(order.size(), keys.size());
    // Checking neighbours is enough, because the order carries along the sequence.
    for (std::size_t i = 1; i < order.size(); ++i) {
        const float a = keys[order[i - 1]], b = keys[order[i]];
        // Once a NaN appears the next key must be NaN too, which keeps numbers from following it;
        // the rising indices show stability.
        if (std::isnan(a)) {
            ASSERT_TRUE(std::isnan(b));
            ASSERT_LT(order[i - 1], order[i]);
        } else if (!std::isnan(b)) {
            ASSERT_LE(a, b);
            if (a == b) {
                ASSERT_LT(order[i - 1], order[i]);
            }
        }
    }
}
