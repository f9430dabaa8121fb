// Piece assembly: a piece of outline with its straight runs becomes lines
// joined by fillet arcs or fitted curves.
#pragma once

#include "core/shapes.h"
#include "tracing/contour/line_run.h"
#include "tracing/contour/point_chain.h"

namespace velkin::tracing::contour {

// The outline of `piece` (closed: a whole loop whose last point repeats its
// first) with the straight runs `lines` (in order, not overlapping; point
// indices into piece). Every run becomes a line. With arc_tol > 0 each join
// (in order; a closed piece also joins its last run to its first across
// the seam) first has its two runs made antiparallel when they turn back
// on each other within 8 degrees and neither carries a fillet yet
// (make_parallel, max_shift arc_tol), then gets a fillet arc when one fits
// within arc_tol (the runs are cut at its tangent points). Joins without
// a fillet, and on an open piece the stretches before the first and after
// the last run, become _curve fits (err, max_turn, tan_span, eps_line) with
// the runs' directions as end tangents.
//
// A closed piece with runs starts at its first run's (possibly cut) start
// and its last join ends there. An open piece (or a closed one without
// runs) starts at piece[0]; its tail curve ends at the last point unless
// the last run ends there. The caller's runs are not changed.
// An empty piece on the open path -> IndexError; a run with a negative
// index -> IndexError; runs out of order hand an empty stretch to _curve
// (IndexError).
Subpath _assemble(const PointChain& piece, const LineRuns& lines, bool closed, double err, double max_turn,
                  double tan_span, double eps_line, double arc_tol);

}  // namespace velkin::tracing::contour
