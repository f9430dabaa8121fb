/*
 * Adds up the three channels of a run of pixels as exact integers, over all pixels and separately
 * over those whose on_edge byte is zero. Blocks of eight pixels go through AVX2 vectors and the
 * remainder through a scalar loop; both accept only whole values from 0 to 65535 and return false
 * otherwise. Sums are added to what out already holds, and a false return can leave part of the
 * run in it, so out is usable only after true.
 */
#include "tracing/whole_sums.h"

#include <immintrin.h>

#include <algorithm>
#include <bit>

namespace velkin::tracing {

namespace {

// Whether v is a whole number from 0 to 65535 (-0 counts as 0).
inline bool small_whole(float v) { return v >= 0.0f && v <= 65535.0f && v == (float)(int)v; }

}  // namespace

// The processor must support AVX2. A null on_edge leaves the inner sums and n_inner untouched.
__attribute__((target("avx2"))) bool whole_run_sums(const float* px, const std::uint8_t* on_edge, std::size_t n,
                                                    WholeRunSums& out) {
    const __m256i high = _mm256_set1_epi32((int)0xFFFF0000u);
    // The lanes of a block's three vectors belong to pixels 0 0 0 1 1 1 2 2 | 2 3 3 3 4 4 4 5 | 5 5 6 6 6 7 7 7.
    const __m256i to0 = _mm256_setr_epi32(0, 0, 0, 1, 1, 1, 2, 2);
    const __m256i to1 = _mm256_setr_epi32(2, 3, 3, 3, 4, 4, 4, 5);
    const __m256i to2 = _mm256_setr_epi32(5, 5, 6, 6, 6, 7, 7, 7);
    std::size_t x = 0;
    while (n - x >= 8) {
        // At most 16384 blocks into the 32-bit lanes (each takes at most
        // 65535 a block) before they are added up.
        const std::size_t blocks = std::min<std::size_t>((n - x) / 8, 16384);
        __m256i a[3] = {_mm256_setzero_si256(), _mm256_setzero_si256(), _mm256_setzero_si256()};
        __m256i in[3] = {_mm256_setzero_si256(), _mm256_setzero_si256(), _mm256_setzero_si256()};
        __m256i bad = _mm256_setzero_si256();
        long long n_inner = 0;
        for (std::size_t b = 0; b < blocks; ++b, x += 8) {
            const float* p = px + 3 * x;
            __m256i sel[3] = {};
            if (on_edge) {
                const __m256i e = _mm256_cvtepu8_epi32(_mm_loadl_epi64((const __m128i*)(on_edge + x)));
                // Lanes become all ones where the edge byte is zero, so the mask selects inner
                // pixels and its sign bits count them.
                const __m256i off = _mm256_cmpeq_epi32(e, _mm256_setzero_si256());
                n_inner += std::popcount((unsigned)_mm256_movemask_ps(_mm256_castsi256_ps(off)));
                sel[0] = _mm256_permutevar8x32_epi32(off, to0);
                sel[1] = _mm256_permutevar8x32_epi32(off, to1);
                sel[2] = _mm256_permutevar8x32_epi32(off, to2);
            }
            for (int k = 0; k < 3; ++k) {
                const __m256 v = _mm256_loadu_ps(p + 8 * k);
                const __m256i t = _mm256_cvttps_epi32(v);
                // Not equal to its whole part (a fraction, NaN, out of the
                // 32-bit range) or outside 0 .. 65535.
                bad = _mm256_or_si256(bad, _mm256_castps_si256(_mm256_cmp_ps(_mm256_cvtepi32_ps(t), v, _CMP_NEQ_UQ)));
                // Any bit above the low 16 marks a value over 65535 or a negative one.
                bad = _mm256_or_si256(bad, _mm256_and_si256(t, high));
                a[k] = _mm256_add_epi32(a[k], t);
                in[k] = _mm256_add_epi32(in[k], _mm256_and_si256(t, sel[k]));
            }
        }
        // Tested once per batch, before the batch's lanes reach out.
        if (!_mm256_testz_si256(bad, bad)) return false;
        for (int k = 0; k < 3; ++k) {
            std::int32_t la[8], li[8];
            _mm256_storeu_si256((__m256i*)la, a[k]);
            _mm256_storeu_si256((__m256i*)li, in[k]);
            for (int j = 0; j < 8; ++j) {
                // Channels repeat every three floats across the vectors: k = 1, j = 0 is float 8,
                // channel 2 of pixel 2.
                out.all[(8 * k + j) % 3] += la[j];
                out.inner[(8 * k + j) % 3] += li[j];
            }
        }
        out.n_inner += n_inner;
    }
    for (; x < n; ++x) {
        const float* p = px + 3 * x;
        for (int k = 0; k < 3; ++k) {
            // The range test runs before the cast to int, so NaN and huge values are never
            // converted.
            if (!small_whole(p[k])) return false;
            out.all[k] += (std::int64_t)p[k];
        }
        if (on_edge && !on_edge[x]) {
            for (int k = 0; k < 3; ++k) out.inner[k] += (std::int64_t)p[k];
            ++out.n_inner;
        }
    }
    return true;
}

}  // namespace velkin::tracing
