/*
 * Simplifies an outline by replacing stretches of short segments with single lines where their
 * junctions stay near a common chord. Segments are first flagged by chord length, then a closed
 * outline is rotated if a short run crosses its start, and finally one forward pass copies or
 * merges each run. The rotation has to come first because that pass does not wrap round the end of
 * the list.
 */
#include "tracing/contour/merge_runs.h"

#include <cmath>

#include "core/errors.h"
#include "tracing/contour/outline.h"
#include "tracing/contour/vec2.h"

namespace velkin::tracing::contour {

Subpath _merge_short_runs(Point start, const std::vector<Segment>& segs, double min_len, double tol, bool closed) {
    const std::size_t n = segs.size();
    if (n < 3) return Subpath{start, segs};

    // ends[k] is where segment k starts, ends[k + 1] where it ends.
    std::vector<Point> ends;
    ends.reserve(n + 1);
    // There is one more end than there are segments, so the scan can read ends[j] even when a run
    // reaches the end of the list.
    ends.push_back(start);
    for (const Segment& s : segs) ends.push_back(end_of(s));

    std::vector<char> is_short(n);
    bool all_short = true;
    for (std::size_t k = 0; k < n; ++k) {
        is_short[k] = dist(ends[k + 1], ends[k]) < min_len;
        all_short = all_short && is_short[k];
    }
    // Past this point at least one segment is long, which the rotation below needs as its place to
    // begin after.
    if (all_short) return Subpath{start, segs};

    std::vector<Segment> order = segs;
    if (closed && is_short[0] && is_short[n - 1]) {
        // A run crosses the start: begin after the last segment that is not
        // short, so that the run stands whole at the front of the list.
        std::size_t r = 0;
        // The last segment is short here, so r stays below n. For short, long, short, short, r is
        // 2 and the order becomes 2, 3, 0, 1, with the run 2, 3, 0 in front.
        for (std::size_t k = 0; k < n; ++k)
            if (!is_short[k]) r = k + 1;
        std::vector<Segment> rs;
        std::vector<Point> re;
        std::vector<char> rf;
        rs.reserve(n);
        re.reserve(n + 1);
        rf.reserve(n);
        for (std::size_t k = r; k < n; ++k) {
            rs.push_back(segs[k]);
            re.push_back(ends[k]);
            rf.push_back(is_short[k]);
        }
        for (std::size_t k = 0; k < r; ++k) {
            rs.push_back(segs[k]);
            re.push_back(ends[k]);
            rf.push_back(is_short[k]);
        }
        // The old final end is left out because a closed outline ends on its start, already stored
        // as ends[0]; the new start is repeated to close the list.
        re.push_back(ends[r]);
        start = ends[r];
        order = std::move(rs);
        ends = std::move(re);
        is_short = std::move(rf);
    }

    std::vector<Segment> out;
    out.reserve(n);
    std::size_t k = 0;
    while (k < n) {
        if (!is_short[k]) {
            out.push_back(order[k]);
            ++k;
            continue;
        }
        std::size_t j = k;
        while (j < n && is_short[j]) ++j;
        const Point a = ends[k], b = ends[j];
        const double chord = dist(b, a);
        // A lone short segment is left as it is, and a chord near zero gives no usable direction
        // to measure from.
        if (j - k >= 2 && chord > 1e-9) {
            const Point u = (b - a) / chord;
            double off = 0.0;
            bool nan = false;
            for (std::size_t i = k + 1; i < j; ++i) {
                // With u of unit length the cross product is the perpendicular distance: for a
                // chord from (0,0) to (4,0), a junction at (2,0.3) is off by 0.3.
                const double d = std::fabs(_cross(u, ends[i] - a));
                // std::max(off, d) would keep off when d is NaN, so the NaN has to be remembered
                // separately.
                if (std::isnan(d)) nan = true;
                off = std::max(off, d);
            }
            // numpy's max carries a NaN, and a NaN offset is never within tol.
            if (!nan && off <= tol) {
                out.push_back(Segment::line(b));
                k = j;
                continue;
            }
        }
        // A run that strays too far is copied whole; no shorter part of it is tried.
        for (std::size_t i = k; i < j; ++i) out.push_back(order[i]);
        k = j;
    }
    return Subpath{start, std::move(out)};
}

}  // namespace velkin::tracing::contour
