// The geometry records every stage shares: outlines (Subpath of Segments) and
// filled shapes (SvgShape). Coordinates are (x, y) with y downwards.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/errors.h"

namespace velkin {

struct Point {
    double x = 0.0;
    double y = 0.0;
    friend bool operator==(const Point&, const Point&) = default;
};

// One piece of an outline. A cubic ('C') carries exactly three points: the
// two control points and the end point; its start is the previous segment's
// end (or the subpath's start). Any other kind is a straight piece ('L')
// that carries one or more points, the last being its end: the contour
// engine emits one, the potrace bridge two (corner, then end). Every reader
// must walk all the points of a line.
//
// The fields stay open for the stages that build and move points in place,
// so a segment can be left holding no point (a default one does) or a count
// above MAX_POINTS; end() refuses both with IndexError instead of reading
// outside `pts`. Code that takes segments from elsewhere checks the count
// itself and reports its own error.
struct Segment {
    static constexpr int MAX_POINTS = 3;

    char kind = 'L';
    std::uint8_t count = 0;
    std::array<Point, MAX_POINTS> pts{};

    static Segment line(Point end) {
        Segment s;
        s.kind = 'L';
        s.count = 1;
        s.pts[0] = end;
        return s;
    }
    static Segment line2(Point corner, Point end) {
        Segment s;
        s.kind = 'L';
        s.count = 2;
        s.pts[0] = corner;
        s.pts[1] = end;
        return s;
    }
    static Segment cubic(Point c1, Point c2, Point end) {
        Segment s;
        s.kind = 'C';
        s.count = 3;
        s.pts[0] = c1;
        s.pts[1] = c2;
        s.pts[2] = end;
        return s;
    }

    bool is_cubic() const { return kind == 'C'; }
    const Point& end() const { return pts[end_index()]; }
    Point& end() { return pts[end_index()]; }
    const Point* begin_points() const { return pts.data(); }
    const Point* end_points() const { return pts.data() + count; }

    friend bool operator==(const Segment& a, const Segment& b) {
        if (a.kind != b.kind || a.count != b.count) return false;
        for (int i = 0; i < a.count; ++i)
            if (!(a.pts[i] == b.pts[i])) return false;
        return true;
    }

private:
    std::size_t end_index() const {
        if (count == 0 || count > MAX_POINTS) [[unlikely]]
            throw core::IndexError("a segment holding " + std::to_string(count) + " points has no end point");
        return count - 1u;
    }
};

// One closed outline: a start and its segments, closed implicitly (the last
// end usually repeats the start, but may stop one vertex short).
struct Subpath {
    Point start;
    std::vector<Segment> segs;
    friend bool operator==(const Subpath&, const Subpath&) = default;
};

// One filled shape: outer rings and holes together, filled with `fill`
// (a "#RRGGBB" text in upper case).
struct SvgShape {
    std::string fill;
    std::vector<Subpath> subpaths;
    friend bool operator==(const SvgShape&, const SvgShape&) = default;
};

}  // namespace velkin
