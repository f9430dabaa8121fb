// Flat-spot removal: straight runs that are only the flattest part of a
// round curve are dropped, unless both their joins are rounded corners.
#pragma once

#include "tracing/contour/line_run.h"
#include "tracing/contour/point_chain.h"

namespace velkin::tracing::contour {

// Whether `run` is only a flat spot of a larger curve: walking `span` of arc
// beyond each end (across the seam of a closed P, which repeats its first
// point at its end; stopping at the ends of an open one), the chord to the
// point reached must turn by at least 2 degrees from the run's direction,
// and the radius reach / (2 turn) at both ends must be at least FLAT_SPOT
// times the run's length |b - a|. False when less than 0.6 span could be
// walked at either end, and always when FLAT_SPOT <= 0. Run indices
// outside P -> IndexError.
bool flat_spot(const PointChain& P, const LineRun& run, double span, bool closed = false);

// The runs that are not flat spots, and the flat spots whose joins on both
// sides are rounded (turn by at least 40 degrees and take a fillet within
// arc_tol; on a closed P with several runs the last and the first run join
// across the seam). In their order; `runs` itself when FLAT_SPOT <= 0 or
// there are no runs. span is the walking length of flat_spot.
LineRuns drop_flat_spots(const PointChain& P, const LineRuns& runs, bool closed, double span, double arc_tol);

namespace detail {

// Whether the join from run k1 to run k2 of L is rounded (see above); wrap
// for the join across the seam of a closed P.
bool rounded(const LineRuns& L, const PointChain& P, double arc_tol, int k1, int k2, bool wrap);

}  // namespace detail

}  // namespace velkin::tracing::contour
