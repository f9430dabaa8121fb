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

// Pixels per strip of the small windows: a strip's row extremes over the
// rows of two windows stay in the first-level cache.
constexpr int STRIP = 2048;

// The extremes of values j0 .. j1 - 1 of one interleaved row of w pixels over
// each value's pixel and its half neighbours either side along the row (cut
// to the row), into hi[j - j0] and lo[j - j0].
template <int half>
__attribute__((target("avx2"))) void strip_row_extremes(const float* row, int w, std::size_t j0, std::size_t j1,
                                                        float* hi, float* lo) {
    const std::size_t n = (std::size_t)w * 3, edge = (std::size_t)half * 3;
    auto one = [&](std::size_t j) {  // a value whose pixel's window the row's ends cut
        const int c = (int)(j / 3);
        float a = row[j], b = a;
        for (int d = -half; d <= half; ++d) {
            if (d == 0 || c + d < 0 || c + d >= w) continue;
            a = std::max(a, row[j + (std::ptrdiff_t)3 * d]);
            b = std::min(b, row[j + (std::ptrdiff_t)3 * d]);
        }
        hi[j - j0] = a;
        lo[j - j0] = b;
    };
    std::size_t j = j0;
    for (; j < j1 && j < edge; ++j) one(j);
    for (; j + 8 <= j1 && j + 8 + edge <= n; j += 8) {
        const f8 v = load8(row + j);
        f8 a = v, b = v;
        for (int d = 1; d <= half; ++d) {
            const f8 l = load8(row + j - 3 * d), r = load8(row + j + 3 * d);
            a = max8(max8(a, l), r);
            b = min8(min8(b, l), r);
        }
        store8(hi + (j - j0), a);
        store8(lo + (j - j0), b);
    }
    for (; j < j1; ++j) one(j);
}

// Byte j of ANY3.v[x] (j < 4): whether one of bits 3 j .. 3 j + 2 of x is
// set (one bit per value of four interleaved pixels).
struct AnyOfThreeTable {
    std::uint32_t v[4096];
    AnyOfThreeTable() {
        for (int x = 0; x < 4096; ++x) {
            v[x] = 0;
            for (int j = 0; j < 4; ++j) v[x] |= (std::uint32_t)(((x >> (3 * j)) & 7) != 0) << (8 * j);
        }
    }
};
const AnyOfThreeTable ANY3;

// The eight pixels of 24 bits (one per value): byte j is 1 where one of
// pixel j's three bits is set, else 0.
inline std::uint64_t any_of_three(std::uint32_t x) {
    return (std::uint64_t)ANY3.v[x & 0xFFFu] | (std::uint64_t)ANY3.v[x >> 12] << 32;
}

// 1 in every byte of the eight at p that is not 0, else 0.
inline std::uint64_t set_bytes(const std::uint8_t* p) {
    std::uint64_t v;
    std::memcpy(&v, p, sizeof v);
    constexpr std::uint64_t low7 = 0x7F7F7F7F7F7F7F7Full;
    return ((((v & low7) + low7) | v) >> 7) & 0x0101010101010101ull;
}

// The masks of one or two rows of a strip of px pixels: rows[t] (hi) and
// rows_lo[t] hold the row extremes of picture rows r - half + t for t up to
// 2 half + 1 (two rows, r and r + 1) or 2 half (r alone), those beyond the
// picture replaced by a row that both windows hold. The windows share the
// rows r - half + 1 .. r + half, folded once. A value of d0 (row r) and d1
// (row r + 1) is 1 where one channel's range reaches the threshold (> 0, or
// NaN, which nothing reaches); with `flat` it is 1 where instead none does
// and v0 / v1 (the valid pixels) is set.
template <int half, bool two, bool flat>
__attribute__((target("avx2"))) void strip_emit(const float* const* hi, const float* const* lo, int px, float threshold,
                                                const std::uint8_t* v0, const std::uint8_t* v1, std::uint8_t* d0,
                                                std::uint8_t* d1) {
    constexpr int top = 2 * half + 1;
    const __m256 t = _mm256_set1_ps(threshold);
    int c = 0;
    for (; c + 8 <= px; c += 8) {
        std::uint32_t b0 = 0, b1 = 0;
        for (int k = 0; k < 3; ++k) {
            const std::size_t i = 3 * (std::size_t)c + 8 * (std::size_t)k;
            f8 sh = load8(hi[1] + i), sl = load8(lo[1] + i);
            for (int u = 2; u < top; ++u) {
                sh = max8(sh, load8(hi[u] + i));
                sl = min8(sl, load8(lo[u] + i));
            }
            const f8 r0 = max8(sh, load8(hi[0] + i)) - min8(sl, load8(lo[0] + i));
            b0 |= (std::uint32_t)_mm256_movemask_ps(_mm256_cmp_ps((__m256)r0, t, _CMP_GE_OQ)) << (8 * k);
            if (two) {
                const f8 r1 = max8(sh, load8(hi[top] + i)) - min8(sl, load8(lo[top] + i));
                b1 |= (std::uint32_t)_mm256_movemask_ps(_mm256_cmp_ps((__m256)r1, t, _CMP_GE_OQ)) << (8 * k);
            }
        }
        if (flat) {
            constexpr std::uint64_t ones = 0x0101010101010101ull;
            const std::uint64_t x0 = (any_of_three(b0) ^ ones) & set_bytes(v0 + c);
            std::memcpy(d0 + c, &x0, 8);
            if (two) {
                const std::uint64_t x1 = (any_of_three(b1) ^ ones) & set_bytes(v1 + c);
                std::memcpy(d1 + c, &x1, 8);
            }
        } else {
            const std::uint64_t x0 = any_of_three(b0);
            std::memcpy(d0 + c, &x0, 8);
            if (two) {
                const std::uint64_t x1 = any_of_three(b1);
                std::memcpy(d1 + c, &x1, 8);
            }
        }
    }
    for (; c < px; ++c) {
        bool a0 = false, a1 = false;
        for (int k = 0; k < 3; ++k) {
            const std::size_t i = 3 * (std::size_t)c + (std::size_t)k;
            float sh = hi[1][i], sl = lo[1][i];
            for (int u = 2; u < top; ++u) {
                sh = std::max(sh, hi[u][i]);
                sl = std::min(sl, lo[u][i]);
            }
            a0 = a0 || std::max(sh, hi[0][i]) - std::min(sl, lo[0][i]) >= threshold;
            if (two) a1 = a1 || std::max(sh, hi[top][i]) - std::min(sl, lo[top][i]) >= threshold;
        }
        if (flat) {
            d0[c] = v0[c] && !a0 ? 1 : 0;
            if (two) d1[c] = v1[c] && !a1 ? 1 : 0;
        } else {
            d0[c] = a0 ? 1 : 0;
            if (two) d1[c] = a1 ? 1 : 0;
        }
    }
}

bool has_avx2() { return core::avx2_enabled(); }

// local_range_at_least of the (2 half + 1)-square window, or with `flat`
// (valid given) its flat form, for a threshold above 0 or NaN: bands of rows
// side by side, each in strips of columns, each strip down its rows two at a
// time, every picture row's extremes along the strip made once and kept in a
// ring of the rows the two windows span.
template <int half, bool flat>
void small_range_at_least(const raster::ImageF& rgb, float threshold, const raster::Mask* valid, raster::Mask& out) {
    const int h = rgb.height(), w = rgb.width();
    constexpr int slots = 2 * half + 2;
    const std::size_t len = (std::size_t)std::min(w, STRIP) * 3;
    core::parallel_blocks((std::size_t)h, 64, [&](std::size_t b0, std::size_t b1) {
        std::vector<float> buf(2 * (std::size_t)slots * len);
        auto hi_of = [&](int y) { return buf.data() + (std::size_t)(y % slots) * len; };
        auto lo_of = [&](int y) { return buf.data() + (std::size_t)(slots + y % slots) * len; };
        for (int c0 = 0; c0 < w; c0 += STRIP) {
            const int px = std::min(STRIP, w - c0);
            const std::size_t j0 = (std::size_t)c0 * 3, j1 = j0 + (std::size_t)px * 3;
            int next = std::max(0, (int)b0 - half);  // the next picture row to take into the ring
            for (int r = (int)b0; r < (int)b1; r += 2) {
                const bool two = r + 1 < (int)b1;
                const int last = std::min(h - 1, r + half + (two ? 1 : 0));
                for (; next <= last; ++next)
                    strip_row_extremes<half>(rgb.row(next), w, j0, j1, hi_of(next), lo_of(next));
                const float* hs[slots];
                const float* ls[slots];
                for (int u = 0; u < slots; ++u) {
                    // A row beyond the picture: row r above, row r + 1 (r alone: r) below.
                    int y = r - half + u;
                    if (y < 0) y = r;
                    if (y >= h || (!two && u == slots - 1)) y = two ? r + 1 : r;
                    hs[u] = hi_of(y);
                    ls[u] = lo_of(y);
                }
                std::uint8_t* d0 = out.row(r) + c0;
                const std::uint8_t* v0 = flat ? valid->row(r) + c0 : nullptr;
                if (two) {
                    std::uint8_t* d1 = out.row(r + 1) + c0;
                    const std::uint8_t* v1 = flat ? valid->row(r + 1) + c0 : nullptr;
                    strip_emit<half, true, flat>(hs, ls, px, threshold, v0, v1, d0, d1);
                } else {
                    strip_emit<half, false, flat>(hs, ls, px, threshold, v0, nullptr, d0, nullptr);
                }
            }
        }
    });
}

// The small windows' masks where the processor has AVX2 (false: not taken).
bool small_windows(const raster::ImageF& rgb, int size, float threshold, const raster::Mask* valid, raster::Mask& out) {
    if (!(size == 3 || size == 5) || rgb.height() == 0 || rgb.width() == 0 || !has_avx2()) return false;
    if (0.0f >= threshold) {
        // Every range (at least 0, as widest folds from 0) reaches it.
        const int fill = valid ? 0 : 1;
        std::uint8_t* d = out.data();
        core::parallel_blocks(out.size(), 65536,
                              [&](std::size_t i0, std::size_t i1) { std::memset(d + i0, fill, i1 - i0); });
        return true;
    }
    if (size == 3) {
        if (valid) small_range_at_least<1, true>(rgb, threshold, valid, out);
        else small_range_at_least<1, false>(rgb, threshold, nullptr, out);
    } else {
        if (valid) small_range_at_least<2, true>(rgb, threshold, valid, out);
        else small_range_at_least<2, false>(rgb, threshold, nullptr, out);
    }
    return true;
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
    // Every row is written below.
    raster::Mask out(rgb.height(), rgb.width(), 1, raster::unfilled);
    const int w = rgb.width();
    if (small_windows(rgb, size, threshold, nullptr, out)) return out;
    range_rows(rgb, size, [&](int r, const float* hi, const float* lo) {
        std::uint8_t* dst = out.row(r);
        for (int c = 0; c < w; ++c) dst[c] = widest(hi, lo, c) >= threshold ? 1 : 0;
    });
    return out;
}

raster::Mask local_range_under(const raster::ImageF& rgb, int size, float threshold, const raster::Mask& valid) {
    if (rgb.channels() != 3) throw core::ValueError("local_range needs three colour channels");
    if (valid.height() != rgb.height() || valid.width() != rgb.width())
        throw core::ValueError("valid mask and picture differ in size");
    raster::Mask out(rgb.height(), rgb.width(), 1, raster::unfilled);
    const int w = rgb.width();
    if (small_windows(rgb, size, threshold, &valid, out)) return out;
    range_rows(rgb, size, [&](int r, const float* hi, const float* lo) {
        std::uint8_t* dst = out.row(r);
        const std::uint8_t* v = valid.row(r);
        for (int c = 0; c < w; ++c) dst[c] = v[c] && !(widest(hi, lo, c) >= threshold) ? 1 : 0;
    });
    return out;
}

}  // namespace velkin::tracing
