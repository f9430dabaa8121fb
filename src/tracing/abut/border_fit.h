// Fitting one border chain with the contour engine's steps: a closed chain
// as a whole loop, an open chain cut at its corners into pieces that become
// lines, or lines, fillet arcs and curves, and are cleaned of segments that
// are too short.
#pragma once

#include <optional>

#include "core/shapes.h"
#include "tracing/abut/abut.h"
#include "tracing/contour/point_chain.h"

namespace velkin::tracing::abut {

// The fitted path of the chain P (lattice points one apart; a closed chain
// does not repeat its first point).
//  closed: contour::fit_loop of P with p's values and no corner sharpening,
//          returned as it is (nothing when fit_loop gives nothing).
//  open:   a path from P[0] to P[n - 1]. Two points or fewer give one line
//          to P[n - 1]. Otherwise P is cut at its corners (those at least
//          corner_window points from both ends); each piece is smoothed with
//          its ends pinned and becomes one line when it has at most 3 points
//          or lies straight within err, else the assembly of its straight
//          runs (none when line_len <= 0) with fillets and curves. The joined
//          segments go through the open-chain clean-up with min_seg, which
//          keeps both ends where they are.
// Catches nothing: errors of the engine's steps reach the caller. An empty open P
// -> IndexError.
std::optional<Subpath> fit_chain(const contour::PointChain& P, bool closed, const AbutParams& p);

}  // namespace velkin::tracing::abut
