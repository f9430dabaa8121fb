// Fillets: the circular arc, tangent to two straight runs, that rounds the
// join between them.
#pragma once

#include <optional>
#include <span>

#include "core/shapes.h"
#include "tracing/contour/line_run.h"

namespace velkin::tracing::contour {

// The (a, b, u) of a run: start and end on its fitted line, unit direction.
struct FilletLine {
    Point a;
    Point b;
    Point u;
};

inline FilletLine line_of(const LineRun& run) { return FilletLine{run.a, run.b, run.u}; }

struct Fillet {
    Point T1;  // tangent point on the first run's line: the first run ends here
    Point T2;  // tangent point on the second run's line: the second run starts here
    Point c;   // centre, on the inner side of the turn
    double r = 0.0;
};

// The fillet of the join from line1 to line2 whose contour points (from the
// first run's last point to the second's first, both included) are pts:
// the radius of the circle fitted to pts (or, for runs within about 2.9
// degrees of antiparallel, half their offset, centred along the runs where
// the fitted centre lies), the centre at that distance from both lines on
// the inner side, provided each run keeps at least a fifth of its length
// and every point lies within arc_tol of the circle or of the runs cut at
// the tangent points. Nothing for fewer than 4 points, a step between
// parallel runs going the same way, a degenerate circle, or any failed test.
std::optional<Fillet> fillet(const FilletLine& line1, const FilletLine& line2, std::span<const Point> pts,
                             double arc_tol);

}  // namespace velkin::tracing::contour
