/*
 * Looks for an arc that joins the end of one line to the start of the next and touches both. A
 * circle fitted to the points supplies the radius, or for antiparallel lines only the centre's
 * place along them. The result is accepted when enough of each line remains and the points follow
 * the line, arc, line path within arc_tol.
 */
#include "tracing/contour/fillet.h"

#include <algorithm>
#include <cmath>

#include "tracing/contour/arcs.h"
#include "tracing/contour/outline.h"
#include "tracing/contour/vec2.h"

namespace velkin::tracing::contour {

namespace {

// Solves [n1; n2] c = rhs by Gaussian elimination with partial pivoting.
Point solve2(Point n1, Point n2, double r1, double r2) {
    double a00 = n1.x, a01 = n1.y, a10 = n2.x, a11 = n2.y;
    // A horizontal first line has n1.x = 0, so the rows, right sides included, are swapped to
    // avoid dividing by it.
    if (std::fabs(a10) > std::fabs(a00)) {
        std::swap(a00, a10);
        std::swap(a01, a11);
        std::swap(r1, r2);
    }
    const double l = a10 / a00;
    const double u11 = a11 - l * a01;
    const double y2 = r2 - l * r1;
    const double cy = y2 / u11;
    const double cx = (r1 - a01 * cy) / a00;
    return Point{cx, cy};
}

}  // namespace

std::optional<Fillet> fillet(const FilletLine& line1, const FilletLine& line2, std::span<const Point> pts,
                             double arc_tol) {
    const Point a1 = line1.a, b1 = line1.b, u1 = line1.u;
    const Point a2 = line2.a, b2 = line2.b, u2 = line2.u;
    if (pts.size() < 4) return std::nullopt;
    const CircleFit fit = fit_circle(pts);
    const Point cf = fit.c;
    const double rf = fit.r;
    const double turn = _cross(u1, u2);
    const Point perp1{-u1.y, u1.x};
    const bool parallel = std::fabs(turn) <= 0.05;
    double sgn;
    if (parallel)
        sgn = dot(a2 - b1, perp1) >= 0.0 ? 1.0 : -1.0;
    else
        sgn = turn >= 0.0 ? 1.0 : -1.0;
    // Both normals point to the side where the centre lies.
    const Point n1 = sgn * perp1;
    const Point n2 = sgn * Point{-u2.y, u2.x};
    Point c;
    double r;
    if (!parallel) {
        if (!std::isfinite(rf) || rf <= 0.0) return std::nullopt;
        r = rf;
        // The centre is r away from both lines. With b1 = (0, 0), u1 = (1, 0), a2 = (10, 10), u2 =
        // (0, 1) and r = 4 it is (6, 4), touching at (6, 0) and (10, 4).
        c = solve2(n1, n2, rf + dot(b1, n1), rf + dot(a2, n2));
    } else {
        // Parallel lines need opposite directions, as only a half circle can join them; its radius
        // is half their distance.
        if (dot(u1, u2) > 0.0) return std::nullopt;
        r = dot(a2 - b1, n1) / 2.0;
        if (!(r > 0.0)) return std::nullopt;
        c = b1 + r * n1 + dot(cf - b1, u1) * u1;
    }
    const Point T1 = c - r * n1;
    const Point T2 = c - r * n2;
    const double len1 = dot(b1 - a1, u1);
    const double len2 = dot(b2 - a2, u2);
    // The touching point must leave at least a fifth of the line's length.
    if (dot(T1 - a1, u1) < 0.2 * len1) return std::nullopt;
    if (dot(b2 - T2, u2) < 0.2 * len2) return std::nullopt;
    const std::vector<double> d_l1 = _seg_dist(pts, a1, T1);
    const std::vector<double> d_l2 = _seg_dist(pts, T2, b2);
    double worst = 0.0;
    for (std::size_t i = 0; i < pts.size(); ++i) {
        const double d_arc = std::fabs(dist(pts[i], c) - r);
        // Each point counts against the nearest of the three pieces.
        const double e = std::min({d_arc, d_l1[i], d_l2[i]});
        if (std::isnan(d_arc) || std::isnan(d_l1[i]) || std::isnan(d_l2[i])) return std::nullopt;
        worst = std::max(worst, e);
    }
    if (worst > arc_tol) return std::nullopt;
    return Fillet{T1, T2, c, r};
}

}  // namespace velkin::tracing::contour
