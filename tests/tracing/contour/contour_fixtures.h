// Small fixtures shared by the contour tests: drawn masks, their traced
// rings and sampled shapes.
#pragma once

#include <cmath>
#include <functional>
#include <numbers>
#include <vector>

#include "raster/filters.h"
#include "raster/image.h"
#include "tracing/contour/marching.h"
#include "tracing/contour/point_chain.h"

namespace contour_test {

using velkin::Point;
using velkin::tracing::contour::PointChain;

// A mask of h x w pixels set where inside(row, col) holds.
inline velkin::raster::Mask draw(int h, int w, const std::function<bool(int, int)>& inside) {
    velkin::raster::Mask m(h, w);
    for (int r = 0; r < h; ++r)
        for (int c = 0; c < w; ++c) m(r, c) = inside(r, c) ? 1 : 0;
    return m;
}

// The rings of a mask as the contour engine takes them: padded by
// int(ceil(3 sigma)) + 2 zeros, blurred (zero border) when sigma > 0.05,
// iso-contoured at 0.5 and shifted into the mask's pixel coordinates.
inline std::vector<PointChain> trace_rings(const velkin::raster::Mask& mask, double sigma) {
    const int pad = (int)std::ceil(3.0 * sigma) + 2;
    velkin::raster::ImageF f(mask.height() + 2 * pad, mask.width() + 2 * pad);
    for (int r = 0; r < mask.height(); ++r)
        for (int c = 0; c < mask.width(); ++c) f(r + pad, c + pad) = mask(r, c) ? 1.0f : 0.0f;
    if (sigma > 0.05) f = velkin::raster::gaussian_filter(f, sigma, velkin::raster::BorderMode::Constant);
    std::vector<PointChain> rings = velkin::tracing::contour::iso_contours(f, 0.5);
    for (PointChain& ring : rings)
        for (Point& p : ring) p = Point{p.x - pad + 0.5, p.y - pad + 0.5};
    return rings;
}

// The shoelace sum x_k y_(k+1) - x_(k+1) y_k over a closed ring.
inline double shoelace(const PointChain& P) {
    double s = 0.0;
    for (std::size_t k = 0; k < P.size(); ++k) {
        const Point a = P[k], b = P[(k + 1) % P.size()];
        s += a.x * b.y - b.x * a.y;
    }
    return s;
}

// n points on the circle (cx, cy, r) from angle a0 to a1 inclusive.
inline PointChain arc_points(double cx, double cy, double r, double a0, double a1, int n) {
    PointChain P;
    for (int i = 0; i < n; ++i) {
        const double a = a0 + (a1 - a0) * i / (n - 1);
        P.push_back(Point{cx + r * std::cos(a), cy + r * std::sin(a)});
    }
    return P;
}

// n evenly spaced points from a to b inclusive.
inline PointChain segment_points(Point a, Point b, int n) {
    PointChain P;
    for (int i = 0; i < n; ++i) {
        const double t = (double)i / (n - 1);
        P.push_back(Point{a.x + (b.x - a.x) * t, a.y + (b.y - a.y) * t});
    }
    return P;
}

// The boundary of the axis-aligned square [x0, x0 + side]^2, clockwise on
// screen from its top-left corner, `per_side` points per side, the four
// corners among them (at indices 0, per_side, 2 per_side, 3 per_side).
inline PointChain square_ring(double x0, double y0, double side, int per_side) {
    const Point c[4] = {{x0, y0}, {x0 + side, y0}, {x0 + side, y0 + side}, {x0, y0 + side}};
    PointChain P;
    for (int s = 0; s < 4; ++s) {
        const Point a = c[s], b = c[(s + 1) % 4];
        for (int i = 0; i < per_side; ++i) {
            const double t = (double)i / per_side;
            P.push_back(Point{a.x + (b.x - a.x) * t, a.y + (b.y - a.y) * t});
        }
    }
    return P;
}

}  // namespace contour_test
