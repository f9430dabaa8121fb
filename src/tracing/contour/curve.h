// The curve between two anchors of an outline: a straight run's end, an
// end of an open piece, or both ends of a piece without runs.
#pragma once

#include <optional>
#include <vector>

#include "core/shapes.h"
#include "tracing/contour/point_chain.h"

namespace velkin::tracing::contour {

// The segments from `start` to `end` through the contour stretch pts (both
// anchors included; they replace the stretch's first and last point in a
// working copy). t_in is the direction of travel leaving start, t_out the
// direction of travel leaving end (both unit vectors of neighbouring runs),
// or nothing, in which case the direction is estimated over tan_span of
// arc. One line to `end` when the stretch has at most 3 points or is
// shorter than one pixel, when a direction cannot be estimated, or when no
// direction is given and the stretch lies within err of its chord;
// otherwise the cubics of fit_open (err, max_turn, tan_span) written by
// _emit (eps_line). The last segment ends exactly at `end`. An empty
// stretch -> IndexError.
std::vector<Segment> _curve(const PointChain& pts, Point start, Point end, std::optional<Point> t_in,
                            std::optional<Point> t_out, double err, double max_turn, double tan_span,
                            double eps_line);

}  // namespace velkin::tracing::contour
