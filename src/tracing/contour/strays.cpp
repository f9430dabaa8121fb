#include "tracing/contour/strays.h"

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

// Whether some query point lies farther than `limit` from every point of
// the tree's set (Euclidean distance, the square root taken first).
bool any_beyond(const std::vector<Point>& set, const std::vector<Point>& queries, double limit) {
    if (set.empty()) return !queries.empty();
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

}  // namespace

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
    if (any_beyond(P, fit, limit)) return true;
    return any_beyond(fit, P, limit + step);
}

}  // namespace velkin::tracing::contour
