/*
 * Dispatches on the kind of chain: a closed one goes to the loop fitter whole, an open one is
 * split at its accepted corners and rebuilt piece by piece. Every piece appends its segments to
 * one shared list, in chain order. Only end points are stored, so each segment starts where the
 * one before it ended, and the pieces must stay in order with their ends unmoved.
 */
#include "tracing/abut/border_fit.h"

#include <vector>

#include "core/errors.h"
#include "tracing/contour/assemble.h"
#include "tracing/contour/cleanup_segments.h"
#include "tracing/contour/corners.h"
#include "tracing/contour/emit.h"
#include "tracing/contour/find_lines.h"
#include "tracing/contour/fit_loop.h"
#include "tracing/contour/flat_spots.h"
#include "tracing/contour/smooth.h"
#include "tracing/contour/vec2.h"

namespace velkin::tracing::abut {

std::optional<Subpath> fit_chain(const contour::PointChain& P, bool closed, const AbutParams& p) {
    using contour::py_max;
    if (closed)
        return contour::fit_loop(P, p.err, p.max_turn, p.corner_window, p.corner_angle, p.corner_conc,
                                 p.curve_sigma, p.line_len, p.line_band, p.line_dev, p.detect_sigma, p.arc_tol,
                                 p.line_radius, p.min_seg, 0.0, p.unshrink, p.small_loops);
    if (P.empty()) throw core::IndexError("a border chain without points");

    const std::size_t n = P.size();
    // Handled before the corner search; a single point gives a line of no length back to itself.
    if (n <= 2) return Subpath{P[0], {Segment::line(P[n - 1])}};

    const double spacing = 1.0;
    const double sig_pts = p.curve_sigma / spacing;
    const double window = p.corner_window;

    // Cut points: both ends, and the corners not nearer than one window to
    // either end.
    std::vector<std::size_t> cs{0};
    for (int c : contour::find_corners(P, window, p.corner_angle, p.corner_conc)) {
        if (c < 0 || std::size_t(c) >= n) throw core::IndexError("corner index out of range");
        if (std::size_t(c) < cs.back()) throw core::IndexError("corner indices out of order");
        // With n = 10 and a window of 3, only corners 3 to 6 are kept. Rejected corners do not
        // enter cs, so the order check above compares with the last accepted cut.
        if (window <= double(c) && double(c) <= double(n - 1) - window) cs.push_back(std::size_t(c));
    }
    cs.push_back(n - 1);

    const double tan_span = py_max(1.0, window / 3.0);
    const double eps_line = py_max(0.02, p.err * 0.08);

    std::vector<Segment> segs;
    for (std::size_t k = 0; k + 1 < cs.size(); ++k) {
        const std::size_t a = cs[k], b = cs[k + 1];
        // The + 1 includes point b, so a cut point ends one piece and starts the next.
        const contour::PointChain rows(P.begin() + std::ptrdiff_t(a), P.begin() + std::ptrdiff_t(b) + 1);
        // Pinned ends: consecutive pieces meet exactly at their cut points.
        const contour::PointChain piece = contour::smooth_open(rows, sig_pts, p.unshrink);
        if (piece.size() <= 3 || contour::_is_straight(piece, p.err)) {
            segs.push_back(Segment::line(piece.back()));
            continue;
        }
        contour::LineRuns lines;
        if (p.line_len > 0) {
            const contour::LineRuns runs = contour::find_lines(piece, spacing, p.line_len, p.line_band, p.line_dev,
                                                               p.detect_sigma, p.line_radius);
            lines = contour::drop_flat_spots(piece, runs, false, p.line_len, p.arc_tol);
        }
        // Without straight runs, lines is still empty here. part.start is dropped because the list
        // already ends at that point.
        const Subpath part = contour::_assemble(piece, lines, false, p.err, p.max_turn, tan_span, eps_line, p.arc_tol);
        segs.insert(segs.end(), part.segs.begin(), part.segs.end());
    }
    return contour::clean_segments(P[0], segs, p.min_seg, /*closed=*/false);
}

}  // namespace velkin::tracing::abut
