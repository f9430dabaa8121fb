// LineRun: one straight run of a chain. i0 and i1 are the indices of the
// run's first and last point in the chain (both inclusive, i0 < i1); a and
// b are those two points projected onto the run's fitted line; u is the
// unit direction of that line, oriented from a to b (the chain's direction
// of travel). The runs of one chain come in chain order and never share a
// point.
//
// The same struct serves as the record form the assembly and the flat-spot
// filter work on; code that changes a run replaces a, b or u as a whole.
#pragma once

#include <vector>

#include "core/shapes.h"

namespace velkin::tracing::contour {

struct LineRun {
    int i0 = 0;
    int i1 = 0;
    Point a;
    Point b;
    Point u;
    friend bool operator==(const LineRun&, const LineRun&) = default;
};

using LineRuns = std::vector<LineRun>;

}  // namespace velkin::tracing::contour
