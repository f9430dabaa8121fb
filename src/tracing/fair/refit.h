// What one piece of a loop (the stretch between two corners) becomes in the
// faired outline: one line, a refit with fewer cubics, its straight runs,
// or itself.
#pragma once

#include <optional>
#include <vector>

#include "core/shapes.h"
#include "tracing/fair/measures.h"

namespace velkin::tracing::fair {

// The first of these that applies:
// 1. the whole piece as one line, when it is not a single line already,
//    straight_tol > 0 and its samples stray from the chord by at most
//    min(straight_tol, LINE_SHARE x chord);
// 2. _refit, when curve_tol > 0, the piece has at least 3 cubics and the
//    refit is not refused;
// 3. _straight_runs, when straight_tol > 0 and the piece has at least 2
//    segments;
// 4. the piece's own segments.
// Errors of sampling, measuring or the straight runs reach the caller.
std::vector<Segment> _piece_out(const Piece& piece, double straight_tol, double curve_tol, double max_turn,
                                double eps_line);

// The piece (whose samples are P, made by _sample) refitted as one open
// curve with the open-curve fitter, keeping its end tangents, within
// curve_tol (tangent span max(1, curve_tol)). Refused (no value) when an
// end tangent is missing, the fitter fails with any error, the fit has not
// strictly fewer cubics than the piece, or a sample of the fit lies more
// than 1.25 x curve_tol from every sample of P, or a sample of P from every
// sample of the fit. Otherwise the fitted cubics as segments, each a line
// where it is straight within eps_line.
std::optional<std::vector<Segment>> _refit(const Piece& piece, const SampleArray& P, double curve_tol,
                                           double max_turn, double eps_line);

namespace detail {

// The greatest, over the points of `from`, of the Euclidean distance to the
// nearest point of `to` (exact nearest-neighbour search over a KD-tree of
// `to`). 0 when `from` is empty; +inf when only `to` is empty.
double max_nearest(const SampleArray& from, const SampleArray& to);

}  // namespace detail

}  // namespace velkin::tracing::fair
