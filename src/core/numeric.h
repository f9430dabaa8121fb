// Numeric helpers with the exact semantics of the Python / numpy operations
// the tracer was designed around: half-to-even rounding, checked float to
// integer conversion, floor division and modulo, order statistics, evenly
// spaced values, phase unwrapping, finite-difference gradients, the
// first-degree least-squares fit, prefix sums, bisection and stable argsort.
//
// Where numpy sorts or searches floating-point keys, NaN counts as larger
// than every other value (+inf included); no comparison here is ever handed
// a NaN, so sorting never depends on an ordering that does not exist.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <numbers>
#include <span>
#include <type_traits>
#include <vector>

namespace velkin::core {

// The sum of a[0..n) in numpy's pairwise order (what ndarray.sum does): runs
// below 8 added in turn, runs up to 128 through eight interleaved
// accumulators, longer runs split in two at a multiple of 8. Sums that must
// match numpy's reductions to the last bit use it.
double pairwise_sum(const double* a, std::size_t n);


// ---- rounding and float -> integer ----------------------------------------

// Round to the nearest integer, ties to even (Python round(x), numpy.rint):
// 0.5 -> 0, 1.5 -> 2, 2.5 -> 2, -0.5 -> -0. NaN and infinities pass through.
double round_half_even(double x) noexcept;

// Python int(x) for a float, into int64: truncates toward zero.
// NaN -> ValueError "cannot convert float NaN to integer";
// +-inf -> ValueError "cannot convert float infinity to integer";
// a finite value outside the int64 range -> ValueError "integer out of int64 range"
// (Python would give a big integer; nothing here needs one).
std::int64_t to_int64_checked(double x);

// Truncation toward zero that never fails: values beyond the int64 range
// (and +-inf) saturate to INT64_MIN / INT64_MAX, NaN gives 0. For callers
// that clamp the result to a smaller range afterwards.
std::int64_t saturate_int64(double x) noexcept;

// round_half_even, then to_int64_checked (same errors).
std::int64_t round_to_int64_checked(double x);

// ---- Python floor division and modulo -------------------------------------
//
// The result of floormod has the sign of the divisor, and
// floordiv(a, b) * b + floormod(a, b) == a (exactly for integers).

// Zero divisor -> ZeroDivisionError "integer division or modulo by zero".
// floordiv(INT64_MIN, -1) does not fit int64 -> ValueError "integer out of int64 range".
std::int64_t floordiv(std::int64_t a, std::int64_t b);
std::int64_t floormod(std::int64_t a, std::int64_t b);

// Python's float // and %: zero divisor -> ZeroDivisionError
// "float floor division by zero" / "float modulo". A zero remainder takes
// the divisor's sign; NaN and infinities follow Python (-1.0 % inf == inf).
double floordiv(double a, double b);
double floormod(double a, double b);

// Integer arguments of any signed type (or unsigned narrower than 64 bits)
// go to the int64 versions, so floordiv(i, 2) never silently picks the
// double overload or becomes ambiguous.
template <class T>
concept Int64Compatible = std::integral<T> && !std::same_as<T, bool> &&
                          (std::is_signed_v<T> || sizeof(T) < sizeof(std::int64_t));

template <Int64Compatible A, Int64Compatible B>
std::int64_t floordiv(A a, B b) {
    return floordiv(static_cast<std::int64_t>(a), static_cast<std::int64_t>(b));
}
template <Int64Compatible A, Int64Compatible B>
std::int64_t floormod(A a, B b) {
    return floormod(static_cast<std::int64_t>(a), static_cast<std::int64_t>(b));
}

// ---- order statistics -------------------------------------------------------

// numpy.median: the middle value, or the mean (a + b) / 2 of the two middle
// values for an even count. Any NaN gives NaN; an empty input gives NaN.
// Works on a copy with a partial selection (no full sort). The float
// version computes in float like numpy does for float32 arrays.
double median(std::span<const double> values);
float median(std::span<const float> values);

// numpy.quantile(values, q) with its default 'linear' method: the order
// statistics around the position q * (N - 1), interpolated as numpy does
// (a + (b - a) * t, or b - (b - a) * (1 - t) when t >= 0.5).
// q outside [0, 1] (or NaN) -> ValueError "Quantiles must be in the range [0, 1]";
// empty input -> IndexError; any NaN in values gives NaN.
double quantile(std::span<const double> values, double q);

// ---- evenly spaced values ---------------------------------------------------

// numpy.linspace(start, stop, num, endpoint): values start + i * step with
// step = (stop - start) / div, div = num - 1 (endpoint) or num; with endpoint
// and num > 1 the last value is exactly stop. num < 0 -> ValueError.
std::vector<double> linspace(double start, double stop, std::int64_t num, bool endpoint = true);

// numpy.arange(start, stop, step) for doubles: ceil((stop - start) / step)
// values start, start + d, start + 2d, ... where d = (start + step) - start
// (numpy's own fill rule). step 0 -> ZeroDivisionError "division by zero";
// a non-finite length -> ValueError.
std::vector<double> arange(double start, double stop, double step = 1.0);

// ---- sequences --------------------------------------------------------------

// numpy.unwrap(p, discont, period=2*pi): wherever consecutive values step by
// discont (default pi) or more in absolute value, adds the multiple of 2*pi
// to that value and all later ones that brings the step into [-pi, pi].
std::vector<double> unwrap(std::span<const double> p, double discont = std::numbers::pi);

// numpy.gradient of a 1-D sequence (edge_order 1): central differences
// (f[i+1] - f[i-1]) / (2 dx) inside, one-sided first differences at the two
// ends. Fewer than 2 values -> ValueError (numpy's text).
std::vector<double> gradient(std::span<const double> f, double dx = 1.0);
// The same with sample coordinates x (same length as f): uniformly spaced x
// take the formula above, others numpy's second-order non-uniform stencil.
// Length mismatch -> ValueError.
std::vector<double> gradient(std::span<const double> f, std::span<const double> x);

// numpy.polyfit(x, y, 1): least-squares y ~ slope * x + intercept, solved
// like numpy (columns [x, 1] scaled to unit length, rank cut at
// len(x) * eps of the largest singular value). `rank` is 2 for a proper
// fit. With rank 1 (one point, or all x equal, where numpy warns
// "Polyfit may be poorly conditioned") the minimum-norm solution of the
// scaled system is returned, as numpy does: for all x == a != 0 that is
// slope = mean(y) / (2a), intercept = mean(y) / 2. All x == 0 (numpy fails
// inside LAPACK) gives slope 0 and intercept mean(y), rank 1.
// Empty x -> TypeError "expected non-empty vector for x"; different
// lengths -> TypeError "expected x and y to have same length".
struct LineFit {
    double slope = 0.0;
    double intercept = 0.0;
    int rank = 0;
};
LineFit polyfit1(std::span<const double> x, std::span<const double> y);

// numpy.cumsum: running sums in input order, accumulated in the input's
// type (float stays float). int64 sums wrap around on overflow like numpy.
std::vector<double> cumsum(std::span<const double> values);
std::vector<float> cumsum(std::span<const float> values);
std::vector<std::int64_t> cumsum(std::span<const std::int64_t> values);

// ---- searching and sorting --------------------------------------------------

// Python bisect.bisect_left / numpy.searchsorted(a, v, side='left') on an
// ascending sequence: the number of elements less than v, i.e. the index of
// the first element >= v. NaN is ordered as numpy orders it (after +inf):
// searching for NaN gives the position of the first NaN, or size().
std::size_t bisect_left(std::span<const double> sorted, double v);
std::size_t bisect_left(std::span<const float> sorted, float v);
std::size_t bisect_left(std::span<const std::int64_t> sorted, std::int64_t v);
// bisect.bisect_right / side='right': the number of elements <= v.
std::size_t bisect_right(std::span<const double> sorted, double v);
std::size_t bisect_right(std::span<const float> sorted, float v);
std::size_t bisect_right(std::span<const std::int64_t> sorted, std::int64_t v);

// numpy.argsort(keys, kind='stable'): the indices that sort keys ascending;
// equal keys (0.0 and -0.0 are equal) keep their input order; NaNs come
// after everything else (after +inf), in their input order.
std::vector<std::size_t> argsort_stable(std::span<const double> keys);
std::vector<std::size_t> argsort_stable(std::span<const float> keys);
std::vector<std::size_t> argsort_stable(std::span<const std::int64_t> keys);

// Largest key first, equal keys in input order, NaNs last in input order:
// numpy.argsort(-keys, kind='stable') (not argsort(keys)[::-1], which would
// reverse the ties).
std::vector<std::size_t> argsort_stable_desc(std::span<const double> keys);
std::vector<std::size_t> argsort_stable_desc(std::span<const float> keys);
std::vector<std::size_t> argsort_stable_desc(std::span<const std::int64_t> keys);

}  // namespace velkin::core
