/*
 * Compares each run with its successor, marks both when they are close along the chain and nearly
 * aligned, then copies the unmarked runs in their order.
 */
#include "tracing/contour/facets.h"

#include <cmath>

#include "core/errors.h"
#include "tracing/contour/outline.h"
#include "tracing/contour/vec2.h"

namespace velkin::tracing::contour {

LineRuns drop_facets(const LineRuns& runs, std::span<const double> s_arc, double min_len, double max_angle_deg) {
    if (runs.size() < 2) return runs;
    const double limit = radians(max_angle_deg);
    // Marks are collected before anything is removed because a run can belong to two pairs: if A
    // matches B and B matches C, all three go.
    std::vector<char> facet(runs.size(), 0);
    for (std::size_t k = 0; k + 1 < runs.size(); ++k) {
        const LineRun& a = runs[k];
        const LineRun& b = runs[k + 1];
        if (b.i0 < 0 || a.i1 < 0 || (std::size_t)b.i0 >= s_arc.size() || (std::size_t)a.i1 >= s_arc.size())
            throw core::IndexError("run index out of range");
        const double gap = s_arc[b.i0] - s_arc[a.i1];
        if (gap > 2.0 * min_len) continue;
        // The absolute value treats left and right turns alike.
        const double angle = std::fabs(std::atan2(_cross(a.u, b.u), dot(a.u, b.u)));
        if (angle < limit) facet[k] = facet[k + 1] = 1;
    }
    LineRuns out;
    for (std::size_t k = 0; k < runs.size(); ++k)
        if (!facet[k]) out.push_back(runs[k]);
    return out;
}

}  // namespace velkin::tracing::contour
