#include "tracing/repair.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <immintrin.h>
#include <limits>
#include <memory>

#include "core/errors.h"
#include "raster/morphology.h"
#include "raster/polygon.h"
#include "tracing/geometry/underlap.h"

namespace velkin::tracing {

namespace {

using raster::Mask;

// floor / ceil of a finite coordinate, clamped into [lo, hi] before the
// conversion so that far-away points never overflow an int.
int clamped(double v, int lo, int hi) {
    if (v <= (double)lo) return lo;
    if (v >= (double)hi) return hi;
    return (int)v;
}

std::uint64_t load8(const std::uint8_t* p) {
    std::uint64_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
void store8(std::uint8_t* p, std::uint64_t v) { std::memcpy(p, &v, sizeof v); }

// The box of the non-zero pixels of m (empty when there is none).
raster::Box set_box(const Mask& m) {
    const int h = m.height(), w = m.width();
    int r0 = -1, r1 = -1, c0 = w, c1 = -1;
    for (int r = 0; r < h; ++r) {
        const std::uint8_t* row = m.row(r);
        int first = 0;
        while (first + 8 <= w && load8(row + first) == 0) first += 8;
        while (first < w && !row[first]) ++first;
        if (first == w) continue;
        int last = w;  // one past the last set pixel
        while (last - 8 >= first && load8(row + last - 8) == 0) last -= 8;
        while (!row[last - 1]) --last;
        if (r0 < 0) r0 = r;
        r1 = r;
        c0 = std::min(c0, first);
        c1 = std::max(c1, last - 1);
    }
    if (r0 < 0) return raster::Box{};
    return raster::Box{r0, c0, r1 + 1, c1 + 1};
}

// The two buffers of an opening of a bh x bw box: its pixels at rows
// 1 .. bh and columns 1 .. bw, inside a frame of unset pixels.
struct OpeningBuffers {
    int bh, bw;
    std::size_t stride;
    std::unique_ptr<std::uint8_t[]> a, b;  // a: the source, b: the other pass's output

    OpeningBuffers(int height, int width);
    // Row r (0 .. bh - 1) of the box's pixels in the source, to be written
    // as 0 / 1 over bw bytes.
    std::uint8_t* pixel_row(int r) { return a.get() + (std::size_t)(r + 1) * stride + 1; }
    // largest_opened_patch of the pixels in the source (which it overwrites).
    std::int64_t opened_patch(int iterations);
};

OpeningBuffers::OpeningBuffers(int height, int width)
    : bh(height), bw(width), stride(((std::size_t)width + 2 + 7) / 8 * 8 + 8) {
    const std::size_t n = (std::size_t)(bh + 2) * stride;
    // Only the frame is cleared here: the pixels are written before they
    // are read, the source's by the caller and the other's by each pass.
    a.reset(new std::uint8_t[n]);
    b.reset(new std::uint8_t[n]);
    for (std::uint8_t* p : {a.get(), b.get()}) {
        std::memset(p, 0, stride);
        std::memset(p + (std::size_t)(bh + 1) * stride, 0, stride);
        for (int r = 1; r <= bh; ++r) {
            std::uint8_t* row = p + (std::size_t)r * stride;
            // The 9 .. 16 bytes from column bw + 1 to the row's end.
            row[0] = 0;
            store8(row + bw + 1, 0);
            store8(row + stride - 8, 0);
        }
    }
}

std::int64_t OpeningBuffers::opened_patch(int iterations) {
    // Opening with the 3 x 3 cross: the erosions, then the dilations, eight
    // pixels at a time; rows [lo, hi] of the buffer hold every set pixel.
    // The frame of unset pixels around the box stands for the unset pixels
    // around it (also those beyond the mask's border), so every neighbour
    // read stays inside.
    int lo = 1, hi = bh;
    for (int pass = 0; pass < 2 * iterations; ++pass) {
        const bool erode = pass < iterations;
        if (!erode && pass == iterations) {
            // The dilations reach `iterations` rows beyond the eroded rows.
            lo = std::max(1, lo - iterations);
            hi = std::min(bh, hi + iterations);
        }
        int first = -1, last = -1;
        for (int r = lo; r <= hi; ++r) {
            const std::uint8_t* up = a.get() + (std::size_t)(r - 1) * stride;
            const std::uint8_t* mid = up + stride;
            const std::uint8_t* down = mid + stride;
            std::uint8_t* out = b.get() + (std::size_t)r * stride;
            std::uint64_t any = 0;
            int c = 1;
            __m128i any16 = _mm_setzero_si128();
            auto at16 = [](const std::uint8_t* p) { return _mm_loadu_si128((const __m128i*)p); };
            for (; c + 16 <= bw + 1; c += 16) {
                const __m128i v =
                    erode ? _mm_and_si128(_mm_and_si128(_mm_and_si128(at16(mid + c), at16(up + c)),
                                                        _mm_and_si128(at16(down + c), at16(mid + c - 1))),
                                          at16(mid + c + 1))
                          : _mm_or_si128(_mm_or_si128(_mm_or_si128(at16(mid + c), at16(up + c)),
                                                      _mm_or_si128(at16(down + c), at16(mid + c - 1))),
                                         at16(mid + c + 1));
                _mm_storeu_si128((__m128i*)(out + c), v);
                any16 = _mm_or_si128(any16, v);
            }
            any = (std::uint64_t)_mm_movemask_epi8(_mm_cmpeq_epi8(any16, _mm_setzero_si128())) != 0xFFFF;
            for (; c + 8 <= bw + 1; c += 8) {
                const std::uint64_t v = erode ? load8(mid + c) & load8(up + c) & load8(down + c) &
                                                    load8(mid + c - 1) & load8(mid + c + 1)
                                              : load8(mid + c) | load8(up + c) | load8(down + c) |
                                                    load8(mid + c - 1) | load8(mid + c + 1);
                store8(out + c, v);
                any |= v;
            }
            for (; c <= bw; ++c) {
                const std::uint8_t v = erode ? (std::uint8_t)(mid[c] & up[c] & down[c] & mid[c - 1] & mid[c + 1])
                                             : (std::uint8_t)(mid[c] | up[c] | down[c] | mid[c - 1] | mid[c + 1]);
                out[c] = v;
                any |= v;
            }
            if (any) {
                if (first < 0) first = r;
                last = r;
            }
        }
        std::swap(a, b);
        if (first < 0) return 0;  // nothing left
        if (erode) {
            // Rows outside [lo, hi] are unset in both buffers: the rows that
            // emptied are, in the new one; clear them in the old one too.
            for (int r = lo; r < first; ++r) std::memset(b.get() + (std::size_t)r * stride, 0, stride);
            for (int r = last + 1; r <= hi; ++r) std::memset(b.get() + (std::size_t)r * stride, 0, stride);
            lo = first;
            hi = last;
        }
    }
    // The largest 4-connected patch, each patch cleared as it is counted.
    std::uint8_t* px = a.get();
    std::int64_t best = 0;
    std::vector<std::size_t> stack;
    for (int r = lo; r <= hi; ++r) {
        std::uint8_t* row = px + (std::size_t)r * stride;
        for (int c = 1; (c = detail::next_byte(row, c, bw + 1, 1)) <= bw; ++c) {
            const std::size_t seed = (std::size_t)r * stride + (std::size_t)c;
            px[seed] = 0;
            stack.assign(1, seed);
            std::int64_t size = 0;
            while (!stack.empty()) {
                const std::size_t i = stack.back();
                stack.pop_back();
                ++size;
                for (const std::size_t j : {i - stride, i + stride, i - 1, i + 1}) {
                    if (px[j]) {
                        px[j] = 0;
                        stack.push_back(j);
                    }
                }
            }
            best = std::max(best, size);
        }
    }
    return best;
}

}  // namespace

namespace detail {

std::int64_t largest_opened_patch(const Mask& m, int iterations) {
    const raster::Box set = set_box(m);
    if (set.empty()) return 0;
    // Nothing outside the set pixels' box grown by the iterations is ever
    // set, so the opening is worked out over that box only.
    const raster::Box work =
        set.grown((int)std::min<long long>(iterations, (long long)m.height() + m.width()), m.height(), m.width());
    OpeningBuffers buf(work.height(), work.width());
    for (int r = 0; r < buf.bh; ++r) copy_nonzero(m.row(work.r0 + r) + work.c0, buf.pixel_row(r), buf.bw);
    return buf.opened_patch(iterations);
}

}  // namespace detail

std::vector<Point> _flat(const Point& start, std::span<const Segment> segs) {
    std::vector<Point> poly;
    poly.reserve(1 + 8 * segs.size());
    poly.push_back(start);
    Point cur = start;
    for (const Segment& s : segs) {
        if (s.kind == 'C') {
            if (s.count != 3) throw core::ValueError("a cubic segment needs three points");
            const Point p0 = cur, p1 = s.pts[0], p2 = s.pts[1], p3 = s.pts[2];
            for (double t : BZ_SAMPLES) {
                const double u = 1.0 - t;
                const double a = u * u * u, b = 3.0 * u * u * t, c = 3.0 * u * t * t, d = t * t * t;
                poly.push_back(Point{a * p0.x + b * p1.x + c * p2.x + d * p3.x,
                                     a * p0.y + b * p1.y + c * p2.y + d * p3.y});
            }
            cur = p3;
        } else {
            for (int i = 0; i < s.count; ++i) poly.push_back(s.pts[(std::size_t)i]);
            if (s.count > 0) cur = s.pts[(std::size_t)s.count - 1];
        }
    }
    return poly;
}

namespace {

// Toggles the pixels of `out` that each subpath's polygon covers, subpath by
// subpath: the rings combine by exclusive-or. Each polygon is rasterised in
// the frame of its own box, as it would be drawn into a mask of that box.
// Row y of the h x w target starts at out + y * stride.
void toggle_drawn(std::uint8_t* out, std::size_t stride, int h, int w, const std::vector<Subpath>& sub) {
    std::vector<std::vector<Point>> rings(1);
    for (const Subpath& sp : sub) {
        std::vector<Point>& poly = rings[0];
        poly = _flat(sp.start, sp.segs);
        if (poly.size() < 3) continue;
        double minx = std::numeric_limits<double>::infinity(), miny = minx;
        double maxx = -minx, maxy = -minx;
        for (Point& p : poly) {
            p.x -= 0.5;
            p.y -= 0.5;
            if (!std::isfinite(p.x) || !std::isfinite(p.y))
                throw core::ValueError("cannot draw a subpath with a non-finite point");
            minx = std::min(minx, p.x);
            maxx = std::max(maxx, p.x);
            miny = std::min(miny, p.y);
            maxy = std::max(maxy, p.y);
        }
        const int x0 = clamped(std::floor(minx), 0, w), y0 = clamped(std::floor(miny), 0, h);
        const int x1 = clamped(std::ceil(maxx) + 2.0, 0, w), y1 = clamped(std::ceil(maxy) + 2.0, 0, h);
        if (x1 <= x0 || y1 <= y0) continue;
        for (Point& p : poly) {
            p.x -= (double)x0;
            p.y -= (double)y0;
        }
        raster::polygon_spans(y1 - y0, x1 - x0, rings, raster::FillRule::EvenOdd, [&](int y, int a, int b) {
            std::uint8_t* dst = out + (std::size_t)(y0 + y) * stride + x0;
            constexpr std::uint64_t LOW = 0x0101010101010101ULL;
            int c = a;
            for (; c + 8 <= b; c += 8) store8(dst + c, load8(dst + c) ^ LOW);
            for (; c < b; ++c) dst[c] ^= 1;
        });
    }
}

}  // namespace

Mask drawn(const std::vector<Subpath>& sub, std::array<int, 2> shape) {
    Mask out(shape[0], shape[1]);
    toggle_drawn(out.data(), (std::size_t)out.width(), out.height(), out.width(), sub);
    return out;
}

std::int64_t biggest_miss(const std::vector<Subpath>& sub, const Mask& filled, int thin) {
    if (sub.empty()) return raster::count_set(filled);
    // The mismatch: the region's pixels toggled by the drawing, written
    // straight into the opening's buffer over the whole mask (a box wider
    // than the mismatch's own only adds unset pixels).
    const int h = filled.height(), w = filled.width();
    OpeningBuffers buf(h, w);
    for (int r = 0; r < h; ++r) detail::copy_nonzero(filled.row(r), buf.pixel_row(r), w);
    toggle_drawn(buf.pixel_row(0), buf.stride, h, w, sub);
    if (h == 0 || w == 0) return 0;
    return buf.opened_patch(std::max(1, thin));
}

RepairOutcome repair(std::vector<Subpath> sub, const Mask& filled, std::span<const RepairRetry> retries,
                     double limit, int thin) {
    const std::int64_t first = biggest_miss(sub, filled, thin);
    if ((double)first <= limit) return RepairOutcome{std::move(sub), false};
    std::vector<Subpath> best;
    bool have_best = false;
    std::int64_t best_miss = first;
    for (const RepairRetry& retry : retries) {
        std::vector<Subpath> alt = retry();
        if (alt.empty()) continue;
        const std::int64_t m = biggest_miss(alt, filled, thin);
        if (m < best_miss) {
            best = std::move(alt);
            best_miss = m;
            have_best = true;
        }
    }
    if (have_best && (double)best_miss <= BETTER * (double)first) return RepairOutcome{std::move(best), true};
    return RepairOutcome{std::move(sub), false};
}

}  // namespace velkin::tracing
