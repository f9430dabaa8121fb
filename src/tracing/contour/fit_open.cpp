#include "tracing/contour/fit_open.h"

#include <algorithm>
#include <cmath>
#include <span>

#include "core/errors.h"
#include "core/numeric.h"
#include "tracing/contour/curves.h"
#include "tracing/contour/single_fit.h"
#include "tracing/contour/turning.h"
#include "tracing/contour/vec2.h"

namespace velkin::tracing::contour {

namespace {

// A stretch of the chain being fitted, seen in place. Every piece the
// recursion makes is a contiguous stretch of the first chain, so the step
// lengths (step[i] = dist(P[i + 1], P[i])) and the signed turns at the
// inner points (turn[i] at P[i + 1]) are worked out once and sliced: they
// are the same numbers a copy of the stretch would give.
struct Stretch {
    std::span<const Point> P;
    std::span<const double> step;  // P.size() - 1 entries
    std::span<const double> turn;  // P.size() - 2 entries (none below 3 points)
};

// Arc positions from the start, summed in the order _arc sums them.
std::vector<double> arc_of(const Stretch& c) {
    std::vector<double> s(c.P.size(), 0.0);
    for (std::size_t i = 1; i < c.P.size(); ++i) s[i] = s[i - 1] + c.step[i - 1];
    return s;
}

struct Fitter {
    double err, max_turn, tan_span, relax;

    BezierList fit(const Stretch& c, Point t1, Point t2, int depth) const;
    BezierList split_at(const Stretch& c, const std::vector<double>& s, int split, Point t1, Point t2,
                        int depth) const;
};

BezierList Fitter::fit(const Stretch& c, Point t1, Point t2, int depth) const {
    const int n = (int)c.P.size();
    if (n == 0) throw core::ValueError("cannot fit an empty chain");
    const Point p0 = c.P[0], p3 = c.P[(std::size_t)n - 1];
    if (n <= 3 || depth > 24) {
        const double seg = dist(p0, p3) / 3.0;
        return BezierList{Bezier{p0, p0 + seg * t1, p3 + seg * t2, p3}};
    }
    // Total turn (as _turn_profile's last entry) and convexity (as _is_convex).
    double data_turn = 0.0, sum = 0.0;
    for (double a : c.turn) {
        data_turn += std::fabs(a);
        sum += a;
    }
    const bool convex = data_turn < 1e-9 || std::fabs(sum) >= 0.85 * data_turn;
    std::vector<double> s = arc_of(c);
    const SingleFit fit = detail::single_on(c.P, s, t1, t2);
    const bool fits_turn = max_turn <= 0.0 || turn_at_most(fit.bez, 1.05 * max_turn);
    const bool clean = !(convex && _has_inflection(fit.bez));
    if (fits_turn && clean &&
        (fit.e <= err || (fit.e <= err * relax && data_turn <= 1.1 * std::max(max_turn, 0.35))))
        return BezierList{fit.bez};
    if (max_turn > 0.0 && data_turn > 1.1 * max_turn) {
        // The half-turn point, as _half_turn_index finds it.
        std::vector<double> prof;
        prof.reserve((std::size_t)n);
        prof.push_back(0.0);
        double run = 0.0;
        for (double a : c.turn) {
            run += std::fabs(a);
            prof.push_back(run);
        }
        prof.push_back(run);
        const double total = prof[(std::size_t)n - 1];
        const int half = total <= 1e-9 ? n / 2 : (int)core::bisect_left(prof, total / 2.0);
        return split_at(c, s, half, t1, t2, depth);
    }
    int split = fit.split;
    if (fit.e <= err && !clean) split = n / 2;
    return split_at(c, s, split, t1, t2, depth);
}

BezierList Fitter::split_at(const Stretch& c, const std::vector<double>& s, int split, Point t1, Point t2,
                            int depth) const {
    const int n = (int)c.P.size();
    if (n < 4) throw core::ValueError("a chain of fewer than four points cannot be split");
    split = std::min(std::max(split, 2), n - 3);
    const std::span<const Point> P = c.P;
    const double sa = s[(std::size_t)split];
    int lo = (int)core::bisect_left(s, sa - tan_span);
    int hi = (int)core::bisect_left(s, sa + tan_span);
    lo = std::max(0, std::min(lo, split - 1));
    hi = std::min(n - 1, std::max(hi, split + 1));
    std::optional<Point> tc = _unit(P[(std::size_t)lo] - P[(std::size_t)hi]);
    if (!tc) tc = _unit(P[(std::size_t)split - 1] - P[(std::size_t)split + 1]);
    if (!tc) tc = -t1;
    const std::size_t k = (std::size_t)split, m = (std::size_t)n;
    const Stretch left{P.subspan(0, k + 1), c.step.subspan(0, k), c.turn.subspan(0, k - 1)};
    const Stretch right{P.subspan(k), c.step.subspan(k), c.turn.subspan(k, m - k - 2)};
    BezierList out = fit(left, t1, *tc, depth + 1);
    BezierList rest = fit(right, -*tc, t2, depth + 1);
    out.insert(out.end(), rest.begin(), rest.end());
    return out;
}

// The step lengths and signed turns of a whole chain.
struct ChainTables {
    std::vector<double> step, turn;
    explicit ChainTables(const PointChain& P) : turn(detail::signed_turns(P)) {
        if (P.size() > 1) step.resize(P.size() - 1);
        for (std::size_t i = 1; i < P.size(); ++i) step[i - 1] = dist(P[i], P[i - 1]);
    }
    Stretch of(const PointChain& P) const { return Stretch{P, step, turn}; }
};

}  // namespace

BezierList fit_open(const PointChain& P, Point t1, Point t2, double err, double max_turn, double tan_span, int depth,
                    double relax) {
    if (P.empty()) throw core::ValueError("cannot fit an empty chain");
    const ChainTables tables(P);
    return Fitter{err, max_turn, tan_span, relax}.fit(tables.of(P), t1, t2, depth);
}

BezierList _split_at(const PointChain& P, int split, Point t1, Point t2, double err, double max_turn,
                     double tan_span, int depth, double relax) {
    if (P.size() < 4) throw core::ValueError("a chain of fewer than four points cannot be split");
    const ChainTables tables(P);
    const Stretch c = tables.of(P);
    return Fitter{err, max_turn, tan_span, relax}.split_at(c, arc_of(c), split, t1, t2, depth);
}

}  // namespace velkin::tracing::contour
