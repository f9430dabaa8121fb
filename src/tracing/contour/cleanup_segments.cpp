/*
 * Shortens a list of segments by letting neighbours absorb those with tiny chords. Segments store
 * no start of their own apart from a cubic's first handle, so the start points are derived from
 * the previous ends and must be rebuilt after each removal. The main loop either steps forward or
 * erases one segment and steps back, and the drag record is erased in step with the segments so
 * that indices keep matching.
 */
#include "tracing/contour/cleanup_segments.h"

#include <cmath>
#include <optional>

#include "core/errors.h"
#include "tracing/contour/curves.h"
#include "tracing/contour/merge_runs.h"
#include "tracing/contour/outline.h"
#include "tracing/contour/vec2.h"

namespace velkin::tracing::contour {

namespace {

// Where each segment starts, and the last end: len(keep) + 1 points.
std::vector<Point> junctions(Point start, const std::vector<Segment>& keep) {
    // Segment i runs from pts[i] to pts[i + 1].
    std::vector<Point> pts;
    pts.reserve(keep.size() + 1);
    pts.push_back(start);
    for (const Segment& s : keep) pts.push_back(end_of(s));
    return pts;
}

bool is_line(const Segment& s) { return !s.is_cubic(); }

}  // namespace

Subpath clean_segments(Point start, const std::vector<Segment>& segs, double min_len, bool closed) {
    if (min_len <= 0.0 || segs.size() < 2) return Subpath{start, segs};

    double total = 0.0;
    {
        Point prev = start;
        for (const Segment& s : segs) {
            const Point e = end_of(s);
            total += dist(e, prev);
            prev = e;
        }
    }
    // Caps the threshold for small outlines: chords totalling 48 with min_len 5 give a threshold
    // of 2.
    min_len = py_min(min_len, total / 24.0);

    Subpath merged = _merge_short_runs(start, segs, min_len, min_len / 3.0, closed);
    start = merged.start;
    std::vector<Segment> keep = std::move(merged.segs);
    // Distance each segment's end has already been dragged by the last rule below, summed over
    // removals.
    std::vector<double> moved(keep.size(), 0.0);
    std::vector<Point> pts = junctions(start, keep);

    std::size_t i = 0;
    while (i < keep.size() && keep.size() > 2) {
        const Point end_pt = end_of(keep[i]);
        const double length = dist(end_pt, pts[i]);
        if (length >= min_len) {
            ++i;
            continue;
        }
        const std::size_t next_i = i + 1;
        const bool has_next = next_i < keep.size();

        if (!closed && i == 0) {
            // An open chain's first segment has nothing before it: the next
            // segment takes its span and the chain keeps its start.
            Segment& nxt = keep[next_i];
            // The handle shifts by the same vector as the start, which keeps its offset from the
            // start unchanged.
            if (nxt.is_cubic()) nxt.pts[0] = nxt.pts[0] + (pts[0] - end_pt);
            keep.erase(keep.begin());
            moved.erase(moved.begin());
            pts = junctions(start, keep);
            continue;  // i stays 0
        }

        const std::size_t prev_i = i == 0 ? keep.size() - 1 : i - 1;
        // A copy, because keep[prev_i] is overwritten below while the old end and handles are
        // still being read.
        const Segment prev = keep[prev_i];

        std::optional<Point> corner;
        if (has_next && is_line(prev) && is_line(keep[next_i])) {
            const Point a0 = pts[prev_i], a1 = end_of(prev);
            const Point b0 = end_pt, b1 = end_of(keep[next_i]);
            const std::optional<Point> u = _unit(a1 - a0), v = _unit(b1 - b0);
            if (u && v) {
                const double uv = _cross(*u, *v);
                if (std::fabs(uv) > 0.17) {
                    // Solves for the point a0 + t u on the second line. From a0 (0,0) heading
                    // (1,0), and b0 (10,1) heading (0,1), t is 10 and the crossing is (10,0).
                    const double t = _cross(b0 - a0, *v) / uv;
                    const Point x = a0 + t * *u;
                    // Lines that cross at a shallow angle can meet far away; this limit stops a
                    // long spike from replacing a short segment.
                    const double reach = 4.0 * min_len + length;
                    if (dist(x, a1) <= reach && dist(x, b0) <= reach) corner = x;
                }
            }
        }

        if (corner) {
            keep[prev_i] = Segment::line(*corner);
            // The previous segment is the loop's last one here, so start must follow its new end
            // to keep the loop closed.
            if (i == 0) start = *corner;
        } else if (is_line(prev) && has_next && i > 0) {
            Segment& nxt = keep[next_i];
            if (nxt.is_cubic()) nxt.pts[0] = nxt.pts[0] + (pts[i] - end_pt);
        } else {
            const Point delta = end_pt - end_of(prev);
            // Adds up step lengths, not net displacement: with a threshold of 2, an end already
            // dragged 1.2 refuses a further 1.0.
            const double shift = moved[prev_i] + norm(delta);
            if (shift > min_len) {
                ++i;
                continue;
            }
            moved[prev_i] = shift;
            if (prev.is_cubic())
                keep[prev_i] = Segment::cubic(prev.pts[0], prev.pts[1] + delta, end_pt);
            else
                keep[prev_i] = Segment::line(end_pt);
            if (i == 0) start = end_pt;
        }
        keep.erase(keep.begin() + (std::ptrdiff_t)i);
        moved.erase(moved.begin() + (std::ptrdiff_t)i);
        pts = junctions(start, keep);
        // The previous segment may have changed, so it is measured again before moving on.
        i = i == 0 ? 0 : i - 1;
    }
    return Subpath{start, std::move(keep)};
}

}  // namespace velkin::tracing::contour
