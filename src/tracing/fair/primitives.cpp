/*
 * Decides whether a closed sampled outline is near enough to a rounded box or an ellipse to be
 * redrawn as one. primitive drives the work: _frame supplies the axes, the samples are turned into
 * them and centred on their extent, and the two fits compete on their largest error. The winner
 * must pass the tolerance before near-equal sizes are evened out; its loop is then built around
 * the origin and mapped back. The fits depend on that centring, since neither looks for a centre.
 */
#include "tracing/fair/primitives.h"

#include <Eigen/Dense>
#include <algorithm>
#include <cmath>
#include <limits>

#include "core/errors.h"
#include "core/numeric.h"
#include "tracing/contour/vec2.h"
#include "tracing/fair/constants.h"

namespace velkin::tracing::fair {

namespace {

using contour::py_max;
using contour::py_min;

// The signed distance of one point from the rounded box outline. hypot(x, 0)
// is |x| exactly, so the hypotenuse is taken only beyond a corner.
inline double box_dist1(Point p, double hx, double hy, double rr) {
    // The box is a core of half sizes hx, hy grown by rr, so the answer is the distance to the
    // core minus rr. With a = 10, b = 6, rr = 2 the core has half sizes 8 and 4: (10, 0) gives 2 -
    // 2 = 0, the origin -4 - 2 = -6.
    const double d0 = std::fabs(p.x) - hx;
    const double d1 = std::fabs(p.y) - hy;
    const double o0 = d0 > 0.0 ? d0 : 0.0, o1 = d1 > 0.0 ? d1 : 0.0;
    const double outside = o0 == 0.0 ? o1 : o1 == 0.0 ? o0 : std::hypot(o0, o1);
    const double inside = std::min(std::max(d0, d1), 0.0);
    return (outside + inside) - rr;
}

// The largest |distance| of the points from the rounded box; NaN when any
// distance is NaN.
double box_err(const SampleArray& q, double a, double b, double rr) {
    const double hx = a - rr, hy = b - rr;
    double m = 0.0;
    for (const Point& p : q) {
        const double d = box_dist1(p, hx, hy, rr);
        // std::max(m, NaN) would return m and hide the failure, so NaN leaves at once.
        if (std::isnan(d)) return std::numeric_limits<double>::quiet_NaN();
        m = std::max(m, std::fabs(d));
    }
    return m;
}

struct Range {
    double lo = std::numeric_limits<double>::infinity();
    double hi = -std::numeric_limits<double>::infinity();
};

}  // namespace

std::vector<double> _box_dist(const SampleArray& q, double a, double b, double rr) {
    const double hx = a - rr, hy = b - rr;
    std::vector<double> out;
    out.reserve(q.size());
    for (const Point& p : q) out.push_back(box_dist1(p, hx, hy, rr));
    return out;
}

// The quantiles keep a few stray points from widening the box, yet those points still count in e.
// The shares step by 0.04, so m = 10 tries radii 0.8, 1.2 .. 10.
BoxFit _fit_box(const SampleArray& q) {
    std::vector<double> ax, ay;
    ax.reserve(q.size());
    ay.reserve(q.size());
    for (const Point& p : q) {
        ax.push_back(std::fabs(p.x));
        ay.push_back(std::fabs(p.y));
    }
    const double a = core::quantile(ax, 0.995);
    const double b = core::quantile(ay, 0.995);
    const double m = py_min(a, b);
    std::optional<BoxFit> best;
    for (double f : core::linspace(0.08, 1.0, 24)) {
        const double rr = f * m;
        const double e = box_err(q, a, b, rr);
        // The strict comparison keeps the smaller radius on a tie. A NaN error taken first is
        // never replaced, and primitive then refuses it.
        if (!best || e < best->e) best = BoxFit{a, b, rr, e};
    }
    return *best;
}

// The unknowns are 1/a^2 and 1/b^2, which makes the problem linear. Points (+-2, 0) and (0, +-1)
// give s = (0.25, 1), hence a = 2, b = 1.
std::optional<EllipseFit> _fit_ellipse(const SampleArray& q) {
    const Eigen::Index N = (Eigen::Index)q.size();
    if (N == 0) return std::nullopt;
    Eigen::MatrixXd A(N, 2);
    for (Eigen::Index i = 0; i < N; ++i) {
        const Point& p = q[(std::size_t)i];
        A(i, 0) = p.x * p.x;
        A(i, 1) = p.y * p.y;
    }
    for (Eigen::Index i = 0; i < N; ++i)
        if (!std::isfinite(A(i, 0)) || !std::isfinite(A(i, 1))) return std::nullopt;
    const Eigen::JacobiSVD<Eigen::MatrixXd> svd(A, Eigen::ComputeThinU | Eigen::ComputeThinV);
    const Eigen::VectorXd& sv = svd.singularValues();
    const double cut = std::numeric_limits<double>::epsilon() * (double)std::max<Eigen::Index>(N, 2) *
                       (sv.size() > 0 ? sv(0) : 0.0);
    const Eigen::VectorXd ub = svd.matrixU().transpose() * Eigen::VectorXd::Ones(N);
    Eigen::Vector2d s = Eigen::Vector2d::Zero();
    // Points all on one axis leave a zero column in A; skipping its singular value avoids dividing
    // by zero, and the coefficient left at 0 is refused below.
    for (Eigen::Index k = 0; k < sv.size(); ++k)
        if (sv(k) > cut) s += svd.matrixV().col(k) * (ub(k) / sv(k));
    if (!(s(0) > 0.0) || !(s(1) > 0.0)) return std::nullopt;
    const double a = 1.0 / std::sqrt(s(0));
    const double b = 1.0 / std::sqrt(s(1));
    double e = 0.0;
    for (const Point& p : q) {
        const double r = std::hypot(p.x, p.y);
        // t is the ellipse parameter on the ray from the centre through p, so the gap is measured
        // along that ray. For a = 2, b = 1, p = (2, 2), re is about 1.265 and the gap 1.564.
        const double t = std::atan2(p.y / b, p.x / a);
        const double re = std::hypot(a * std::cos(t), b * std::sin(t));
        const double gap = std::fabs(r - re);
        if (std::isnan(gap)) {
            e = gap;
            break;
        }
        e = std::max(e, gap);
    }
    return EllipseFit{a, b, e};
}

// Each corner ends where the next side begins, so a side of no length can be left out without a
// gap. a = 10, b = 4, rr = 4 gives x = 6, y = 0: two lines and four cubics, a pill.
Subpath _box_loop(double a, double b, double rr) {
    const double x = a - rr, y = b - rr, k = KAPPA * rr;
    Subpath out;
    out.start = Point{-x, -b};
    auto L = [&](Point p) { out.segs.push_back(Segment::line(p)); };
    auto C = [&](Point p1, Point p2, Point p3) { out.segs.push_back(Segment::cubic(p1, p2, p3)); };
    if (x > 1e-9) L({x, -b});
    C({x + k, -b}, {a, -y - k}, {a, -y});
    if (y > 1e-9) L({a, y});
    C({a, y + k}, {x + k, b}, {x, b});
    if (x > 1e-9) L({-x, b});
    C({-x - k, b}, {-a, y + k}, {-a, y});
    if (y > 1e-9) L({-a, -y});
    C({-a, -y - k}, {-x - k, -b}, {-x, -b});
    return out;
}

Subpath _ellipse_loop(double a, double b) {
    const double ka = KAPPA * a, kb = KAPPA * b;
    Subpath out;
    out.start = Point{a, 0.0};
    out.segs = {Segment::cubic({a, kb}, {ka, b}, {0.0, b}), Segment::cubic({-ka, b}, {-a, kb}, {-a, 0.0}),
                Segment::cubic({-a, -kb}, {-ka, -b}, {0.0, -b}), Segment::cubic({ka, -b}, {a, -kb}, {a, 0.0})};
    return out;
}

Frame _frame(const SampleArray& P) {
    if (P.empty()) throw core::ValueError("cannot take the frame of no points");
    double sx = 0.0, sy = 0.0;
    for (const Point& p : P) {
        sx += p.x;
        sy += p.y;
    }
    const Point c{sx / (double)P.size(), sy / (double)P.size()};
    const Eigen::Index N = (Eigen::Index)P.size();
    Eigen::MatrixXd D(N, 2);
    for (Eigen::Index i = 0; i < N; ++i) {
        D(i, 0) = P[(std::size_t)i].x - c.x;
        D(i, 1) = P[(std::size_t)i].y - c.y;
    }
    Point u{1.0, 0.0};
    if (D.allFinite()) {
        const Eigen::JacobiSVD<Eigen::MatrixXd> svd(D, Eigen::ComputeThinV);
        u = Point{svd.matrixV()(0, 0), svd.matrixV()(1, 0)};
    } else {
        u = Point{std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::quiet_NaN()};
    }
    // Folding into 0 .. 90 makes the arbitrary sign of u irrelevant: 179 degrees becomes 89, which
    // is 1 degree from an axis.
    const double ang = core::floormod(std::atan2(u.y, u.x) * (180.0 / 3.141592653589793), 90.0);
    if (py_min(ang, 90.0 - ang) <= AXIS_DEG) u = std::fabs(u.x) >= std::fabs(u.y) ? Point{1.0, 0.0} : Point{0.0, 1.0};
    return Frame{c, u};
}

std::optional<Subpath> primitive(const SampleArray& P, double tol) {
    if (P.size() < 12) return std::nullopt;
    const Frame fr = _frame(P);
    Point c = fr.c;
    // v is u turned a quarter, never mirrored, so mapping back keeps the direction in which the
    // loops run.
    const Point u = fr.u, v{-u.y, u.x};
    SampleArray q;
    q.reserve(P.size());
    Range r0, r1;
    for (const Point& p : P) {
        const double dx = p.x - c.x, dy = p.y - c.y;
        const Point l{dx * u.x + dy * u.y, dx * v.x + dy * v.y};
        r0.lo = std::min(r0.lo, l.x);
        r0.hi = std::max(r0.hi, l.x);
        r1.lo = std::min(r1.lo, l.y);
        r1.hi = std::max(r1.hi, l.y);
        q.push_back(l);
    }
    // The mean leans towards densely sampled stretches; the middle of the extent does not. Local x
    // from -3 to 5 has mid 1 and becomes -4 to 4.
    const Point mid{(r0.hi + r0.lo) / 2.0, (r1.hi + r1.lo) / 2.0};
    Range c0, c1;
    for (Point& l : q) {
        l = Point{l.x - mid.x, l.y - mid.y};
        c0.lo = std::min(c0.lo, l.x);
        c0.hi = std::max(c0.hi, l.x);
        c1.lo = std::min(c1.lo, l.y);
        c1.hi = std::max(c1.hi, l.y);
    }
    c = Point{(c.x + mid.x * u.x) + mid.y * v.x, (c.y + mid.x * u.y) + mid.y * v.y};

    const BoxFit box = _fit_box(q);
    bool is_box = true;
    double best_e = box.e;
    const std::optional<EllipseFit> ell = _fit_ellipse(q);
    if (ell && ell->e < best_e) {
        is_box = false;
        best_e = ell->e;
    }
    const double size = py_min(c0.hi - c0.lo, c1.hi - c1.lo) / 2.0;
    const double limit = py_min(tol, PRIM_SHARE * size);
    if (!(size > 0.0) || best_e > limit || std::isnan(best_e)) return std::nullopt;

    Subpath local;
    if (is_box) {
        double a = box.a, b = box.b, rr = box.rr;
        // Full rounding is preferred whenever it stays within the limit, even if a smaller radius
        // fitted better.
        if (box_err(q, a, b, py_min(a, b)) <= limit) rr = py_min(a, b);
        // Tested before the pill case, which would leave a and b unequal. With limit 0.5, a = 10,
        // b = 9.8, rr = 9.6, all three become 9.9.
        if (std::fabs(a - b) <= limit && py_min(a, b) - rr <= limit) {
            a = b = rr = (a + b) / 2.0;
        } else if (py_min(a, b) - rr <= limit) {
            rr = py_min(a, b);
        }
        local = _box_loop(a, b, rr);
    } else {
        double a = ell->a, b = ell->b;
        if (std::fabs(a - b) <= limit) a = b = (a + b) / 2.0;
        local = _ellipse_loop(a, b);
    }
    auto f = [&](Point p) { return Point{(c.x + p.x * u.x) + p.y * v.x, (c.y + p.x * u.y) + p.y * v.y}; };
    Subpath out;
    // Start and closing point are the same local point put through the same arithmetic, so the
    // loop still closes exactly.
    out.start = f(local.start);
    out.segs.reserve(local.segs.size());
    for (Segment s : local.segs) {
        for (int k = 0; k < s.count; ++k) s.pts[k] = f(s.pts[k]);
        out.segs.push_back(s);
    }
    return out;
}

}  // namespace velkin::tracing::fair
