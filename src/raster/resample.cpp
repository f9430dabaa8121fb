#include "raster/resample.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <immintrin.h>
#include <vector>

#include "core/cpu.h"
#include "core/parallel.h"

namespace velkin::raster {

namespace {

constexpr double PI = 3.14159265358979323846;

double bicubic(double x) {
    constexpr double a = -0.5;
    x = std::fabs(x);
    if (x < 1.0) return ((a + 2.0) * x - (a + 3.0)) * x * x + 1.0;
    if (x < 2.0) return (((x - 5.0) * x + 8.0) * x - 4.0) * a;
    return 0.0;
}

double sinc(double x) {
    if (x == 0.0) return 1.0;
    x *= PI;
    return std::sin(x) / x;
}

double lanczos3(double x) {
    if (x <= -3.0 || x >= 3.0) return 0.0;
    return sinc(x) * sinc(x / 3.0);
}

using Taps = detail::ResampleTaps;

Taps make_taps(int in_size, int out_size, ResampleFilter filter) {
    const double support0 = filter == ResampleFilter::Bicubic ? 2.0 : 3.0;
    double (*kernel)(double) = filter == ResampleFilter::Bicubic ? bicubic : lanczos3;
    const double scale = double(in_size) / double(out_size);
    const double fscale = std::max(scale, 1.0);
    const double support = support0 * fscale;
    Taps t;
    t.stride = int(std::ceil(support)) * 2 + 1;
    t.first.resize(out_size);
    t.count.resize(out_size);
    t.weights.assign((std::size_t)out_size * t.stride, 0.0);
    for (int i = 0; i < out_size; ++i) {
        const double centre = (i + 0.5) * scale;
        int lo = std::max(0, int(std::floor(centre - support + 0.5)));
        int hi = std::min(in_size, int(std::floor(centre + support + 0.5)));
        hi = std::min(hi, lo + t.stride);
        double* w = &t.weights[(std::size_t)i * t.stride];
        double sum = 0.0;
        for (int j = lo; j < hi; ++j) {
            w[j - lo] = kernel((j + 0.5 - centre) / fscale);
            sum += w[j - lo];
        }
        if (sum != 0.0)
            for (int j = 0; j < hi - lo; ++j) w[j] /= sum;
        t.first[i] = lo;
        t.count[i] = hi - lo;
    }
    // Whole values kept: the sum in tap order from 0, as every form makes
    // it, for each of the 256 (neighbouring coordinates of an enlargement
    // share a few weight patterns, so a repeat is looked up).
    t.keeps.assign(out_size, 0);
    for (int i = 0; i < out_size; ++i) {
        const double* w = &t.weights[(std::size_t)i * t.stride];
        int same = -1;
        for (int b = std::max(0, i - 2); b < i && same < 0; ++b)
            if (t.count[b] == t.count[i] && std::equal(w, w + t.count[i], &t.weights[(std::size_t)b * t.stride]))
                same = b;
        if (same >= 0) {
            t.keeps[i] = t.keeps[same];
            continue;
        }
        bool keeps = t.count[i] > 0;
        for (int v = 0; v < 256 && keeps; ++v) {
            double sum = 0.0;
            for (int j = 0; j < t.count[i]; ++j) sum += w[j] * (double)v;
            keeps = sum == (double)v;
        }
        t.keeps[i] = keeps ? 1 : 0;
    }
    t.kind.assign(out_size, 0);
    for (int i = 0; i < out_size;) {
        if (t.count[i] != 4) {
            ++i;
            continue;
        }
        if (i + 1 < out_size && t.count[i + 1] == 4 && t.first[i + 1] == t.first[i]) {
            t.kind[i] = t.keeps[i] && t.keeps[i + 1] ? 4 : 3;
            i += 2;
        } else {
            t.kind[i] = t.keeps[i] ? 2 : 1;
            ++i;
        }
    }
    return t;
}

// Rounded half to even and limited to 0..255. Rounding keeps order and the
// whole numbers 0 and 255, so values at or beyond them need no rounding.
std::uint8_t to_u8(double v) {
    if (!(v > 0.0)) return 0;
    if (v >= 255.0) return 255;
    return (std::uint8_t)std::nearbyint(v);
}

// Two doubles per vector (the SSE2 baseline); every lane does exactly the
// scalar operations, so the sums stay bit-identical.
typedef double V2 __attribute__((vector_size(16)));
typedef float V2F __attribute__((vector_size(8)));

inline V2 load2(const float* p) {
    V2F f;
    std::memcpy(&f, p, sizeof f);
    return __builtin_convertvector(f, V2);
}
inline V2 load2(const double* p) {
    V2 v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
inline void store2(double* p, V2 v) { std::memcpy(p, &v, sizeof v); }

// The horizontal pass of one 4-channel row: every channel sums its taps in
// order from 0, in double, then rounds once to float.
void horizontal4(const std::uint8_t* in, float* dst, int out_w, const Taps& tx) {
    for (int i = 0; i < out_w; ++i) {
        V2 a01 = {0.0, 0.0}, a23 = {0.0, 0.0};
        const double* wt = &tx.weights[(std::size_t)i * tx.stride];
        const std::uint8_t* p = in + (std::size_t)tx.first[i] * 4;
        for (int j = 0; j < tx.count[i]; ++j, p += 4) {
            const V2 wj = {wt[j], wt[j]};
            a01 += wj * V2{(double)p[0], (double)p[1]};
            a23 += wj * V2{(double)p[2], (double)p[3]};
        }
        float* q = dst + (std::size_t)i * 4;
        q[0] = (float)a01[0];
        q[1] = (float)a01[1];
        q[2] = (float)a23[0];
        q[3] = (float)a23[1];
    }
}

// line[x] += w * p[x] for x in [0, len).
void accumulate(double* line, const float* p, double wj, std::size_t len) {
    const std::size_t even = len & ~std::size_t(1);
    const V2 wv = {wj, wj};
    for (std::size_t x = 0; x < even; x += 2) store2(line + x, load2(line + x) + wv * load2(p + x));
    if (even < len) line[even] += wj * p[even];
}

// The same two kernels four doubles wide where the processor has AVX2. The
// target brings no fused multiply-add, so every lane still rounds the
// product and then the sum, exactly as above.
typedef double V4 __attribute__((vector_size(32)));

// Source pixel s of a 4-channel row, its bytes widened to doubles (each
// exact).
__attribute__((target("avx2"))) inline __m256d pixel_at(const std::uint8_t* in, int s) {
    int four;
    std::memcpy(&four, in + (std::size_t)s * 4, sizeof four);
    return _mm256_cvtepi32_pd(_mm_cvtepu8_epi32(_mm_cvtsi32_si128(four)));
}

// Pixel t (0..3) of four pixels' bytes v, widened the same way.
template <int t>
__attribute__((target("avx2"))) inline __m256d pixel_of(__m128i v) {
    return _mm256_cvtepi32_pd(_mm_cvtepu8_epi32(_mm_srli_si128(v, 4 * t)));
}

__attribute__((target("avx2"))) inline void store_pixel(float* dst, int i, V4 a) {
    _mm_storeu_ps(dst + (std::size_t)i * 4, _mm256_cvtpd_ps((__m256d)a));
}

// One output pixel of four taps: the widened source pixels times their
// weights, added in tap order from 0, stored as floats.
__attribute__((target("avx2"))) inline void store_sum4(float* q, const double* w, __m256d p0, __m256d p1, __m256d p2,
                                                       __m256d p3) {
    __m256d a = _mm256_setzero_pd();
    a = _mm256_add_pd(a, _mm256_mul_pd(_mm256_broadcast_sd(w), p0));
    a = _mm256_add_pd(a, _mm256_mul_pd(_mm256_broadcast_sd(w + 1), p1));
    a = _mm256_add_pd(a, _mm256_mul_pd(_mm256_broadcast_sd(w + 2), p2));
    a = _mm256_add_pd(a, _mm256_mul_pd(_mm256_broadcast_sd(w + 3), p3));
    _mm_storeu_ps(q, _mm256_cvtpd_ps(a));
}

// One output pixel of the horizontal pass.
__attribute__((target("avx2"))) inline void one_pixel(const std::uint8_t* in, float* dst, int i, const Taps& tx) {
    V4 a = {0.0, 0.0, 0.0, 0.0};
    const double* wt = &tx.weights[(std::size_t)i * tx.stride];
    const int f = tx.first[i];
    for (int j = 0; j < tx.count[i]; ++j) a += (V4){wt[j], wt[j], wt[j], wt[j]} * (V4)pixel_at(in, f + j);
    store_pixel(dst, i, a);
}

// The pixels of four taps (all but a few at the borders when enlarging) are
// summed unrolled, each over its taps in order, the source bytes widened to
// doubles as they are used; neighbouring pixels do not wait on each other,
// so their sums overlap in the processor. Four equal source pixels under
// taps that keep whole values give their values back without a sum.
// The number of pixels given back without a sum comes back.
__attribute__((target("avx2"))) int horizontal4_avx2(const std::uint8_t* in, float* dst, int out_w,
                                                     const Taps& tx) {
    int flat = 0;
    const int* first = tx.first.data();
    const double* weights = tx.weights.data();
    const std::size_t stride = (std::size_t)tx.stride;
    const std::uint8_t* kind = tx.kind.data();
    for (int i = 0; i < out_w; ++i) {
        const int k = kind[i];
        if (k == 0) {
            one_pixel(in, dst, i, tx);
            continue;
        }
        const double* w = weights + (std::size_t)i * stride;
        int f = first[i];
        const __m128i v = _mm_loadu_si128((const __m128i*)(in + (std::size_t)f * 4));
        const bool pair = k >= 3;
        if ((k == 2 || k == 4) && _mm_movemask_epi8(_mm_cmpeq_epi32(v, _mm_shuffle_epi32(v, 0))) == 0xFFFF) {
            const __m128 c = _mm_cvtepi32_ps(_mm_cvtepu8_epi32(v));
            _mm_storeu_ps(dst + (std::size_t)i * 4, c);
            ++flat;
            if (!pair) continue;
            _mm_storeu_ps(dst + (std::size_t)i * 4 + 4, c);
            ++flat;
            // The pairs after it over the next source pixel, as long as that
            // pixel is the same too.
            const int same = _mm_cvtsi128_si32(v);
            while (i + 2 < out_w && kind[i + 2] == 4 && first[i + 2] == f + 1) {
                int next;
                std::memcpy(&next, in + (std::size_t)(f + 4) * 4, sizeof next);
                if (next != same) break;
                i += 2;
                ++f;
                flat += 2;
                _mm_storeu_ps(dst + (std::size_t)i * 4, c);
                _mm_storeu_ps(dst + (std::size_t)i * 4 + 4, c);
            }
            ++i;
            continue;
        }
        const __m256d p0 = pixel_of<0>(v), p1 = pixel_of<1>(v), p2 = pixel_of<2>(v), p3 = pixel_of<3>(v);
        if (pair) {
            // Two pixels over the same four source pixels (every other pair
            // when enlarging 2x), the sources widened once for both.
            store_sum4(dst + (std::size_t)i * 4, w, p0, p1, p2, p3);
            store_sum4(dst + (std::size_t)i * 4 + 4, w + stride, p0, p1, p2, p3);
            ++i;
            continue;
        }
        store_sum4(dst + (std::size_t)i * 4, w, p0, p1, p2, p3);
    }
    return flat;
}

// The same sums for a row with few flat runs: the source row widened to
// doubles once (`wide`, 4 x width values), no looks for equal pixels.
__attribute__((target("avx2"))) void horizontal4_wide_avx2(const std::uint8_t* in, float* dst, int out_w, int in_w,
                                                           const Taps& tx, double* wide) {
    for (int x = 0; x < in_w; ++x) _mm256_storeu_pd(wide + (std::size_t)x * 4, pixel_at(in, x));
    const int* first = tx.first.data();
    const double* weights = tx.weights.data();
    const std::size_t stride = (std::size_t)tx.stride;
    const std::uint8_t* kind = tx.kind.data();
    for (int i = 0; i < out_w; ++i) {
        const int k = kind[i];
        if (k == 0) {
            one_pixel(in, dst, i, tx);
            continue;
        }
        const double* w = weights + (std::size_t)i * stride;
        const double* p = wide + (std::size_t)first[i] * 4;
        const __m256d p0 = _mm256_loadu_pd(p), p1 = _mm256_loadu_pd(p + 4);
        const __m256d p2 = _mm256_loadu_pd(p + 8), p3 = _mm256_loadu_pd(p + 12);
        store_sum4(dst + (std::size_t)i * 4, w, p0, p1, p2, p3);
        if (k < 3) continue;
        store_sum4(dst + (std::size_t)++i * 4, w + stride, p0, p1, p2, p3);
    }
}

__attribute__((target("avx2"))) inline V4 widen4(const float* p) { return (V4)_mm256_cvtps_pd(_mm_loadu_ps(p)); }

__attribute__((target("avx2"))) inline void bytes4(std::uint8_t* out, V4 l, __m256d zero, __m256d top) {
    __m256d v = _mm256_max_pd((__m256d)l, zero);
    v = _mm256_min_pd(v, top);
    v = _mm256_round_pd(v, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    __m128i n = _mm256_cvtpd_epi32(v);
    n = _mm_packus_epi32(n, n);
    n = _mm_packus_epi16(n, n);
    const int four = _mm_cvtsi128_si32(n);
    std::memcpy(out, &four, 4);
}

// The vertical pass of one output row and its rounding in one go: every
// value sums the `count` rows' floats times their weights in order from 0
// (as accumulate does, four lanes at a time), then goes to bytes as to_u8
// does: NaN and values up to 0 give 0 (the maximum takes its second operand
// when the first is NaN), the values from 255 on give 255, the others round
// half to even.
// Eight values at a time from x on, while each of them holds the same whole
// value 0..255 in all four rows: that value goes as a byte to out (and to
// out2 with `two`). For taps that keep whole values (see Taps::keeps) these
// are the bytes the sums give. The first x not done comes back.
template <bool two>
__attribute__((target("avx2"))) inline std::size_t flat_run(const float* r0, const float* r1, const float* r2,
                                                            const float* r3, std::size_t x, std::size_t len,
                                                            std::uint8_t* out, std::uint8_t* out2) {
    const __m256i above = _mm256_set1_epi32(~255);
    for (; x + 8 <= len; x += 8) {
        const __m256 f = _mm256_loadu_ps(r0 + x);
        __m256 same = _mm256_and_ps(_mm256_cmp_ps(f, _mm256_loadu_ps(r1 + x), _CMP_EQ_OQ),
                                    _mm256_cmp_ps(f, _mm256_loadu_ps(r2 + x), _CMP_EQ_OQ));
        same = _mm256_and_ps(same, _mm256_cmp_ps(f, _mm256_loadu_ps(r3 + x), _CMP_EQ_OQ));
        const __m256i n = _mm256_cvttps_epi32(f);
        same = _mm256_and_ps(same, _mm256_cmp_ps(_mm256_cvtepi32_ps(n), f, _CMP_EQ_OQ));
        if (_mm256_movemask_ps(same) != 0xFF || !_mm256_testz_si256(n, above)) break;
        __m128i b = _mm_packus_epi32(_mm256_castsi256_si128(n), _mm256_extracti128_si256(n, 1));
        b = _mm_packus_epi16(b, b);
        _mm_storel_epi64((__m128i*)(out + x), b);
        if (two) _mm_storel_epi64((__m128i*)(out2 + x), b);
    }
    return x;
}

// When to look for flat runs along a row: right after one, and otherwise
// less and less often while the looks find none (a noisy picture has few),
// at most every 256 values. Only the work depends on it, not the bytes.
struct FlatTries {
    std::size_t next = 0, gap = 8;
    bool due(std::size_t x) const { return x >= next; }
    // The look at x ended at y; y comes back.
    std::size_t after(std::size_t x, std::size_t y) {
        gap = y > x ? 8 : std::min<std::size_t>(gap * 2, 256);
        next = y + gap;
        return y;
    }
};

// `keep`: the row's taps keep whole values, so flat_run may stand for the
// sums.
__attribute__((target("avx2"))) void vertical_avx2(const float* const* rows, const double* wt, int count,
                                                   std::size_t len, std::uint8_t* out, bool keep) {
    const std::size_t quad = len & ~std::size_t(3);
    const __m256d zero = _mm256_setzero_pd(), top = _mm256_set1_pd(255.0);
    if (count == 4) {
        const V4 v0 = {wt[0], wt[0], wt[0], wt[0]}, v1 = {wt[1], wt[1], wt[1], wt[1]};
        const V4 v2 = {wt[2], wt[2], wt[2], wt[2]}, v3 = {wt[3], wt[3], wt[3], wt[3]};
        const float *r0 = rows[0], *r1 = rows[1], *r2 = rows[2], *r3 = rows[3];
        FlatTries tries;
        for (std::size_t x = 0; x < quad; x += 4) {
            if (keep && (x & 4) == 0 && tries.due(x)) {
                x = tries.after(x, flat_run<false>(r0, r1, r2, r3, x, len, out, nullptr));
                if (x >= quad) break;
            }
            V4 l = {0.0, 0.0, 0.0, 0.0};
            l = l + v0 * widen4(r0 + x);
            l = l + v1 * widen4(r1 + x);
            l = l + v2 * widen4(r2 + x);
            l = l + v3 * widen4(r3 + x);
            bytes4(out + x, l, zero, top);
        }
    } else {
        for (std::size_t x = 0; x < quad; x += 4) {
            V4 l = {0.0, 0.0, 0.0, 0.0};
            for (int j = 0; j < count; ++j) l = l + (V4){wt[j], wt[j], wt[j], wt[j]} * widen4(rows[j] + x);
            bytes4(out + x, l, zero, top);
        }
    }
    for (std::size_t x = quad; x < len; ++x) {
        double l = 0.0;
        for (int j = 0; j < count; ++j) l += wt[j] * rows[j][x];
        out[x] = to_u8(l);
    }
}

// vertical_avx2 for two output rows whose taps reach the same source rows
// (weights wa and wb), each row summed exactly as there; with four taps (all
// but a few rows at the borders when enlarging) the rows' floats are widened
// once for both.
__attribute__((target("avx2"))) void vertical2_avx2(const float* const* rows, const double* wa, const double* wb,
                                                    int count, std::size_t len, std::uint8_t* outa,
                                                    std::uint8_t* outb, bool keep) {
    if (count != 4) {
        vertical_avx2(rows, wa, count, len, outa, keep);
        vertical_avx2(rows, wb, count, len, outb, keep);
        return;
    }
    const std::size_t quad = len & ~std::size_t(3);
    const __m256d zero = _mm256_setzero_pd(), top = _mm256_set1_pd(255.0);
    const V4 a0 = {wa[0], wa[0], wa[0], wa[0]}, a1 = {wa[1], wa[1], wa[1], wa[1]};
    const V4 a2 = {wa[2], wa[2], wa[2], wa[2]}, a3 = {wa[3], wa[3], wa[3], wa[3]};
    const V4 b0 = {wb[0], wb[0], wb[0], wb[0]}, b1 = {wb[1], wb[1], wb[1], wb[1]};
    const V4 b2 = {wb[2], wb[2], wb[2], wb[2]}, b3 = {wb[3], wb[3], wb[3], wb[3]};
    const float *r0 = rows[0], *r1 = rows[1], *r2 = rows[2], *r3 = rows[3];
    FlatTries tries;
    for (std::size_t x = 0; x < quad; x += 4) {
        if (keep && (x & 4) == 0 && tries.due(x)) {
            x = tries.after(x, flat_run<true>(r0, r1, r2, r3, x, len, outa, outb));
            if (x >= quad) break;
        }
        const V4 p0 = widen4(r0 + x), p1 = widen4(r1 + x), p2 = widen4(r2 + x), p3 = widen4(r3 + x);
        V4 l = {0.0, 0.0, 0.0, 0.0}, m = {0.0, 0.0, 0.0, 0.0};
        l = l + a0 * p0;
        m = m + b0 * p0;
        l = l + a1 * p1;
        m = m + b1 * p1;
        l = l + a2 * p2;
        m = m + b2 * p2;
        l = l + a3 * p3;
        m = m + b3 * p3;
        bytes4(outa + x, l, zero, top);
        bytes4(outb + x, m, zero, top);
    }
    for (std::size_t x = quad; x < len; ++x) {
        double l = 0.0, m = 0.0;
        for (int j = 0; j < count; ++j) {
            l += wa[j] * rows[j][x];
            m += wb[j] * rows[j][x];
        }
        outa[x] = to_u8(l);
        outb[x] = to_u8(m);
    }
}

bool use_avx2() { return core::avx2_enabled(); }

}  // namespace

RowResampler::RowResampler(const Image<std::uint8_t>& src, int out_width, int out_height, ResampleFilter filter)
    : RowResampler(src.data(), src.height(), src.width(), src.channels(), out_width, out_height, filter) {}

RowResampler::RowResampler(const std::uint8_t* data, int height, int width, int channels, int out_width,
                           int out_height, ResampleFilter filter)
    : src_(data), in_h_(height), in_w_(width), ch_(channels), out_w_(out_width), out_h_(out_height) {
    if (out_width < 1 || out_height < 1 || height < 1 || width < 1 || channels < 1 || data == nullptr)
        throw core::ValueError("resample needs a non-empty picture and a size of at least 1 x 1");
    tx_ = make_taps(width, out_width, filter);
    ty_ = make_taps(height, out_height, filter);
}

// Output rows [i0, i1) in increasing order, each handed to emit(i, row).
// The horizontal pass goes into floats, one source row at a time as the
// rows' taps first reach it, kept in a ring as long as taps still reach it
// (the taps of a row are at most `stride` long and never move back); then
// the vertical pass with the final rounding. Every sum runs over the taps in
// their order, starting from 0.
template <class Emit>
void RowResampler::stream(int i0, int i1, Emit&& emit) const {
    if (i0 < 0 || i1 > out_h_ || i0 > i1) throw core::ValueError("output rows out of range");
    if (i0 == i1) return;
    const int ch = ch_;
    const std::size_t in_rowlen = (std::size_t)in_w_ * ch;
    const std::size_t rowlen = (std::size_t)out_w_ * ch;
    const int slots = std::max(1, ty_.stride);
    std::vector<float> ring((std::size_t)slots * rowlen);
    const bool avx2 = use_avx2();
    std::vector<std::uint8_t> row(rowlen), row2(avx2 ? rowlen : 0);
    std::vector<double> acc(ch);
    std::vector<const float*> taps((std::size_t)slots);
    std::vector<double> wide(avx2 && ch == 4 ? (std::size_t)in_w_ * 4 : 0);
    bool sparse = false;
    auto horizontal = [&](int r) {
        const std::uint8_t* in = src_ + (std::size_t)r * in_rowlen;
        float* dst = ring.data() + (std::size_t)(r % slots) * rowlen;
        if (ch == 4) {
            if (avx2) {
                // A row with few flat runs makes the next ones without
                // looking for them, but every eighth row looks again.
                if (sparse && r % 8 != 0) {
                    horizontal4_wide_avx2(in, dst, out_w_, in_w_, tx_, wide.data());
                } else {
                    sparse = horizontal4_avx2(in, dst, out_w_, tx_) * 4 < out_w_;
                }
            } else
                horizontal4(in, dst, out_w_, tx_);
            return;
        }
        for (int i = 0; i < out_w_; ++i) {
            std::fill(acc.begin(), acc.end(), 0.0);
            const double* wt = &tx_.weights[(std::size_t)i * tx_.stride];
            const std::uint8_t* p = in + (std::size_t)tx_.first[i] * ch;
            for (int j = 0; j < tx_.count[i]; ++j, p += ch)
                for (int k = 0; k < ch; ++k) acc[k] += wt[j] * p[k];
            for (int k = 0; k < ch; ++k) dst[(std::size_t)i * ch + k] = (float)acc[k];
        }
    };
    // Pieces of a row short enough for their sums to stay in cache.
    constexpr std::size_t PIECE = 512;
    double line[PIECE];
    int next = 0;  // the next source row to filter
    for (int i = i0; i < i1; ++i) {
        const int first = ty_.first[i], count = ty_.count[i];
        next = std::max(next, first);
        for (; next < first + count; ++next) horizontal(next);
        const double* wt = &ty_.weights[(std::size_t)i * ty_.stride];
        if (avx2) {
            for (int j = 0; j < count; ++j)
                taps[(std::size_t)j] = ring.data() + (std::size_t)((first + j) % slots) * rowlen;
            if (i + 1 < i1 && ty_.first[i + 1] == first && ty_.count[i + 1] == count) {
                // The next row over the same source rows, made in the same sweep.
                vertical2_avx2(taps.data(), wt, wt + ty_.stride, count, rowlen, row.data(), row2.data(),
                               ty_.keeps[i] && ty_.keeps[i + 1]);
                emit(i, row.data());
                emit(i + 1, row2.data());
                ++i;
                continue;
            }
            vertical_avx2(taps.data(), wt, count, rowlen, row.data(), ty_.keeps[i]);
            emit(i, row.data());
            continue;
        }
        for (std::size_t x0 = 0; x0 < rowlen; x0 += PIECE) {
            const std::size_t len = std::min(PIECE, rowlen - x0);
            for (std::size_t x = 0; x < len; ++x) line[x] = 0.0;
            for (int j = 0; j < count; ++j) {
                const float* p = ring.data() + (std::size_t)((first + j) % slots) * rowlen + x0;
                accumulate(line, p, wt[j], len);
            }
            for (std::size_t x = 0; x < len; ++x) row[x0 + x] = to_u8(line[x]);
        }
        emit(i, row.data());
    }
}

void RowResampler::rows(int i0, int i1, std::uint8_t* out) const {
    const std::size_t rowlen = (std::size_t)out_w_ * ch_;
    stream(i0, i1, [&](int i, const std::uint8_t* row) {
        std::copy(row, row + rowlen, out + (std::size_t)(i - i0) * rowlen);
    });
}

void RowResampler::rows(int i0, int i1, const std::function<void(int, const std::uint8_t*)>& emit) const {
    stream(i0, i1, emit);
}

Image<std::uint8_t> resample(const Image<std::uint8_t>& src, int out_width, int out_height,
                             ResampleFilter filter) {
    const RowResampler rs(src, out_width, out_height, filter);
    Image<std::uint8_t> dst(out_height, out_width, src.channels());
    core::parallel_blocks((std::size_t)out_height, 16, [&](std::size_t i0, std::size_t i1) {
        rs.rows((int)i0, (int)i1, dst.row((int)i0));
    });
    return dst;
}

}  // namespace velkin::raster
