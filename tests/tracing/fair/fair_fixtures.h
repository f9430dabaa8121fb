// Fixtures of the fairing tests: drawn masks traced into outlines of many
// cubics with the contour engine's own steps (blur, iso-contour, smoothing,
// open-curve fitting), and small outline measures.
#pragma once

#include <cmath>
#include <functional>
#include <vector>

#include "core/shapes.h"
#include "raster/filters.h"
#include "raster/image.h"
#include "tracing/contour/emit.h"
#include "tracing/contour/fit_open.h"
#include "tracing/contour/marching.h"
#include "tracing/contour/single_fit.h"
#include "tracing/contour/smooth.h"

namespace fair_test {

using velkin::Point;
using velkin::Segment;
using velkin::Subpath;
using velkin::tracing::contour::PointChain;

inline Point unit(Point v) {
    const double n = std::hypot(v.x, v.y);
    return Point{v.x / n, v.y / n};
}

// The closed rings of a mask of h x w pixels set where inside(x, y) holds
// for the pixel centre (x, y), blurred with sigma, in pixel coordinates.
inline std::vector<PointChain> rings_of(int h, int w, const std::function<bool(double, double)>& inside,
                                        double sigma = 1.0) {
    const int pad = (int)std::ceil(3.0 * sigma) + 2;
    velkin::raster::ImageF f(h + 2 * pad, w + 2 * pad);
    for (int r = 0; r < h; ++r)
        for (int c = 0; c < w; ++c) f(r + pad, c + pad) = inside(c + 0.5, r + 0.5) ? 1.0f : 0.0f;
    f = velkin::raster::gaussian_filter(f, sigma, velkin::raster::BorderMode::Constant);
    std::vector<PointChain> rings = velkin::tracing::contour::iso_contours(f, 0.5);
    for (PointChain& ring : rings)
        for (Point& p : ring) p = Point{p.x - pad + 0.5, p.y - pad + 0.5};
    return rings;
}

// An open chain as cubics within err, leaving along t1 and arriving along
// the direction of travel t_end.
inline std::vector<Segment> fit_chain(const PointChain& P, Point t1, Point t_end, double err, double eps_line = 0.02) {
    const auto bz = velkin::tracing::contour::fit_open(P, t1, Point{-t_end.x, -t_end.y}, err, 0.0, 3.0);
    return velkin::tracing::contour::_emit(bz, eps_line);
}

// A smooth closed ring as one loop of cubics with no corner, as the contour
// engine draws a corner-free outline: smoothed, cut into `chunks` stretches
// of about equal length, each fitted by one cubic, the tangent at every cut
// estimated over `reach` points on both sides and shared by the two
// stretches that meet there. The outline is so sampled evenly along its
// length.
inline Subpath smooth_loop(const PointChain& ring, int chunks = 48, std::size_t reach = 3) {
    const PointChain P = velkin::tracing::contour::smooth_closed(ring, 1.5);
    const std::size_t n = P.size();
    auto tangent = [&](std::size_t i) {
        const Point a = P[(i + n - reach) % n], b = P[(i + reach) % n];
        return unit(Point{b.x - a.x, b.y - a.y});
    };
    Subpath out{P[0], {}};
    for (int k = 0; k < chunks; ++k) {
        const std::size_t i0 = n * (std::size_t)k / (std::size_t)chunks;
        const std::size_t i1 = n * (std::size_t)(k + 1) / (std::size_t)chunks;
        PointChain part;
        for (std::size_t i = i0; i <= i1; ++i) part.push_back(P[i % n]);
        const Point t1 = tangent(i0), t2 = tangent(i1 % n);
        const auto fit = velkin::tracing::contour::_single(part, t1, Point{-t2.x, -t2.y});
        out.segs.push_back(Segment::cubic(fit.bez[1], fit.bez[2], fit.bez[3]));
    }
    return out;
}

// A ring cut at the given ascending indices into stretches fitted on their
// own (the direction at each cut estimated `reach` points away), joined into
// one loop that starts at the first cut: a traced outline with corners at
// the cuts.
inline Subpath loop_with_corners(const PointChain& ring, const std::vector<std::size_t>& cuts, double err = 0.3,
                                 std::size_t reach = 6) {
    const std::size_t n = ring.size();
    Subpath out{ring[cuts[0]], {}};
    for (std::size_t k = 0; k < cuts.size(); ++k) {
        const std::size_t i0 = cuts[k], i1 = k + 1 < cuts.size() ? cuts[k + 1] : cuts[0] + n;
        PointChain P;
        for (std::size_t i = i0; i <= i1; ++i) P.push_back(ring[i % n]);
        const std::size_t r = std::min(reach, P.size() - 1);
        const Point t1 = unit(Point{P[r].x - P[0].x, P[r].y - P[0].y});
        const Point t2 = unit(Point{P.back().x - P[P.size() - 1 - r].x, P.back().y - P[P.size() - 1 - r].y});
        const auto segs = fit_chain(P, t1, t2, err);
        out.segs.insert(out.segs.end(), segs.begin(), segs.end());
    }
    return out;
}

// The index of the ring point nearest to q.
inline std::size_t nearest(const PointChain& ring, Point q) {
    std::size_t best = 0;
    for (std::size_t i = 1; i < ring.size(); ++i)
        if (std::hypot(ring[i].x - q.x, ring[i].y - q.y) < std::hypot(ring[best].x - q.x, ring[best].y - q.y))
            best = i;
    return best;
}

inline int count_kind(const Subpath& s, char kind) {
    int c = 0;
    for (const Segment& g : s.segs) c += g.kind == kind ? 1 : 0;
    return c;
}

// Twice the signed area of the polygon through the start and every segment
// end (positive: clockwise on screen).
inline double shoelace(const Subpath& s) {
    double sum = 0.0;
    Point a = s.start;
    for (const Segment& g : s.segs) {
        const Point b = g.end();
        sum += a.x * b.y - b.x * a.y;
        a = b;
    }
    return sum + (a.x * s.start.y - s.start.x * a.y);
}

}  // namespace fair_test
