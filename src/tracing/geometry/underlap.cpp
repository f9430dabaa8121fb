#include "tracing/geometry/underlap.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <immintrin.h>
#include <limits>
#include <memory>
#include <string>

#include "core/cpu.h"
#include "core/errors.h"
#include "core/numeric.h"
#include "core/parallel.h"
#include "raster/distance.h"
#include "raster/morphology.h"

namespace velkin::tracing {

namespace {

void check_region(const InkRegion& reg, int H, int W) {
    const raster::Box& b = reg.sl;
    if (b.r0 < 0 || b.c0 < 0 || b.r1 > H || b.c1 > W || b.r1 < b.r0 || b.c1 < b.c0)
        throw core::ValueError("region box lies outside the picture");
    if (reg.filled.height() != b.height() || reg.filled.width() != b.width() || reg.filled.channels() != 1)
        throw core::ValueError("region mask does not have its box's size");
}

using Run = raster::ElementRun;

struct Span {
    int c0, c1;  // columns [c0, c1)
};

// The picture's rows of region indices, W entries a row.
// Indices are 16-bit while the regions are few enough, which halves the
// memory the picture-sized buffer takes.
template <class T>
struct TopRows {
    const T* data;
    int W;
    const T* row(int y) const { return data + (std::size_t)y * (std::size_t)W; }
};

// One region grown under the later ones. `top` holds, for every picture
// pixel, the index of the last region whose own pixels cover it (-1: none),
// so a pixel belongs to a later region exactly when its entry exceeds idx.
template <class T>
void grow_region(InkRegion& reg, int idx, const TopRows<T>& top, const std::vector<Run>& runs, int g, int H, int W,
                 double margin) {
    const raster::Box sl = reg.sl;
    const raster::Box wide{std::max(sl.r0 - g, 0), std::max(sl.c0 - g, 0), std::min(sl.r1 + g, H),
                           std::min(sl.c1 + g, W)};
    const int bh = wide.height(), bw = wide.width();
    const int oy = sl.r0 - wide.r0, ox = sl.c0 - wide.c0;

    // The region's own pixels in the widened box, and their runs by row. A
    // box that cannot widen (it spans the picture) keeps its own mask, made
    // 0 and 1 in place.
    const bool same_box = wide == sl;
    raster::Mask mask = same_box ? std::move(reg.filled) : raster::Mask(bh, bw);
    std::vector<Span> own;
    std::vector<std::size_t> row_start((std::size_t)bh + 1, 0);
    for (int y = 0; y < bh; ++y) {
        row_start[(std::size_t)y] = own.size();
        if (y < oy || y >= oy + sl.height()) continue;
        const std::uint8_t* src = same_box ? mask.row(y) : reg.filled.row(y - oy);
        std::uint8_t* dst = mask.row(y) + ox;
        const int sw = sl.width();
        detail::copy_nonzero(src, dst, sw);
        int x = 0;
        while ((x = detail::next_byte(dst, x, sw, 1)) < sw) {
            const int e = detail::next_byte(dst, x + 1, sw, 0);
            own.push_back(Span{ox + x, ox + e});
            x = e;
        }
    }
    row_start[(std::size_t)bh] = own.size();

    // The dilation's new pixels lie in the spans of the own runs a disc row
    // away, widened by that row of the disc; of those, the ones off the own
    // pixels and under a later region are reached.
    std::vector<std::array<int, 2>> reach;  // (row, column) in the widened box
    std::vector<Span> spans;
    for (int y = 0; y < bh; ++y) {
        spans.clear();
        for (const Run& run : runs) {
            const int src = y + run.dy;
            if (src < 0 || src >= bh) continue;
            for (std::size_t k = row_start[(std::size_t)src]; k < row_start[(std::size_t)src + 1]; ++k) {
                const int c0 = std::max(own[k].c0 - run.b, 0), c1 = std::min(own[k].c1 - run.a, bw);
                if (c0 < c1) spans.push_back(Span{c0, c1});
            }
        }
        if (spans.empty()) continue;
        std::sort(spans.begin(), spans.end(), [](const Span& p, const Span& q) { return p.c0 < q.c0; });
        const T* later = top.row(wide.r0 + y) + wide.c0;
        std::size_t k = row_start[(std::size_t)y];
        const std::size_t k_end = row_start[(std::size_t)y + 1];
        int x = 0;  // columns before x are done
        for (const Span& sp : spans) {
            x = std::max(x, sp.c0);
            while (x < sp.c1) {
                while (k < k_end && own[k].c1 <= x) ++k;
                if (k < k_end && own[k].c0 <= x) {
                    x = own[k].c1;
                    continue;
                }
                const int stop = k < k_end ? std::min(sp.c1, own[k].c0) : sp.c1;
                for (; x < stop; ++x)
                    if (later[x] > idx) reach.push_back({y, x});
            }
        }
    }

    if (!reach.empty() && margin > 0) {
        // `other`: neither this region nor a later one. Grown pixels keep
        // more than `margin` of clearance from it.
        raster::Mask not_other(bh, bw);
        bool has_other = false;
        for (int y = 0; y < bh; ++y) {
            const T* later = top.row(wide.r0 + y) + wide.c0;
            const std::uint8_t* mine = mask.row(y);
            std::uint8_t* dst = not_other.row(y);
            for (int x = 0; x < bw; ++x) {
                const bool other = !(mine[x] || later[x] > idx);
                dst[x] = other ? 0 : 1;
                has_other = has_other || other;
            }
        }
        if (has_other) {
            const raster::ImageD dist = raster::distance_transform_edt(not_other);
            std::erase_if(reach, [&](const std::array<int, 2>& p) { return !(dist(p[0], p[1]) > margin); });
        }
    }
    for (const auto& p : reach) mask(p[0], p[1]) = 1;
    reg.sl = wide;
    reg.filled = std::move(mask);
}

// dst[x] = idx where src[x] != 0, for x < n.
template <class T>
void mark_row(const std::uint8_t* src, T* dst, int n, T idx) {
    for (int x = 0; x < n; ++x)
        if (src[x]) dst[x] = idx;
}

// The same eight pixels at a time where the processor has AVX2.
__attribute__((target("avx2"))) void mark_row_avx2(const std::uint8_t* src, std::int32_t* dst, int n,
                                                   std::int32_t idx) {
    int x = 0;
    const __m256i id = _mm256_set1_epi32(idx), zero = _mm256_setzero_si256();
    for (; x + 8 <= n; x += 8) {
        std::uint64_t eight;
        std::memcpy(&eight, src + x, sizeof eight);
        if (eight == 0) continue;
        const __m256i v = _mm256_cvtepu8_epi32(_mm_cvtsi64_si128((long long)eight));
        const __m256i set = _mm256_xor_si256(_mm256_cmpeq_epi32(v, zero), _mm256_set1_epi32(-1));
        _mm256_maskstore_epi32((int*)(dst + x), set, id);
    }
    mark_row(src + x, dst + x, n - x, idx);
}

// The 16-bit form, sixteen pixels at a time (a block of rows is only ever
// written by one thread, so the unmarked pixels may be stored back).
__attribute__((target("avx2"))) void mark_row_avx2(const std::uint8_t* src, std::int16_t* dst, int n,
                                                   std::int16_t idx) {
    int x = 0;
    const __m256i id = _mm256_set1_epi16(idx);
    const __m128i zero = _mm_setzero_si128();
    for (; x + 16 <= n; x += 16) {
        const __m128i v = _mm_loadu_si128((const __m128i*)(src + x));
        const __m128i unset = _mm_cmpeq_epi8(v, zero);
        if (_mm_movemask_epi8(unset) == 0xFFFF) continue;
        const __m256i keep = _mm256_cvtepi8_epi16(unset);
        const __m256i old = _mm256_loadu_si256((const __m256i*)(dst + x));
        _mm256_storeu_si256((__m256i*)(dst + x), _mm256_blendv_epi8(id, old, keep));
    }
    mark_row(src + x, dst + x, n - x, idx);
}

template <class T>
void grow_all(std::vector<InkRegion>& regions, int H, int W, const std::vector<Run>& runs, int g, double margin) {
    // Later regions are counted with their own pixels, never their growth:
    // the last region covering a pixel, by rows of the picture. Each block
    // of rows is set to -1 by the thread that marks it, so the buffer is
    // written once, while its rows are in the cache.
    const std::unique_ptr<T[]> top_rows(new T[(std::size_t)H * (std::size_t)W]);
    const TopRows<T> top{top_rows.get(), W};
    const bool avx2 = core::avx2_enabled();
    core::parallel_blocks((std::size_t)H, 16, [&](std::size_t y0, std::size_t y1) {
        std::fill_n(top_rows.get() + y0 * (std::size_t)W, (y1 - y0) * (std::size_t)W, T{-1});
        for (std::size_t idx = 0; idx < regions.size(); ++idx) {
            const InkRegion& reg = regions[idx];
            const int a = std::max(reg.sl.r0, (int)y0), b = std::min(reg.sl.r1, (int)y1);
            for (int y = a; y < b; ++y) {
                const std::uint8_t* src = reg.filled.row(y - reg.sl.r0);
                T* dst = top_rows.get() + (std::size_t)y * (std::size_t)W + reg.sl.c0;
                const int sw = reg.sl.width();
                if (avx2)
                    mark_row_avx2(src, dst, sw, (T)idx);
                else
                    mark_row(src, dst, sw, (T)idx);
            }
        }
    });
    core::parallel_for(regions.size(), [&](std::size_t idx) {
        grow_region(regions[idx], (int)idx, top, runs, g, H, W, margin);
    });
}

}  // namespace

namespace detail {

typedef std::uint8_t V16 __attribute__((vector_size(16)));

// dst[x] = 1 where src[x] != 0, else 0, for x < n.
void copy_nonzero(const std::uint8_t* src, std::uint8_t* dst, int n) {
    int x = 0;
    const V16 zero = {};
    for (; x + 16 <= n; x += 16) {
        V16 v;
        std::memcpy(&v, src + x, sizeof v);
        const V16 ones = (V16)(v != zero) & 1;
        std::memcpy(dst + x, &ones, sizeof ones);
    }
    for (; x < n; ++x) dst[x] = src[x] ? 1 : 0;
}

// The first x in [from, n) with row[x] == value in a row of 0 and 1; n when
// there is none.
int next_byte(const std::uint8_t* row, int from, int n, std::uint8_t value) {
    constexpr std::uint64_t LOW = 0x0101010101010101ULL;
    int x = from;
    if constexpr (std::endian::native == std::endian::little) {
        // Sixteen bytes at a time by their low bits, then eight.
        const __m128i one = _mm_set1_epi8(1), want = value ? one : _mm_setzero_si128();
        for (; x + 16 <= n; x += 16) {
            const __m128i v = _mm_and_si128(_mm_loadu_si128((const __m128i*)(row + x)), one);
            const int hit = _mm_movemask_epi8(_mm_cmpeq_epi8(v, want));
            if (hit) return x + std::countr_zero((unsigned)hit);
        }
        for (; x + 8 <= n; x += 8) {
            std::uint64_t v;
            std::memcpy(&v, row + x, sizeof v);
            const std::uint64_t hit = value ? (v & LOW) : (~v & LOW);
            if (hit) return x + std::countr_zero(hit) / 8;
        }
    }
    for (; x < n; ++x)
        if (row[x] == value) return x;
    return n;
}

}  // namespace detail

std::vector<InkRegion> underlap_regions(std::vector<InkRegion> regions, std::array<int, 2> shape, int r,
                                        double margin) {
    if (r <= 0 || regions.size() < 2) return regions;
    const int H = shape[0], W = shape[1];
    if (H < 0 || W < 0) throw core::ValueError("negative picture size");
    for (const InkRegion& reg : regions) check_region(reg, H, W);
    if (regions.size() >= (std::size_t)std::numeric_limits<std::int32_t>::max())
        throw core::MemoryError("too many regions to number");

    const raster::Mask disk = raster::structure_disk(static_cast<double>(r));
    long long grow = r;
    if (margin > 0) {
        if (!std::isfinite(margin)) throw core::ValueError("underlap margin must be finite");
        grow += core::to_int64_checked(std::ceil(margin)) + 1;
    }
    // Beyond the picture's size a wider frame changes nothing: every box is cut.
    grow = std::min<long long>(grow, (long long)H + (long long)W + 1);
    const int g = static_cast<int>(grow);
    const std::vector<Run> runs = raster::element_runs(disk, true);

    if (regions.size() < (std::size_t)std::numeric_limits<std::int16_t>::max())
        grow_all<std::int16_t>(regions, H, W, runs, g, margin);
    else
        grow_all<std::int32_t>(regions, H, W, runs, g, margin);
    return regions;
}

}  // namespace velkin::tracing
