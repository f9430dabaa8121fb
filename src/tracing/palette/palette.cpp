// The ink palette: nearest-ink search, weighted k-means, the flat-area mask,
// the colour histogram, fill inks and the palette build itself.
#include "tracing/palette/palette.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <memory>
#include <optional>

#include <immintrin.h>

#include "core/cpu.h"
#include "core/interrupt.h"
#include "core/numeric.h"
#include "core/parallel.h"
#include "raster/morphology.h"
#include "tracing/constants.h"

namespace velkin::tracing {

namespace {

// Rows are deinterleaved into three planes and scored four at a time; each
// lane does exactly the scalar float32 operations (no reassociation, no
// fused multiply-add), so the result is the same as a row-by-row loop. Four
// groups of four rows run through all centres together, their best scores
// and indices kept in registers.
constexpr std::size_t SUB = 256;
constexpr std::size_t LANES = 4;
constexpr std::size_t GROUPS = 4;

typedef float f4 __attribute__((vector_size(16)));
typedef std::int32_t i4 __attribute__((vector_size(16)));

struct CentreLanes {
    std::vector<f4> c0, c1, c2, q;  // each centre's components and |c|^2, broadcast
};

CentreLanes broadcast(const float* centers, const float* cc, std::size_t k) {
    CentreLanes b;
    b.c0.resize(k);
    b.c1.resize(k);
    b.c2.resize(k);
    b.q.resize(k);
    for (std::size_t j = 0; j < k; ++j) {
        const float* c = centers + 3 * j;
        b.c0[j] = f4{c[0], c[0], c[0], c[0]};
        b.c1[j] = f4{c[1], c[1], c[1], c[1]};
        b.c2[j] = f4{c[2], c[2], c[2], c[2]};
        b.q[j] = f4{cc[j], cc[j], cc[j], cc[j]};
    }
    return b;
}

void nearest_block(const float* x, std::size_t n, const CentreLanes& cl, std::size_t k, std::int32_t* out) {
    constexpr std::size_t NV = SUB / LANES;
    static_assert(NV % GROUPS == 0);
    f4 x0[NV], x1[NV], x2[NV];
    i4 idx[NV];
    alignas(16) float p0[SUB], p1[SUB], p2[SUB];
    alignas(16) std::int32_t res[SUB];
    const f4 two = {2.0f, 2.0f, 2.0f, 2.0f};
    for (std::size_t i0 = 0; i0 < n; i0 += SUB) {
        const std::size_t m = std::min(SUB, n - i0);
        const float* src = x + 3 * i0;
        for (std::size_t r = 0; r < m; ++r) {
            p0[r] = src[3 * r];
            p1[r] = src[3 * r + 1];
            p2[r] = src[3 * r + 2];
        }
        for (std::size_t r = m; r < SUB; ++r) p0[r] = p1[r] = p2[r] = 0.0f;
        std::memcpy(x0, p0, sizeof p0);
        std::memcpy(x1, p1, sizeof p1);
        std::memcpy(x2, p2, sizeof p2);
        const std::size_t nv = (m + LANES * GROUPS - 1) / (LANES * GROUPS) * GROUPS;
        for (std::size_t v = 0; v < nv; v += GROUPS) {
            f4 best[GROUPS];
            i4 bi[GROUPS];
            for (std::size_t g = 0; g < GROUPS; ++g) {
                best[g] = cl.q[0] - two * ((x0[v + g] * cl.c0[0] + x1[v + g] * cl.c1[0]) + x2[v + g] * cl.c2[0]);
                bi[g] = i4{0, 0, 0, 0};
            }
            for (std::size_t j = 1; j < k; ++j) {
                const f4 c0 = cl.c0[j], c1 = cl.c1[j], c2 = cl.c2[j], q = cl.q[j];
                const std::int32_t jj = (std::int32_t)j;
                const i4 jv = {jj, jj, jj, jj};
                for (std::size_t g = 0; g < GROUPS; ++g) {
                    const f4 s = q - two * ((x0[v + g] * c0 + x1[v + g] * c1) + x2[v + g] * c2);
                    const i4 lower = s < best[g];  // all bits set where strictly lower
                    best[g] = lower ? s : best[g];
                    bi[g] = lower ? jv : bi[g];
                }
            }
            for (std::size_t g = 0; g < GROUPS; ++g) idx[v + g] = bi[g];
        }
        std::memcpy(res, idx, sizeof res);
        std::copy(res, res + m, out + i0);
    }
}

std::vector<float> flatten(std::span<const Lab64> v) {
    std::vector<float> out(3 * v.size());
    for (std::size_t i = 0; i < v.size(); ++i)
        for (int c = 0; c < 3; ++c) out[3 * i + c] = (float)v[i][c];
    return out;
}

double squared_distance(const Lab64& a, const Lab64& b) {
    const double d0 = a[0] - b[0], d1 = a[1] - b[1], d2 = a[2] - b[2];
    return d0 * d0 + d1 * d1 + d2 * d2;
}

// One weighted draw: the first index whose cumulative probability (running
// sum of p / total, divided by its last value) exceeds a uniform number.
std::size_t weighted_draw(const std::vector<double>& weight, double total, core::Rng& rng) {
    const std::size_t n = weight.size();
    std::vector<double> cdf(n);
    double run = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        run += weight[i] / total;
        cdf[i] = run;
    }
    const double last = cdf[n - 1];
    if (!(last > 0.0)) return 0;  // no weight at all (callers never get here)
    for (double& c : cdf) c /= last;
    const double u = rng.uniform();
    const std::size_t i = (std::size_t)(std::upper_bound(cdf.begin(), cdf.end(), u) - cdf.begin());
    return std::min(i, n - 1);
}

// The nonzero bytes of a mask (raster::count_set), the blocks side by side.
long long count_nonzero(const raster::Mask& m) {
    const std::uint8_t* p = m.data();
    std::atomic<long long> total{0};
    core::parallel_blocks(m.size(), 65536, [&](std::size_t i0, std::size_t i1) {
        long long n = 0;
        std::size_t i = i0;
        for (; i + 8 <= i1; i += 8) {
            std::uint64_t word;
            std::memcpy(&word, p + i, 8);
            if (word == 0) continue;
            for (std::size_t k = 0; k < 8; ++k) n += p[i + k] != 0;
        }
        for (; i < i1; ++i) n += p[i] != 0;
        total.fetch_add(n, std::memory_order_relaxed);
    });
    return total.load();
}

}  // namespace

// ---------------------------------------------------------- nearest ink

void _nearest(const float* x, std::size_t n, const float* centers, std::size_t k, std::int32_t* out,
              std::size_t chunk) {
    if (k == 0) throw core::ValueError("nearest-ink search needs at least one centre");
    if (chunk == 0) throw core::ValueError("chunk must be at least 1");
    std::vector<float> cc(k);
    for (std::size_t j = 0; j < k; ++j) {
        const float* c = centers + 3 * j;
        cc[j] = (c[0] * c[0] + c[1] * c[1]) + c[2] * c[2];
    }
    const CentreLanes cl = broadcast(centers, cc.data(), k);
    for (std::size_t i = 0; i < n; i += chunk) {
        const std::size_t m = std::min(chunk, n - i);
        nearest_block(x + 3 * i, m, cl, k, out + i);
    }
}

std::vector<std::int32_t> _nearest(std::span<const Lab> x, std::span<const Lab> centers, std::size_t chunk) {
    std::vector<std::int32_t> out(x.size());
    if (centers.empty()) throw core::ValueError("nearest-ink search needs at least one centre");
    if (!x.empty()) _nearest(x.data()->data(), x.size(), centers.data()->data(), centers.size(), out.data(), chunk);
    return out;
}

std::vector<std::int32_t> _nearest(std::span<const Lab64> x, std::span<const Lab64> centers, std::size_t chunk) {
    std::vector<std::int32_t> out(x.size());
    if (centers.empty()) throw core::ValueError("nearest-ink search needs at least one centre");
    const std::vector<float> xf = flatten(x), cf = flatten(centers);
    if (!x.empty()) _nearest(xf.data(), x.size(), cf.data(), centers.size(), out.data(), chunk);
    return out;
}

// ---------------------------------------------------------- weighted k-means

KMeansResult _kmeans(std::span<const Lab64> x, std::int64_t k, core::Rng& rng,
                     std::optional<std::span<const double>> weights, int iters) {
    KMeansResult result;
    const std::size_t n = x.size();
    if (n == 0) return result;
    std::vector<double> w(n, 1.0);
    if (weights) {
        if (weights->size() != n) throw core::ValueError("one weight per point is needed");
        std::copy(weights->begin(), weights->end(), w.begin());
    }
    const std::int64_t kk = std::max<std::int64_t>(1, std::min<std::int64_t>(k, (std::int64_t)n));

    double wsum = 0.0;
    for (double v : w) wsum += v;
    std::vector<Lab64> centers;
    centers.push_back(x[weighted_draw(w, wsum, rng)]);
    std::vector<double> d2(n), p(n);
    for (std::size_t i = 0; i < n; ++i) d2[i] = squared_distance(x[i], centers[0]);
    for (std::int64_t c = 1; c < kk; ++c) {
        core::check_interrupt();
        double total = 0.0;
        for (std::size_t i = 0; i < n; ++i) {
            p[i] = w[i] * d2[i];
            total += p[i];
        }
        if (total <= 1e-9) break;
        centers.push_back(x[weighted_draw(p, total, rng)]);
        const Lab64& nc = centers.back();
        for (std::size_t i = 0; i < n; ++i) d2[i] = std::min(d2[i], squared_distance(x[i], nc));
    }

    centers = _lloyd(x, w, std::move(centers), iters);
    const std::vector<std::int32_t> lab = _nearest(x, std::span<const Lab64>(centers));
    std::vector<double> counts(centers.size(), 0.0);
    for (std::size_t i = 0; i < n; ++i) counts[(std::size_t)lab[i]] += w[i];
    for (std::size_t j = 0; j < centers.size(); ++j) {
        if (counts[j] > 0.0) {
            result.centers.push_back(centers[j]);
            result.counts.push_back(counts[j]);
        }
    }
    return result;
}

std::vector<Lab64> _lloyd(std::span<const Lab64> x, std::span<const double> w, std::vector<Lab64> centers,
                          int iters) {
    if (w.size() != x.size()) throw core::ValueError("one weight per point is needed");
    if (centers.empty()) throw core::ValueError("Lloyd iteration needs at least one centre");
    const std::size_t k = centers.size();
    std::vector<Lab64> sums(k);
    std::vector<double> wsum(k);
    for (int it = 0; it < iters; ++it) {
        core::check_interrupt();
        const std::vector<std::int32_t> lab = _nearest(x, std::span<const Lab64>(centers));
        std::fill(sums.begin(), sums.end(), Lab64{0.0, 0.0, 0.0});
        std::fill(wsum.begin(), wsum.end(), 0.0);
        std::vector<bool> has(k, false);
        for (std::size_t i = 0; i < x.size(); ++i) {
            const std::size_t j = (std::size_t)lab[i];
            has[j] = true;
            for (int c = 0; c < 3; ++c) sums[j][c] += w[i] * x[i][c];
            wsum[j] += w[i];
        }
        double moved = 0.0;
        for (std::size_t j = 0; j < k; ++j) {
            if (!has[j] || !(wsum[j] > 0.0)) continue;
            for (int c = 0; c < 3; ++c) {
                const double v = sums[j][c] / wsum[j];
                moved = std::max(moved, std::fabs(v - centers[j][c]));
                centers[j][c] = v;
            }
        }
        if (moved < 0.01) break;
    }
    return centers;
}

// ---------------------------------------------------------- flat area

raster::Mask _flat_mask(const raster::ImageF& rgb, const raster::Mask& valid, int size) {
    if (valid.height() != rgb.height() || valid.width() != rgb.width())
        throw core::ValueError("valid mask and picture differ in size");
    // range < 20 is not (range >= 20): the range is never NaN.
    return local_range_under(rgb, size, 20.0f, valid);
}

// ---------------------------------------------------------- fill inks

namespace {

constexpr int FILL_PASSES = 16;
constexpr std::size_t FILL_CANDIDATES = 64;
constexpr int CODE_COUNT = 32768;

// Entries within FILL_PEAK_DE (strictly) of a colour. The square test only
// skips entries that cannot pass; the decision is made on the distance.
bool within_peak(const Lab64& a, const Lab64& b) {
    const double d2 = squared_distance(a, b);
    return d2 < FILL_PEAK_DE * FILL_PEAK_DE && std::sqrt(d2) < FILL_PEAK_DE;
}

}  // namespace

namespace detail {
// colour_code of four pixels (twelve channels, interleaved) in every lane.
inline void colour_codes4(const f4 v[3], std::int32_t code[4]) {
    std::int32_t q[12];
    for (int k = 0; k < 3; ++k) {
        const f4 zero = {}, top = {255.0f, 255.0f, 255.0f, 255.0f};
        f4 c = v[k] > zero ? v[k] : zero;  // NaN to 0
        c = c < top ? c : top;
        const i4 t = __builtin_convertvector(c, i4) >> 3;
        std::memcpy(q + 4 * k, &t, sizeof t);
    }
    for (int j = 0; j < 4; ++j) code[j] = (q[3 * j] << 10) | (q[3 * j + 1] << 5) | q[3 * j + 2];
}
}  // namespace detail

namespace {

}  // namespace

namespace detail {
// v > 0 ? (v < 255 ? v : 255) : 0 (NaN to 0) in every lane, truncated and
// shifted right by 3.
__attribute__((target("avx2"))) inline __m256i quantise8(__m256 v, __m256 zero, __m256 top) {
    return _mm256_srli_epi32(_mm256_cvttps_epi32(_mm256_min_ps(_mm256_max_ps(v, zero), top)), 3);
}

// colour_codes eight pixels (24 channels) at a time where the processor has
// AVX2, the same way: a group equal to the pixel before it takes its code.
// The channels are clipped and truncated in every lane, and gathered into
// red, green and blue of eight pixels by one shuffle of each third of the
// channels (to the order 0 3 6 1 4 7 2 5), blends and two turns.
__attribute__((target("avx2"))) std::size_t colour_codes_avx2(const float* p, std::size_t n, std::int16_t* codes) {
    const __m256 zero = _mm256_setzero_ps(), top = _mm256_set1_ps(255.0f);
    const __m256i order = _mm256_setr_epi32(0, 3, 6, 1, 4, 7, 2, 5);
    const __m256i turn3 = _mm256_setr_epi32(3, 4, 5, 6, 7, 0, 1, 2), turn6 = _mm256_setr_epi32(6, 7, 0, 1, 2, 3, 4, 5);
    const __m256i last_a = _mm256_setr_epi32(5, 6, 7, 5, 6, 7, 5, 6), last_b = _mm256_setr_epi32(7, 5, 6, 7, 5, 6, 7, 5),
                  last_c = _mm256_setr_epi32(6, 7, 5, 6, 7, 5, 6, 7);
    __m256 same_a = zero, same_b = zero, same_c = zero;
    bool have_same = false;
    __m128i same_code = _mm_setzero_si128();
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const float* q = p + 3 * i;
        const __m256 a = _mm256_loadu_ps(q), b = _mm256_loadu_ps(q + 8), c = _mm256_loadu_ps(q + 16);
        if (have_same) {
            const __m256 eq = _mm256_and_ps(_mm256_and_ps(_mm256_cmp_ps(a, same_a, _CMP_EQ_OQ), _mm256_cmp_ps(b, same_b, _CMP_EQ_OQ)),
                                            _mm256_cmp_ps(c, same_c, _CMP_EQ_OQ));
            if (_mm256_movemask_ps(eq) == 0xFF) {
                _mm_storeu_si128((__m128i*)(codes + i), same_code);
                continue;
            }
        }
        const __m256i qa = _mm256_permutevar8x32_epi32(quantise8(a, zero, top), order),
                      qb = _mm256_permutevar8x32_epi32(quantise8(b, zero, top), order),
                      qc = _mm256_permutevar8x32_epi32(quantise8(c, zero, top), order);
        const __m256i red = _mm256_blend_epi32(_mm256_blend_epi32(qa, qb, 0x38), qc, 0xC0);
        const __m256i green = _mm256_permutevar8x32_epi32(_mm256_blend_epi32(_mm256_blend_epi32(qc, qa, 0x38), qb, 0xC0), turn3);
        const __m256i blue = _mm256_permutevar8x32_epi32(_mm256_blend_epi32(_mm256_blend_epi32(qb, qc, 0x38), qa, 0xC0), turn6);
        const __m256i code = _mm256_or_si256(_mm256_or_si256(_mm256_slli_epi32(red, 10), _mm256_slli_epi32(green, 5)), blue);
        const __m128i code16 = _mm_packs_epi32(_mm256_castsi256_si128(code), _mm256_extracti128_si256(code, 1));
        _mm_storeu_si128((__m128i*)(codes + i), code16);
        same_a = _mm256_permutevar8x32_ps(c, last_a);
        same_b = _mm256_permutevar8x32_ps(c, last_b);
        same_c = _mm256_permutevar8x32_ps(c, last_c);
        same_code = _mm_set1_epi16((short)_mm_extract_epi16(code16, 7));
        have_same = true;
    }
    return i;
}

// codes[i] = colour_code of pixel i of the n pixels at p (interleaved). Four
// pixels (twelve channels) at a time: a group equal to the pixel before it
// (as floats: the same values, or zeros of either sign, which have one code)
// takes its code, the others work out colour_code in every lane without a
// jump.
void colour_codes(const float* p, std::size_t n, std::int16_t* codes) {
    std::size_t i = 0;
    if (core::avx2_enabled()) {
        i = colour_codes_avx2(p, n, codes);
        p += 3 * i;
        codes += i;
        n -= i;
        i = 0;
    }
    f4 same[3] = {};
    std::int16_t same_code = -1;
    for (; i + 4 <= n; i += 4) {
        f4 v[3];
        std::memcpy(v, p + 3 * i, sizeof v);
        if (same_code >= 0) {
            const i4 eq = (v[0] == same[0]) & (v[1] == same[1]) & (v[2] == same[2]);
            if (_mm_movemask_ps((__m128)eq) == 0xF) {
                for (int j = 0; j < 4; ++j) codes[i + j] = same_code;
                continue;
            }
        }
        std::int32_t c4[4];
        colour_codes4(v, c4);
        for (int j = 0; j < 4; ++j) codes[i + j] = (std::int16_t)c4[j];
        const float* last = p + 3 * (i + 3);
        same[0] = f4{last[0], last[1], last[2], last[0]};
        same[1] = f4{last[1], last[2], last[0], last[1]};
        same[2] = f4{last[2], last[0], last[1], last[2]};
        same_code = codes[i + 3];
    }
    for (; i < n; ++i) codes[i] = (std::int16_t)colour_code(p[3 * i], p[3 * i + 1], p[3 * i + 2]);
}
}  // namespace detail

namespace {

// The first index from i on (n if none) whose code lies in [lo, hi), hi at
// most 32768 (the uncounted -1 never does), eight codes at a time.
std::size_t next_code_in(const std::int16_t* codes, std::size_t i, std::size_t n, int lo, int hi) {
    const __m128i below = _mm_set1_epi16((short)(lo - 1)), last = _mm_set1_epi16((short)(hi - 1));
    for (; i + 8 <= n; i += 8) {
        const __m128i x = _mm_loadu_si128((const __m128i*)(codes + i));
        const unsigned in =
            (unsigned)_mm_movemask_epi8(_mm_andnot_si128(_mm_cmpgt_epi16(x, last), _mm_cmpgt_epi16(x, below)));
        if (in) return i + (std::size_t)(__builtin_ctz(in) / 2);
    }
    for (; i < n; ++i)
        if (codes[i] >= lo && codes[i] < hi) return i;
    return n;
}

// The end of the run of codes equal to codes[i] from i on (i < n).
std::size_t code_run_end(const std::int16_t* codes, std::size_t i, std::size_t n) {
    const std::int16_t c = codes[i];
    const __m128i v = _mm_set1_epi16(c);
    for (++i; i + 8 <= n; i += 8) {
        const unsigned same =
            (unsigned)_mm_movemask_epi8(_mm_cmpeq_epi16(_mm_loadu_si128((const __m128i*)(codes + i)), v));
        if (same != 0xFFFFu) return i + (std::size_t)(__builtin_ctz(~same) / 2);
    }
    while (i < n && codes[i] == c) ++i;
    return i;
}

// Every pixel's colour code. The buffer is left unset by the allocation and
// first written side by side, so its fresh pages are not all taken (and
// zeroed) by one thread.
std::unique_ptr<std::int16_t[]> code_image(const raster::ImageF& rgb) {
    const std::size_t n = rgb.pixels();
    std::unique_ptr<std::int16_t[]> codes(new std::int16_t[n]);  // 15-bit codes
    const float* p = rgb.data();
    core::parallel_blocks(n, 65536, [&](std::size_t i0, std::size_t i1) {
        detail::colour_codes(p + 3 * i0, i1 - i0, codes.get() + i0);
    });
    return codes;
}

// The number of pixels left by one erosion of m by the 21-cell 5 x 5 disc
// (every cell with dy^2 + dx^2 <= 5; outside the picture counts as unset):
// rows r - 1 .. r + 1 set over columns c - 2 .. c + 2 and rows r - 2, r + 2
// over c - 1 .. c + 1. m holds 0 and 1 only (as every caller's mask does).
std::int64_t count_disc_core(const raster::Mask& m) {
    const int h = m.height(), w = m.width();
    if (h < 5 || w < 5) return 0;
    // A row of the core needs a set pixel in each of its five rows; the
    // masks counted here (one ball's pixels) leave most rows empty.
    std::vector<std::uint8_t> any((std::size_t)h, 0);
    core::parallel_blocks((std::size_t)h, 64, [&](std::size_t r0, std::size_t r1) {
        for (std::size_t r = r0; r < r1; ++r) {
            const std::uint8_t* p = m.row((int)r);
            std::uint64_t acc = 0;
            int c = 0;
            for (; c + 8 <= w; c += 8) {
                std::uint64_t v;
                std::memcpy(&v, p + c, sizeof v);
                acc |= v;
            }
            for (; c < w; ++c) acc |= p[c];
            any[r] = acc != 0 ? 1 : 0;
        }
    });
    std::atomic<std::int64_t> total{0};
    core::parallel_blocks((std::size_t)(h - 4), 64, [&](std::size_t b0, std::size_t b1) {
        std::int64_t count = 0;
        // The three middle rows' AND and the outer two's, per column.
        std::vector<std::uint8_t> mid((std::size_t)w), outer((std::size_t)w);
        auto load8 = [](const std::uint8_t* p) {
            std::uint64_t v;
            std::memcpy(&v, p, sizeof v);
            return v;
        };
        for (int r = (int)b0 + 2; r < (int)b1 + 2; ++r) {
            if (!(any[(std::size_t)r - 2] & any[(std::size_t)r - 1] & any[(std::size_t)r] & any[(std::size_t)r + 1] &
                  any[(std::size_t)r + 2]))
                continue;
            const std::uint8_t* u2 = m.row(r - 2);
            const std::uint8_t* u1 = m.row(r - 1);
            const std::uint8_t* m0 = m.row(r);
            const std::uint8_t* d1 = m.row(r + 1);
            const std::uint8_t* d2 = m.row(r + 2);
            // Eight columns at a time: with bytes of 0 and 1 every AND of the
            // disc's cells is the AND of the column groups.
            for (int c = 0; c < w; ++c) {
                mid[(std::size_t)c] = u1[c] & m0[c] & d1[c];
                outer[(std::size_t)c] = u2[c] & d2[c];
            }
            const std::uint8_t* a = mid.data();
            const std::uint8_t* o = outer.data();
            int c = 2;
            constexpr std::uint64_t LOW = 0x0101010101010101ull;
            for (; c + 10 <= w; c += 8) {
                const std::uint64_t t = load8(a + c - 2) & load8(a + c - 1) & load8(a + c) & load8(a + c + 1) &
                                        load8(a + c + 2) & load8(o + c - 1) & load8(o + c) & load8(o + c + 1);
                count += (std::int64_t)((t * LOW) >> 56);  // the eight bytes' sum (each 0 or 1)
            }
            for (; c < w - 2; ++c) {
                count += (a[c - 2] & a[c - 1] & a[c] & a[c + 1] & a[c + 2] & o[c - 1] & o[c] & o[c + 1]) != 0 ? 1 : 0;
            }
        }
        total.fetch_add(count, std::memory_order_relaxed);
    });
    return total.load();
}

// The pixels of the sampled picture whose colour lies nearer `ink` than any
// of `inks` (strictly: a tie goes to the existing ink), kept where at least
// five of the nine cells of their 3 x 3 neighbourhood (outside the picture
// counts as unset) are such pixels, and only where `valid`. Noise that
// scatters a flat area's pixels over several histogram bins leaves them
// nearest the area's own ink all the same, and the majority takes out the
// odd pixel the noise carries over to a neighbour.
void nearest_majority(const raster::ImageF& lab, const raster::Mask& valid, const std::vector<Lab64>& inks,
                      const Lab64& ink, raster::Mask& near, raster::Mask& out) {
    const int h = lab.height(), w = lab.width();
    std::vector<float> centres;
    centres.reserve(3 * (inks.size() + 1));
    for (const Lab64& c : inks)
        for (int k = 0; k < 3; ++k) centres.push_back((float)c[k]);
    for (int k = 0; k < 3; ++k) centres.push_back((float)ink[k]);
    const std::size_t k_new = inks.size();
    // Both are written in full below.
    if (near.empty()) near = raster::Mask(h, w, 1, raster::unfilled);
    if (out.empty()) out = raster::Mask(h, w, 1, raster::unfilled);
    core::parallel_blocks(near.size(), 65536, [&](std::size_t i0, std::size_t i1) {
        std::vector<std::int32_t> idx(i1 - i0);
        _nearest(lab.data() + 3 * i0, i1 - i0, centres.data(), k_new + 1, idx.data(), i1 - i0);
        for (std::size_t i = i0; i < i1; ++i) near[i] = (std::size_t)idx[i - i0] == k_new ? 1 : 0;
    });
    core::parallel_blocks((std::size_t)h, 64, [&](std::size_t r0, std::size_t r1) {
        for (int r = (int)r0; r < (int)r1; ++r) {
            for (int c = 0; c < w; ++c) {
                int votes = 0;
                for (int y = std::max(0, r - 1); y <= std::min(h - 1, r + 1); ++y) {
                    const std::uint8_t* row = near.row(y);
                    for (int x = std::max(0, c - 1); x <= std::min(w - 1, c + 1); ++x) votes += row[x];
                }
                out(r, c) = (votes >= 5 && valid(r, c)) ? 1 : 0;
            }
        }
    });
}

// What an ink mostly stands for: its heaviest entry (the first of equal
// weight) and the weighted mean of its entries within FILL_PEAK_DE of that
// entry. An ink with no entries keeps `heaviest` at n.
struct Dominant {
    std::size_t heaviest;
    Lab64 colour;
};

std::vector<Dominant> dominant_colours(std::span<const Lab64> x, std::span<const double> w,
                                       const std::vector<std::int32_t>& lab, std::size_t k) {
    const std::size_t n = x.size();
    std::vector<Dominant> dom(k, Dominant{n, {0.0, 0.0, 0.0}});
    for (std::size_t i = 0; i < n; ++i) {
        Dominant& d = dom[(std::size_t)lab[i]];
        if (d.heaviest == n || w[i] > w[d.heaviest]) d.heaviest = i;
    }
    std::vector<Lab64> sum(k, Lab64{0.0, 0.0, 0.0});
    std::vector<double> wsum(k, 0.0);
    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t j = (std::size_t)lab[i];
        if (!within_peak(x[i], x[dom[j].heaviest])) continue;
        for (int c = 0; c < 3; ++c) sum[j][c] += w[i] * x[i][c];
        wsum[j] += w[i];
    }
    for (std::size_t j = 0; j < k; ++j)
        if (wsum[j] > 0.0) dom[j].colour = {sum[j][0] / wsum[j], sum[j][1] / wsum[j], sum[j][2] / wsum[j]};
    return dom;
}

}  // namespace

// Each pass finds the entries farther than `gate` from their nearest ink
// (never-rejected ones only), gathers the ball of entries within
// FILL_PEAK_DE around the heaviest-ball candidate among the 64 heaviest far
// entries, and appends the ball's weighted mean when the ball weighs at least
// FILL_AREA x min_px and its pixels keep a solid core (one erosion by the
// 21-cell 5 x 5 disc) of at least FILL_CORE x FILL_AREA x min_px. A rejected
// ball's entries are never candidates again.
//
// After an ink is appended, the ball entries within FILL_PEAK_DE of it (and
// the candidate itself) are not considered again either. With a gate below
// FILL_PEAK_DE an entry of the accepted ball can otherwise stay farther than
// the gate from the new ink, win the next pass with the same ball and append
// the same ink again, pass after pass, so that the 16 passes run out on
// copies while other flat colours get no fill ink. With a gate of
// FILL_PEAK_DE or more those entries are within the gate of the new ink
// anyway, so this changes nothing there.
//
// Second look. An ink that the merging made out of a large fill and a
// smaller flat area of a near colour sits between the two, pulled towards
// the smaller one: measured against that mean, the smaller area can lie
// inside the gate although it lies farther than the gate from the fill it
// was merged with, and it is then lost the more surely the larger it is
// (its own weight moves the mean towards it). So when a pass finds no far
// entry, or only too light a ball, and passes are left, the passes go on
// measuring each entry against the colour its ink mostly stands for: the
// weighted mean of the ink's entries within FILL_PEAK_DE of its heaviest
// entry. An entry is then far when it lies outside that peak and farther
// than SECOND_LOOK_DE (or `gate`, when that is smaller) from its mean. The
// distance is the plain one between two drawn colours now, not one to a
// mean pulled halfway: a flat area that comes back 8 or 9 Delta E off (a
// light-grey area on white paper, the darker lines of a hand) is plainly
// lost, and the gate, which is sized for a distance to such a mean, would
// let it go. Candidates, balls and the weight and core tests are the same,
// so a gradient or an anti-aliased edge, which keeps no solid core of one
// colour, gets no ink; so are the budget of 16 passes and the rejected
// entries. A second-look pass that finds nothing ends the search, so a
// palette whose areas are all kept this way comes back exactly as before.
//
// The second look also sees through noise. Noise (and a JPEG round trip)
// spreads a flat area's colour over several bins, so the ball around one of
// them takes only some of the area's pixels, scattered, and the blur around
// a narrow area (a shoe lace 7 pixels across) leaves it hardly any flat
// pixels: the core test finds nothing although the area is plainly drawn.
// So a second-look ball whose pixels keep no core gets one more test when
// its ink lies farther than twice the second-look distance from every ink
// and every ink's dominant colour (a ball in the tail of a noisy fill's own
// colours, or a near shade the trace folds back into its neighbour, never
// does): the valid pixels nearer the new ink than any other, flat or not
// (each at its bin's mean colour where the histogram has the bin), held
// where at least five of their 3 x 3 cells are such pixels, must keep the
// same core, and that core must be at least FILL_CORE of the pixels held.
// Noise shared out between a fill's ink and a near new one, or spread over
// a gradient's band, leaves the held pixels in crumbs whose core is a small
// share of them; a drawn area keeps a solid one. The balls the first look
// turned down for want of a core are weighed again in the second look.
InkPalette _flat_fill_inks(std::span<const Lab64> centers, std::span<const Lab64> x, std::span<const double> w,
                           std::span<const std::int32_t> used, const raster::ImageF& rgb, const raster::Mask& base,
                           const raster::Mask& valid, int step, double gate, double min_px) {
    const std::size_t n = x.size();
    if (w.size() != n || used.size() != n) throw core::ValueError("histogram entries differ in length");
    if (rgb.height() != base.height() || rgb.width() != base.width() || rgb.channels() != 3 ||
        valid.height() != base.height() || valid.width() != base.width())
        throw core::ValueError("sampled picture and base mask differ in size");
    if (centers.empty()) throw core::ValueError("fill inks need at least one ink");
    for (std::int32_t code : used)
        if (code < 0 || code >= CODE_COUNT) throw core::ValueError("colour code out of range");
    const double min_area = FILL_AREA * min_px;
    const double cell = (double)step * (double)step;
    std::vector<Lab64> inks(centers.begin(), centers.end());
    std::vector<bool> ignore(n, false);
    // Entries of balls the first look turned down for want of a core (and
    // never taken into an ink since): the second look weighs them again.
    std::vector<bool> coreless(n, false);
    std::unique_ptr<std::int16_t[]> codes;  // the sampled picture's colour codes, made on first need
    bool have_codes = false;
    std::vector<std::uint32_t> code_first;  // the counted pixels by code (see below)
    std::unique_ptr<std::uint32_t[]> code_px;
    raster::Mask area;  // a ball's pixels, remade in place each pass
    raster::ImageF lab_px;  // the sampled picture in L*a*b*, made on first need
    raster::Mask near, held;  // the second look's pixels nearest a new ink, and their majority

    std::vector<double> far_w;
    std::vector<std::size_t> far_idx, best_ball;
    // The far entries of one pass, then the heaviest ball among the 64
    // heaviest of them: its candidate (its ball left in best_ball), or
    // nothing when no entry is far or that ball weighs less than min_area.
    const double second_gate = std::min(gate, SECOND_LOOK_DE);
    std::vector<Dominant> dom;  // the second look's dominant colours of the inks, this pass
    auto best_far_ball = [&](const std::vector<std::int32_t>& lab, bool second_look) -> std::optional<std::size_t> {
        dom.clear();
        if (second_look) dom = dominant_colours(x, w, lab, inks.size());
        far_idx.clear();
        far_w.clear();
        for (std::size_t i = 0; i < n; ++i) {
            if (ignore[i]) continue;
            const std::size_t k = (std::size_t)lab[i];
            bool far;
            if (second_look)
                far = !within_peak(x[i], x[dom[k].heaviest]) &&
                      std::sqrt(squared_distance(x[i], dom[k].colour)) > second_gate;
            else
                far = std::sqrt(squared_distance(x[i], inks[k])) > gate;
            if (far) {
                far_idx.push_back(i);
                far_w.push_back(w[i]);
            }
        }
        if (far_idx.empty()) return std::nullopt;
        std::vector<std::size_t> order = core::argsort_stable_desc(std::span<const double>(far_w));
        if (order.size() > FILL_CANDIDATES) order.resize(FILL_CANDIDATES);

        // Every candidate's ball weight (side by side, each summed in entry
        // order), then the first heaviest in candidate order and its ball.
        std::vector<double> totals(order.size(), 0.0);
        core::parallel_for(order.size(), [&](std::size_t q) {
            const std::size_t i = far_idx[order[q]];
            double total = 0.0;
            for (std::size_t j = 0; j < n; ++j)
                if (within_peak(x[j], x[i])) total += w[j];
            totals[q] = total;
        });
        double best_total = 0.0;
        std::size_t best_cand = 0;
        bool have_best = false;
        for (std::size_t q = 0; q < order.size(); ++q) {
            if (!have_best || totals[q] > best_total) {
                have_best = true;
                best_total = totals[q];
                best_cand = far_idx[order[q]];
            }
        }
        if (best_total < min_area) return std::nullopt;
        best_ball.clear();
        for (std::size_t j = 0; j < n; ++j)
            if (within_peak(x[j], x[best_cand])) best_ball.push_back(j);
        return best_cand;
    };

    // Whether a new ink lies farther than twice the second-look distance from
    // every ink and from the colour each ink stands for (this pass's second
    // look): noise spreads a fill's own colours about that far either way.
    const double apart_de = 2.0 * second_gate;
    auto stands_apart = [&](const Lab64& ink) {
        for (std::size_t k = 0; k < inks.size(); ++k) {
            if (!(std::sqrt(squared_distance(ink, inks[k])) > apart_de)) return false;
            if (dom[k].heaviest != n && !(std::sqrt(squared_distance(ink, dom[k].colour)) > apart_de)) return false;
        }
        return true;
    };

    bool second_look = false;
    for (int pass = 0; pass < FILL_PASSES && n > 0; ++pass) {
        core::check_interrupt();
        const std::vector<std::int32_t> lab = _nearest(x, std::span<const Lab64>(inks));
        std::optional<std::size_t> found = best_far_ball(lab, second_look);
        if (!found && !second_look) {
            second_look = true;  // this pass is left over: look again with the same inks
            for (std::size_t i = 0; i < n; ++i)
                if (coreless[i]) ignore[i] = false;
            found = best_far_ball(lab, true);
        }
        if (!found) break;
        const std::size_t best_cand = *found;

        const std::size_t np = base.size();
        const bool by_code = np <= 0xFFFFFFFFu;  // pixel positions fit 32 bits
        if (!have_codes) {
            codes = code_image(rgb);
            have_codes = true;
        }
        if (by_code && code_first.empty()) {
            // The counted pixels of every code, in raster order: a ball's
            // area is then set from its entries' pixels alone.
            // Bands of the picture count their pixels by code side by side;
            // a code's pixels of one band then follow those of the bands
            // above it, each band's in raster order, as one scan would place
            // them.
            const std::size_t bands = std::max<std::size_t>(
                1, std::min<std::size_t>({16, np / 65536, (std::size_t)core::thread_budget()}));
            std::vector<std::vector<std::uint32_t>> at(bands);
            core::parallel_for(bands, [&](std::size_t b) {
                std::vector<std::uint32_t>& cnt = at[b];
                cnt.assign(CODE_COUNT, 0);
                for (std::size_t p = np * b / bands, e = np * (b + 1) / bands; p < e; ++p)
                    if (base[p]) ++cnt[(std::size_t)codes[p]];
            });
            code_first.assign(CODE_COUNT + 1, 0);
            core::parallel_blocks(CODE_COUNT, 4096, [&](std::size_t c0, std::size_t c1) {
                for (std::size_t c = c0; c < c1; ++c) {
                    std::uint32_t total = 0;
                    for (std::size_t b = 0; b < bands; ++b) total += at[b][c];
                    code_first[c + 1] = total;
                }
            });
            for (int c = 0; c < CODE_COUNT; ++c) code_first[(std::size_t)c + 1] += code_first[(std::size_t)c];
            core::parallel_blocks(CODE_COUNT, 4096, [&](std::size_t c0, std::size_t c1) {
                for (std::size_t c = c0; c < c1; ++c) {
                    std::uint32_t run = code_first[c];
                    for (std::size_t b = 0; b < bands; ++b) {
                        const std::uint32_t k = at[b][c];
                        at[b][c] = run;
                        run += k;
                    }
                }
            });
            // Every slot is written below.
            code_px.reset(new std::uint32_t[std::max<std::size_t>(1, code_first[CODE_COUNT])]);
            core::parallel_for(bands, [&](std::size_t b) {
                std::vector<std::uint32_t>& next = at[b];
                for (std::size_t p = np * b / bands, e = np * (b + 1) / bands; p < e; ++p)
                    if (base[p]) code_px[next[(std::size_t)codes[p]]++] = (std::uint32_t)p;
            });
        }
        if (area.empty()) {
            // Set in full below without the codes; with them, zeroed here
            // side by side and only the ball's pixels set (and unset again).
            area = raster::Mask(rgb.height(), rgb.width(), 1, raster::unfilled);
            if (by_code) {
                std::uint8_t* a = area.data();
                core::parallel_blocks(area.size(), 65536,
                                      [&](std::size_t p0, std::size_t p1) { std::memset(a + p0, 0, p1 - p0); });
            }
        }
        if (by_code) {
            // The entries' codes differ, so their pixels do too.
            core::parallel_blocks(best_ball.size(), 64, [&](std::size_t q0, std::size_t q1) {
                for (std::size_t q = q0; q < q1; ++q) {
                    const std::size_t code = (std::size_t)used[best_ball[q]];
                    for (std::uint32_t k = code_first[code]; k < code_first[code + 1]; ++k) area[code_px[k]] = 1;
                }
            });
        } else {
            std::vector<std::uint8_t> member(CODE_COUNT, 0);
            for (std::size_t j : best_ball) member[(std::size_t)used[j]] = 1;
            core::parallel_blocks(area.size(), 65536, [&](std::size_t p0, std::size_t p1) {
                for (std::size_t p = p0; p < p1; ++p) area[p] = member[(std::size_t)codes[p]] & (base[p] != 0 ? 1 : 0);  // member: 0 or 1
            });
        }
        Lab64 sum{0.0, 0.0, 0.0};
        double wsum = 0.0;
        for (std::size_t j : best_ball) {
            for (int c = 0; c < 3; ++c) sum[c] += w[j] * x[j][c];
            wsum += w[j];
        }
        if (!(wsum > 0.0)) break;  // weights are positive; never reached
        const Lab64 ink{sum[0] / wsum, sum[1] / wsum, sum[2] / wsum};

        bool solid = (double)count_disc_core(area) * cell >= min_area * FILL_CORE;
        if (by_code) {
            // The ball's pixels are unset again for the next pass; the rest
            // of the mask stays 0.
            core::parallel_blocks(best_ball.size(), 64, [&](std::size_t q0, std::size_t q1) {
                for (std::size_t q = q0; q < q1; ++q) {
                    const std::size_t code = (std::size_t)used[best_ball[q]];
                    for (std::uint32_t k = code_first[code]; k < code_first[code + 1]; ++k) area[code_px[k]] = 0;
                }
            });
        }
        if (!solid && second_look && stands_apart(ink)) {
            // Seen through the noise: the pixels the new ink would take, by
            // the 3 x 3 majority, flat or not.
            if (lab_px.empty()) {
                // Each pixel at its bin's mean colour when the histogram has
                // the bin (as the histogram sees it), else at its own colour.
                lab_px = srgb_to_lab(rgb);
                std::vector<std::int32_t> entry_of(CODE_COUNT, -1);
                for (std::size_t j = 0; j < n; ++j) entry_of[(std::size_t)used[j]] = (std::int32_t)j;
                float* q = lab_px.data();
                core::parallel_blocks(lab_px.pixels(), 65536, [&](std::size_t p0, std::size_t p1) {
                    for (std::size_t p = p0; p < p1; ++p) {
                        const std::int32_t e = entry_of[(std::size_t)codes[p]];
                        if (e < 0) continue;
                        for (int c = 0; c < 3; ++c) q[3 * p + (std::size_t)c] = (float)x[(std::size_t)e][c];
                    }
                });
            }
            nearest_majority(lab_px, valid, inks, ink, near, held);
            const double held_core = (double)count_disc_core(held);
            solid = held_core * cell >= min_area * FILL_CORE && held_core >= FILL_CORE * (double)count_nonzero(held);
        }
        if (!solid) {
            for (std::size_t j : best_ball) {
                ignore[j] = true;
                coreless[j] = !second_look;
            }
            continue;
        }

        inks.push_back(ink);
        for (std::size_t j : best_ball)
            if (within_peak(x[j], ink)) ignore[j] = true;
        ignore[best_cand] = true;
        for (std::size_t j : best_ball)
            if (ignore[j]) coreless[j] = false;
    }

    InkPalette out(inks.size());
    for (std::size_t i = 0; i < inks.size(); ++i) out[i] = to_lab32(inks[i]);
    return out;
}

// ---------------------------------------------------------- the palette

namespace detail {

// Every step-th row and column of the picture feeds the histogram: at most
// 1500 on the longer side, but a strip keeps at least four rows across
// (a 20000 x 10 picture sampled at 1500 across would keep one row, and
// whatever was drawn off that row would have no ink). Up to 4:1 the
// 1500 bound is always the smaller one.
int sampling_step(int longer, int shorter) {
    const int by_longer = std::max(1, (longer + 1499) / 1500);
    return std::min(by_longer, std::max(1, shorter / 4));
}

// A picture more than four times as long as it is wide whose sampled grid
// is under 20 pixels across: the 5 x 5 flat window spans most of its
// height, so its flat pixels are only the widest areas, and whatever is
// drawn across the rest of the strip would get no ink. Its histogram counts
// every valid pixel.
bool thin_strip(int longer, int shorter, int grid_shorter) {
    return (std::int64_t)longer > 4 * (std::int64_t)shorter && grid_shorter < 20;
}

double merge_distance(std::int64_t colors) {
    const double t = (double)(colors - 1) / 99.0;
    return 3.0 + 20.0 * (1.0 - t);
}

std::int64_t max_inks(std::int64_t colors) {
    return 8 + core::round_to_int64_checked((double)colors * 0.56);
}

std::int32_t colour_code(float r, float g, float b) {
    auto q = [](float v) -> std::int32_t {
        // Clip to 0..255 (NaN to 0), then truncate.
        const float c = v > 0.0f ? (v < 255.0f ? v : 255.0f) : 0.0f;
        return (std::int32_t)c >> 3;
    };
    return (q(r) << 10) | (q(g) << 5) | q(b);
}

ColourHistogram colour_histogram(const raster::ImageF& rgb, const raster::Mask& valid, bool fine) {
    if (rgb.channels() != 3) throw core::ValueError("the palette needs three colour channels");
    if (valid.height() != rgb.height() || valid.width() != rgb.width())
        throw core::ValueError("valid mask and picture differ in size");
    ColourHistogram h;
    const int H = rgb.height(), W = rgb.width();
    raster::Mask flat_full;
    if (fine) flat_full = _flat_mask(rgb, valid, 3);

    const int longer = std::max(H, W), shorter = std::min(H, W);
    h.step = sampling_step(longer, shorter);
    const int step = h.step;
    const raster::ImageF* grid = &rgb;
    raster::Mask valid_s;
    raster::Mask flat;
    // Every counted pixel's code (-1: not counted). A sampled grid's codes
    // are worked out with its rows, as they are gathered, and its uncounted
    // pixels marked once the counted ones are known.
    std::unique_ptr<std::int16_t[]> codes;  // first written side by side
    static_assert(CODE_COUNT <= 32768);
    if (step > 1) {
        const int hs = (H + step - 1) / step, ws = (W + step - 1) / step;
        // Every value of these is written below, side by side.
        h.rgb = raster::ImageF(hs, ws, 3, raster::unfilled);
        valid_s = raster::Mask(hs, ws, 1, raster::unfilled);
        codes.reset(new std::int16_t[(std::size_t)hs * ws]);
        if (fine) flat = raster::Mask(hs, ws, 1, raster::unfilled);
        core::parallel_blocks((std::size_t)hs, 32, [&](std::size_t r0, std::size_t r1) {
            for (int r = (int)r0; r < (int)r1; ++r) {
                const float* src = rgb.row(r * step);
                const std::uint8_t* v_src = valid.row(r * step);
                float* dst = h.rgb.row(r);
                std::uint8_t* v_dst = valid_s.row(r);
                for (int c = 0; c < ws; ++c) {
                    const float* p = src + 3 * (std::size_t)c * step;
                    dst[3 * c] = p[0];
                    dst[3 * c + 1] = p[1];
                    dst[3 * c + 2] = p[2];
                    v_dst[c] = v_src[(std::size_t)c * step] ? 1 : 0;
                }
                colour_codes(dst, (std::size_t)ws, codes.get() + (std::size_t)r * ws);
                if (fine) {
                    const std::uint8_t* f_src = flat_full.row(r * step);
                    std::uint8_t* f_dst = flat.row(r);
                    for (int c = 0; c < ws; ++c) f_dst[c] = f_src[(std::size_t)c * step];
                }
            }
        });
        grid = &h.rgb;
    } else {
        valid_s = valid;
        if (fine) flat = std::move(flat_full);
        // The valid pixels as 0 and 1, and the codes, side by side.
        h.valid = raster::Mask(valid_s.height(), valid_s.width(), 1, raster::unfilled);
        codes.reset(new std::int16_t[rgb.pixels()]);
        const std::uint8_t* src = valid_s.data();
        std::uint8_t* dst = h.valid.data();
        core::parallel_blocks(h.valid.size(), 65536, [&](std::size_t i0, std::size_t i1) {
            for (std::size_t i = i0; i < i1; ++i) dst[i] = src[i] ? 1 : 0;
            colour_codes(rgb.data() + 3 * i0, i1 - i0, codes.get() + i0);
        });
    }
    if (!fine) flat = _flat_mask(*grid, valid_s, 5);
    const bool strip = thin_strip(longer, shorter, std::min(grid->height(), grid->width()));
    const bool by_flat = !strip && count_nonzero(flat) >= 64;
    if (step > 1) {
        // The grid's valid pixels are 0 and 1 already.
        if (by_flat)
            h.valid = std::move(valid_s);
        else
            h.valid = valid_s;
    }
    h.base = by_flat ? std::move(flat) : std::move(valid_s);
    const float* px = grid->data();
    const std::size_t n = h.base.size();
    {
        // The counted pixels made 0 and 1 in place (the flat masks and a
        // sampled grid's valid pixels are so already), the others' codes -1.
        std::uint8_t* b = h.base.data();
        std::int16_t* code = codes.get();
        core::parallel_blocks(n, 65536, [&, b, code](std::size_t i0, std::size_t i1) {
            if (step == 1)
                for (std::size_t i = i0; i < i1; ++i) b[i] = b[i] ? 1 : 0;
            for (std::size_t i = i0; i < i1; ++i) code[i] = (std::int16_t)(code[i] | (std::int16_t)(b[i] - 1));
        });
    }
    // The bins: each range of codes is added up by one thread, every bin
    // over its pixels in order.
    std::vector<std::int64_t> cnt(CODE_COUNT, 0);
    std::vector<double> sums(3 * (std::size_t)CODE_COUNT, 0.0);
    const std::size_t ranges = (std::size_t)std::clamp(core::thread_budget(), 1, 32);
    const std::int16_t* code_of = codes.get();
    core::parallel_for(ranges, [&](std::size_t q) {
        const int lo = (int)(CODE_COUNT * q / ranges), hi = (int)(CODE_COUNT * (q + 1) / ranges);
        for (std::size_t i = next_code_in(code_of, 0, n, lo, hi); i < n; i = next_code_in(code_of, i, n, lo, hi)) {
            // A run of pixels of one code, added up in registers.
            const std::size_t code = (std::size_t)code_of[i], end = code_run_end(code_of, i, n);
            double s0 = sums[3 * code], s1 = sums[3 * code + 1], s2 = sums[3 * code + 2];
            for (std::size_t j = i; j < end; ++j) {
                const float* p = px + 3 * j;
                s0 += (double)p[0];
                s1 += (double)p[1];
                s2 += (double)p[2];
            }
            cnt[code] += (std::int64_t)(end - i);
            sums[3 * code] = s0;
            sums[3 * code + 1] = s1;
            sums[3 * code + 2] = s2;
            i = end;
        }
    });
    std::vector<Rgb> means;
    for (int code = 0; code < CODE_COUNT; ++code) {
        if (cnt[code] == 0) continue;
        const double c = (double)cnt[code];
        h.used.push_back(code);
        means.push_back({(float)(sums[3 * code] / c), (float)(sums[3 * code + 1] / c), (float)(sums[3 * code + 2] / c)});
        h.w.push_back(c * (double)step * (double)step);
    }
    const std::vector<Lab> lab = srgb_to_lab(std::span<const Rgb>(means));
    h.x.resize(lab.size());
    for (std::size_t i = 0; i < lab.size(); ++i) h.x[i] = to_lab64(lab[i]);
    return h;
}

void merge_inks(std::vector<Lab64>& inks, std::vector<double>& counts, double merge_de) {
    if (counts.size() != inks.size()) throw core::ValueError("one count per ink is needed");
    while (inks.size() >= 2) {
        core::check_interrupt();
        bool found = false;
        std::size_t bi = 0, bj = 0;
        double bd = 0.0;
        for (std::size_t i = 0; i < inks.size(); ++i) {
            for (std::size_t j = i + 1; j < inks.size(); ++j) {
                const double d = std::sqrt(squared_distance(inks[i], inks[j]));
                if (d < merge_de && (!found || d < bd)) {
                    found = true;
                    bd = d;
                    bi = i;
                    bj = j;
                }
            }
        }
        if (!found) break;
        const double both = counts[bi] + counts[bj];
        if (both > 0.0) {
            for (int c = 0; c < 3; ++c) inks[bi][c] = (inks[bi][c] * counts[bi] + inks[bj][c] * counts[bj]) / both;
        }
        counts[bi] = both;
        inks.erase(inks.begin() + (std::ptrdiff_t)bj);
        counts.erase(counts.begin() + (std::ptrdiff_t)bj);
    }
}

}  // namespace detail

InkPalette build_palette(const raster::ImageF& rgb, const raster::Mask& valid, std::int64_t colors, double min_px,
                         std::uint64_t seed, double fills, bool fine) {
    const double merge_de = detail::merge_distance(colors);
    const std::int64_t kmax = detail::max_inks(colors);
    const detail::ColourHistogram hist = detail::colour_histogram(rgb, valid, fine);
    if (hist.used.empty()) return InkPalette{Lab{100.0f, 0.0f, 0.0f}};
    const std::vector<Lab64>& x = hist.x;
    const std::vector<double>& w = hist.w;
    const std::size_t n = x.size();

    core::Rng rng(seed);
    std::vector<Lab64> centers = _kmeans(x, kmax, rng, std::span<const double>(w)).centers;

    // Outlier inks: the heaviest colour group that no ink reaches.
    const int rounds = fine ? 64 : 32;
    std::vector<bool> ignored(n, false);
    std::vector<bool> far(n);
    for (int round = 0; round < rounds; ++round) {
        core::check_interrupt();
        const std::vector<std::int32_t> lab = _nearest(x, std::span<const Lab64>(centers));
        bool any = false;
        std::size_t seed_i = 0;
        double seed_w = -1.0;
        for (std::size_t i = 0; i < n; ++i) {
            const double d = std::sqrt(squared_distance(x[i], centers[(std::size_t)lab[i]]));
            far[i] = d > merge_de && !ignored[i];
            if (!far[i]) continue;
            any = true;
            if (w[i] > seed_w) {
                seed_w = w[i];
                seed_i = i;
            }
        }
        if (!any) break;
        Lab64 sum{0.0, 0.0, 0.0};
        double total = 0.0;
        std::vector<std::size_t> group;
        for (std::size_t j = 0; j < n; ++j) {
            if (far[j] && std::sqrt(squared_distance(x[j], x[seed_i])) < merge_de / 2.0) {
                group.push_back(j);
                total += w[j];
            }
        }
        if (total < min_px) {
            for (std::size_t j : group) ignored[j] = true;
            continue;
        }
        for (std::size_t j : group)
            for (int c = 0; c < 3; ++c) sum[c] += x[j][c] * w[j];
        if (!(total > 0.0)) break;  // weights are positive; never reached
        centers.push_back({sum[0] / total, sum[1] / total, sum[2] / total});
        centers = _lloyd(x, w, std::move(centers), 10);
    }

    // Final weights; inks nobody chose leave.
    std::vector<Lab64> inks;
    std::vector<double> counts;
    {
        const std::vector<std::int32_t> lab = _nearest(x, std::span<const Lab64>(centers));
        std::vector<double> c(centers.size(), 0.0);
        for (std::size_t i = 0; i < n; ++i) c[(std::size_t)lab[i]] += w[i];
        for (std::size_t j = 0; j < centers.size(); ++j) {
            if (c[j] == 0.0) continue;
            inks.push_back(centers[j]);
            counts.push_back(c[j]);
        }
    }
    detail::merge_inks(inks, counts, merge_de);

    std::vector<Lab64> keep;
    for (std::size_t j = 0; j < inks.size(); ++j)
        if (counts[j] >= min_px) keep.push_back(inks[j]);
    if (inks.empty()) return InkPalette{Lab{100.0f, 0.0f, 0.0f}};  // only without positive weights
    if (keep.empty()) {
        std::size_t heaviest = 0;
        for (std::size_t j = 1; j < inks.size(); ++j)
            if (counts[j] > counts[heaviest]) heaviest = j;
        keep.push_back(inks[heaviest]);
    }

    if (!(fills > 0.0)) {
        InkPalette out(keep.size());
        for (std::size_t i = 0; i < keep.size(); ++i) out[i] = to_lab32(keep[i]);
        return out;
    }
    const raster::ImageF& grid = hist.step > 1 ? hist.rgb : rgb;
    return _flat_fill_inks(keep, x, w, hist.used, grid, hist.base, hist.valid, hist.step, merge_de * fills, min_px);
}

}  // namespace velkin::tracing
