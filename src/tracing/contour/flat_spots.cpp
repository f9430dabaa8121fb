/*
 * Filters straight runs by estimating how strongly the chain bends just past their two ends.
 * drop_flat_spots passes each run to flat_spot, which walks outwards along the chain from both
 * ends and turns arc length and turning angle into a radius. A run that fails that test is still
 * kept when detail::rounded finds a fillet at both of its joins. The joins are looked up in the
 * input list, not in the kept one, so dropping one run never changes the verdict on the next.
 */
#include "tracing/contour/flat_spots.h"

#include <algorithm>
#include <cmath>

#include "core/errors.h"
#include "core/numeric.h"
#include "tracing/contour/constants.h"
#include "tracing/contour/fillet.h"
#include "tracing/contour/outline.h"
#include "tracing/contour/vec2.h"

namespace velkin::tracing::contour {

bool flat_spot(const PointChain& P, const LineRun& run, double span, bool closed) {
    if (FLAT_SPOT <= 0.0) return false;
    const long long n = (long long)P.size();
    if (run.i0 < 0 || run.i1 < 0 || run.i0 >= n || run.i1 >= n) throw core::IndexError("run index out of range");
    const double length = dist(run.b, run.a);
    // A closed chain repeats its first point, so indices wrap over the n - 1 distinct points.
    const long long m = closed ? n - 1 : n;
    if (closed && m < 1) return false;
    std::vector<double> step_len(n > 1 ? n - 1 : 0);
    for (long long i = 0; i + 1 < n; ++i) step_len[i] = dist(P[i + 1], P[i]);

    double radii[2];
    const long long ends[2] = {run.i0, run.i1};
    const long long steps[2] = {-1, +1};
    for (int e = 0; e < 2; ++e) {
        const long long end = ends[e], step = steps[e];
        long long j = end, walked = 0;
        double reach = 0.0, lap_start = 0.0;
        while (reach < span) {
            long long k = j + step;
            if (closed)
                k = core::floormod(k, m);
            else if (k < 0 || k >= n)
                break;
            // Neighbouring indices share the step stored at the smaller one. A jump such as 0 to m
            // - 1 crosses the seam, whose length is the last stored step, from P[m - 1] to the
            // repeated first point.
            if (!closed || std::llabs(j - k) == 1)
                reach += step_len[(std::size_t)std::min(j, k)];
            else
                reach += step_len[(std::size_t)(m - 1)];
            j = k;
            if (closed && j == end) break;
            // A walk that cannot come back to its end (an end on the
            // repeated last point) stops after a lap that gained nothing.
            if (closed && ++walked % m == 0) {
                if (!(reach > lap_start) || !std::isfinite(span)) break;
                lap_start = reach;
            }
        }
        if (reach < 0.6 * span) return false;
        // The backward walk's chord is flipped, so a perfectly straight continuation gives a turn
        // of 0 at either end.
        Point d = (P[(std::size_t)j] - P[(std::size_t)end]) * (double)step;
        // The small term avoids dividing by zero when the walk came back to its end; the direction
        // is then zero and the turn 90 degrees.
        d = d / (norm(d) + 1e-12);
        const double c = std::clamp(dot(d, run.u), -1.0, 1.0);
        const double turn = std::acos(c);
        if (turn < radians(2.0)) return false;
        // On a circle the chord over an arc s leaves the tangent by s / (2R), so a reach of 10
        // with a turn of 0.1 gives a radius of 50.
        radii[e] = reach / (2.0 * turn);
    }
    return py_min(radii[0], radii[1]) >= FLAT_SPOT * length;
}

namespace detail {

bool rounded(const LineRuns& L, const PointChain& P, double arc_tol, int k1, int k2, bool wrap) {
    if (arc_tol <= 0.0) return false;
    const LineRun& A = L.at((std::size_t)k1);
    const LineRun& B = L.at((std::size_t)k2);
    // A larger dot product means a smaller angle, so this rejects joins that turn by less than 40
    // degrees.
    if (dot(A.u, B.u) > std::cos(radians(40.0))) return false;
    const PointChain pts = _gap_points(P, A, B, wrap);
    return fillet(line_of(A), line_of(B), pts, arc_tol).has_value();
}

}  // namespace detail

LineRuns drop_flat_spots(const PointChain& P, const LineRuns& runs, bool closed, double span, double arc_tol) {
    if (FLAT_SPOT <= 0.0 || runs.empty()) return runs;
    const int m = (int)runs.size();
    const bool wrap = closed && m > 1;
    LineRuns kept;
    for (int k = 0; k < m; ++k) {
        if (!flat_spot(P, runs[k], span, closed)) {
            kept.push_back(runs[k]);
            continue;
        }
        // The first run of an open chain has no join before it, so this is false and a flat spot
        // there is dropped; the last run fares the same through `after`.
        const bool before = k > 0 ? detail::rounded(runs, P, arc_tol, k - 1, k, false)
                                  : wrap && detail::rounded(runs, P, arc_tol, m - 1, 0, true);
        const bool after = k + 1 < m ? detail::rounded(runs, P, arc_tol, k, k + 1, false)
                                     : wrap && detail::rounded(runs, P, arc_tol, m - 1, 0, true);
        if (before && after) kept.push_back(runs[k]);
    }
    return kept;
}

}  // namespace velkin::tracing::contour
