/*
 * Converts outline segments to and from a form that carries its own start point, and measures
 * pieces in that form: end directions, sample points and deviation from the chord. _segments
 * threads a running point through the outline, and _plain drops the starts again, so its caller
 * must keep the first one. Both samplers evaluate cubics through bez_at on the same parameter
 * grid, and _unit decides for tangents and chords alike when a vector is too short to have a
 * direction.
 */
#include "tracing/fair/measures.h"

#include <cmath>
#include <limits>

#include "core/errors.h"
#include "tracing/fair/constants.h"

namespace velkin::tracing::fair {

namespace detail {

// The weights are exactly 1, 0, 0, 0 at t = 0 and 0, 0, 0, 1 at t = 1, so finite curves meet their
// end points without rounding.
Point bez_at(const Point& p0, const Point& c1, const Point& c2, const Point& p3, double t) {
    const double mt = 1.0 - t;
    const double w0 = mt * mt * mt;
    const double w1 = 3.0 * (mt * mt) * t;
    const double w2 = 3.0 * mt * t * t;
    const double w3 = t * t * t;
    return Point{((w0 * p0.x + w1 * c1.x) + w2 * c2.x) + w3 * p3.x,
                 ((w0 * p0.y + w1 * c1.y) + w2 * c2.y) + w3 * p3.y};
}

// Pinning the last value to 1.0 keeps the end exact even for a SAMPLES whose reciprocal is
// rounded. With 16, k = 4 gives 0.25.
double grid(int k) { return k == SAMPLES ? 1.0 : (double)k * (1.0 / (double)SAMPLES); }

}  // namespace detail

Piece _segments(Point start, const std::vector<Segment>& segs) {
    Piece out;
    out.reserve(segs.size());
    Point cur = start;
    for (const Segment& s : segs) {
        if (s.kind == 'C') {
            if (s.count < 3) throw core::ValueError("a cubic segment needs two control points and an end");
            out.push_back(FairSegment::cubic(cur, s.pts[0], s.pts[1], s.pts[2]));
            cur = s.pts[2];
            continue;
        }
        // A segment that is not cubic may hold several points; each becomes a line of its own.
        for (int k = 0; k < s.count; ++k) {
            const Point q = s.pts[k];
            if (std::hypot(q.x - cur.x, q.y - cur.y) > 1e-9) out.push_back(FairSegment::line(cur, q));
            // Moves on even when the line was too short to keep, so the next segment starts at its
            // true point.
            cur = q;
        }
    }
    return out;
}

std::vector<Segment> _plain(const Piece& piece) {
    std::vector<Segment> out;
    out.reserve(piece.size());
    for (const FairSegment& s : piece) {
        if (s.kind == 'L')
            out.push_back(Segment::line(s.p[1]));
        else
            out.push_back(Segment::cubic(s.p[1], s.p[2], s.p[3]));
    }
    return out;
}

// A NaN length fails the comparison too and yields no direction.
std::optional<Point> _unit(Point v) {
    const double n = std::hypot(v.x, v.y);
    if (n > 1e-9) return Point{v.x / n, v.y / n};
    return std::nullopt;
}

Tangents _tangents(const FairSegment& seg) {
    const auto& p = seg.p;
    if (seg.kind == 'L') {
        const std::optional<Point> u = _unit(Point{p[1].x - p[0].x, p[1].y - p[0].y});
        return Tangents{u, u};
    }
    std::optional<Point> a = _unit(Point{p[1].x - p[0].x, p[1].y - p[0].y});
    // With the first control point on the start, the curve leaves towards the second: start (0,0)
    // and second control point (3,4) give (0.6, 0.8). The far end mirrors this. Either may still
    // stay empty.
    if (!a) a = _unit(Point{p[2].x - p[0].x, p[2].y - p[0].y});
    std::optional<Point> b = _unit(Point{p[3].x - p[2].x, p[3].y - p[2].y});
    if (!b) b = _unit(Point{p[3].x - p[1].x, p[3].y - p[1].y});
    return Tangents{a, b};
}

LineDev _line_dev(const SampleArray& P) {
    if (P.empty()) throw core::ValueError("cannot measure an empty sample array");
    const Point a = P.front(), b = P.back();
    const std::optional<Point> u = _unit(Point{b.x - a.x, b.y - a.y});
    // Without a chord direction the deviation is infinite, so no finite tolerance accepts the
    // samples as straight.
    if (!u) return LineDev{std::numeric_limits<double>::infinity(), 0.0};
    const Point n{-u->y, u->x};
    double dev = 0.0;
    bool nan = false;
    for (const Point& q : P) {
        const double d = std::fabs((q.x - a.x) * n.x + (q.y - a.y) * n.y);
        // A NaN would fail d > dev and vanish from the maximum, so it is remembered and returned
        // as the deviation.
        if (std::isnan(d)) nan = true;
        else if (d > dev) dev = d;
    }
    if (nan) dev = std::numeric_limits<double>::quiet_NaN();
    return LineDev{dev, std::hypot(b.x - a.x, b.y - a.y)};
}

SampleArray _sample(const Piece& piece) {
    if (piece.empty()) throw core::ValueError("cannot sample an empty piece");
    std::size_t rows = 1;
    // One start point, one per line and SAMPLES per cubic: a line and a cubic make 18 rows.
    for (const FairSegment& s : piece) rows += s.kind == 'L' ? 1 : (std::size_t)SAMPLES;
    SampleArray pts;
    pts.reserve(rows);
    pts.push_back(piece.front().p[0]);
    for (const FairSegment& s : piece) {
        if (s.kind == 'L') {
            pts.push_back(s.p[1]);
            continue;
        }
        // Starts at 1 because the previous segment's end is already stored; 0 would duplicate it.
        for (int k = 1; k <= SAMPLES; ++k) pts.push_back(detail::bez_at(s.p[0], s.p[1], s.p[2], s.p[3], detail::grid(k)));
    }
    return pts;
}

SampleArray _bez_points(const contour::Bezier& bz) {
    SampleArray pts;
    pts.reserve(SAMPLES + 1);
    for (int k = 0; k <= SAMPLES; ++k) pts.push_back(detail::bez_at(bz[0], bz[1], bz[2], bz[3], detail::grid(k)));
    return pts;
}

}  // namespace velkin::tracing::fair
