// The separable Gaussian of a 0/1 field, done as raster::gaussian_filter does
// it (zero border, a vertical then a horizontal pass, each output the
// symmetric sum centre x w0 + sum over k = r..1 of (before + after) x wk in
// double, stored as float), with the sums skipped where their value is
// known: a window of only zeros gives 0, a window of only ones (or, in the
// second pass, only full first-pass values) gives one constant each.
//
// Row by row, cnt[c] holds the ones of column c within the vertical window
// (a byte per column, updated eight at a time). Columns with no one or
// only ones take the constant first-pass value; the others are summed. The
// output of a row is a constant over the stretches whose horizontal window
// lies within one run of constant columns, and summed elsewhere.
#include "tracing/contour/blur.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <immintrin.h>
#include <memory>
#include <vector>

#include "core/cpu.h"
#include "core/errors.h"
#include "core/parallel.h"
#include "raster/filters.h"
#include "tracing/geometry/underlap.h"

namespace velkin::tracing::contour {

namespace {

// Whether the filter would sum a line of n samples with the weights folded
// (a kernel longer than the line, and a long one).
bool folded_line(int n, int r) { return n > 0 && r >= n && (long long)n * (r + 1) > (1 << 16); }

std::uint64_t load8(const std::uint8_t* p) {
    std::uint64_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
void store8(std::uint8_t* p, std::uint64_t v) { std::memcpy(p, &v, sizeof v); }

typedef float V4F __attribute__((vector_size(16)));

// p[0 .. n) = v.
void fill_floats(float* p, int n, float v) {
    const V4F four = {v, v, v, v};
    int i = 0;
    for (; i + 4 <= n; i += 4) std::memcpy(p + i, &four, sizeof four);
    for (; i < n; ++i) p[i] = v;
}

// A run of columns of one kind: 0 no one in the window, 1 only ones, 2 mixed.
struct ColumnRun {
    int c0, c1;
    int kind;
};

// The two passes four columns (outputs) at a time where the processor has
// AVX2, every lane doing the scalar sums in their order (no fused
// multiply-add). A column's window of only zeros or only ones sums to the
// very constant the scalar form takes for it, so the columns need no
// sorting by kind here.
__attribute__((target("avx2"))) inline __m256d widen4(const std::uint8_t* p) {
    int four;
    std::memcpy(&four, p, sizeof four);
    return _mm256_cvtepi32_pd(_mm_cvtepu8_epi32(_mm_cvtsi32_si128(four)));
}

// First-pass values of the columns [from, to) rounded down to fours, at
// e[c]; rows beyond the field are rows of zeros here. Returns the end.
__attribute__((target("avx2"))) int first_pass_avx2(const std::uint8_t* mid, const std::uint8_t* const* lo,
                                                    const std::uint8_t* const* hi, const double* wk, int r,
                                                    int from, int to, double* e) {
    const __m256d w0 = _mm256_set1_pd(wk[0]);
    int c = from;
    for (; c + 4 <= to; c += 4) {
        __m256d a = _mm256_mul_pd(widen4(mid + c), w0);
        for (int k = r; k >= 1; --k)
            a = _mm256_add_pd(a, _mm256_mul_pd(_mm256_add_pd(widen4(lo[k] + c), widen4(hi[k] + c)),
                                               _mm256_set1_pd(wk[k])));
        _mm256_storeu_pd(e + c, _mm256_cvtps_pd(_mm256_cvtpd_ps(a)));
    }
    return c;
}

// Second-pass sums of the outputs [from, to) rounded down to fours, over
// ec = e + c (first pass, zero-extended). Returns the end.
__attribute__((target("avx2"))) int second_pass_avx2(const double* e, const double* wk, int r, int from, int to,
                                                     float* row) {
    const __m256d w0 = _mm256_set1_pd(wk[0]);
    int c = from;
    for (; c + 4 <= to; c += 4) {
        const double* ec = e + c;
        __m256d a = _mm256_mul_pd(_mm256_loadu_pd(ec), w0);
        for (int k = r; k >= 1; --k)
            a = _mm256_add_pd(a, _mm256_mul_pd(_mm256_add_pd(_mm256_loadu_pd(ec - k), _mm256_loadu_pd(ec + k)),
                                               _mm256_set1_pd(wk[k])));
        _mm_storeu_ps(row + c, _mm256_cvtpd_ps(a));
    }
    return c;
}

}  // namespace

BlurredMask blur_mask(const raster::Mask& mask, int pad, double sigma) {
    if (pad < 0) throw core::ValueError("index can't contain negative values");
    const int h = mask.height(), w = mask.width();
    const long long H64 = (long long)h + 2LL * pad, W64 = (long long)w + 2LL * pad;
    if (H64 > (1LL << 31) - 9 || W64 > (1LL << 31) - 9) throw core::MemoryError("padded region mask too large");
    const int H = (int)H64, W = (int)W64;
    BlurredMask out;
    raster::ImageF& f = out.field;
    auto plain = [&] {
        f = raster::ImageF(H, W);
        for (int r = 0; r < h; ++r) {
            const std::uint8_t* src = mask.row(r);
            float* dst = f.row(r + pad) + pad;
            for (int c = 0; c < w; ++c) dst[c] = src[c] ? 1.0f : 0.0f;
        }
    };
    if (!(sigma > 0.05)) {
        plain();
        return out;
    }
    const std::vector<double> weights = raster::gaussian_kernel(sigma);
    const int r = (int)(weights.size() / 2);
    if (r < 1 || 2 * r + 1 > 255 || folded_line(H, r) || folded_line(W, r)) {
        plain();
        raster::gaussian_filter(f, f, sigma, raster::BorderMode::Constant);
        return out;
    }
    // Every sample of the field is written below (the constant stretches of
    // zeros too), so it is left unset here.
    f = raster::ImageF(H, W, 1, raster::unfilled);
    if (H == 0 || W == 0) return out;
    out.every_sample = false;
    out.spans.assign((std::size_t)H, {});
    const double* wk = weights.data() + r;  // wk[k]: weight of offsets k and -k
    const int full = 2 * r + 1;

    // The padded field as 0/1 bytes, rows rounded up to whole words; bands
    // of rows are written side by side.
    const std::size_t stride = ((std::size_t)W + 7) / 8 * 8;
    std::unique_ptr<std::uint8_t[]> p(new std::uint8_t[(std::size_t)H * stride]);
    core::parallel_blocks((std::size_t)H, 64, [&](std::size_t y0, std::size_t y1) {
        for (std::size_t y = y0; y < y1; ++y) {
            std::uint8_t* row = p.get() + y * stride;
            const int my = (int)y - pad;
            if (my < 0 || my >= h) {
                std::memset(row, 0, stride);
                continue;
            }
            std::memset(row, 0, (std::size_t)pad);
            tracing::detail::copy_nonzero(mask.row(my), row + pad, w);
            std::memset(row + pad + w, 0, stride - (std::size_t)pad - (std::size_t)w);
        }
    });
    auto prow = [&](int y) -> const std::uint8_t* { return p.get() + (std::size_t)y * stride; };

    // The first pass's value over a window of ones, and the second pass's
    // over a window of those.
    double a1 = 1.0 * wk[0];
    for (int k = r; k >= 1; --k) a1 += (1.0 + 1.0) * wk[k];
    const float one1 = (float)a1;
    double a2 = (double)one1 * wk[0];
    for (int k = r; k >= 1; --k) a2 += ((double)one1 + (double)one1) * wk[k];
    const float one2 = (float)a2;
    const std::uint64_t full8 = 0x0101010101010101ULL * (std::uint64_t)full;
    const bool avx2 = core::avx2_enabled();
    // The wide forms read rows beyond the field as zeros.
    const std::vector<std::uint8_t> zeros(avx2 ? stride : 0, 0);
    const std::vector<std::uint8_t> zeros16(16, 0);  // a row beyond the field in the count updates

    // The rows [y0, y1), each from the column counts of its window.
    auto band = [&](int y0, int y1) {
        std::vector<std::uint8_t> cnt(stride, 0);
        for (int y = std::max(0, y0 - r); y <= y0 + r && y < H; ++y)
            for (std::size_t c = 0; c < stride; c += 8) store8(&cnt[c], load8(&cnt[c]) + load8(prow(y) + c));
        std::vector<double> e((std::size_t)W + 2 * (std::size_t)r, 0.0);  // e[c + r]: first pass, zero-extended
        std::vector<const std::uint8_t*> lo((std::size_t)r + 1, nullptr), hi((std::size_t)r + 1, nullptr);
        std::vector<const std::uint8_t*> lo0((std::size_t)r + 1, nullptr), hi0((std::size_t)r + 1, nullptr);
        std::vector<ColumnRun> runs;
        auto push = [&runs](int c0, int c1, int kind) __attribute__((always_inline)) {
            if (!runs.empty() && runs.back().kind == kind && runs.back().c1 == c0)
                runs.back().c1 = c1;
            else
                runs.push_back(ColumnRun{c0, c1, kind});
        };
        for (int y = y0; y < y1; ++y) {
            // Columns by kind.
            runs.clear();
            // Sixteen columns of one kind at a time where they are, else eight.
            const __m128i none16 = _mm_setzero_si128(), full16 = _mm_set1_epi8((char)full);
            for (int c = 0; c < W; c += 8) {
                if (c + 16 <= W) {
                    const __m128i v = _mm_loadu_si128((const __m128i*)(cnt.data() + c));
                    if (_mm_movemask_epi8(_mm_cmpeq_epi8(v, none16)) == 0xFFFF) {
                        push(c, c + 16, 0);
                        c += 8;
                        continue;
                    }
                    if (_mm_movemask_epi8(_mm_cmpeq_epi8(v, full16)) == 0xFFFF) {
                        push(c, c + 16, 1);
                        c += 8;
                        continue;
                    }
                }
                const int n = std::min(8, W - c);
                const std::uint64_t v = load8(&cnt[(std::size_t)c]);
                if (v == 0) {
                    push(c, c + n, 0);
                } else if (v == full8 && n == 8) {
                    push(c, c + n, 1);
                } else {
                    for (int b = 0; b < n; ++b) {
                        const int k = cnt[(std::size_t)(c + b)];
                        push(c + b, c + b + 1, k == 0 ? 0 : k == full ? 1 : 2);
                    }
                }
            }
            for (int k = 1; k <= r; ++k) {
                lo[(std::size_t)k] = y - k >= 0 ? prow(y - k) : nullptr;
                hi[(std::size_t)k] = y + k < H ? prow(y + k) : nullptr;
                if (avx2) {
                    lo0[(std::size_t)k] = lo[(std::size_t)k] ? lo[(std::size_t)k] : zeros.data();
                    hi0[(std::size_t)k] = hi[(std::size_t)k] ? hi[(std::size_t)k] : zeros.data();
                }
            }
            const std::uint8_t* mid = prow(y);
            float* row = f.row(y);
            std::vector<SampleSpan>& spans = out.spans[(std::size_t)y];

            // First-pass values of the columns [from, to), walking the runs.
            std::size_t run_at = 0;
            int done = 0;  // e is worked out for the columns before `done`
            auto first_pass = [&](int from, int to) {
                from = std::max(from, done);
                if (avx2 && from < to) from = first_pass_avx2(mid, lo0.data(), hi0.data(), wk, r, from, to, e.data() + r);
                for (int c = from; c < to; ++c) {
                    while (runs[run_at].c1 <= c) ++run_at;
                    const int kind = runs[run_at].kind;
                    double v;
                    if (kind == 0) {
                        v = 0.0;
                    } else if (kind == 1) {
                        v = (double)one1;
                    } else {
                        double a = (double)mid[c] * wk[0];
                        for (int k = r; k >= 1; --k) {
                            const std::uint8_t* l = lo[(std::size_t)k];
                            const std::uint8_t* u = hi[(std::size_t)k];
                            a += ((l ? (double)l[c] : 0.0) + (u ? (double)u[c] : 0.0)) * wk[k];
                        }
                        v = (double)(float)a;
                    }
                    e[(std::size_t)(c + r)] = v;
                }
                done = std::max(done, to);
            };
            // Second-pass sums of the outputs [from, to).
            auto summed = [&](int from, int to) {
                if (from >= to) return;
                first_pass(std::max(from - r, 0), std::min(to + r, W));
                int c0 = from;
                if (avx2) c0 = second_pass_avx2(e.data() + r, wk, r, from, to, row);
                for (int c = c0; c < to; ++c) {
                    const double* ec = e.data() + c + r;
                    double a = ec[0] * wk[0];
                    for (int k = r; k >= 1; --k) a += (ec[-k] + ec[k]) * wk[k];
                    row[c] = (float)a;
                }
                if (!spans.empty() && spans.back().c1 == from)
                    spans.back().c1 = to;
                else
                    spans.push_back(SampleSpan{from, to});
            };
            // Constant stretches: windows within one run of constant columns
            // (beyond the row's ends the first pass counts as zero).
            int next = 0;  // outputs before `next` are written
            for (std::size_t k = 0; k < runs.size(); ++k) {
                const ColumnRun& run = runs[k];
                if (run.kind == 2) continue;
                const int c0 = run.kind == 0 && run.c0 == 0 ? 0 : run.c0 + r;
                const int c1 = run.kind == 0 && run.c1 == W ? W : run.c1 - r;
                if (c0 >= c1) continue;
                summed(next, c0);
                fill_floats(row + c0, c1 - c0, run.kind == 1 ? one2 : 0.0f);
                next = c1;
            }
            summed(next, W);

            // The column counts of the next row, byte by byte (no carry
            // crosses a column), sixteen columns at a time.
            if (y + 1 < y1) {
                const std::uint8_t* sub = y - r >= 0 ? prow(y - r) : zeros16.data();
                const std::uint8_t* add = y + 1 + r < H ? prow(y + 1 + r) : zeros16.data();
                const std::size_t step_sub = y - r >= 0 ? 16 : 0, step_add = y + 1 + r < H ? 16 : 0;
                std::uint8_t* c = cnt.data();
                std::size_t x = 0;
                for (; x + 16 <= stride; x += 16, sub += step_sub, add += step_add) {
                    const __m128i v = _mm_loadu_si128((const __m128i*)(c + x));
                    const __m128i d =
                        _mm_sub_epi8(_mm_loadu_si128((const __m128i*)add), _mm_loadu_si128((const __m128i*)sub));
                    _mm_storeu_si128((__m128i*)(c + x), _mm_add_epi8(v, d));
                }
                if (x < stride) {  // the last eight
                    const __m128i v = _mm_loadl_epi64((const __m128i*)(c + x));
                    const __m128i d =
                        _mm_sub_epi8(_mm_loadl_epi64((const __m128i*)add), _mm_loadl_epi64((const __m128i*)sub));
                    _mm_storel_epi64((__m128i*)(c + x), _mm_add_epi8(v, d));
                }
            }
        }
    };
    core::parallel_blocks((std::size_t)H, 64, [&](std::size_t y0, std::size_t y1) { band((int)y0, (int)y1); });
    return out;
}

raster::ImageF blurred_mask(const raster::Mask& mask, int pad, double sigma) {
    return blur_mask(mask, pad, sigma).field;
}

}  // namespace velkin::tracing::contour
