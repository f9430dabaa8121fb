#include "tracing/abut/abut.h"

#include <cmath>
#include <exception>

#include "core/errors.h"
#include "core/interrupt.h"
#include "tracing/abut/border_fit.h"

namespace velkin::tracing::abut {

namespace {

// The chain drawn through its lattice points; a closed one gets its closing
// line back to the start written out.
Subpath polyline(const contour::PointChain& P, bool closed) {
    Subpath out{P[0], {}};
    out.segs.reserve(P.size());
    for (std::size_t i = 1; i < P.size(); ++i) out.segs.push_back(Segment::line(P[i]));
    if (closed) out.segs.push_back(Segment::line(P[0]));
    return out;
}

}  // namespace

Subpath _straighten(const Point& start, const std::vector<Segment>& segs, const contour::PointChain& P,
                    double tol) {
    if (P.empty()) throw core::IndexError("a border chain without points");
    const Point a = P.front(), b = P.back();
    const double L = std::hypot(b.x - a.x, b.y - a.y);
    if (L <= 1e-9 || segs.size() <= 1) return Subpath{start, segs};
    const double ux = (b.x - a.x) / L, uy = (b.y - a.y) / L;
    double dev = 0.0;
    for (const Point& q : P) {
        const double d = std::fabs((q.x - a.x) * -uy + (q.y - a.y) * ux);
        if (d > dev || std::isnan(d)) dev = d;
    }
    const double bound = std::min(tol, 0.012 * L);
    if (dev <= bound) return Subpath{start, {Segment::line(b)}};
    return Subpath{start, segs};
}

namespace detail {

RegionRings abut_regions_with(const RegionIdMap& rid, const AbutParams& p, double straight_tol,
                              const ChainFitter& fit, int* fallbacks) {
    const std::vector<CrackChain> chains = crack_chains(rid);
    std::vector<Subpath> fitted;
    fitted.reserve(chains.size());
    for (const CrackChain& ch : chains) {
        core::check_interrupt();
        const contour::PointChain& P = ch.points;
        std::optional<Subpath> res;
        try {
            res = fit(P, ch.closed, p);
        } catch (const std::exception&) {
            // One chain's failed fit costs that chain its curves, nothing more.
            res.reset();
        }
        if (!res || res->segs.empty()) {
            res = polyline(P, ch.closed);
            if (fallbacks) ++*fallbacks;
        }
        if (!ch.closed) {
            if (straight_tol > 0) res = _straighten(res->start, res->segs, P, straight_tol);
            // Both ends exactly on their lattice vertices, so the rings join
            // chain ends by coordinates; the last segment keeps its kind and
            // control points.
            Subpath pinned{P.front(), res->segs};
            Segment& last = pinned.segs.back();
            if (last.count < 1 || last.count > Segment::MAX_POINTS)
                throw core::ValueError("segment without points");
            last.pts[last.count - 1] = P.back();
            res = std::move(pinned);
        }
        fitted.push_back(std::move(*res));
    }
    return region_rings(chains, fitted);
}

}  // namespace detail

RegionRings abut_regions(const RegionIdMap& rid, const AbutParams& p, double straight_tol) {
    return detail::abut_regions_with(rid, p, straight_tol, fit_chain);
}

}  // namespace velkin::tracing::abut
