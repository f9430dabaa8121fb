/*
 * Fits a circle to points by linear least squares, and turns a circular arc into a chain of
 * cubics. The two functions share no state and neither calls the other. Unusable points make the
 * fit return an infinite deviation, whereas the arc builder throws.
 */
#include "tracing/contour/arcs.h"

#include <Eigen/Dense>
#include <cmath>
#include <limits>

#include "core/errors.h"
#include "core/numeric.h"
#include "tracing/contour/vec2.h"

namespace velkin::tracing::contour {

CircleFit fit_circle(std::span<const Point> P) {
    const double inf = std::numeric_limits<double>::infinity();
    const Eigen::Index N = (Eigen::Index)P.size();
    // One NaN or infinity would spoil the whole solve, so such input leaves before the matrix is
    // built.
    for (const Point& p : P)
        if (!std::isfinite(p.x) || !std::isfinite(p.y)) return CircleFit{Point{0.0, 0.0}, 0.0, inf};
    Eigen::Vector3d sol = Eigen::Vector3d::Zero();
    if (N > 0) {
        Eigen::MatrixXd A(N, 3);
        Eigen::VectorXd b(N);
        for (Eigen::Index i = 0; i < N; ++i) {
            const Point& p = P[(std::size_t)i];
            A(i, 0) = 2.0 * p.x;
            A(i, 1) = 2.0 * p.y;
            A(i, 2) = 1.0;
            b(i) = p.x * p.x + p.y * p.y;
        }
        const Eigen::JacobiSVD<Eigen::MatrixXd> svd(A, Eigen::ComputeThinU | Eigen::ComputeThinV);
        const Eigen::VectorXd& sv = svd.singularValues();
        // Collinear points leave the matrix rank-deficient, and the cut avoids dividing by a
        // near-zero singular value. (0, 0), (1, 0), (2, 0) give centre (1, 0) and r2 = 2/3.
        const double cut = std::numeric_limits<double>::epsilon() * (double)std::max<Eigen::Index>(N, 3) *
                           (sv.size() > 0 ? sv(0) : 0.0);
        const Eigen::VectorXd ub = svd.matrixU().transpose() * b;
        for (Eigen::Index k = 0; k < sv.size(); ++k)
            if (sv(k) > cut) sol += svd.matrixV().col(k) * (ub(k) / sv(k));
    }
    const Point c{sol(0), sol(1)};
    const double r2 = sol(2) + dot(c, c);
    if (r2 <= 0.0) return CircleFit{c, 0.0, inf};
    const double r = std::sqrt(r2);
    double err = 0.0;
    for (const Point& p : P) err = std::max(err, std::fabs(std::hypot(p.x - c.x, p.y - c.y) - r));
    return CircleFit{c, r, err};
}

BezierList arc_cubics(Point c, double r, Point p_start, Point p_end, Point t_start, double max_step) {
    const double two_pi = 2.0 * std::numbers::pi;
    const double a0 = std::atan2(p_start.y - c.y, p_start.x - c.x);
    const double a1 = std::atan2(p_end.y - c.y, p_end.x - c.x);
    const Point tangent_up{-std::sin(a0), std::cos(a0)};
    const double sgn = dot(t_start, tangent_up) >= 0.0 ? 1.0 : -1.0;
    // With a0 = 0 and a1 = pi/2, sgn = 1 sweeps pi/2, while sgn = -1 wraps round to 3 pi/2.
    double sweep = core::floormod((a1 - a0) * sgn, two_pi);
    if (sweep < 1e-6) sweep = two_pi;
    if (max_step == 0.0) throw core::ZeroDivisionError("float division by zero");
    // The 3 percent slack keeps rounding from adding a cubic: sweep = max_step gives ceil(0.97) =
    // 1.
    const std::int64_t q = core::to_int64_checked(std::ceil(sweep / (max_step * 1.03)));
    const std::int64_t n = std::max<std::int64_t>(1, q);
    if (n > (1 << 20)) throw core::MemoryError("arc step too small");
    const double step = sweep / (double)n;
    const double k = 1.3333333333333333 * std::tan(step / 4.0);
    BezierList out;
    out.reserve((std::size_t)n);
    for (std::int64_t i = 0; i < n; ++i) {
        const double t0 = a0 + (sgn * step) * (double)i;
        const double t1 = a0 + (sgn * step) * (double)(i + 1);
        // Neighbouring cubics compute their joint from the same expression, so no gap opens; the
        // outer ends stay as given even if slightly off the circle.
        const Point q0 = i == 0 ? p_start : c + r * Point{std::cos(t0), std::sin(t0)};
        const Point q3 = i == n - 1 ? p_end : c + r * Point{std::cos(t1), std::sin(t1)};
        const Point d0 = sgn * Point{-std::sin(t0), std::cos(t0)};
        const Point d1 = sgn * Point{-std::sin(t1), std::cos(t1)};
        out.push_back(Bezier{q0, q0 + (k * r) * d0, q3 - (k * r) * d1, q3});
    }
    return out;
}

}  // namespace velkin::tracing::contour
