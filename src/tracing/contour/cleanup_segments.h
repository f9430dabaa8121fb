// Segment clean-up, the last step of every outline fit: segments whose
// chord is shorter than a minimum length are absorbed by a neighbour.
#pragma once

#include <vector>

#include "core/shapes.h"

namespace velkin::tracing::contour {

// Removes short segments from the outline (start, segs). The threshold is
// min(min_len, chord length of the whole outline / 24); runs of short
// segments are first merged into lines (_merge_short_runs, tol a third of
// the threshold). Then, from the front, every segment whose chord is below
// the threshold is absorbed by the first rule that applies:
//  A. between two lines whose directions cross at more than about 9.8
//     degrees and meet within 4 thresholds + its own length of both its
//     ends: the line before is extended to the crossing (a sharp corner);
//  B. after a line, with a segment following: the next segment starts
//     earlier, at the end of that line (a cubic's first handle moves with
//     its start);
//  C. otherwise the previous segment ends later, at the short segment's
//     end (a cubic's second handle moves with its end), as long as the
//     total drag on that end stays within the threshold; else it stays.
// After each removal the segment before is looked at again; the list is
// never cut below two segments.
//
// closed (the default): a loop; the first segment's neighbour before it is
// the last segment, so absorbing a short first segment moves start.
// closed false: an open chain, also when its two ends coincide: nothing
// wraps, neither end ever moves, and a short first segment is taken by the
// segment after it, which then starts at start.
//
// min_len <= 0 or fewer than two segments: the input comes back as it is.
// Segments are read by their end points (a line carrying several points is
// written back as a one-point line when it is changed). A segment without
// points -> ValueError.
Subpath clean_segments(Point start, const std::vector<Segment>& segs, double min_len, bool closed = true);

}  // namespace velkin::tracing::contour
