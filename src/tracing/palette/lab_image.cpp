#include "tracing/palette/lab_image.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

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

// dst[i] = max(dst[i], src[i]) for i < n.
void fold_max(float* dst, const float* src, std::size_t n) {
    std::size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        const f4 a = load4(dst + i), b = load4(src + i);
        store4(dst + i, a < b ? b : a);
    }
    for (; i < n; ++i) dst[i] = std::max(dst[i], src[i]);
}

// dst[i] = min(dst[i], src[i]) for i < n.
void fold_min(float* dst, const float* src, std::size_t n) {
    std::size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        const f4 a = load4(dst + i), b = load4(src + i);
        store4(dst + i, b < a ? b : a);
    }
    for (; i < n; ++i) dst[i] = std::min(dst[i], src[i]);
}

// Maximum and minimum of each channel over [c - before, c + after] (cut to
// the row) for every pixel of one interleaved three-channel row.
void row_extrema(const float* row, int w, int before, int after, float* hi, float* lo) {
    const std::size_t n = (std::size_t)w * 3;
    std::copy(row, row + n, hi);
    std::copy(row, row + n, lo);
    for (int k = 1; k <= std::max(before, after); ++k) {
        const std::size_t off = (std::size_t)k * 3;
        if (off >= n) break;
        if (k <= after) {  // the pixel k to the right
            fold_max(hi, row + off, n - off);
            fold_min(lo, row + off, n - off);
        }
        if (k <= before) {  // the pixel k to the left
            fold_max(hi + off, row, n - off);
            fold_min(lo + off, row, n - off);
        }
    }
}

// The window extrema of every row of local_range, handed to emit(r, hi, lo)
// (per channel, interleaved), rows in bands side by side. Separable: the
// rows' extrema, then the extrema of those over the rows of the window; each
// band keeps only the rows of its current window in its own ring.
template <class Emit>
void range_rows(const raster::ImageF& rgb, int size, Emit&& emit) {
    if (rgb.channels() != 3) throw core::ValueError("local_range needs three colour channels");
    if (size < 1) throw core::ValueError("window size must be at least 1");
    const int h = rgb.height(), w = rgb.width();
    if (h == 0 || w == 0) return;
    const int before = size / 2, after = size - 1 - size / 2;
    const int slots = std::min(h, size);
    const std::size_t n = (std::size_t)w * 3;
    core::parallel_blocks((std::size_t)h, (std::size_t)std::max(16, 2 * size), [&](std::size_t b0, std::size_t b1) {
        std::vector<float> ring_hi((std::size_t)slots * n), ring_lo((std::size_t)slots * n), hi(n), lo(n);
        int next = std::max(0, (int)b0 - before);
        for (int r = (int)b0; r < (int)b1; ++r) {
            const int r0 = std::max(0, r - before), r1 = std::min(h - 1, r + after);
            for (; next <= r1; ++next) {
                const std::size_t slot = (std::size_t)(next % slots) * n;
                row_extrema(rgb.row(next), w, before, after, ring_hi.data() + slot, ring_lo.data() + slot);
            }
            const std::size_t first = (std::size_t)(r0 % slots) * n;
            std::copy(ring_hi.begin() + first, ring_hi.begin() + first + n, hi.begin());
            std::copy(ring_lo.begin() + first, ring_lo.begin() + first + n, lo.begin());
            for (int t = r0 + 1; t <= r1; ++t) {
                fold_max(hi.data(), ring_hi.data() + (std::size_t)(t % slots) * n, n);
                fold_min(lo.data(), ring_lo.data() + (std::size_t)(t % slots) * n, n);
            }
            emit(r, hi.data(), lo.data());
        }
    });
}

// The largest of the three channel ranges of pixel c.
inline float widest(const float* hi, const float* lo, int c) {
    float best = 0.0f;
    for (int k = 0; k < 3; ++k) best = std::max(best, hi[3 * c + k] - lo[3 * c + k]);
    return best;
}

}  // namespace

raster::ImageF local_range(const raster::ImageF& rgb, int size) {
    if (rgb.channels() != 3) throw core::ValueError("local_range needs three colour channels");
    raster::ImageF out(rgb.height(), rgb.width(), 1, 0.0f);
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
    range_rows(rgb, size, [&](int r, const float* hi, const float* lo) {
        std::uint8_t* dst = out.row(r);
        for (int c = 0; c < w; ++c) dst[c] = widest(hi, lo, c) >= threshold ? 1 : 0;
    });
    return out;
}

}  // namespace velkin::tracing
