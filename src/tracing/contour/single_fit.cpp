#include "tracing/contour/single_fit.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <immintrin.h>
#include <tuple>
#include <vector>

#include "core/cpu.h"
#include "core/errors.h"
#include "core/numeric.h"
#include "tracing/contour/curves.h"
#include "tracing/contour/vec2.h"

namespace velkin::tracing::contour {

namespace {

// Four points at a time where the processor has AVX2: the points' x and y
// in separate vectors, every lane doing exactly the scalar operations in
// their order (no fused multiply-add), so each point's values are the
// scalar ones to the bit.
struct X4 {
    __m256d x, y;
};

// Points i .. i + 3 split into their x and y.
__attribute__((target("avx2"))) inline X4 load_points(const Point* p) {
    const __m256d a = _mm256_loadu_pd(&p[0].x), b = _mm256_loadu_pd(&p[2].x);  // x0 y0 x1 y1, x2 y2 x3 y3
    const __m256d lo = _mm256_unpacklo_pd(a, b), hi = _mm256_unpackhi_pd(a, b);  // x0 x2 x1 x3, y0 y2 y1 y3
    return X4{_mm256_permute4x64_pd(lo, 0xD8), _mm256_permute4x64_pd(hi, 0xD8)};
}

__attribute__((target("avx2"))) inline __m256d splat(double v) { return _mm256_set1_pd(v); }

// k * p + ... as Point arithmetic: the product of a lane's factor with a
// fixed point.
__attribute__((target("avx2"))) inline X4 times(__m256d k, Point p) {
    return X4{_mm256_mul_pd(k, splat(p.x)), _mm256_mul_pd(k, splat(p.y))};
}
__attribute__((target("avx2"))) inline X4 plus(X4 a, X4 b) {
    return X4{_mm256_add_pd(a.x, b.x), _mm256_add_pd(a.y, b.y)};
}
__attribute__((target("avx2"))) inline X4 minus(X4 a, X4 b) {
    return X4{_mm256_sub_pd(a.x, b.x), _mm256_sub_pd(a.y, b.y)};
}
__attribute__((target("avx2"))) inline __m256d dot4(X4 a, X4 b) {
    return _mm256_add_pd(_mm256_mul_pd(a.x, b.x), _mm256_mul_pd(a.y, b.y));
}

// bez_at for four parameters.
__attribute__((target("avx2"))) inline X4 bez_at4(const Bezier& p, __m256d u) {
    const __m256d mt = _mm256_sub_pd(splat(1.0), u);
    const __m256d three = splat(3.0);
    const __m256d b0 = _mm256_mul_pd(_mm256_mul_pd(mt, mt), mt);
    const __m256d b1 = _mm256_mul_pd(_mm256_mul_pd(_mm256_mul_pd(three, mt), mt), u);
    const __m256d b2 = _mm256_mul_pd(_mm256_mul_pd(_mm256_mul_pd(three, mt), u), u);
    const __m256d b3 = _mm256_mul_pd(_mm256_mul_pd(u, u), u);
    return plus(plus(plus(times(b0, p[0]), times(b1, p[1])), times(b2, p[2])), times(b3, p[3]));
}

// generate_on's five sums, four points at a time, each sum still taking
// the points one by one in order. Returns the points done.
__attribute__((target("avx2"))) std::size_t generate_sums_avx2(const Point* P, const double* u, std::size_t n,
                                                               Point p0, Point p3, Point t1, Point t2,
                                                               double* sums) {
    std::size_t i = 0;
    double c11 = sums[0], c12 = sums[1], c22 = sums[2], x1 = sums[3], x2 = sums[4];
    const __m256d one = splat(1.0), three = splat(3.0);
    alignas(32) double v[5][4];
    for (; i + 4 <= n; i += 4) {
        const __m256d t = _mm256_loadu_pd(u + i), mt = _mm256_sub_pd(one, t);
        const __m256d b0 = _mm256_mul_pd(_mm256_mul_pd(mt, mt), mt);
        const __m256d b1 = _mm256_mul_pd(_mm256_mul_pd(_mm256_mul_pd(three, mt), mt), t);
        const __m256d b2 = _mm256_mul_pd(_mm256_mul_pd(_mm256_mul_pd(three, mt), t), t);
        const __m256d b3 = _mm256_mul_pd(_mm256_mul_pd(t, t), t);
        const X4 A1 = times(b1, t1), A2 = times(b2, t2);
        const X4 R = minus(minus(load_points(P + i), times(_mm256_add_pd(b0, b1), p0)), times(_mm256_add_pd(b2, b3), p3));
        _mm256_store_pd(v[0], dot4(A1, A1));
        _mm256_store_pd(v[1], dot4(A1, A2));
        _mm256_store_pd(v[2], dot4(A2, A2));
        _mm256_store_pd(v[3], dot4(R, A1));
        _mm256_store_pd(v[4], dot4(R, A2));
        for (int k = 0; k < 4; ++k) {
            c11 += v[0][k];
            c12 += v[1][k];
            c22 += v[2][k];
            x1 += v[3][k];
            x2 += v[4][k];
        }
    }
    sums[0] = c11;
    sums[1] = c12;
    sums[2] = c22;
    sums[3] = x1;
    sums[4] = x2;
    return i;
}

// reparam_in_place's Newton steps for the parameters [0, n) rounded down to
// fours; returns the parameters done.
__attribute__((target("avx2"))) std::size_t newton_avx2(const Point* P, const Bezier& bez, double* u,
                                                        std::size_t n, Point d0, Point d1, Point d2, Point a,
                                                        Point b) {
    std::size_t i = 0;
    const __m256d one = splat(1.0), zero = _mm256_setzero_pd(), three = splat(3.0), six = splat(6.0);
    const __m256d tiny = splat(1e-12), sign = splat(-0.0);
    for (; i + 4 <= n; i += 4) {
        const __m256d t = _mm256_loadu_pd(u + i), mt = _mm256_sub_pd(one, t);
        const X4 B = bez_at4(bez, t);
        const X4 D1 = plus(plus(times(_mm256_mul_pd(_mm256_mul_pd(three, mt), mt), d0),
                                times(_mm256_mul_pd(_mm256_mul_pd(six, mt), t), d1)),
                           times(_mm256_mul_pd(_mm256_mul_pd(three, t), t), d2));
        const X4 D2 = plus(times(_mm256_mul_pd(six, _mm256_sub_pd(one, t)), a), times(_mm256_mul_pd(six, t), b));
        const X4 diff = minus(B, load_points(P + i));
        const __m256d num = dot4(diff, D1);
        const __m256d den = _mm256_add_pd(dot4(D1, D1), dot4(diff, D2));
        const __m256d step = _mm256_sub_pd(t, _mm256_div_pd(num, den));
        const __m256d big = _mm256_cmp_pd(_mm256_andnot_pd(sign, den), tiny, _CMP_GT_OQ);
        __m256d o = _mm256_blendv_pd(t, step, big);
        o = _mm256_blendv_pd(o, zero, _mm256_cmp_pd(o, zero, _CMP_LT_OQ));
        o = _mm256_blendv_pd(o, one, _mm256_cmp_pd(o, one, _CMP_GT_OQ));
        _mm256_storeu_pd(u + i, o);
    }
    return i;
}

// The squared distances (summed plainly) of the points from the curve at
// their parameters, for [0, n) rounded down to fours; returns the points
// done.
// Also their largest, in top (no square is -0, so the order of the
// maximum does not matter), and whether any is NaN.
__attribute__((target("avx2"))) std::size_t squared_errors_avx2(const Point* P, const Bezier& bez,
                                                                const double* u, std::size_t n, double* sq,
                                                                double& top, bool& nan) {
    std::size_t i = 0;
    __m256d hi = _mm256_setzero_pd(), odd = _mm256_setzero_pd();
    for (; i + 4 <= n; i += 4) {
        const X4 e = minus(bez_at4(bez, _mm256_loadu_pd(u + i)), load_points(P + i));
        const __m256d d = dot4(e, e);
        _mm256_storeu_pd(sq + i, d);
        hi = _mm256_max_pd(hi, d);
        odd = _mm256_or_pd(odd, _mm256_cmp_pd(d, d, _CMP_UNORD_Q));
    }
    alignas(32) double lanes[4];
    _mm256_store_pd(lanes, hi);
    for (double v : lanes) top = std::max(top, v);
    nan = nan || _mm256_movemask_pd(odd) != 0;
    return i;
}

// The first index from `from` on, up to n rounded down to fours from
// there, whose square is at least `near`; the end so rounded when none is.
__attribute__((target("avx2"))) std::size_t next_near_avx2(const double* sq, std::size_t from, std::size_t n,
                                                           double near) {
    const __m256d v = _mm256_set1_pd(near);
    std::size_t j = from;
    for (; j + 4 <= n; j += 4) {
        const int m = _mm256_movemask_pd(_mm256_cmp_pd(_mm256_loadu_pd(sq + j), v, _CMP_GE_OQ));
        if (m) return j + (std::size_t)__builtin_ctz((unsigned)m);
    }
    return j;
}

Bezier generate_on(std::span<const Point> P, std::span<const double> u, Point p0, Point p3, Point t1, Point t2) {
    double c11 = 0.0, c12 = 0.0, c22 = 0.0, x1 = 0.0, x2 = 0.0;
    const std::size_t n = std::min(P.size(), u.size());
    std::size_t i = 0;
    if (core::avx2_enabled()) {
        double sums[5] = {c11, c12, c22, x1, x2};
        i = generate_sums_avx2(P.data(), u.data(), n, p0, p3, t1, t2, sums);
        c11 = sums[0];
        c12 = sums[1];
        c22 = sums[2];
        x1 = sums[3];
        x2 = sums[4];
    }
    for (; i < n; ++i) {
        const double t = u[i], mt = 1.0 - t;
        const double b0 = mt * mt * mt, b1 = 3.0 * mt * mt * t, b2 = 3.0 * mt * t * t, b3 = t * t * t;
        const Point A1 = b1 * t1, A2 = b2 * t2;
        const Point R = P[i] - (b0 + b1) * p0 - (b2 + b3) * p3;
        c11 += dot(A1, A1);
        c12 += dot(A1, A2);
        c22 += dot(A2, A2);
        x1 += dot(R, A1);
        x2 += dot(R, A2);
    }
    const double det = c11 * c22 - c12 * c12;
    const double seg = dist(p0, p3);
    double a1 = seg / 3.0, a2 = seg / 3.0;
    if (std::fabs(det) > 1e-12) {
        const double alpha1 = (x1 * c22 - x2 * c12) / det;
        const double alpha2 = (c11 * x2 - c12 * x1) / det;
        if (alpha1 > 1e-6 * seg && alpha2 > 1e-6 * seg) {
            a1 = alpha1;
            a2 = alpha2;
        }
    }
    return Bezier{p0, p0 + a1 * t1, p3 + a2 * t2, p3};
}

// B(u) at one parameter, term for term as _bez computes it for a list.
inline Point bez_at(const Bezier& p, double u) {
    const double mt = 1.0 - u;
    const double b0 = mt * mt * mt, b1 = 3.0 * mt * mt * u, b2 = 3.0 * mt * u * u, b3 = u * u * u;
    return b0 * p[0] + b1 * p[1] + b2 * p[2] + b3 * p[3];
}

// B(u[i]) - P[i] and its squared length summed plainly.
inline double squared_error(std::span<const Point> P, const Bezier& bez, std::span<const double> u, std::size_t i) {
    const Point e = bez_at(bez, u[i]) - P[i];
    return e.x * e.x + e.y * e.y;
}

// The error and its first point, one hypot a point.
std::pair<double, int> max_err_each(std::span<const Point> P, const Bezier& bez, std::span<const double> u) {
    double best = 0.0;
    int k = -1;
    for (std::size_t i = 0; i < u.size() && i < P.size(); ++i) {
        const double d = dist(bez_at(bez, u[i]), P[i]);
        if (std::isnan(d)) return {d, (int)i};  // numpy's argmax stops at the first NaN
        if (k < 0 || d > best) {
            best = d;
            k = (int)i;
        }
    }
    return {best, std::max(k, 0)};
}

// The largest distance and the first point at it. The squared distances
// come first: a hypot differs from the square root of its plain sum by a
// few units in the last place, so only the points within a millionth of
// the largest square can hold the largest distance, and only those take
// the (slow) hypot, in order. NaNs, and squares too small to keep their
// precision, go the plain way.
std::pair<double, int> max_err_of(std::span<const Point> P, const Bezier& bez, std::span<const double> u) {
    const std::size_t n = std::min(u.size(), P.size());
    thread_local std::vector<double> sq;
    sq.resize(n);
    std::size_t i = 0;
    double top = 0.0;
    bool nan = false;
    const bool avx2 = core::avx2_enabled();
    if (avx2) i = squared_errors_avx2(P.data(), bez, u.data(), n, sq.data(), top, nan);
    for (; i < n; ++i) {
        sq[i] = squared_error(P, bez, u, i);
        nan = nan || std::isnan(sq[i]);
        top = std::max(top, sq[i]);
    }
    if (nan) return max_err_each(P, bez, u);
    if (!(top >= 1e-200)) return max_err_each(P, bez, u);
    const double near = top * (1.0 - 1e-6);
    double best = 0.0;
    int k = -1;
    for (std::size_t j = 0; j < n; ++j) {
        if (avx2 && (j = next_near_avx2(sq.data(), j, n, near)) >= n) break;
        if (sq[j] < near) continue;
        const double d = dist(bez_at(bez, u[j]), P[j]);
        if (k < 0 || d > best) {
            best = d;
            k = (int)j;
        }
    }
    return {best, std::max(k, 0)};
}

// The reparametrisation of _reparam, written over u in place (each step
// reads only its own parameter before writing it).
void reparam_in_place(std::span<const Point> P, const Bezier& bez, std::span<double> u) {
    const std::size_t n = u.size();
    const Point d0 = bez[1] - bez[0], d1 = bez[2] - bez[1], d2 = bez[3] - bez[2];
    const Point a = bez[2] - 2.0 * bez[1] + bez[0], b = bez[3] - 2.0 * bez[2] + bez[1];
    std::size_t i = 0;
    if (core::avx2_enabled()) i = newton_avx2(P.data(), bez, u.data(), std::min(n, P.size()), d0, d1, d2, a, b);
    for (; i < n; ++i) {
        const double t = u[i], mt = 1.0 - t;
        const Point B = bez_at(bez, t);
        const Point D1 = (3.0 * mt * mt) * d0 + (6.0 * mt * t) * d1 + (3.0 * t * t) * d2;
        const Point D2 = (6.0 * (1.0 - t)) * a + (6.0 * t) * b;
        const Point diff = B - P[i];
        const double num = dot(diff, D1);
        const double den = dot(D1, D1) + dot(diff, D2);
        double o = t;
        if (std::fabs(den) > 1e-12) o = t - num / den;
        // numpy.clip keeps NaN.
        if (o < 0.0) o = 0.0;
        if (o > 1.0) o = 1.0;
        u[i] = o;
    }
    if (n == 0) return;
    u[0] = 0.0;
    u[n - 1] = 1.0;
    // Running maximum; a NaN, once met, stays (numpy.maximum.accumulate).
    // u[0] is no NaN, so the maximum so far is none until a NaN comes.
    double top = u[0];
    for (std::size_t i = 1; i < n; ++i) {
        const double y = u[i];
        if (std::isnan(y)) {
            for (; i < n; ++i) u[i] = std::nan("");
            break;
        }
        top = std::max(top, y);
        u[i] = top;
    }
}

}  // namespace

Bezier _generate(const PointChain& P, std::span<const double> u, Point p0, Point p3, Point t1, Point t2) {
    return generate_on(P, u, p0, p3, t1, t2);
}

std::pair<double, int> _max_err(const PointChain& P, const Bezier& bez, std::span<const double> u) {
    return max_err_of(P, bez, u);
}

std::vector<double> _reparam(const PointChain& P, const Bezier& bez, std::span<const double> u) {
    std::vector<double> out(u.begin(), u.end());
    reparam_in_place(P, bez, out);
    return out;
}

namespace detail {

SingleFit single_on(std::span<const Point> P, std::vector<double> u, Point t1, Point t2) {
    const std::size_t n = P.size();
    if (n == 0) throw core::ValueError("cannot fit a cubic to an empty chain");
    if (u.size() != n) throw core::ValueError("arc positions and chain differ in length");
    const double total = u[n - 1];
    if (total > 0.0) {
        for (std::size_t i = 0; i < n; ++i) u[i] = u[i] / total;
    } else {
        u = core::linspace(0.0, 1.0, (std::int64_t)n);
    }
    SingleFit best;
    best.bez = generate_on(P, u, P[0], P[n - 1], t1, t2);
    std::tie(best.e, best.split) = max_err_of(P, best.bez, u);
    for (int it = 0; it < 8; ++it) {
        reparam_in_place(P, best.bez, u);
        const Bezier nb = generate_on(P, u, P[0], P[n - 1], t1, t2);
        const auto [ne, nsplit] = max_err_of(P, nb, u);
        if (ne >= best.e - 0.0001) break;
        best.bez = nb;
        best.e = ne;
        best.split = nsplit;
    }
    return best;
}

}  // namespace detail

SingleFit _single(const PointChain& P, Point t1, Point t2) {
    if (P.empty()) throw core::ValueError("cannot fit a cubic to an empty chain");
    return detail::single_on(P, _arc(P), t1, t2);
}

}  // namespace velkin::tracing::contour
