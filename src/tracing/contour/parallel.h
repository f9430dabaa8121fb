// Parallel pairs: the two sides of a U-turn made exactly antiparallel.
#pragma once

#include "tracing/contour/line_run.h"

namespace velkin::tracing::contour {

// Turns the runs A and B (nearly opposite directions) about their own
// midpoints, keeping their lengths, so that A runs along u and B along -u
// exactly. u is the longer run's direction when the shorter is under 0.6
// of its length, else the bisector of A.u and -B.u; then snapped onto an
// image axis within AXIS_SNAP_DEG. With max_shift > 0 nothing changes when
// either run's ends would move across its old line by more than max_shift
// (half its length times the sine of its turn); equal passes. Nothing
// changes either when A.u and B.u coincide (no bisector). i0 and i1 are
// never touched. Returns whether the runs were changed (callers may
// ignore it).
bool make_parallel(LineRun& A, LineRun& B, double max_shift = 0.0);

}  // namespace velkin::tracing::contour
