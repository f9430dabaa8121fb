// Straight runs along one piece of an outline: seeded from the direction
// profile, grown, shrunk until they pass the straightness test, widened,
// trimmed, snapped to an image axis and refitted; facets dropped last.
#pragma once

#include <optional>
#include <utility>
#include <vector>

#include "tracing/contour/line_run.h"
#include "tracing/contour/point_chain.h"

namespace velkin::tracing::contour {

// The straight runs of the open chain P (a closed ring is passed with its
// first point repeated at its end and scanned like any open chain), in
// order: 1 <= i0 < i1 <= n - 2, each at least min_len of arc long, within
// `band` of its line, its direction drifting by at most 3 degrees, not an
// arc of radius below min_radius; runs never share a point. spacing is the
// mean point distance (> 0), max_dev_deg the half-spread of directions a
// seed may hold, detect_sigma the smoothing of the direction profile in
// pixels. Empty for fewer than 8 points or min_len <= 0.
LineRuns find_lines(const PointChain& P, double spacing, double min_len, double band, double max_dev_deg,
                    double detect_sigma, double min_radius = 1600.0);

namespace detail {

// u turned by a quarter turn: (-u.y, u.x).
inline Point normal(Point u) { return Point{-u.y, u.x}; }

// The straightness test of one find_lines call, over its fixed values.
struct RunTest {
    const PointChain& P;
    std::vector<double> theta;  // unwrapped tangent angles of P
    std::vector<double> s_arc;  // arc positions of P
    double band = 0.0;
    double min_len = 0.0;
    double min_radius = 1600.0;
    double cap = 3.141592653589793 / 60.0;  // 3 degrees of drift

    // The fitted line (centroid, unit direction from the first point to the
    // last) of the points i .. j - 1 when they form a straight run: at least
    // 4 points and min_len of arc, a linear direction trend of at most `cap`
    // over the run, every point within `band` of the line, and no bow with
    // a median mid-half bulge above 0.15 whose chord-and-sagitta radius is
    // below min_radius. Nothing otherwise. 0 <= i < j <= n, else IndexError.
    std::optional<std::pair<Point, Point>> check(int i, int j) const;
};

}  // namespace detail

}  // namespace velkin::tracing::contour
