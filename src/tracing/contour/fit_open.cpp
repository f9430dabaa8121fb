#include "tracing/contour/fit_open.h"

#include <algorithm>

#include "core/errors.h"
#include "core/numeric.h"
#include "tracing/contour/curves.h"
#include "tracing/contour/single_fit.h"
#include "tracing/contour/turning.h"
#include "tracing/contour/vec2.h"

namespace velkin::tracing::contour {

BezierList fit_open(const PointChain& P, Point t1, Point t2, double err, double max_turn, double tan_span, int depth,
                    double relax) {
    const int n = (int)P.size();
    if (n == 0) throw core::ValueError("cannot fit an empty chain");
    const Point p0 = P[0], p3 = P[n - 1];
    if (n <= 3 || depth > 24) {
        const double seg = dist(p0, p3) / 3.0;
        return BezierList{Bezier{p0, p0 + seg * t1, p3 + seg * t2, p3}};
    }
    const double data_turn = _turn_profile(P).back();
    const bool convex = _is_convex(P);
    const SingleFit fit = _single(P, t1, t2);
    const bool fits_turn = max_turn <= 0.0 || _turn(fit.bez) <= 1.05 * max_turn;
    const bool clean = !(convex && _has_inflection(fit.bez));
    if (fits_turn && clean &&
        (fit.e <= err || (fit.e <= err * relax && data_turn <= 1.1 * std::max(max_turn, 0.35))))
        return BezierList{fit.bez};
    if (max_turn > 0.0 && data_turn > 1.1 * max_turn)
        return _split_at(P, _half_turn_index(P), t1, t2, err, max_turn, tan_span, depth, relax);
    int split = fit.split;
    if (fit.e <= err && !clean) split = n / 2;
    return _split_at(P, split, t1, t2, err, max_turn, tan_span, depth, relax);
}

BezierList _split_at(const PointChain& P, int split, Point t1, Point t2, double err, double max_turn,
                     double tan_span, int depth, double relax) {
    const int n = (int)P.size();
    if (n < 4) throw core::ValueError("a chain of fewer than four points cannot be split");
    split = std::min(std::max(split, 2), n - 3);
    const std::vector<double> s = _arc(P);
    const double sa = s[split];
    int lo = (int)core::bisect_left(s, sa - tan_span);
    int hi = (int)core::bisect_left(s, sa + tan_span);
    lo = std::max(0, std::min(lo, split - 1));
    hi = std::min(n - 1, std::max(hi, split + 1));
    std::optional<Point> tc = _unit(P[lo] - P[hi]);
    if (!tc) tc = _unit(P[split - 1] - P[split + 1]);
    if (!tc) tc = -t1;
    const PointChain left_pts(P.begin(), P.begin() + split + 1);
    const PointChain right_pts(P.begin() + split, P.end());
    BezierList out = fit_open(left_pts, t1, *tc, err, max_turn, tan_span, depth + 1, relax);
    BezierList right = fit_open(right_pts, -*tc, t2, err, max_turn, tan_span, depth + 1, relax);
    out.insert(out.end(), right.begin(), right.end());
    return out;
}

}  // namespace velkin::tracing::contour
