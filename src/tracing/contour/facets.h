// Facet removal: neighbouring straight runs that lie close together and
// nearly continue one direction are facets of a curve, not edges.
#pragma once

#include <span>

#include "tracing/contour/line_run.h"

namespace velkin::tracing::contour {

// Drops both runs of every neighbouring pair whose gap along the chain
// (s_arc at the second's i0 minus s_arc at the first's i1) is at most
// 2 min_len and whose directions differ by less than max_angle_deg. Only
// neighbours in the list are compared (not the last with the first). Fewer
// than two runs come back as they are. Run indices outside s_arc ->
// IndexError.
LineRuns drop_facets(const LineRuns& runs, std::span<const double> s_arc, double min_len,
                     double max_angle_deg = 15.0);

}  // namespace velkin::tracing::contour
