/*
 * Finds the corners of a closed ring and the rebuilt tips for them. Weaker candidates are added to
 * the full-strength corners on trial, and stay only if sharpening produces a fix for them.
 */
#include "tracing/contour/corner_fixes.h"

#include <algorithm>

#include "core/errors.h"
#include "core/numeric.h"
#include "tracing/contour/constants.h"
#include "tracing/contour/corners.h"
#include "tracing/contour/sharpen.h"
#include "tracing/contour/vec2.h"

namespace velkin::tracing::contour {

namespace detail {

// Distance is measured along the ring both ways and the shorter one counts: with total 100,
// positions 98 and 3 are 5 apart. A distance equal to the window counts as near.
bool near_strict(int c, const std::vector<int>& corners, std::span<const double> s, double total, double window) {
    for (int k : corners) {
        if (c < 0 || k < 0 || (std::size_t)c >= s.size() || (std::size_t)k >= s.size())
            throw core::IndexError("corner index out of range");
        const double a = core::floormod(s[c] - s[k], total);
        const double b = core::floormod(s[k] - s[c], total);
        if (py_min(a, b) <= window) return true;
    }
    return false;
}

}  // namespace detail

std::pair<std::vector<int>, FixTable> _corners_and_fixes(const PointChain& P, double window, double angle, double conc,
                                                         double tol, double sharpen) {
    std::vector<int> corners;
    if (angle > 0.0) corners = find_corners(P, window, angle, conc);
    if (sharpen <= 0.0 || angle <= 0.0) return {corners, FixTable{}};

    const std::size_t n = P.size();
    std::vector<double> s(n + 1, 0.0);
    // The modulo adds the closing edge, so s[n] is the full perimeter; a unit square gives 0, 1,
    // 2, 3, 4.
    for (std::size_t i = 1; i <= n; ++i) s[i] = s[i - 1] + dist(P[i % n], P[i - 1]);
    const double total = s[n];

    std::vector<int> cands = corners;
    // Compared with the full-strength corners only, so two weak candidates may lie close to each
    // other.
    for (int c : find_corners(P, window, angle, conc * SHARPEN_CONC))
        if (!detail::near_strict(c, corners, s, total, window)) cands.push_back(c);
    std::sort(cands.begin(), cands.end());
    cands.erase(std::unique(cands.begin(), cands.end()), cands.end());

    FixTable fix = sharpen_corners(P, cands, window, angle, tol, sharpen);
    std::vector<int> final_list;
    for (int c : cands)
        if (std::binary_search(corners.begin(), corners.end(), c) || fix.count(c)) final_list.push_back(c);
    // Dropping candidates changes the input, so the fixes are worked out again for exactly the
    // returned list. That list is not filtered a second time, and a corner in it may have no fix.
    if (final_list != cands) fix = sharpen_corners(P, final_list, window, angle, tol, sharpen);
    return {final_list, fix};
}

}  // namespace velkin::tracing::contour
