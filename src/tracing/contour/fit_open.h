// The open-curve fitter: a chain covered by cubics within a distance
// tolerance and a turning limit per cubic, split recursively.
#pragma once

#include "tracing/contour/bezier.h"
#include "tracing/contour/point_chain.h"

namespace velkin::tracing::contour {

// Covers the chain P (at least one point; empty -> ValueError) with cubics
// from P[0], leaving along the unit direction t1, to P[n - 1], arriving
// along t2 (t2 points from the end back into the chain). One cubic is tried
// first and kept when it is within err (or within err * relax on a chain
// that turns by at most 1.1 * max(max_turn, 0.35)), turns by at most
// 1.05 * max_turn (max_turn <= 0: no limit) and has no inflection on a
// convex chain. Otherwise the chain is split at a chain point (its half-turn
// point when it turns by more than 1.1 * max_turn, else the worst point, or
// the middle when only the inflection failed) and both halves are fitted
// again, meeting with opposite handles along the tangent estimated over
// tan_span of arc on each side of the split. Chains of at most 3 points, and
// any chain at depth 25, give one cubic with handles of a third of the
// chord.
BezierList fit_open(const PointChain& P, Point t1, Point t2, double err, double max_turn, double tan_span,
                    int depth = 0, double relax = 1.0);

// P fitted as two halves joined at point `split` (clamped to 2 .. n - 3
// first), each half by fit_open at depth + 1.
BezierList _split_at(const PointChain& P, int split, Point t1, Point t2, double err, double max_turn,
                     double tan_span, int depth, double relax);

}  // namespace velkin::tracing::contour
