#include "tracing/repair.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/errors.h"
#include "raster/label.h"
#include "raster/morphology.h"
#include "raster/polygon.h"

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

}  // namespace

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

Mask drawn(const std::vector<Subpath>& sub, std::array<int, 2> shape) {
    const int h = shape[0], w = shape[1];
    Mask out(h, w);
    for (const Subpath& sp : sub) {
        std::vector<Point> poly = _flat(sp.start, sp.segs);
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
        Mask local(y1 - y0, x1 - x0);
        raster::fill_polygon(local, poly, raster::FillRule::EvenOdd, 1);
        for (int r = 0; r < local.height(); ++r) {
            const std::uint8_t* src = local.row(r);
            std::uint8_t* dst = out.row(y0 + r) + x0;
            for (int c = 0; c < local.width(); ++c) dst[c] ^= src[c];
        }
    }
    return out;
}

std::int64_t biggest_miss(const std::vector<Subpath>& sub, const Mask& filled, int thin) {
    if (sub.empty()) return raster::count_set(filled);
    Mask mismatch = drawn(sub, {filled.height(), filled.width()});
    for (std::size_t i = 0; i < mismatch.size(); ++i) mismatch[i] = (mismatch[i] != 0) != (filled[i] != 0) ? 1 : 0;
    const Mask opened = raster::binary_opening(mismatch, raster::structure_cross(), std::max(1, thin));
    if (raster::count_set(opened) == 0) return 0;
    const raster::Labels comps = raster::label(opened, raster::Connectivity::Four);
    const std::vector<long long> sizes = raster::label_sizes(comps.labels, comps.count);
    long long best = 0;
    for (std::size_t i = 1; i < sizes.size(); ++i) best = std::max(best, sizes[i]);
    return best;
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
