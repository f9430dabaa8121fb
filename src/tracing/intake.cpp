#include "tracing/intake.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <functional>
#include <immintrin.h>
#include <memory>
#include <numeric>
#include <vector>

#include "core/cpu.h"
#include "core/parallel.h"
#include "raster/resample.h"

namespace velkin::tracing {

using raster::Image;
using raster::ImageF;

namespace {

constexpr int DENOISE_BAND = 256;

std::uint8_t round_u8(float v) {
    float r = std::nearbyint(v);
    if (!(r > 0.0f)) return 0;
    if (r > 255.0f) return 255;
    return (std::uint8_t)r;
}

// round(c a / 255) for every 8-bit colour c and opacity a, at [a * 256 + c].
const std::uint8_t* premultiplied_table() {
    static const std::vector<std::uint8_t> table = [] {
        std::vector<std::uint8_t> t(256 * 256);
        for (int a = 0; a < 256; ++a)
            for (int c = 0; c < 256; ++c) t[(std::size_t)a * 256 + c] = (std::uint8_t)std::nearbyint(c * a / 255.0);
        return t;
    }();
    return table.data();
}

// The straight colour min(255, 255 c / a) of a premultiplied colour c under
// a partial opacity a (0 < a < 255), at [a * 256 + c]; the other opacities
// keep c.
const std::uint8_t* straight_table() {
    static const std::vector<std::uint8_t> table = [] {
        std::vector<std::uint8_t> t(256 * 256);
        for (int a = 0; a < 256; ++a)
            for (int c = 0; c < 256; ++c)
                t[(std::size_t)a * 256 + c] = (std::uint8_t)(a > 0 && a < 255 ? std::min(255, (255 * c) / a) : c);
        return t;
    }();
    return table.data();
}

// One enlarged pixel p: limited to [lo, hi] per channel (with antiring) and
// back to straight colours as floats at q.
inline void straight_pixel(const std::uint8_t* p, const std::uint8_t* lo, const std::uint8_t* hi,
                           const std::uint8_t* straight, float* q) {
    std::uint8_t v[4];
    if (lo) {
        for (int k = 0; k < 4; ++k) v[k] = std::clamp(p[k], lo[k], hi[k]);
    } else {
        for (int k = 0; k < 4; ++k) v[k] = p[k];
    }
    const std::uint8_t* by_a = straight + (std::size_t)v[3] * 256;
    for (int k = 0; k < 3; ++k) q[k] = (float)by_a[v[k]];
    q[3] = (float)v[3];
}

// straight_pixel for the pixels [0, n) of a row, four at a time: the limits
// as byte minima and maxima (lo <= hi, so max(lo, min(p, hi)) is the clamp),
// and where all four opacities are 0 or 255, whose straight colours are the
// colours themselves, the bytes widened to floats at once; a four with a
// partial opacity goes pixel by pixel. xs[j]: pixel j's source block.
__attribute__((target("avx2"))) void straight_row_avx2(const std::uint8_t* made, const std::uint8_t* lrow,
                                                       const std::uint8_t* hrow, const int* xs, int n,
                                                       const std::uint8_t* straight, float* out) {
    int j = 0;
    const __m128i alpha = _mm_set1_epi32((int)0xFF000000u), zero = _mm_setzero_si128();
    for (; j + 4 <= n; j += 4) {
        __m128i v = _mm_loadu_si128((const __m128i*)(made + (std::size_t)j * 4));
        if (lrow) {
            int lo4[4], hi4[4];
            for (int t = 0; t < 4; ++t) {
                std::memcpy(&lo4[t], lrow + (std::size_t)xs[j + t] * 4, 4);
                std::memcpy(&hi4[t], hrow + (std::size_t)xs[j + t] * 4, 4);
            }
            const __m128i lo = _mm_loadu_si128((const __m128i*)lo4), hi = _mm_loadu_si128((const __m128i*)hi4);
            v = _mm_max_epu8(lo, _mm_min_epu8(v, hi));
        }
        const __m128i a = _mm_and_si128(v, alpha);
        const __m128i whole = _mm_or_si128(_mm_cmpeq_epi32(a, zero), _mm_cmpeq_epi32(a, alpha));
        if (_mm_movemask_epi8(whole) != 0xFFFF) {
            std::uint8_t b[16];
            _mm_storeu_si128((__m128i*)b, v);
            for (int t = 0; t < 4; ++t) straight_pixel(b + 4 * t, nullptr, nullptr, straight, out + (std::size_t)(j + t) * 4);
            continue;
        }
        const __m256i wide0 = _mm256_cvtepu8_epi32(v);
        const __m256i wide1 = _mm256_cvtepu8_epi32(_mm_srli_si128(v, 8));
        _mm256_storeu_ps(out + (std::size_t)j * 4, _mm256_cvtepi32_ps(wide0));
        _mm256_storeu_ps(out + (std::size_t)j * 4 + 8, _mm256_cvtepi32_ps(wide1));
    }
    for (; j < n; ++j) {
        const std::size_t s = lrow ? (std::size_t)xs[j] * 4 : 0;
        straight_pixel(made + (std::size_t)j * 4, lrow ? lrow + s : nullptr, lrow ? hrow + s : nullptr, straight,
                       out + (std::size_t)j * 4);
    }
}

// One limited, enlarged pixel v flattened as the trace takes it: its
// straight colour q and opacity a = v[3] / 255; on white paper the colour
// q a + 255 (1 - a) goes to rgb and the pixel is valid; otherwise q goes to
// rgb and the pixel is transparent (and not valid) when a < 0.5. Whether it
// was transparent comes back.
inline bool flat_pixel(const std::uint8_t* v, const std::uint8_t* straight, bool white, float* rgb,
                       std::uint8_t* valid, std::uint8_t* transparent) {
    const std::uint8_t* by_a = straight + (std::size_t)v[3] * 256;
    const float a = (float)v[3] / 255.0f;
    if (white) {
        const float paper = 255.0f * (1.0f - a);
        for (int k = 0; k < 3; ++k) rgb[k] = (float)by_a[v[k]] * a + paper;
        *valid = 1;
        return false;
    }
    for (int k = 0; k < 3; ++k) rgb[k] = (float)by_a[v[k]];
    const bool clear = a < 0.5f;
    *transparent = clear ? 1 : 0;
    *valid = clear ? 0 : 1;
    return clear;
}

// The four enlarged pixels at j of a row, limited as straight_row_avx2 does
// them (lrow null: as they are).
__attribute__((target("avx2"))) inline __m128i limited4(const std::uint8_t* made, const std::uint8_t* lrow,
                                                        const std::uint8_t* hrow, const int* xs, int j) {
    __m128i v = _mm_loadu_si128((const __m128i*)(made + (std::size_t)j * 4));
    if (!lrow) return v;
    int lo4[4], hi4[4];
    for (int t = 0; t < 4; ++t) {
        std::memcpy(&lo4[t], lrow + (std::size_t)xs[j + t] * 4, 4);
        std::memcpy(&hi4[t], hrow + (std::size_t)xs[j + t] * 4, 4);
    }
    const __m128i lo = _mm_loadu_si128((const __m128i*)lo4), hi = _mm_loadu_si128((const __m128i*)hi4);
    return _mm_max_epu8(lo, _mm_min_epu8(v, hi));
}

// Each four-byte lane: all ones where the opacity byte is 0 (clear) and,
// in `whole`, also where it is 255.
__attribute__((target("avx2"))) inline __m128i clear4(__m128i v, __m128i* whole) {
    const __m128i alpha = _mm_set1_epi32((int)0xFF000000u);
    const __m128i a = _mm_and_si128(v, alpha);
    const __m128i clear = _mm_cmpeq_epi32(a, _mm_setzero_si128());
    *whole = _mm_or_si128(clear, _mm_cmpeq_epi32(a, alpha));
    return clear;
}

// The colour bytes of four whole pixels (clear ones white on the paper).
__attribute__((target("avx2"))) inline __m128i colours4(__m128i v, __m128i clear, bool white) {
    if (white) v = _mm_or_si128(v, clear);
    return _mm_shuffle_epi8(v, _mm_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1));
}

__attribute__((target("avx2"))) inline __m256 floats8(__m128i bytes) {
    return _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(bytes));
}

// One byte per pixel of the four: 1 where clear.
__attribute__((target("avx2"))) inline int clear_bytes4(__m128i clear) {
    return _mm_cvtsi128_si32(
        _mm_and_si128(_mm_packs_epi16(_mm_packs_epi32(clear, clear), _mm_setzero_si128()), _mm_set1_epi8(1)));
}

// flat_pixel for the four pixels v at j (rgb, valid and transparent at the
// row's start).
__attribute__((target("avx2"))) inline bool flat4(__m128i v, int j, const std::uint8_t* straight, bool white,
                                                  float* rgb, std::uint8_t* valid, std::uint8_t* transparent) {
    __m128i whole;
    const __m128i clear = clear4(v, &whole);
    float* q = rgb + (std::size_t)j * 3;
    if (_mm_movemask_epi8(whole) != 0xFFFF) {
        std::uint8_t b[16];
        _mm_storeu_si128((__m128i*)b, v);
        bool seen = false;
        for (int t = 0; t < 4; ++t)
            seen = flat_pixel(b + 4 * t, straight, white, q + 3 * t, valid + j + t,
                              white ? nullptr : transparent + j + t) ||
                   seen;
        return seen;
    }
    const __m128i c = colours4(v, clear, white);
    _mm256_storeu_ps(q, floats8(c));
    _mm_storeu_ps(q + 8, _mm_cvtepi32_ps(_mm_cvtepu8_epi32(_mm_srli_si128(c, 8))));
    const int tr = white ? 0 : clear_bytes4(clear), va = tr ^ 0x01010101;
    std::memcpy(valid + j, &va, 4);
    if (white) return false;
    std::memcpy(transparent + j, &tr, 4);
    return tr != 0;
}

// flat_pixel for the pixels [0, n) of a row, eight and then four at a time.
// Where all opacities of a run are 0 or 255 no arithmetic is left: an
// opaque pixel keeps its colour (q 1 + 255 0 is q), a clear one is white on
// the paper (q 0 + 255) and keeps its colour otherwise; a clear pixel is
// transparent (0 < 0.5), an opaque one is not. A four with a partial opacity
// goes pixel by pixel.
__attribute__((target("avx2"))) bool flat_row_avx2(const std::uint8_t* made, const std::uint8_t* lrow,
                                                   const std::uint8_t* hrow, const int* xs, int n,
                                                   const std::uint8_t* straight, bool white, float* rgb,
                                                   std::uint8_t* valid, std::uint8_t* transparent) {
    int j = 0;
    bool seen = false;
    for (; j + 8 <= n; j += 8) {
        const __m128i v0 = limited4(made, lrow, hrow, xs, j), v1 = limited4(made, lrow, hrow, xs, j + 4);
        __m128i whole0, whole1;
        const __m128i clear0 = clear4(v0, &whole0), clear1 = clear4(v1, &whole1);
        if (_mm_movemask_epi8(_mm_and_si128(whole0, whole1)) != 0xFFFF) {
            seen = flat4(v0, j, straight, white, rgb, valid, transparent) || seen;
            seen = flat4(v1, j + 4, straight, white, rgb, valid, transparent) || seen;
            continue;
        }
        // The 24 colour bytes of the eight pixels, widened and stored as
        // three runs of eight floats.
        const __m128i c0 = colours4(v0, clear0, white), c1 = colours4(v1, clear1, white);
        const __m128i lo = _mm_or_si128(c0, _mm_slli_si128(c1, 12)), hi = _mm_srli_si128(c1, 4);
        float* q = rgb + (std::size_t)j * 3;
        _mm256_storeu_ps(q, floats8(lo));
        _mm256_storeu_ps(q + 8, floats8(_mm_srli_si128(lo, 8)));
        _mm256_storeu_ps(q + 16, floats8(hi));
        if (white) {
            const long long va = 0x0101010101010101LL;
            std::memcpy(valid + j, &va, 8);
            continue;
        }
        const long long tr = (long long)(unsigned)clear_bytes4(clear0) | (long long)clear_bytes4(clear1) << 32;
        const long long va = tr ^ 0x0101010101010101LL;
        std::memcpy(transparent + j, &tr, 8);
        std::memcpy(valid + j, &va, 8);
        seen = seen || tr != 0;
    }
    for (; j + 4 <= n; j += 4) seen = flat4(limited4(made, lrow, hrow, xs, j), j, straight, white, rgb, valid, transparent) || seen;
    for (; j < n; ++j) {
        std::uint8_t v[4];
        const std::uint8_t* p = made + (std::size_t)j * 4;
        const std::size_t s = lrow ? (std::size_t)xs[j] * 4 : 0;
        for (int k = 0; k < 4; ++k) v[k] = lrow ? std::clamp(p[k], lrow[s + k], hrow[s + k]) : p[k];
        seen = flat_pixel(v, straight, white, rgb + (std::size_t)j * 3, valid + j, white ? nullptr : transparent + j) ||
               seen;
    }
    return seen;
}

// The rounded, premultiplied bytes of the pixels [0, n) at px, four at a
// time: nearbyint and the limits as round_u8 takes them (a NaN goes to 0,
// as the maximum takes its second operand then), and where all four
// opacities are 0 or 255 the colours need no table (255 keeps them, 0 zeroes
// them); a four with a partial opacity goes pixel by pixel.
__attribute__((target("avx2"))) void premultiply_avx2(const float* px, std::uint8_t* q, std::size_t n,
                                                      const std::uint8_t* premul) {
    std::size_t i = 0;
    const __m256 zero = _mm256_setzero_ps(), top = _mm256_set1_ps(255.0f);
    const __m128i alpha = _mm_set1_epi32((int)0xFF000000u), z = _mm_setzero_si128();
    for (; i + 4 <= n; i += 4) {
        __m256 a = _mm256_loadu_ps(px + i * 4), b = _mm256_loadu_ps(px + i * 4 + 8);
        a = _mm256_min_ps(_mm256_max_ps(_mm256_round_ps(a, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC), zero), top);
        b = _mm256_min_ps(_mm256_max_ps(_mm256_round_ps(b, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC), zero), top);
        const __m256i ia = _mm256_cvttps_epi32(a), ib = _mm256_cvttps_epi32(b);
        const __m128i w0 = _mm_packus_epi32(_mm256_castsi256_si128(ia), _mm256_extracti128_si256(ia, 1));
        const __m128i w1 = _mm_packus_epi32(_mm256_castsi256_si128(ib), _mm256_extracti128_si256(ib, 1));
        __m128i v = _mm_packus_epi16(w0, w1);
        const __m128i al = _mm_and_si128(v, alpha);
        const __m128i clear = _mm_cmpeq_epi32(al, z);
        const __m128i whole = _mm_or_si128(clear, _mm_cmpeq_epi32(al, alpha));
        if (_mm_movemask_epi8(whole) != 0xFFFF) {
            std::uint8_t b16[16];
            _mm_storeu_si128((__m128i*)b16, v);
            for (int t = 0; t < 4; ++t) {
                const std::uint8_t* by_a = premul + (std::size_t)b16[4 * t + 3] * 256;
                for (int k = 0; k < 3; ++k) b16[4 * t + k] = by_a[b16[4 * t + k]];
            }
            std::memcpy(q + i * 4, b16, 16);
            continue;
        }
        v = _mm_andnot_si128(clear, v);
        _mm_storeu_si128((__m128i*)(q + i * 4), v);
    }
    for (; i < n; ++i) {
        const float* p = px + i * 4;
        const std::uint8_t a = round_u8(p[3]);
        const std::uint8_t* by_a = premul + (std::size_t)a * 256;
        for (int k = 0; k < 3; ++k) q[i * 4 + k] = by_a[round_u8(p[k])];
        q[i * 4 + 3] = a;
    }
}

}  // namespace

namespace {

// The denoised picture of rgba into out: out is rgba itself (handed over) or
// a picture of its shape left unset, whose rows take rgba's values first.
void denoise_into(const ImageF& rgba, double sigma, int radius, ImageF& out) {
    const bool fresh = &out != &rgba;
    const int h = rgba.height(), w = rgba.width();
    const int R = radius;
    const int eh = h + 2 * R, ew = w + 2 * R;

    // Colours and alpha extended by the radius, repeating the border pixels.
    // Every value is written below, side by side.
    Image<float> rgb(eh, ew, 3, raster::unfilled);
    Image<float> alpha(eh, ew, 1, raster::unfilled);
    core::parallel_blocks((std::size_t)eh, 16, [&](std::size_t y0, std::size_t y1) {
        for (int y = (int)y0; y < (int)y1; ++y) {
            const int sy = std::clamp(y - R, 0, h - 1);
            const float* src = rgba.row(sy);
            float* drgb = rgb.row(y);
            float* da = alpha.row(y);
            for (int x = 0; x < ew; ++x) {
                const int sx = std::clamp(x - R, 0, w - 1);
                const float* p = src + (std::size_t)sx * 4;
                drgb[x * 3 + 0] = p[0];
                drgb[x * 3 + 1] = p[1];
                drgb[x * 3 + 2] = p[2];
                da[x] = p[3] / 255.0f;
            }
        }
    });

    struct Offset {
        int dy, dx;
        float spatial;  // (dy^2 + dx^2) / s2, rounded to single precision
    };
    const double s2 = 2.0 * (R / 1.5) * (R / 1.5);
    const float r2 = (float)(2.0 * sigma * sigma);
    std::vector<Offset> offsets;
    for (int dy = -R; dy <= R; ++dy)
        for (int dx = -R; dx <= R; ++dx)
            if (dy * dy + dx * dx <= R * R + 0.5)
                offsets.push_back({dy, dx, (float)((dy * dy + dx * dx) / s2)});

    // Rows are independent: each block of rows sums its own pixels over the
    // offsets in their order, in bands that stay in cache. They read the
    // extended copies only, so the result can take the picture's place.
    core::parallel_blocks((std::size_t)h, 8, [&](std::size_t b0, std::size_t b1) {
        std::vector<float> acc, wsum;
        for (int y0 = (int)b0; y0 < (int)b1; y0 += DENOISE_BAND) {
            const int y1 = std::min((int)b1, y0 + DENOISE_BAND);
            const std::size_t n = (std::size_t)(y1 - y0) * w;
            acc.assign(n * 3, 0.0f);
            wsum.assign(n, 0.0f);
            for (const Offset& o : offsets) {
                for (int y = y0; y < y1; ++y) {
                    const float* me = rgb.row(y + R) + (std::size_t)R * 3;
                    const float* nb = rgb.row(y + R + o.dy) + (std::size_t)(R + o.dx) * 3;
                    const float* na = alpha.row(y + R + o.dy) + (R + o.dx);
                    float* a = &acc[(std::size_t)(y - y0) * w * 3];
                    float* ws = &wsum[(std::size_t)(y - y0) * w];
                    for (int x = 0; x < w; ++x) {
                        const float d0 = nb[x * 3] - me[x * 3];
                        const float d1 = nb[x * 3 + 1] - me[x * 3 + 1];
                        const float d2 = nb[x * 3 + 2] - me[x * 3 + 2];
                        const float D = d0 * d0 + d1 * d1 + d2 * d2;
                        float wgt = std::exp(-o.spatial - D / r2);
                        wgt = wgt * na[x];
                        a[x * 3] += wgt * nb[x * 3];
                        a[x * 3 + 1] += wgt * nb[x * 3 + 1];
                        a[x * 3 + 2] += wgt * nb[x * 3 + 2];
                        ws[x] += wgt;
                    }
                }
            }
            for (int y = y0; y < y1; ++y) {
                float* dst = out.row(y);
                if (fresh) std::memcpy(dst, rgba.row(y), (std::size_t)w * 4 * sizeof(float));
                const float* a = &acc[(std::size_t)(y - y0) * w * 3];
                const float* ws = &wsum[(std::size_t)(y - y0) * w];
                for (int x = 0; x < w; ++x) {
                    if (ws[x] > 1e-06f) {
                        dst[x * 4] = a[x * 3] / ws[x];
                        dst[x * 4 + 1] = a[x * 3 + 1] / ws[x];
                        dst[x * 4 + 2] = a[x * 3 + 2] / ws[x];
                    }
                }
            }
        }
    });
}

ImageF denoise_checked(const ImageF* src, ImageF* owned, double sigma, int radius, bool* changed) {
    if (changed) *changed = false;
    if (!(sigma > 0.0)) return owned ? std::move(*owned) : *src;
    if (radius < 1) throw core::ValueError("denoise radius must be at least 1");
    if (changed) *changed = true;
    if (owned) {
        denoise_into(*owned, sigma, radius, *owned);
        return std::move(*owned);
    }
    ImageF out(src->height(), src->width(), src->channels(), raster::unfilled);
    denoise_into(*src, sigma, radius, out);
    return out;
}

}  // namespace

ImageF denoise(const ImageF& rgba, double sigma, int radius, bool* changed) {
    return denoise_checked(&rgba, nullptr, sigma, radius, changed);
}

ImageF denoise(ImageF&& rgba, double sigma, int radius, bool* changed) {
    return denoise_checked(&rgba, &rgba, sigma, radius, changed);
}

int upscaled_length(int n, int factor) {
    if (factor < 1) throw core::ValueError("enlargement factor must be at least 1");
    return (int)Image<float>::checked_size(n, factor, 1);
}

namespace {

// The enlargement of rgba by a whole factor (factor >= 1), row by row:
// blocks of output rows side by side, each block with its own finish =
// start(), every row of it resampled and handed to finish(i, made, lrow,
// hrow, xs, straight) as premultiplied bytes, with the per-channel limits of
// its source blocks (lrow, hrow: the row's, at xs[j] for pixel j; null
// without antiring) and the straight-colour table.
template <class Start>
void enlarge(const ImageF& rgba, int factor, bool antiring, Start&& start) {
    const int h = rgba.height(), w = rgba.width();
    // Rounded, premultiplied 8-bit source. The buffers here are left unset
    // by their allocation and first written side by side, so that their
    // fresh pages are not all taken (and zeroed) by one thread.
    const std::size_t n_src = rgba.pixels() * 4;
    std::unique_ptr<std::uint8_t[]> src(new std::uint8_t[n_src]);
    const std::uint8_t* premul = premultiplied_table();
    const std::uint8_t* straight = straight_table();
    const bool avx2 = core::avx2_enabled();
    core::parallel_blocks(rgba.pixels(), 16384, [&](std::size_t i0, std::size_t i1) {
        if (avx2) {
            premultiply_avx2(&rgba[i0 * 4], &src[i0 * 4], i1 - i0, premul);
            return;
        }
        for (std::size_t i = i0; i < i1; ++i) {
            const float* p = &rgba[i * 4];
            std::uint8_t* q = &src[i * 4];
            const std::uint8_t a = round_u8(p[3]);
            const std::uint8_t* by_a = premul + (std::size_t)a * 256;
            for (int k = 0; k < 3; ++k) q[k] = by_a[round_u8(p[k])];
            q[3] = a;
        }
    });
    const int oh = upscaled_length(h, factor);
    const int ow = upscaled_length(w, factor);
    const raster::RowResampler resampler(src.get(), h, w, 4, ow, oh, raster::ResampleFilter::Bicubic);

    // With antiring: the per-channel range of each 2 x 2 source block (the
    // last row and column repeat), gathered to the output through the block
    // index of each output row and column.
    std::unique_ptr<std::uint8_t[]> lo, hi;
    auto block = [factor](int i, int n) {
        const int v = (int)std::floor((i + 0.5) / factor - 0.5);
        return std::clamp(v, 0, n - 1);
    };
    std::vector<int> xs;
    const std::size_t src_rowlen = (std::size_t)w * 4;
    if (antiring) {
        lo.reset(new std::uint8_t[n_src]);
        hi.reset(new std::uint8_t[n_src]);
        core::parallel_blocks((std::size_t)h, 16, [&](std::size_t y0, std::size_t y1) {
            for (int y = (int)y0; y < (int)y1; ++y) {
                const std::uint8_t* s0 = src.get() + (std::size_t)y * src_rowlen;
                const std::uint8_t* s1 = src.get() + (std::size_t)std::min(y + 1, h - 1) * src_rowlen;
                std::uint8_t* lrow = lo.get() + (std::size_t)y * src_rowlen;
                std::uint8_t* hrow = hi.get() + (std::size_t)y * src_rowlen;
                for (int x = 0; x < w; ++x) {
                    const std::size_t i = (std::size_t)x * 4, i2 = (std::size_t)std::min(x + 1, w - 1) * 4;
                    for (int k = 0; k < 4; ++k) {
                        const std::uint8_t a = s0[i + k], b = s1[i + k], c = s0[i2 + k], d = s1[i2 + k];
                        lrow[i + k] = std::min(std::min(a, b), std::min(c, d));
                        hrow[i + k] = std::max(std::max(a, b), std::max(c, d));
                    }
                }
            }
        });
        xs.resize(ow);
        for (int j = 0; j < ow; ++j) xs[j] = block(j, w);
    }

    core::parallel_blocks((std::size_t)oh, 16, [&](std::size_t b0, std::size_t b1) {
        auto finish = start();
        resampler.rows((int)b0, (int)b1, [&](int i, const std::uint8_t* made) {
            const std::size_t ys = antiring ? (std::size_t)block(i, h) : 0;
            const std::uint8_t* lrow = antiring ? lo.get() + ys * src_rowlen : nullptr;
            const std::uint8_t* hrow = antiring ? hi.get() + ys * src_rowlen : nullptr;
            finish(i, made, lrow, hrow, xs.data(), straight);
        });
    });
}

}  // namespace

void upscale_rows(const ImageF& rgba, int factor, bool antiring,
                  const std::function<void(int, int, const float*)>& sink) {
    if (factor < 1) throw core::ValueError("enlargement factor must be at least 1");
    const int ow = upscaled_length(rgba.width(), factor);
    const bool avx2 = core::avx2_enabled();
    // Each row limited, back to straight colours (255 c / a for the partly
    // transparent pixels) and handed over; one row of floats per thread.
    const std::size_t rowlen = (std::size_t)ow * 4;
    enlarge(rgba, factor, antiring, [&] {
        return [&, out = std::vector<float>(rowlen)](int i, const std::uint8_t* made, const std::uint8_t* lrow,
                                                     const std::uint8_t* hrow, const int* xs,
                                                     const std::uint8_t* straight) mutable {
                if (avx2) {
                    straight_row_avx2(made, lrow, hrow, xs, ow, straight, out.data());
                    sink(i, i + 1, out.data());
                    return;
                }
                float* q = out.data();
                for (int j = 0; j < ow; ++j, q += 4) {
                    std::uint8_t v[4];
                    const std::uint8_t* p = made + (std::size_t)j * 4;
                    if (lrow) {
                        const std::size_t s = (std::size_t)xs[j] * 4;
                        for (int k = 0; k < 4; ++k) v[k] = std::clamp(p[k], lrow[s + k], hrow[s + k]);
                    } else {
                        for (int k = 0; k < 4; ++k) v[k] = p[k];
                    }
                    const std::uint8_t* by_a = straight + (std::size_t)v[3] * 256;
                    for (int k = 0; k < 3; ++k) q[k] = (float)by_a[v[k]];
                    q[3] = (float)v[3];
                }
                sink(i, i + 1, out.data());
        };
    });
}

bool upscale_flat(const ImageF& rgba, int factor, bool antiring, bool white, float* rgb, std::uint8_t* valid,
                  std::uint8_t* transparent) {
    if (factor < 1) throw core::ValueError("enlargement factor must be at least 1");
    const int ow = upscaled_length(rgba.width(), factor);
    const bool avx2 = core::avx2_enabled();
    std::atomic<bool> any{false};
    enlarge(rgba, factor, antiring, [&] {
        return [&](int i, const std::uint8_t* made, const std::uint8_t* lrow, const std::uint8_t* hrow, const int* xs,
                   const std::uint8_t* straight) {
                const std::size_t at = (std::size_t)i * ow;
                std::uint8_t* tr = white ? nullptr : transparent + at;
                bool seen = false;
                if (avx2) {
                    seen = flat_row_avx2(made, lrow, hrow, xs, ow, straight, white, rgb + 3 * at, valid + at, tr);
                } else {
                    for (int j = 0; j < ow; ++j) {
                        std::uint8_t v[4];
                        const std::uint8_t* p = made + (std::size_t)j * 4;
                        const std::size_t s = lrow ? (std::size_t)xs[j] * 4 : 0;
                        for (int k = 0; k < 4; ++k) v[k] = lrow ? std::clamp(p[k], lrow[s + k], hrow[s + k]) : p[k];
                        seen = flat_pixel(v, straight, white, rgb + 3 * (at + j), valid + at + j,
                                          white ? nullptr : tr + j) ||
                               seen;
                    }
                }
                if (seen) any.store(true, std::memory_order_relaxed);
        };
    });
    return any.load();
}

ImageF upscale(const ImageF& rgba, int factor, bool antiring) {
    if (factor < 1) throw core::ValueError("enlargement factor must be at least 1");
    ImageF out(upscaled_length(rgba.height(), factor), upscaled_length(rgba.width(), factor), 4);
    upscale_rows(rgba, factor, antiring, [&](int r0, int r1, const float* rows) {
        std::copy(rows, rows + (std::size_t)(r1 - r0) * out.width() * 4, out.row(r0));
    });
    return out;
}

double artboard_scale(std::int64_t w, std::int64_t h, double min_mp) {
    const double target = min_mp * 1000000.0;
    if (min_mp <= 0.0) return 1.0;
    if (w < 1 || h < 1) throw core::ValueError("artboard_scale needs a picture of at least 1 x 1");
    if ((double)(w * h) >= target) return 1.0;
    const std::int64_t g = std::gcd(w, h);
    const std::int64_t uw = w / g, uh = h / g;
    const double kf = std::ceil(std::sqrt(target / (double)(uw * uh)));
    const std::int64_t k = (std::int64_t)kf;
    if ((double)(k * k * uw * uh) <= 1.25 * target) return (double)(k * uw) / (double)w;
    const std::int64_t W = (std::int64_t)std::ceil(std::sqrt(target * (double)w / (double)h));
    return (double)W / (double)w;
}

}  // namespace velkin::tracing
