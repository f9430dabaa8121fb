// Outline fairing: the closed subpaths of one traced region redrawn with
// fewer and smoother pieces. Each loop is cut at its corners; every stretch
// between two corners becomes one line, a refit with fewer cubics, its
// straight runs, or stays (refit.h). A loop without corners is first offered
// to the primitive replacement (primitives.h) and otherwise straightened as
// a whole from its sharpest join (runs.h).
//
// Lengths are in traced pixels; max_turn is in radians (0 or less: no
// turning limit for refitted cubics).
#pragma once

#include <vector>

#include "core/shapes.h"

namespace velkin::tracing::fair {

// Every subpath of `sub` faired by fair_loop, in order, one for one. With
// straight_tol <= 0 and curve_tol <= 0 the outline is returned as it is
// (a value-equal copy; nothing is looked at).
std::vector<Subpath> fair_subpaths(const std::vector<Subpath>& sub, double straight_tol, double curve_tol,
                                   double max_turn = 0.0);

// One closed loop faired. A loop whose last segment stops short of its
// start is first closed with a line to the start. Loops of fewer than two
// segments of any length, and loops without corners when straight_tol is
// not positive, come back as given. The result runs in the input's
// direction (a primitive runs with positive signed area instead) and
// starts at the loop's first corner (without corners: its sharpest join).
Subpath fair_loop(Point start, const std::vector<Segment>& segs, double straight_tol, double curve_tol,
                  double max_turn = 0.0);

}  // namespace velkin::tracing::fair
