/*
 * Reduces one piece of a loop to fewer segments where its tolerances allow. _piece_out samples the
 * piece once and tries the candidates in a fixed order, returning at the first that holds. _refit
 * works on those same samples and answers a refusal with no value, so control falls through to the
 * next candidate. max_nearest gives as a number the closeness that _refit only tests against a
 * bound.
 */
#include "tracing/fair/refit.h"

#include <nanoflann.hpp>

#include <cmath>
#include <exception>
#include <limits>

#include "core/errors.h"
#include "tracing/contour/emit.h"
#include "tracing/contour/fit_open.h"
#include "tracing/contour/strays.h"
#include "tracing/fair/constants.h"
#include "tracing/fair/runs.h"

namespace velkin::tracing::fair {

namespace {

// Lets nanoflann read the samples in place: only a reference is held, so pts must outlive a tree
// built on it.
struct Cloud {
    const SampleArray& pts;
    std::size_t kdtree_get_point_count() const { return pts.size(); }
    double kdtree_get_pt(std::size_t idx, std::size_t dim) const { return dim == 0 ? pts[idx].x : pts[idx].y; }
    template <class BBox>
    bool kdtree_get_bbox(BBox&) const {
        // Returning false makes nanoflann compute the bounding box itself.
        return false;
    }
};

using Tree = nanoflann::KDTreeSingleIndexAdaptor<nanoflann::L2_Simple_Adaptor<double, Cloud>, Cloud, 2, std::size_t>;

bool all_finite(const SampleArray& P) {
    for (const Point& p : P)
        if (!std::isfinite(p.x) || !std::isfinite(p.y)) return false;
    return true;
}

std::size_t count_cubics(const Piece& piece) {
    std::size_t c = 0;
    for (const FairSegment& s : piece) c += s.kind == 'C' ? 1 : 0;
    return c;
}

}  // namespace

namespace detail {

// Not symmetric: from {(0, 0)} to {(0, 0), (3, 4)} gives 0, the other way round 5.
double max_nearest(const SampleArray& from, const SampleArray& to) {
    if (from.empty()) return 0.0;
    if (to.empty()) return std::numeric_limits<double>::infinity();
    if (!all_finite(from) || !all_finite(to)) throw core::ValueError("nearest-point search needs finite points");
    const Cloud cloud{to};
    Tree tree(2, cloud, nanoflann::KDTreeSingleIndexAdaptorParams(10));
    double worst = 0.0;
    for (const Point& q : from) {
        const double query[2] = {q.x, q.y};
        std::size_t idx = 0;
        double d2 = 0.0;
        tree.knnSearch(query, 1, &idx, &d2);
        const double d = std::sqrt(d2);  // the tree works in squared distances
        if (d > worst) worst = d;
    }
    return worst;
}

}  // namespace detail

std::optional<std::vector<Segment>> _refit(const Piece& piece, const SampleArray& P, double curve_tol,
                                           double max_turn, double eps_line) {
    const std::optional<Point> t1 = _tangents(piece.front()).start;
    const std::optional<Point> t2 = _tangents(piece.back()).end;
    if (!t1 || !t2) return std::nullopt;
    contour::BezierList beziers;
    try {
        // t2 points along the travel, out of the piece; the fitter is handed it reversed, pointing
        // back into the curve.
        beziers = contour::fit_open(P, *t1, Point{-t2->x, -t2->y}, curve_tol, max_turn, std::max(1.0, curve_tol));
    } catch (const std::exception&) {
        return std::nullopt;  // a fit that cannot be made is a refused refit
    }
    // Checked before the fit is sampled, as that work is wasted on a fit that saves nothing: a
    // piece of 3 cubics needs a fit of at most 2.
    if (beziers.size() >= count_cubics(piece)) return std::nullopt;
    SampleArray fit;
    fit.reserve(beziers.size() * (SAMPLES + 1));
    for (const contour::Bezier& bz : beziers) {
        const SampleArray pts = _bez_points(bz);
        fit.insert(fit.end(), pts.begin(), pts.end());
    }
    // A fit through non-finite points has no meaningful distance to the
    // piece: refused like any fit that strays.
    if (!all_finite(fit) || !all_finite(P)) return std::nullopt;
    // max_nearest(a, b) > bound, told without the distances themselves.
    const double bound = 1.25 * curve_tol;
    // Both directions are tested because a fit that covers only part of the piece can pass one of
    // them. curve_tol = 0.8 gives a bound of 1.0.
    if (contour::detail::any_farther(P, fit, bound)) return std::nullopt;  // the new curve leaves the piece
    if (contour::detail::any_farther(fit, P, bound)) return std::nullopt;  // the new curve misses part of it
    return contour::_emit(beziers, eps_line);
}

std::vector<Segment> _piece_out(const Piece& piece, double straight_tol, double curve_tol, double max_turn,
                                double eps_line) {
    // _sample throws on an empty piece, so it has to run before back() and front() are called.
    const SampleArray P = _sample(piece);
    const Point end = piece.back().end();
    if (!(piece.size() == 1 && piece.front().kind == 'L')) {
        const LineDev ld = _line_dev(P);
        const double lim = LINE_SHARE * ld.length;
        // A chord of no length has an infinite dev, so a piece that returns to its start is not
        // collapsed here.
        if (straight_tol > 0.0 && ld.dev <= (lim < straight_tol ? lim : straight_tol))
            return std::vector<Segment>{Segment::line(end)};
    }
    if (curve_tol > 0.0 && count_cubics(piece) >= 3) {
        std::optional<std::vector<Segment>> fresh = _refit(piece, P, curve_tol, max_turn, eps_line);
        // An empty result would drop the piece from the outline, so it counts as a refusal.
        if (fresh && !fresh->empty()) return std::move(*fresh);
    }
    if (straight_tol > 0.0 && piece.size() >= 2) return _straight_runs(piece, straight_tol);
    return _plain(piece);
}

}  // namespace velkin::tracing::fair
