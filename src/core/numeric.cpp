/*
 * Rebuilds numpy and Python arithmetic on plain spans and scalars, so results agree in rounding,
 * tie order and NaN placement as well as in value. Public overloads for double, float and int64
 * mostly forward to one private template, which keeps the types consistent. Inputs are read
 * through spans and left untouched: selection and sorting run on local copies or on index lists.
 * Argument checks come before any indexing or narrowing cast, because the code after them relies
 * on non-empty, equal-length or in-range data. No state is kept between calls; unwrap builds on
 * floormod, and the coordinate form of gradient hands even spacing to the scalar one.
 */
#include "core/numeric.h"

#include "core/errors.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

namespace velkin::core {

namespace {

// INT64_MAX has no exact double and would round up to this value, so range tests compare against
// 2^63 itself and exclude it at the top.
constexpr double TWO_POW_63 = 9223372036854775808.0;  // 2^63, exact in a double

// numpy's ordering of floating-point keys: NaN after everything else.
template <class T>
bool np_less(T a, T b) {
    // Two NaNs are not less than each other in either direction, so they count as equal and a
    // bisection can find the edges of a run of NaNs.
    if constexpr (std::is_floating_point_v<T>) {
        return a < b || (std::isnan(b) && !std::isnan(a));
    } else {
        return a < b;
    }
}

// Integer keys take the constant branch, which lets argsort_of serve int64 without calling isnan
// on it.
template <class T>
bool is_nan_key(T v) {
    if constexpr (std::is_floating_point_v<T>)
        return std::isnan(v);
    else
        return false;
}

template <class T>
T median_of(std::span<const T> values) {
    if (values.empty()) return std::numeric_limits<T>::quiet_NaN();
    // This scan must come before nth_element: with a NaN present, < is no strict weak ordering and
    // the selection would be undefined.
    for (T v : values)
        if (std::isnan(v)) return std::numeric_limits<T>::quiet_NaN();
    std::vector<T> w(values.begin(), values.end());
    const std::size_t k = w.size() / 2;
    std::nth_element(w.begin(), w.begin() + static_cast<std::ptrdiff_t>(k), w.end());
    const T hi = w[k];
    if (w.size() % 2 == 1) return hi;
    // After nth_element nothing before index k exceeds hi, so the largest of those is the lower
    // middle value. For {4, 1, 3, 2}, k = 2, hi = 3 and lo = 2, giving 2.5.
    const T lo = *std::max_element(w.begin(), w.begin() + static_cast<std::ptrdiff_t>(k));
    return (lo + hi) / T(2);
}

// numpy's _lerp: the second form near t = 1 keeps the end value exact.
double np_lerp(double a, double b, double t) {
    const double diff = b - a;
    if (t >= 0.5) return b - diff * (1.0 - t);
    return a + diff * t;
}

// Invariant: everything before lo is less than v and nothing from hi onwards is. In {1, 2, 2, 5}
// with v = 2, hi moves to 2 and then 1, lo moves to 1, and the result is 1. An empty span gives 0.
template <class T>
std::size_t bisect_left_of(std::span<const T> a, T v) {
    std::size_t lo = 0, hi = a.size();
    while (lo < hi) {
        const std::size_t mid = lo + (hi - lo) / 2;
        if (np_less(a[mid], v))
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo;
}

// The comparison is turned round, so elements equal to v push lo past them. {1, 2, 2, 5} with v =
// 2 gives 3; subtracting the left bound of 1 gives the number of equal elements, 2.
template <class T>
std::size_t bisect_right_of(std::span<const T> a, T v) {
    std::size_t lo = 0, hi = a.size();
    while (lo < hi) {
        const std::size_t mid = lo + (hi - lo) / 2;
        if (np_less(v, a[mid]))
            hi = mid;
        else
            lo = mid + 1;
    }
    return lo;
}

// NaN keys are set aside first, so the comparator only ever sees ordered
// values and stays a strict weak ordering.
template <class T, class Less>
std::vector<std::size_t> argsort_of(std::span<const T> keys, Less less) {
    std::vector<std::size_t> order;
    std::vector<std::size_t> nans;
    order.reserve(keys.size());
    for (std::size_t i = 0; i < keys.size(); ++i) {
        if (is_nan_key(keys[i]))
            nans.push_back(i);
        else
            order.push_back(i);
    }
    // The indices enter in ascending order, so a stable sort leaves equal keys in input order; a
    // plain sort would lose that.
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t i, std::size_t j) { return less(keys[i], keys[j]); });
    // NaNs go at the end whichever comparator was used: keys {2, NaN, 1} give 2, 0, 1 ascending
    // and 0, 2, 1 descending.
    order.insert(order.end(), nans.begin(), nans.end());
    return order;
}

template <class T>
std::vector<T> cumsum_of(std::span<const T> values) {
    std::vector<T> out(values.size());
    T acc = T(0);
    for (std::size_t i = 0; i < values.size(); ++i) {
        acc += values[i];
        out[i] = acc;
    }
    return out;
}

void require_gradient_length(std::size_t n) {
    if (n < 2)
        throw ValueError(
            "Shape of array too small to calculate a numerical gradient, at least (edge_order + 1) "
            "elements are required.");
}

}  // namespace

// ---- rounding and float -> integer ----------------------------------------

double round_half_even(double x) noexcept { return std::nearbyint(x); }

std::int64_t to_int64_checked(double x) {
    if (std::isnan(x)) throw ValueError("cannot convert float NaN to integer");
    if (std::isinf(x)) throw ValueError("cannot convert float infinity to integer");
    const double t = std::trunc(x);
    // The lower bound is included because -2^63 is INT64_MIN, the upper one excluded. The test has
    // to precede the cast, since converting an out-of-range double is undefined behaviour.
    if (!(t >= -TWO_POW_63 && t < TWO_POW_63)) throw ValueError("integer out of int64 range");
    return static_cast<std::int64_t>(t);
}

std::int64_t saturate_int64(double x) noexcept {
    // NaN fails both comparisons below and would reach the cast, so it is answered first.
    if (std::isnan(x)) return 0;
    if (x >= TWO_POW_63) return std::numeric_limits<std::int64_t>::max();
    if (x <= -TWO_POW_63) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(std::trunc(x));
}

// Rounding comes before truncation, so 2.5 gives 2 and 3.5 gives 4. Ties go to even through
// nearbyint, which holds under the default floating-point rounding mode.
std::int64_t round_to_int64_checked(double x) { return to_int64_checked(round_half_even(x)); }

// ---- Python floor division and modulo -------------------------------------

std::int64_t floordiv(std::int64_t a, std::int64_t b) {
    if (b == 0) throw ZeroDivisionError("integer division or modulo by zero");
    // The one quotient that overflows is INT64_MIN / -1, so this divisor never reaches the
    // division below.
    if (b == -1) {
        if (a == std::numeric_limits<std::int64_t>::min()) throw ValueError("integer out of int64 range");
        return -a;
    }
    std::int64_t q = a / b;
    const std::int64_t r = a % b;
    // C++ division truncates toward zero; a non-zero remainder whose sign differs from the
    // divisor's means the quotient was rounded up. For -7 and 2, q = -3 and r = -1, so q becomes
    // -4.
    if (r != 0 && ((r < 0) != (b < 0))) --q;
    return q;
}

std::int64_t floormod(std::int64_t a, std::int64_t b) {
    if (b == 0) throw ZeroDivisionError("integer division or modulo by zero");
    if (b == -1) return 0;  // INT64_MIN % -1 would overflow
    std::int64_t r = a % b;
    // The same test as in floordiv, which keeps the two consistent: -7 and 2 give r = -1, then 1;
    // 7 and -2 give r = 1, then -1.
    if (r != 0 && ((r < 0) != (b < 0))) r += b;
    return r;
}

// CPython's float_floor_div / float_rem.
double floordiv(double a, double b) {
    if (b == 0.0) throw ZeroDivisionError("float floor division by zero");
    double mod = std::fmod(a, b);
    // Taking the remainder off first makes the quotient whole up to rounding. For -7.5 and 2, mod
    // = -1.5 and div = -3; the signs differ, so div drops to -4.
    double div = (a - mod) / b;
    if (mod != 0.0) {
        if ((b < 0) != (mod < 0)) div -= 1.0;
    }
    // Snap the quotient to the nearest integral value.
    double result;
    if (div != 0.0) {
        result = std::floor(div);
        // Rounding may leave div just below a whole number, where floor would land one too low; a
        // gap above one half reveals this and is corrected.
        if (div - result > 0.5) result += 1.0;
    } else {
        result = std::copysign(0.0, a / b);
    }
    return result;
}

double floormod(double a, double b) {
    if (b == 0.0) throw ZeroDivisionError("float modulo");
    double mod = std::fmod(a, b);
    if (mod != 0.0) {
        // One addition is enough because fmod's result is smaller in magnitude than b: -1 and 3
        // give -1, then 2.
        if ((b < 0) != (mod < 0)) mod += b;
    } else {
        mod = std::copysign(0.0, b);
    }
    return mod;
}

// ---- order statistics -------------------------------------------------------

double median(std::span<const double> values) { return median_of(values); }
float median(std::span<const float> values) { return median_of(values); }

double quantile(std::span<const double> values, double q) {
    // Written as a negation so that a NaN q, which fails both comparisons, is rejected too.
    if (!(q >= 0.0 && q <= 1.0)) throw ValueError("Quantiles must be in the range [0, 1]");
    // Must precede the n - 1 below, which would wrap round for an empty input.
    if (values.empty()) throw IndexError("cannot do a non-empty take from an empty axes.");
    for (double v : values)
        if (std::isnan(v)) return std::numeric_limits<double>::quiet_NaN();

    const std::size_t n = values.size();
    const double virt = q * static_cast<double>(n - 1);
    std::size_t lo_i, hi_i;
    double t;
    if (virt >= static_cast<double>(n - 1)) {
        // numpy marks both neighbours as index -1 (the last one) and takes
        // its interpolation weight against that -1.
        lo_i = hi_i = n - 1;
        // Both neighbours are the same element here, so for a finite value the difference in
        // np_lerp is 0 and this oversized weight has no effect.
        t = virt + 1.0;
    } else {
        const double fl = std::floor(virt);
        lo_i = static_cast<std::size_t>(fl);  // 0 <= fl < n - 1
        hi_i = lo_i + 1;
        t = virt - fl;
    }
    std::vector<double> w(values.begin(), values.end());
    std::nth_element(w.begin(), w.begin() + static_cast<std::ptrdiff_t>(lo_i), w.end());
    const double a = w[lo_i];
    // Everything after lo_i is at least w[lo_i], so the minimum of that tail is the next order
    // statistic without a second selection. For {10, 40, 20, 30} and q = 0.5, virt = 1.5, a = 20,
    // b = 30 and the result is 25.
    const double b = hi_i == lo_i ? a : *std::min_element(w.begin() + static_cast<std::ptrdiff_t>(hi_i), w.end());
    return np_lerp(a, b, t);
}

// ---- evenly spaced values ---------------------------------------------------

std::vector<double> linspace(double start, double stop, std::int64_t num, bool endpoint) {
    if (num < 0) throw ValueError("Number of samples, " + std::to_string(num) + ", must be non-negative.");
    const std::int64_t div = endpoint ? num - 1 : num;
    const double delta = stop - start;
    std::vector<double> out(static_cast<std::size_t>(num));
    // div is 0 for a single sample with endpoint, and 0 or -1 when no samples are asked for; the
    // other branch then yields just start or nothing, without dividing.
    if (div > 0) {
        const double ddiv = static_cast<double>(div);
        const double step = delta / ddiv;
        for (std::size_t i = 0; i < out.size(); ++i) {
            const double di = static_cast<double>(i);
            // A step that underflowed to zero: scale the fraction instead.
            out[i] = (step == 0.0 ? (di / ddiv) * delta : di * step) + start;
        }
    } else {
        for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<double>(i) * delta + start;
    }
    // The computed last value may miss stop by a rounding error, so it is overwritten. The num > 1
    // test keeps a single sample at start and avoids back() on an empty vector.
    if (endpoint && num > 1) out.back() = stop;
    return out;
}

std::vector<double> arange(double start, double stop, double step) {
    if (step == 0.0) throw ZeroDivisionError("division by zero");
    // Rounding up keeps stop itself out when the division is exact: 0 to 1 by 0.25 gives 4 values,
    // and by 0.3 also 4, ending near 0.9.
    const double len = std::ceil((stop - start) / step);
    if (std::isnan(len)) throw ValueError("arange: cannot compute length");
    // Also catches +inf, and bounds the length before it is cast to a size. A step pointing away
    // from stop gives a negative length and an empty result below.
    if (!(len <= 9.0e18)) throw ValueError("arange: overflow while computing length");
    if (len <= 0.0) return {};
    std::vector<double> out(static_cast<std::size_t>(len));
    out[0] = start;
    if (out.size() > 1) {
        out[1] = start + step;
        // The spacing is taken back from the rounded second value, so it can differ from step in
        // the last bits when start is large; using step directly would change later elements.
        const double d = out[1] - start;
        for (std::size_t i = 2; i < out.size(); ++i) out[i] = start + static_cast<double>(i) * d;
    }
    return out;
}

// ---- sequences --------------------------------------------------------------

std::vector<double> unwrap(std::span<const double> p, double discont) {
    constexpr double period = 2.0 * std::numbers::pi;
    constexpr double high = period / 2.0;
    constexpr double low = -high;
    std::vector<double> out(p.begin(), p.end());
    double correction = 0.0;
    for (std::size_t i = 1; i < p.size(); ++i) {
        // Steps are measured on the raw input, not on out, and the running correction carries
        // earlier jumps forward. A NaN in p therefore turns every later output into NaN as well.
        const double dd = p[i] - p[i - 1];
        double ddmod = floormod(dd - low, period) + low;
        // A step of exactly +pi stays +pi rather than becoming -pi.
        if (ddmod == low && dd > 0) ddmod = high;
        // The wrapped step minus the raw one is a whole number of periods, up to rounding. For 3.0
        // then -3.0, dd = -6, ddmod is about 0.283 and ph about 6.283, so the second value becomes
        // about 3.283.
        double ph = ddmod - dd;
        if (std::fabs(dd) < discont) ph = 0.0;
        correction += ph;
        out[i] = p[i] + correction;
    }
    return out;
}

std::vector<double> gradient(std::span<const double> f, double dx) {
    const std::size_t n = f.size();
    require_gradient_length(n);
    std::vector<double> out(n);
    // With two values this loop is empty and both ends get the same difference. For f = {0, 1, 4}
    // and dx = 1 the result is {1, 2, 3}.
    for (std::size_t i = 1; i + 1 < n; ++i) out[i] = (f[i + 1] - f[i - 1]) / (2.0 * dx);
    out[0] = (f[1] - f[0]) / dx;
    out[n - 1] = (f[n - 1] - f[n - 2]) / dx;
    return out;
}

std::vector<double> gradient(std::span<const double> f, std::span<const double> x) {
    const std::size_t n = f.size();
    if (x.size() != n)
        throw ValueError("when 1d, distances must match the length of the corresponding dimension");
    require_gradient_length(n);
    std::vector<double> dx(n - 1);
    bool uniform = true;
    for (std::size_t i = 0; i + 1 < n; ++i) {
        dx[i] = x[i + 1] - x[i];
        // Equality is exact, so spacing that differs only by rounding takes the general stencil.
        // The negated form also sends NaN spacing there.
        if (!(dx[i] == dx[0])) uniform = false;
    }
    if (uniform) return gradient(f, dx[0]);
    std::vector<double> out(n);
    for (std::size_t i = 1; i + 1 < n; ++i) {
        const double dx1 = dx[i - 1];
        const double dx2 = dx[i];
        // The three weights sum to zero, so a constant has slope 0. With gaps 1 and 2 they are
        // -2/3, 1/2 and 1/6; for f = {0, 1, 9} at x = {0, 1, 3} this gives 2, the exact derivative
        // of x squared at 1.
        const double a = -(dx2) / (dx1 * (dx1 + dx2));
        const double b = (dx2 - dx1) / (dx1 * dx2);
        const double c = dx1 / (dx2 * (dx1 + dx2));
        out[i] = a * f[i - 1] + b * f[i] + c * f[i + 1];
    }
    out[0] = (f[1] - f[0]) / dx[0];
    out[n - 1] = (f[n - 1] - f[n - 2]) / dx[n - 2];
    return out;
}

LineFit polyfit1(std::span<const double> x, std::span<const double> y) {
    const std::size_t n = x.size();
    if (n == 0) throw TypeError("expected non-empty vector for x");
    if (y.size() != n) throw TypeError("expected x and y to have same length");
    const double dn = static_cast<double>(n);

    double sum_x = 0.0, sum_xx = 0.0, sum_y = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        sum_x += x[i];
        sum_xx += x[i] * x[i];
        sum_y += y[i];
    }
    const double mean_y = sum_y / dn;
    // With every x at zero, norm_x would be 0 and the divisions below would fail, so this case
    // leaves early.
    if (sum_xx == 0.0) return LineFit{0.0, mean_y, 1};

    const double mean_x = sum_x / dn;
    double sxx = 0.0, sxy = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        const double cx = x[i] - mean_x;
        sxx += cx * cx;
        // Centring both variables separates slope from intercept: x = {0, 1, 2} and y = {1, 3, 5}
        // give sxx = 2 and sxy = 4, so slope 2 and intercept 3 - 2 * 1 = 1.
        sxy += cx * (y[i] - mean_y);
    }

    // numpy scales the columns [x, 1] to unit length; their cosine is c and
    // the singular values are sqrt(1 +- |c|). The ratio of the smaller to
    // the larger, written without cancellation:
    // sqrt((1 - |c|) / (1 + |c|)) = sqrt(sxx / sum_xx) / (1 + |c|).
    const double norm_x = std::sqrt(sum_xx);
    const double norm_1 = std::sqrt(dn);
    const double c = sum_x / (norm_x * norm_1);
    const double ratio = std::sqrt(sxx / sum_xx) / (1.0 + std::fabs(c));
    const double rcond = dn * std::numeric_limits<double>::epsilon();
    // A single point has no spread in x and cannot fix a slope, so it always takes the rank 1
    // path.
    if (n >= 2 && ratio > rcond) {
        const double slope = sxy / sxx;
        return LineFit{slope, mean_y - slope * mean_x, 2};
    }

    // Rank 1: keep only the leading singular triplet of the scaled system.
    // Its right singular vector is (s, 1) / sqrt(2) with s the sign of c.
    const double s = c < 0 ? -1.0 : 1.0;
    // w projects y on the sum of the scaled columns; dividing by 2(1 + |c|) solves for the shared
    // coefficient k, and the column norms then undo the scaling. For the point (2, 6), w = 12, k =
    // 3, slope = 1.5 and intercept = 3, which passes through the point.
    double w = 0.0;
    for (std::size_t i = 0; i < n; ++i) w += (s * x[i] / norm_x + 1.0 / norm_1) * y[i];
    const double k = w / (2.0 * (1.0 + std::fabs(c)));
    return LineFit{s * k / norm_x, k / norm_1, 1};
}

std::vector<double> cumsum(std::span<const double> values) { return cumsum_of(values); }
std::vector<float> cumsum(std::span<const float> values) { return cumsum_of(values); }

std::vector<std::int64_t> cumsum(std::span<const std::int64_t> values) {
    std::vector<std::int64_t> out(values.size());
    std::uint64_t acc = 0;  // unsigned: wraps like numpy instead of overflowing
    for (std::size_t i = 0; i < values.size(); ++i) {
        // A negative value converts modulo 2^64, so adding it still subtracts, and the cast back
        // restores the signed sum.
        acc += static_cast<std::uint64_t>(values[i]);
        out[i] = static_cast<std::int64_t>(acc);
    }
    return out;
}

// ---- searching and sorting --------------------------------------------------

std::size_t bisect_left(std::span<const double> sorted, double v) { return bisect_left_of(sorted, v); }
std::size_t bisect_left(std::span<const float> sorted, float v) { return bisect_left_of(sorted, v); }
std::size_t bisect_left(std::span<const std::int64_t> sorted, std::int64_t v) { return bisect_left_of(sorted, v); }
std::size_t bisect_right(std::span<const double> sorted, double v) { return bisect_right_of(sorted, v); }
std::size_t bisect_right(std::span<const float> sorted, float v) { return bisect_right_of(sorted, v); }
std::size_t bisect_right(std::span<const std::int64_t> sorted, std::int64_t v) {
    return bisect_right_of(sorted, v);
}

std::vector<std::size_t> argsort_stable(std::span<const double> keys) {
    return argsort_of(keys, [](double a, double b) { return a < b; });
}
std::vector<std::size_t> argsort_stable(std::span<const float> keys) {
    return argsort_of(keys, [](float a, float b) { return a < b; });
}
std::vector<std::size_t> argsort_stable(std::span<const std::int64_t> keys) {
    return argsort_of(keys, [](std::int64_t a, std::int64_t b) { return a < b; });
}
std::vector<std::size_t> argsort_stable_desc(std::span<const double> keys) {
    return argsort_of(keys, [](double a, double b) { return a > b; });
}
std::vector<std::size_t> argsort_stable_desc(std::span<const float> keys) {
    return argsort_of(keys, [](float a, float b) { return a > b; });
}
// Comparing with > instead of negating the keys also keeps INT64_MIN in its place, as its negation
// does not fit int64.
std::vector<std::size_t> argsort_stable_desc(std::span<const std::int64_t> keys) {
    return argsort_of(keys, [](std::int64_t a, std::int64_t b) { return a > b; });
}

double pairwise_sum(const double* a, std::size_t n) {
    if (n < 8) {
        double res = 0.0;
        for (std::size_t i = 0; i < n; ++i) res += a[i];
        return res;
    }
    if (n <= 128) {
        double r[8];
        for (int j = 0; j < 8; ++j) r[j] = a[j];
        std::size_t i = 8;
        // Runs over whole groups of eight; the leftovers are added one by one after the
        // accumulators are joined. For n = 20, 16 values go through r and 4 follow.
        for (; i < n - (n % 8); i += 8)
            for (int j = 0; j < 8; ++j) r[j] += a[i + j];
        // The grouping is part of the result: joining the accumulators in another order could
        // change the last bits.
        double res = ((r[0] + r[1]) + (r[2] + r[3])) + ((r[4] + r[5]) + (r[6] + r[7]));
        for (; i < n; ++i) res += a[i];
        return res;
    }
    std::size_t n2 = n / 2;
    // Rounding down to a multiple of 8 leaves the leftovers to the right half: 300 splits into 144
    // and 156. Since n exceeds 128 here, both halves are non-empty and the recursion ends.
    n2 -= n2 % 8;
    return pairwise_sum(a, n2) + pairwise_sum(a + n2, n - n2);
}

}  // namespace velkin::core
