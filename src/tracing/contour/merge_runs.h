// Short-run merging: a stretch of consecutive short segments that stays
// close to the straight chord between its ends becomes one line.
#pragma once

#include <vector>

#include "core/shapes.h"

namespace velkin::tracing::contour {

// Replaces every maximal run of two or more consecutive segments whose
// chords (end point to end point, cubics included) are each shorter than
// min_len, and whose inner junctions all lie within tol of the infinite
// line through the run's first and last point, by one line to the run's
// last point. A run whose ends coincide (chord <= 1e-9) stays.
//
// closed (the default): the outline is a loop whose last segment ends on
// start; a run that crosses start (first and last segments both short) is
// handled by rotating the outline to begin after its last segment that is
// not short, so the returned start is then that segment's end point.
// closed false: an open chain (also when its two ends are the same point):
// it is never rotated and nothing wraps, so its start and its last end
// point never move.
//
// With fewer than three segments, or when every segment is short, the
// input comes back unchanged. Lines and cubics are judged by their end
// points alone; a merged run of cubics becomes a straight line. A segment
// without points -> ValueError.
Subpath _merge_short_runs(Point start, const std::vector<Segment>& segs, double min_len, double tol,
                          bool closed = true);

}  // namespace velkin::tracing::contour
