/*
 * Settles one shared direction for both runs and tests the shift of each before writing to either,
 * so a refused pair stays exactly as it was.
 */
#include "tracing/contour/parallel.h"

#include <cmath>
#include <optional>

#include "tracing/contour/curves.h"
#include "tracing/contour/lines.h"
#include "tracing/contour/outline.h"
#include "tracing/contour/vec2.h"

namespace velkin::tracing::contour {

bool make_parallel(LineRun& A, LineRun& B, double max_shift) {
    const double la = dist(A.b, A.a);
    const double lb = dist(B.b, B.a);
    Point u;
    // Lengths 10 and 5 take the longer run's direction alone, since 5 is under 6; lengths 10 and 7
    // share the bisector.
    if (py_min(la, lb) < 0.6 * py_max(la, lb)) {
        u = la >= lb ? A.u : -B.u;
    } else {
        const std::optional<Point> h = _unit(A.u - B.u);
        if (!h) return false;
        u = *h;
    }
    u = _axis_snap(u);
    LineRun* runs[2] = {&A, &B};
    const double signs[2] = {1.0, -1.0};
    if (max_shift > 0.0) {
        for (int k = 0; k < 2; ++k) {
            const LineRun& D = *runs[k];
            const double half = dist(D.b, D.a) / 2.0;
            if (half * std::fabs(_cross(D.u, signs[k] * u)) > max_shift) return false;
        }
    }
    for (int k = 0; k < 2; ++k) {
        LineRun& D = *runs[k];
        // Midpoint and half length have to be read before D.a and D.b are overwritten.
        const Point m = (D.a + D.b) / 2.0;
        const double half = dist(D.b, D.a) / 2.0;
        D.u = signs[k] * u;
        D.a = m - D.u * half;
        D.b = m + D.u * half;
    }
    return true;
}

}  // namespace velkin::tracing::contour
