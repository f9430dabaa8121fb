// Straight runs: stretches of consecutive segments that are straight, long
// enough and meet their neighbours smoothly, each replaced by one line.
#pragma once

#include <vector>

#include "core/shapes.h"
#include "tracing/fair/measures.h"

namespace velkin::tracing::fair {

// Walks the piece from its front. At each segment i the longest stretch of
// at least two segments i .. j - 1 is taken whose samples stray from their
// chord by at most min(straight_tol, LINE_SHARE x chord), whose chord is at
// least RUN_MIN x straight_tol long and whose direction meets the end
// tangent of segment i - 1 and the start tangent of segment j (where they
// exist in the piece) within JOIN_DEG; it becomes one line to its end and
// the walk resumes after it. A segment that starts no such stretch is
// passed on unchanged. The result starts where the piece starts and ends
// at its last point.
std::vector<Segment> _straight_runs(const Piece& piece, double straight_tol);

namespace detail {

// The same decision, made by sampling and measuring every candidate
// afresh: the reference the fast walk is tested against.
std::vector<Segment> straight_runs_plain(const Piece& piece, double straight_tol);

}  // namespace detail

}  // namespace velkin::tracing::fair
