// The corner list of one closed loop with the fixes of its blur-rounded
// corners: strict corners, plus weaker candidates away from them that the
// sharpening can rebuild.
#pragma once

#include <span>
#include <utility>
#include <vector>

#include "tracing/contour/corner_fix.h"
#include "tracing/contour/point_chain.h"

namespace velkin::tracing::contour {

// (corners ascending, fix table) of the closed loop P. angle <= 0: no
// corners at all. The strict corners are find_corners(P, window, angle,
// conc); with sharpen > 0 the candidates at conc * SHARPEN_CONC that lie
// more than `window` of arc from every strict corner join them, the
// sharpening (tolerance tol, radius sharpen) is run on the union, weak
// candidates it cannot rebuild are dropped, and when any were dropped the
// table is computed again on the shorter list. Every key of the table is
// in the list; strict corners always stay.
std::pair<std::vector<int>, FixTable> _corners_and_fixes(const PointChain& P, double window, double angle, double conc,
                                                         double tol, double sharpen);

namespace detail {

// Whether some strict corner lies within `window` of arc from point c, the
// shorter way around the loop (s: the n + 1 arc positions of the closed
// loop, total its length). False at once when there are no strict corners.
bool near_strict(int c, const std::vector<int>& corners, std::span<const double> s, double total, double window);

}  // namespace detail

}  // namespace velkin::tracing::contour
