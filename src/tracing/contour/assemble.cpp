/*
 * Turns a piece of outline and its straight runs into one drawable subpath. Work happens in two
 * stages on a private copy of the runs: joins are settled first, which may turn runs or cut their
 * ends back to fillet tangent points, and only then are segments emitted from the final ends. The
 * order matters because a run's line and both its neighbouring joins must meet at the same points.
 * Fillets found in the first stage reach the second through a map keyed by the earlier run of the
 * join.
 */
#include "tracing/contour/assemble.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <optional>
#include <set>
#include <tuple>

#include "core/errors.h"
#include "tracing/contour/arcs.h"
#include "tracing/contour/curve.h"
#include "tracing/contour/emit.h"
#include "tracing/contour/fillet.h"
#include "tracing/contour/outline.h"
#include "tracing/contour/parallel.h"
#include "tracing/contour/vec2.h"

namespace velkin::tracing::contour {

namespace {

// The tangent points are not kept here, since they become the ends of the two cut runs.
struct Arc {
    Point c;
    double r = 0.0;
};

// Rows from .. to (both included) of the piece, cut to the piece as a slice
// is; nothing when to < from.
PointChain rows(const PointChain& piece, long long from, long long to) {
    const long long n = (long long)piece.size();
    // Clamping both ends keeps the iterators valid: with 5 points, from 3 and to 9 give a = 3 and
    // b = 5, so rows 3 and 4.
    const long long a = std::clamp(from, 0LL, n);
    const long long b = std::clamp(to + 1, 0LL, n);
    PointChain out;
    if (b > a) out.assign(piece.begin() + a, piece.begin() + b);
    return out;
}

void append(std::vector<Segment>& segs, const std::vector<Segment>& more) {
    segs.insert(segs.end(), more.begin(), more.end());
}

}  // namespace

Subpath _assemble(const PointChain& piece, const LineRuns& lines, bool closed, double err, double max_turn,
                  double tan_span, double eps_line, double arc_tol) {
    // Checked up front because the clamp in rows() would silently turn a negative index into 0.
    for (const LineRun& run : lines)
        if (run.i0 < 0 || run.i1 < 0) throw core::IndexError("run index out of range");
    LineRuns L = lines;
    const int m = (int)L.size();
    const long long n = (long long)piece.size();

    std::vector<std::tuple<int, int, bool>> pairs;
    for (int k = 0; k + 1 < m; ++k) pairs.emplace_back(k, k + 1, false);
    // A single closed run is paired with itself, so its join leads from its end round to its own
    // start.
    if (closed && m > 0) pairs.emplace_back(m - 1, 0, true);

    std::map<int, Arc> arcs;
    // Runs already touching a fillet; turning one afterwards would pull its line off the arc's
    // tangent point.
    std::set<int> locked;
    if (arc_tol > 0.0) {
        // About -0.990, so a smaller dot product of the directions means within 8 degrees of
        // opposite; the cross product test skips runs that are already antiparallel.
        const double opposite = -std::cos(radians(8.0));
        for (const auto& [k1, k2, wrap] : pairs) {
            LineRun& A = L[(std::size_t)k1];
            LineRun& B = L[(std::size_t)k2];
            if (dot(A.u, B.u) < opposite && std::fabs(_cross(A.u, B.u)) > 1e-9 && !locked.count(k1) &&
                !locked.count(k2))
                make_parallel(A, B, arc_tol);
            const PointChain gap = _gap_points(piece, A, B, wrap);
            const std::optional<Fillet> f = fillet(line_of(A), line_of(B), gap, arc_tol);
            if (!f) continue;
            A.b = f->T1;
            B.a = f->T2;
            arcs[k1] = Arc{f->c, f->r};
            locked.insert(k1);
            locked.insert(k2);
        }
    }

    std::vector<Segment> segs;
    if (closed && m > 0) {
        for (int k = 0; k < m; ++k) {
            const int k1 = k, k2 = (k + 1) % m;
            const bool wrap = k == m - 1;
            const LineRun& A = L[(std::size_t)k1];
            const LineRun& B = L[(std::size_t)k2];
            // Each turn draws one run and the join after it, ending at B.a where the next run
            // begins; the last join therefore lands on L[0].a, the subpath's start.
            segs.push_back(Segment::line(A.b));
            if (auto it = arcs.find(k1); it != arcs.end())
                append(segs, _emit(arc_cubics(it->second.c, it->second.r, A.b, B.a, A.u), eps_line));
            else
                append(segs, _curve(_gap_points(piece, A, B, wrap), A.b, B.a, A.u, B.u, err, max_turn, tan_span,
                                    eps_line));
        }
        return Subpath{L[0].a, std::move(segs)};
    }

    if (piece.empty()) throw core::IndexError("index 0 is out of bounds for a piece of no points");
    long long cur_i = 0;
    Point cur_pt = piece[0];
    // Stays empty until a run has been drawn, so a leading curve, or a piece without runs, has no
    // start tangent imposed.
    std::optional<Point> cur_t;
    for (int k = 0; k < m; ++k) {
        const LineRun& A = L[(std::size_t)k];
        if (auto it = arcs.find(k - 1); k > 0 && it != arcs.end()) {
            const LineRun& Pv = L[(std::size_t)(k - 1)];
            append(segs, _emit(arc_cubics(it->second.c, it->second.r, Pv.b, A.a, Pv.u), eps_line));
        } else {
            // Both limits are included, so the stretch shares its end points with the runs on
            // either side.
            append(segs, _curve(rows(piece, cur_i, A.i0), cur_pt, A.a, cur_t, A.u, err, max_turn, tan_span,
                                eps_line));
        }
        segs.push_back(Segment::line(A.b));
        cur_i = A.i1;
        cur_pt = A.b;
        cur_t = A.u;
    }
    if (cur_i < n - 1)
        append(segs, _curve(rows(piece, cur_i, n - 1), cur_pt, piece[(std::size_t)(n - 1)], cur_t, std::nullopt,
                            err, max_turn, tan_span, eps_line));
    return Subpath{piece[0], std::move(segs)};
}

}  // namespace velkin::tracing::contour
