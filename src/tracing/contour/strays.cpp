#include "tracing/contour/strays.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include <nanoflann.hpp>

#include "core/errors.h"
#include "core/numeric.h"
#include "tracing/contour/vec2.h"

namespace velkin::tracing::contour {

namespace {

// nanoflann's view of a point array.
struct Cloud {
    const std::vector<Point>& pts;
    std::size_t kdtree_get_point_count() const { return pts.size(); }
    double kdtree_get_pt(std::size_t i, std::size_t dim) const { return dim == 0 ? pts[i].x : pts[i].y; }
    template <class BBox>
    bool kdtree_get_bbox(BBox&) const {
        return false;
    }
};

using Tree = nanoflann::KDTreeSingleIndexAdaptor<nanoflann::L2_Simple_Adaptor<double, Cloud>, Cloud, 2, std::uint32_t>;

bool finite(Point p) { return std::isfinite(p.x) && std::isfinite(p.y); }

// The squared distance as the tree measures it.
inline double squared(Point q, Point p) {
    double r = 0.0;
    const double dx = q.x - p.x, dy = q.y - p.y;
    r += dx * dx;
    r += dy * dy;
    return r;
}

// any_farther over square cells a little wider than `limit`: every point
// within limit of a query (its square root not above limit) lies in the
// 3 x 3 cells around the query's, the cells' margin being far wider than
// the rounding of the distances and the cell numbers. The same answer as
// the tree's nearest point, which only fixes the smallest such distance.
// All points finite, limit positive and finite.
bool any_beyond_cells(const std::vector<Point>& set, const std::vector<Point>& queries, double limit) {
    double x0 = set[0].x, x1 = x0, y0 = set[0].y, y1 = y0;
    for (const Point& p : set) {
        x0 = std::min(x0, p.x);
        x1 = std::max(x1, p.x);
        y0 = std::min(y0, p.y);
        y1 = std::max(y1, p.y);
    }
    double cell = limit * (1.0 + 1e-6);
    // No more cells than a few per point.
    auto cells_for = [&](double c) { return (std::floor((x1 - x0) / c) + 1.0) * (std::floor((y1 - y0) / c) + 1.0); };
    while (cells_for(cell) > 4.0 * (double)set.size() + 64.0) cell *= 2.0;
    const int nx = (int)std::floor((x1 - x0) / cell) + 1, ny = (int)std::floor((y1 - y0) / cell) + 1;
    auto cell_of = [&](Point p) {
        const int ix = std::clamp((int)std::floor((p.x - x0) / cell), 0, nx - 1);
        const int iy = std::clamp((int)std::floor((p.y - y0) / cell), 0, ny - 1);
        return (std::size_t)iy * (std::size_t)nx + (std::size_t)ix;
    };
    std::vector<std::uint32_t> start((std::size_t)nx * (std::size_t)ny + 1, 0);
    std::vector<std::size_t> cell_at(set.size());  // each point's cell, worked out once
    for (std::size_t i = 0; i < set.size(); ++i) ++start[(cell_at[i] = cell_of(set[i])) + 1];
    for (std::size_t c = 1; c < start.size(); ++c) start[c] += start[c - 1];
    std::vector<std::uint32_t> fill(start.begin(), start.end() - 1);
    std::vector<Point> sorted(set.size());
    for (std::size_t i = 0; i < set.size(); ++i) sorted[fill[cell_at[i]]++] = set[i];

    // The squared distance decides where it lies clearly on one side of
    // limit^2 (the relative margin far wider than the rounding of the square
    // and of the root); the root is taken in between, as before.
    const double l2 = limit * limit;
    const bool by_square = std::isnormal(l2) && std::isfinite(l2 * 2.0);
    const double sure_in = l2 * (1.0 - 1e-9), sure_out = l2 * (1.0 + 1e-9);
    auto within = [&](double d2) {
        if (by_square) {
            if (d2 <= sure_in) return true;
            if (d2 >= sure_out) return false;
        }
        return !(std::sqrt(d2) > limit);
    };
    // Neighbouring queries mostly share a near point: the last one found is
    // tried first (any point within limit settles a query).
    const Point* last = nullptr;
    for (const Point& q : queries) {
        const double fx = std::floor((q.x - x0) / cell), fy = std::floor((q.y - y0) / cell);
        if (fx < -1.0 || fx > (double)nx || fy < -1.0 || fy > (double)ny) return true;  // no cell in reach
        if (last && within(squared(q, *last))) continue;
        const int ix0 = std::max((int)fx - 1, 0), ix1 = std::min((int)fx + 1, nx - 1);
        const int iy0 = std::max((int)fy - 1, 0), iy1 = std::min((int)fy + 1, ny - 1);
        bool near = false;
        for (int iy = iy0; iy <= iy1 && !near; ++iy) {
            const std::size_t row = (std::size_t)iy * (std::size_t)nx;
            for (std::uint32_t k = start[row + (std::size_t)ix0]; k < start[row + (std::size_t)ix1 + 1]; ++k)
                if (within(squared(q, sorted[k]))) {
                    near = true;
                    last = &sorted[k];
                    break;
                }
        }
        if (!near) return true;
    }
    return false;
}

}  // namespace

namespace detail {

bool any_farther(const PointChain& set, const PointChain& queries, double limit) {
    if (set.empty()) return !queries.empty();
    if (limit > 0.0 && std::isfinite(limit)) return any_beyond_cells(set, queries, limit);
    Cloud cloud{set};
    Tree tree(2, cloud, nanoflann::KDTreeSingleIndexAdaptorParams(10));
    for (const Point& q : queries) {
        std::uint32_t idx = 0;
        double d2 = 0.0;
        const double qp[2] = {q.x, q.y};
        if (tree.knnSearch(qp, 1, &idx, &d2) != 1) return true;
        if (std::sqrt(d2) > limit) return true;
    }
    return false;
}

}  // namespace detail

bool _strays(const PointChain& P, const Subpath& loop, double limit) {
    if (loop.segs.empty()) return false;
    const double step = py_max(limit / 2.0, 0.5);
    std::vector<Point> fit;
    Point cur = loop.start;
    for (const Segment& s : loop.segs) {
        if (s.count < 1 || s.count > Segment::MAX_POINTS) throw core::ValueError("segment without an end point");
        const bool line = s.kind == 'L';
        if (!line && s.count != 3) throw core::ValueError("a cubic segment needs two control points and an end");
        const Point end = s.end();
        double length;
        Point b1, b2;
        if (line) {
            length = dist(end, cur);
        } else {
            b1 = s.pts[0];
            b2 = s.pts[1];
            length = dist(b1, cur) + dist(b2, b1) + dist(end, b2);
        }
        const std::int64_t want = core::to_int64_checked(std::ceil(length / step));
        const std::int64_t n = std::max<std::int64_t>(8, want);
        if (n > (std::int64_t(1) << 26)) throw core::MemoryError("too many samples along an outline segment");
        for (std::int64_t k = 1; k <= n; ++k) {
            const double t = (double)k / (double)n;
            if (line) {
                fit.push_back(cur + t * (end - cur));
            } else {
                const double mt = 1.0 - t;
                fit.push_back(mt * mt * mt * cur + 3.0 * mt * mt * t * b1 + 3.0 * mt * t * t * b2 + t * t * t * end);
            }
        }
        cur = end;
    }
    for (const Point& p : fit)
        if (!finite(p)) return true;
    for (const Point& p : P)
        if (!finite(p)) return true;
    if (detail::any_farther(P, fit, limit)) return true;
    return detail::any_farther(fit, P, limit + step);
}

}  // namespace velkin::tracing::contour
