/*
 * Redraws closed outlines one loop at a time, with no state carried between loops. fair_loop turns
 * the stored segments into ones that know their own start, compares the tangents at each join and
 * marks the corners. A loop with corners is rotated to begin at one, cut into pieces and rebuilt
 * from what _piece_out returns for each; a smooth loop goes to primitive and, failing that, to
 * _straight_runs.
 */
#include "tracing/fair/fair.h"

#include <cmath>
#include <optional>

#include "tracing/contour/vec2.h"
#include "tracing/fair/constants.h"
#include "tracing/fair/measures.h"
#include "tracing/fair/primitives.h"
#include "tracing/fair/refit.h"
#include "tracing/fair/runs.h"

namespace velkin::tracing::fair {

namespace {

// Keeps the cyclic order: A B C D with first = 2 becomes C D A B. first must not exceed the size.
Piece rotated(const Piece& seg, std::size_t first) {
    Piece order;
    order.reserve(seg.size());
    order.insert(order.end(), seg.begin() + (std::ptrdiff_t)first, seg.end());
    order.insert(order.end(), seg.begin(), seg.begin() + (std::ptrdiff_t)first);
    return order;
}

}  // namespace

std::vector<Subpath> fair_subpaths(const std::vector<Subpath>& sub, double straight_tol, double curve_tol,
                                   double max_turn) {
    if (straight_tol <= 0.0 && curve_tol <= 0.0) return sub;
    std::vector<Subpath> out;
    out.reserve(sub.size());
    for (const Subpath& sp : sub) out.push_back(fair_loop(sp.start, sp.segs, straight_tol, curve_tol, max_turn));
    return out;
}

Subpath fair_loop(Point start, const std::vector<Segment>& segs, double straight_tol, double curve_tol,
                  double max_turn) {
    // A loop that stops short of its start (a raw polygon) is closed first:
    // otherwise a rotation would carry the gap into a piece and lose the
    // corner at the start.
    Piece seg;
    if (!segs.empty() && !(segs.back().end() == start)) {
        std::vector<Segment> closed = segs;
        closed.push_back(Segment::line(start));
        seg = _segments(start, closed);
    } else {
        seg = _segments(start, segs);
    }
    const std::size_t n = seg.size();
    // Returns the caller's own segments, without the closing line or the dropped short lines.
    if (n < 2) return Subpath{start, segs};

    std::vector<Tangents> tans;
    tans.reserve(n);
    for (const FairSegment& s : seg) tans.push_back(_tangents(s));
    const double cos_c = std::cos(contour::radians(CORNER_DEG));

    std::vector<char> corner(n, 0);
    bool any = false;
    for (std::size_t i = 0; i < n; ++i) {
        // Join i lies between segment i - 1 and segment i; adding n before the modulo lets join 0
        // wrap to the last segment without unsigned underflow.
        const std::optional<Point>& a = tans[(i + n - 1) % n].end;
        const std::optional<Point>& b = tans[i].start;
        // Both tangents have unit length, so their dot product is the cosine of the turn, and a
        // smaller cosine means a sharper turn. A segment without a direction makes a corner at
        // that join.
        corner[i] = (!a || !b || a->x * b->x + a->y * b->y < cos_c) ? 1 : 0;
        any = any || corner[i];
    }

    if (!any) {
        if (!(straight_tol > 0.0)) return Subpath{start, segs};
        if (std::optional<Subpath> prim = primitive(_sample(seg), straight_tol)) return std::move(*prim);
        std::size_t first = 0;
        double lowest = 0.0;
        for (std::size_t i = 0; i < n; ++i) {
            const std::optional<Point>& a = tans[(i + n - 1) % n].end;
            const std::optional<Point>& b = tans[i].start;
            const double bend = (!a || !b) ? 1.0 : a->x * b->x + a->y * b->y;
            // The smallest cosine is the sharpest join; the strict comparison keeps the earliest
            // among equals.
            if (i == 0 || bend < lowest) {
                first = i;
                lowest = bend;
            }
        }
        const Piece order = rotated(seg, first);
        return Subpath{order.front().p[0], _straight_runs(order, straight_tol)};
    }

    // Ends within the array because at least one corner is set here.
    std::size_t first = 0;
    while (!corner[first]) ++first;
    const Piece order = rotated(seg, first);
    std::vector<Piece> pieces;
    Piece cur;
    for (std::size_t k = 0; k < n; ++k) {
        // The first segment always starts at a corner, so the emptiness check prevents an empty
        // leading piece. With n = 5 and corners at 1 and 3, the pieces are 1 2 and 3 4 0.
        if (corner[(first + k) % n] && !cur.empty()) {
            pieces.push_back(std::move(cur));
            cur.clear();
        }
        cur.push_back(order[k]);
    }
    // The last piece has no corner after it in the loop and must be added here.
    pieces.push_back(std::move(cur));

    // The floor of 0.02 holds up to a curve_tol of 0.25; a curve_tol of 1 gives 0.08.
    const double eps_line = curve_tol > 0.0 ? contour::py_max(0.02, 0.08 * curve_tol) : 0.02;
    std::vector<Segment> out;
    for (const Piece& piece : pieces) {
        std::vector<Segment> part = _piece_out(piece, straight_tol, curve_tol, max_turn, eps_line);
        out.insert(out.end(), part.begin(), part.end());
    }
    return Subpath{order.front().p[0], std::move(out)};
}

}  // namespace velkin::tracing::fair
