// The fairing's working form of an outline: every segment with its own
// start point in hand, runs of such segments, and the small measures the
// fairing shares (unit vectors, end tangents, straightness of a sampled run,
// sampling of runs and cubics).
#pragma once

#include <array>
#include <optional>
#include <vector>

#include "core/shapes.h"
#include "tracing/contour/bezier.h"
#include "tracing/contour/point_chain.h"

namespace velkin::tracing::fair {

// One segment with its start: kind 'L' holds p[0] (start) and p[1] (end);
// kind 'C' holds p[0] (start), p[1], p[2] (control points) and p[3] (end).
// Lines made by _segments are longer than 1e-9; a cubic carries no length
// guarantee (all four points may coincide).
struct FairSegment {
    char kind = 'L';
    std::array<Point, 4> p{};

    static FairSegment line(Point a, Point b) { return FairSegment{'L', {a, b, Point{}, Point{}}}; }
    static FairSegment cubic(Point a, Point c1, Point c2, Point b) { return FairSegment{'C', {a, c1, c2, b}}; }

    bool is_line() const { return kind == 'L'; }
    Point start() const { return p[0]; }
    Point end() const { return kind == 'L' ? p[1] : p[3]; }
    friend bool operator==(const FairSegment&, const FairSegment&) = default;
};

// Consecutive FairSegments of one loop, in loop order (never empty where a
// function takes one).
using Piece = std::vector<FairSegment>;

// A sampled run: one point per row, in order along the run.
using SampleArray = contour::PointChain;

// Start and end tangent of a segment: unit vectors along the direction of
// travel, or no value where undefined.
struct Tangents {
    std::optional<Point> start;
    std::optional<Point> end;
};

// Straightness of a sampled run against its chord.
struct LineDev {
    double dev = 0.0;     // largest perpendicular distance from the chord's line
    double length = 0.0;  // chord length
};

// The FairSegments of one closed outline, in order. A cubic is never
// dropped; any other kind is read as lines to each of its points, and a
// line no longer than 1e-9 is dropped (the next segment then starts at the
// dropped line's end). A cubic segment without its three points ->
// ValueError.
Piece _segments(Point start, const std::vector<Segment>& segs);

// The Segments of a run of FairSegments, one each, start points dropped.
std::vector<Segment> _plain(const Piece& piece);

// v / |v|, or no value when |v| is not above 1e-9 (NaN included). This is
// the fairing's own threshold, not the contour engine's 1e-12.
std::optional<Point> _unit(Point v);

// A line: its direction twice. A cubic: start from C1 - P0 (else C2 - P0),
// end from P3 - C2 (else P3 - C1), never from the chord.
Tangents _tangents(const FairSegment& seg);

// Largest perpendicular distance of the rows from the infinite line through
// the first and last row, and the chord length; (+inf, 0) when the chord
// is not longer than 1e-9. A NaN distance makes dev NaN. Empty P ->
// ValueError.
LineDev _line_dev(const SampleArray& P);

// The run's start point, then one row per line (its end) and SAMPLES rows
// per cubic (t = 1/16 .. 1). Empty piece -> ValueError.
SampleArray _sample(const Piece& piece);

// SAMPLES + 1 rows of the cubic at t = 0, 1/16, .., 1; the first row is
// bz[0] and the last bz[3] exactly.
SampleArray _bez_points(const contour::Bezier& bz);

namespace detail {

// B(t) of a cubic, each Bernstein weight formed first and the four products
// summed left to right.
Point bez_at(const Point& p0, const Point& c1, const Point& c2, const Point& p3, double t);

// The value k / SAMPLES of the parameter grid (k = SAMPLES gives exactly 1).
double grid(int k);

}  // namespace detail

}  // namespace velkin::tracing::fair
