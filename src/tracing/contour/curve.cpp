/*
 * Settles the direction at both ends of one contour stretch, then hands a copy with its end points
 * replaced by the anchors to fit_open and lets _emit write the cubics. Every exit before the fit
 * returns the same single line to the end anchor.
 */
#include "tracing/contour/curve.h"

#include "core/errors.h"
#include "tracing/contour/curves.h"
#include "tracing/contour/emit.h"
#include "tracing/contour/fit_open.h"
#include "tracing/contour/vec2.h"

namespace velkin::tracing::contour {

std::vector<Segment> _curve(const PointChain& pts, Point start, Point end, std::optional<Point> t_in,
                            std::optional<Point> t_out, double err, double max_turn, double tan_span,
                            double eps_line) {
    if (pts.empty()) throw core::IndexError("index 0 is out of bounds for a stretch of no points");
    PointChain Q = pts;
    Q.front() = start;
    Q.back() = end;
    const std::size_t m = Q.size();
    const std::vector<double> s = _arc(Q);
    const std::vector<Segment> line{Segment::line(end)};
    // A NaN length is not below one pixel; the fit then goes on as the
    // comparison says.
    if (m <= 3 || s.back() < 1.0) return line;

    std::optional<Point> t1 = t_in;
    if (!t1) t1 = _tangent_at_start(Q, s, tan_span);
    std::optional<Point> t2;
    if (t_out) {
        // The second direction points back into the stretch, as the estimate from the reversed
        // chain does, so a direction of travel is negated.
        t2 = -*t_out;
    } else {
        const PointChain R(Q.rbegin(), Q.rend());
        std::vector<double> sr(m);
        // Distances from the end: positions 0, 4, 7, 10 become 0, 3, 6, 10.
        for (std::size_t j = 0; j < m; ++j) sr[j] = s.back() - s[m - 1 - j];
        t2 = _tangent_at_start(R, sr, tan_span);
    }
    if (!t1 || !t2) return line;
    if (!t_in && !t_out && _is_straight(Q, err)) return line;
    const BezierList bez = fit_open(Q, *t1, *t2, err, max_turn, tan_span);
    return _emit(bez, eps_line);
}

}  // namespace velkin::tracing::contour
