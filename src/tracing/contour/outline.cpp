/*
 * Provides outline helpers that measure points against a segment, cut out the chain points between
 * two runs, and read a segment's end after checking its point count.
 */
#include "tracing/contour/outline.h"

#include <algorithm>
#include <cmath>

#include "core/errors.h"
#include "tracing/contour/vec2.h"

namespace velkin::tracing::contour {

std::vector<double> _seg_dist(std::span<const Point> pts, Point a, Point b) {
    std::vector<double> out(pts.size());
    const Point d = b - a;
    const double L2 = dot(d, d);
    // A segment this short has no reliable direction, and dividing by L2 could blow up.
    if (L2 < 1e-12) {
        for (std::size_t i = 0; i < pts.size(); ++i) out[i] = dist(pts[i], a);
        return out;
    }
    for (std::size_t i = 0; i < pts.size(); ++i) {
        // t is the position of the foot point along the segment, 0 at a and 1 at b. For a segment
        // from (0,0) to (10,0), the point (13,4) gives 1.3, cut to 1, and so a distance of 5.
        double t = dot(pts[i] - a, d) / L2;
        // numpy.clip keeps NaN.
        if (t < 0.0) t = 0.0;
        if (t > 1.0) t = 1.0;
        out[i] = dist(pts[i], a + t * d);
    }
    return out;
}

namespace {

// rows [from, to) of a chain of K rows, with the bounds cut to 0 .. K.
void append_rows(PointChain& out, const PointChain& piece, long long from, long long to) {
    const long long K = (long long)piece.size();
    from = std::clamp(from, 0LL, K);
    to = std::clamp(to, 0LL, K);
    for (long long r = from; r < to; ++r) out.push_back(piece[(std::size_t)r]);
}

}  // namespace

PointChain _gap_points(const PointChain& piece, const LineRun& A, const LineRun& B, bool wrap) {
    PointChain out;
    if (!wrap) {
        append_rows(out, piece, A.i1, (long long)B.i0 + 1);
        return out;
    }
    append_rows(out, piece, A.i1, (long long)piece.size());
    // Row 0 is skipped because the last row already supplied that point: with 6 rows, A.i1 = 4 and
    // B.i0 = 1, the result is rows 4, 5, 1.
    append_rows(out, piece, 1, (long long)B.i0 + 1);
    return out;
}

Point end_of(const Segment& s) {
    // The count is checked before end() is called, so a malformed segment throws instead of being
    // read.
    if (s.count < 1 || s.count > Segment::MAX_POINTS) throw core::ValueError("segment without an end point");
    if (s.is_cubic() && s.count != 3) throw core::ValueError("a cubic segment needs two control points and an end");
    return s.end();
}

}  // namespace velkin::tracing::contour
