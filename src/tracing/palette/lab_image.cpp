#include "tracing/palette/lab_image.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <immintrin.h>
#include <limits>
#include <vector>

#include "core/cpu.h"
#include "core/errors.h"
#include "core/parallel.h"

namespace velkin::tracing {

raster::ImageF srgb_to_lab(const raster::ImageF& rgb) {
    if (rgb.channels() != 3) throw core::ValueError("srgb_to_lab needs three colour channels");
    raster::ImageF out(rgb.height(), rgb.width(), 3);
    srgb_to_lab(rgb.data(), out.data(), rgb.pixels());
    return out;
}

namespace {

// Four floats at a time; each lane does what std::max / std::min do.
typedef float f4 __attribute__((vector_size(16)));

inline f4 load4(const float* p) {
    f4 v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
inline void store4(float* p, f4 v) { std::memcpy(p, &v, sizeof v); }

// dst[i] = max(a[i], b[i]) and dst[i] = min(a[i], b[i]) for i < n. Each
// group of four is read whole before it is written, so dst may be a (and b
// may overlap it further on, as in the doubling steps).
void max_into(float* dst, const float* a, const float* b, std::size_t n) {
    std::size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        const f4 x = load4(a + i), y = load4(b + i);
        store4(dst + i, x < y ? y : x);
    }
    for (; i < n; ++i) dst[i] = std::max(a[i], b[i]);
}

void min_into(float* dst, const float* a, const float* b, std::size_t n) {
    std::size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        const f4 x = load4(a + i), y = load4(b + i);
        store4(dst + i, y < x ? y : x);
    }
    for (; i < n; ++i) dst[i] = std::min(a[i], b[i]);
}

// dst[i] = max(dst[i], src[i]) and min(dst[i], src[i]) for i < n.
void fold_max(float* dst, const float* src, std::size_t n) { max_into(dst, dst, src, n); }
void fold_min(float* dst, const float* src, std::size_t n) { min_into(dst, dst, src, n); }

// Maximum and minimum of each channel over [c - before, c + after] (cut to
// the row) for every pixel of one interleaved three-channel row. The row is
// laid out with `before` pixels of -inf (hi) or +inf (lo) in front and
// `after` behind, so that every window has s = before + after + 1 pixels;
// then by doubling: after the step of length len each entry holds the
// extremes of the len pixels from it on, and the window is the union of two
// such runs (max and min take no account of order or overlap). pad_hi and
// pad_lo hold (w + s - 1) * 3 floats.
void row_extrema(const float* row, int w, int before, int after, float* hi, float* lo, float* pad_hi,
                 float* pad_lo) {
    const std::size_t n = (std::size_t)w * 3;
    const int s = before + after + 1;
    const std::size_t front = (std::size_t)before * 3, back = (std::size_t)after * 3, np = n + front + back;
    constexpr float inf = std::numeric_limits<float>::infinity();
    std::fill(pad_hi, pad_hi + front, -inf);
    std::fill(pad_lo, pad_lo + front, inf);
    std::copy(row, row + n, pad_hi + front);
    std::copy(row, row + n, pad_lo + front);
    std::fill(pad_hi + front + n, pad_hi + np, -inf);
    std::fill(pad_lo + front + n, pad_lo + np, inf);
    std::size_t valid = np;
    int len = 1;
    for (; 2 * len <= s; len *= 2) {
        const std::size_t off = (std::size_t)len * 3;
        fold_max(pad_hi, pad_hi + off, valid - off);
        fold_min(pad_lo, pad_lo + off, valid - off);
        valid -= off;
    }
    if (s > len) {
        const std::size_t off = (std::size_t)(s - len) * 3;
        max_into(hi, pad_hi, pad_hi + off, n);
        min_into(lo, pad_lo, pad_lo + off, n);
    } else {
        std::copy(pad_hi, pad_hi + n, hi);
        std::copy(pad_lo, pad_lo + n, lo);
    }
}

// The window extrema of every row of local_range, handed to emit(r, hi, lo)
// (per channel, interleaved), rows in bands side by side. Separable: the
// rows' extrema, then the extrema of those over the rows of the window, by
// doubling as along a row. Each band goes through its rows in chunks, each
// chunk with the rows' extrema of its windows (rows beyond the picture's
// edge are -inf / +inf).
template <class Emit>
void range_rows(const raster::ImageF& rgb, int size, Emit&& emit) {
    if (rgb.channels() != 3) throw core::ValueError("local_range needs three colour channels");
    if (size < 1) throw core::ValueError("window size must be at least 1");
    const int h = rgb.height(), w = rgb.width();
    if (h == 0 || w == 0) return;
    const int before = size / 2, after = size - 1 - size / 2;
    const std::size_t n = (std::size_t)w * 3;
    const std::size_t np = n + (std::size_t)(size - 1) * 3;
    const int chunk = std::max(size, 32);  // output rows per chunk
    core::parallel_blocks((std::size_t)h, (std::size_t)std::max(16, 2 * size), [&](std::size_t b0, std::size_t b1) {
        const int rows = std::min(chunk, (int)(b1 - b0)) + size - 1;
        std::vector<float> hi((std::size_t)rows * n), lo((std::size_t)rows * n), pad_hi(np), pad_lo(np);
        constexpr float inf = std::numeric_limits<float>::infinity();
        for (int r = (int)b0; r < (int)b1; r += chunk) {
            const int count = std::min(chunk, (int)b1 - r), m = count + size - 1;
            for (int t = 0; t < m; ++t) {
                const int y = r - before + t;
                float* th = hi.data() + (std::size_t)t * n;
                float* tl = lo.data() + (std::size_t)t * n;
                if (y < 0 || y >= h) {
                    std::fill(th, th + n, -inf);
                    std::fill(tl, tl + n, inf);
                } else {
                    row_extrema(rgb.row(y), w, before, after, th, tl, pad_hi.data(), pad_lo.data());
                }
            }
            int valid = m, len = 1;
            for (; 2 * len <= size; len *= 2) {
                for (int t = 0; t + len < valid; ++t) {
                    fold_max(hi.data() + (std::size_t)t * n, hi.data() + (std::size_t)(t + len) * n, n);
                    fold_min(lo.data() + (std::size_t)t * n, lo.data() + (std::size_t)(t + len) * n, n);
                }
                valid -= len;
            }
            for (int j = 0; j < count; ++j) {
                float* jh = hi.data() + (std::size_t)j * n;
                float* jl = lo.data() + (std::size_t)j * n;
                if (size > len) {
                    fold_max(jh, hi.data() + (std::size_t)(j + size - len) * n, n);
                    fold_min(jl, lo.data() + (std::size_t)(j + size - len) * n, n);
                }
                emit(r + j, jh, jl);
            }
        }
    });
}

// The largest of the three channel ranges of pixel c.
inline float widest(const float* hi, const float* lo, int c) {
    float best = 0.0f;
    for (int k = 0; k < 3; ++k) best = std::max(best, hi[3 * c + k] - lo[3 * c + k]);
    return best;
}

// local_range_at_least of a 3 x 3 or 5 x 5 window (the edge mask, the flat
// areas of the palette), row by row: the extremes of the window's rows, then
// of each pixel and its neighbours along the row, eight floats at a time
// where the processor has AVX2. A maximum or minimum is one of the values it
// folds, whatever their order (every lane does what std::max / std::min
// do), so every channel's range is the one range_rows gives; a row beyond
// the edge is left out (the window's own row stands in for it, which changes
// no extreme), a column beyond it too.
typedef float f8 __attribute__((vector_size(32)));

__attribute__((target("avx2"))) inline f8 load8(const float* p) {
    f8 v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
__attribute__((target("avx2"))) inline void store8(float* p, f8 v) { std::memcpy(p, &v, sizeof v); }
__attribute__((target("avx2"))) inline f8 max8(f8 x, f8 y) { return x < y ? y : x; }
__attribute__((target("avx2"))) inline f8 min8(f8 x, f8 y) { return y < x ? y : x; }

// One row: range[i] = the (2 half + 1)-square range of value i (3 w values,
// interleaved) over the rows rows[0 .. 2 half]; vh and vl are scratch of
// 3 w floats.
template <int half>
__attribute__((target("avx2"))) void small_range_row_avx2(const float* const* rows, int w, float* vh, float* vl,
                                                          float* range) {
    const std::size_t n = (std::size_t)w * 3;
    const int nr = 2 * half + 1;
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        f8 hi = load8(rows[0] + i), lo = hi;
        for (int t = 1; t < nr; ++t) {
            const f8 v = load8(rows[t] + i);
            hi = max8(hi, v);
            lo = min8(lo, v);
        }
        store8(vh + i, hi);
        store8(vl + i, lo);
    }
    for (; i < n; ++i) {
        float hi = rows[0][i], lo = hi;
        for (int t = 1; t < nr; ++t) {
            hi = std::max(hi, rows[t][i]);
            lo = std::min(lo, rows[t][i]);
        }
        vh[i] = hi;
        vl[i] = lo;
    }
    auto one = [&](std::size_t j) {  // a value of a pixel whose window the row's ends cut
        const int c = (int)(j / 3);
        float hi = vh[j], lo = vl[j];
        for (int d = -half; d <= half; ++d) {
            if (d == 0 || c + d < 0 || c + d >= w) continue;
            hi = std::max(hi, vh[j + (std::ptrdiff_t)3 * d]);
            lo = std::min(lo, vl[j + (std::ptrdiff_t)3 * d]);
        }
        range[j] = hi - lo;
    };
    const std::size_t edge = (std::size_t)half * 3;
    if (n <= 2 * edge) {
        for (std::size_t j = 0; j < n; ++j) one(j);
        return;
    }
    for (std::size_t j = 0; j < edge; ++j) one(j);
    i = edge;
    for (; i + 8 <= n - edge; i += 8) {
        f8 hi = load8(vh + i), lo = load8(vl + i);
        for (int d = 1; d <= half; ++d) {
            hi = max8(max8(hi, load8(vh + i - 3 * d)), load8(vh + i + 3 * d));
            lo = min8(min8(lo, load8(vl + i - 3 * d)), load8(vl + i + 3 * d));
        }
        store8(range + i, hi - lo);
    }
    for (; i < n - edge; ++i) {
        float hi = vh[i], lo = vl[i];
        for (int d = 1; d <= half; ++d) {
            hi = std::max(std::max(hi, vh[i - 3 * d]), vh[i + 3 * d]);
            lo = std::min(std::min(lo, vl[i - 3 * d]), vl[i + 3 * d]);
        }
        range[i] = hi - lo;
    }
    for (std::size_t j = n - edge; j < n; ++j) one(j);
}

// dst[c] = widest(range, range, c) >= threshold for the w pixels of a row of
// ranges: the largest of the three channels (from 0, as widest folds them)
// eight values at a time into m (3 w floats), read at each pixel's first.
// Byte j of SPREAD[x] is bit j of x.
struct SpreadTable {
    std::uint64_t v[256];
    SpreadTable() {
        for (int x = 0; x < 256; ++x) {
            v[x] = 0;
            for (int j = 0; j < 8; ++j) v[x] |= (std::uint64_t)((x >> j) & 1) << (8 * j);
        }
    }
};
const SpreadTable SPREAD;

__attribute__((target("avx2"))) void widest_at_least_avx2(const float* range, int w, float threshold, float* m,
                                                          std::uint8_t* dst) {
    const std::size_t n = (std::size_t)w * 3;
    int c0 = 0;
    if (!(0.0f >= threshold)) {
        // Then the largest of 0 and the three ranges reaches the threshold
        // exactly when one of the ranges does (a NaN range reaches nothing
        // and is passed over by the folds alike): eight pixels at a time,
        // the 24 comparisons' bits ORed into every third bit and those
        // packed into one byte per pixel.
        const __m256 t = _mm256_set1_ps(threshold);
        for (; 3 * (std::size_t)(c0 + 8) <= n; c0 += 8) {
            const float* r = range + 3 * (std::size_t)c0;
            const std::uint32_t bits = (std::uint32_t)_mm256_movemask_ps(_mm256_cmp_ps(_mm256_loadu_ps(r), t, _CMP_GE_OQ)) |
                                       (std::uint32_t)_mm256_movemask_ps(_mm256_cmp_ps(_mm256_loadu_ps(r + 8), t, _CMP_GE_OQ))
                                           << 8 |
                                       (std::uint32_t)_mm256_movemask_ps(_mm256_cmp_ps(_mm256_loadu_ps(r + 16), t, _CMP_GE_OQ))
                                           << 16;
            std::uint32_t x = (bits | bits >> 1 | bits >> 2) & 0x249249u;  // pixel j at bit 3 j
            x = (x | x >> 2) & 0x0C30C3u;
            x = (x | x >> 4) & 0x00F00Fu;
            x = (x | x >> 8) & 0xFFu;
            std::memcpy(dst + c0, &SPREAD.v[x], 8);
        }
        for (int c = c0; c < w; ++c) {
            const float* r = range + 3 * (std::size_t)c;
            dst[c] = std::max(std::max(std::max(0.0f, r[0]), r[1]), r[2]) >= threshold ? 1 : 0;
        }
        return;
    }
    const f8 zero = {};
    std::size_t i = 0;
    for (; i + 10 <= n; i += 8)
        store8(m + i, max8(max8(max8(zero, load8(range + i)), load8(range + i + 1)), load8(range + i + 2)));
    for (; i + 2 < n; ++i) m[i] = std::max(std::max(std::max(0.0f, range[i]), range[i + 1]), range[i + 2]);
    for (int c = 0; c < w; ++c) dst[c] = m[(std::size_t)c * 3] >= threshold ? 1 : 0;
}

bool has_avx2() { return core::avx2_enabled(); }

void small_range_at_least(const raster::ImageF& rgb, int half, float threshold, raster::Mask& out) {
    const int h = rgb.height(), w = rgb.width();
    const std::size_t n = (std::size_t)w * 3;
    core::parallel_blocks((std::size_t)h, 64, [&](std::size_t b0, std::size_t b1) {
        std::vector<float> vh(n), vl(n), range(n);
        std::vector<const float*> rows((std::size_t)(2 * half + 1));
        for (int r = (int)b0; r < (int)b1; ++r) {
            for (int d = -half; d <= half; ++d) {
                const int y = r + d;
                rows[(std::size_t)(d + half)] = rgb.row(y >= 0 && y < h ? y : r);
            }
            if (half == 1)
                small_range_row_avx2<1>(rows.data(), w, vh.data(), vl.data(), range.data());
            else
                small_range_row_avx2<2>(rows.data(), w, vh.data(), vl.data(), range.data());
            widest_at_least_avx2(range.data(), w, threshold, vh.data(), out.row(r));
        }
    });
}

}  // namespace

raster::ImageF local_range(const raster::ImageF& rgb, int size) {
    if (rgb.channels() != 3) throw core::ValueError("local_range needs three colour channels");
    // Every row is written by the band that holds it: the picture is not
    // zeroed first, and its fresh pages are first touched side by side.
    raster::ImageF out(rgb.height(), rgb.width(), 1, raster::unfilled);
    const int w = rgb.width();
    range_rows(rgb, size, [&](int r, const float* hi, const float* lo) {
        float* dst = out.row(r);
        for (int c = 0; c < w; ++c) dst[c] = widest(hi, lo, c);
    });
    return out;
}

raster::Mask local_range_at_least(const raster::ImageF& rgb, int size, float threshold) {
    if (rgb.channels() != 3) throw core::ValueError("local_range needs three colour channels");
    raster::Mask out(rgb.height(), rgb.width());
    const int w = rgb.width();
    if ((size == 3 || size == 5) && rgb.height() > 0 && w > 0 && has_avx2()) {
        small_range_at_least(rgb, size / 2, threshold, out);
        return out;
    }
    range_rows(rgb, size, [&](int r, const float* hi, const float* lo) {
        std::uint8_t* dst = out.row(r);
        for (int c = 0; c < w; ++c) dst[c] = widest(hi, lo, c) >= threshold ? 1 : 0;
    });
    return out;
}

}  // namespace velkin::tracing
