#include "tracing/contour/corners.h"

#include <algorithm>
#include <cmath>

#include "core/numeric.h"
#include "tracing/contour/vec2.h"

namespace velkin::tracing::contour {

namespace detail {

std::vector<double> corner_angles(const PointChain& P, const std::vector<double>& s, double total, double w) {
    const std::size_t n = P.size();
    std::vector<double> ahead_tab(2 * n), behind_tab(2 * n);
    for (std::size_t i = 0; i < n; ++i) {
        ahead_tab[i] = s[i];
        ahead_tab[n + i] = s[i] + total;
        behind_tab[i] = s[i] - total;
        behind_tab[n + i] = s[i];
    }
    std::vector<double> out(n);
    const long long nn = (long long)n;
    // With finite positions both tables are sorted and the looked-up values
    // never decrease, so the look-ups walk forward; otherwise each one is a
    // binary search of its own.
    bool finite = std::isfinite(total) && std::isfinite(w);
    for (std::size_t i = 0; i < n && finite; ++i) finite = std::isfinite(s[i]);
    finite = finite && std::is_sorted(ahead_tab.begin(), ahead_tab.end()) &&
             std::is_sorted(behind_tab.begin(), behind_tab.end());
    std::size_t ahead = 0, behind = 0;
    auto walk = [](const std::vector<double>& tab, std::size_t& at, double v) {
        while (at < tab.size() && tab[at] < v) ++at;
        return at;
    };
    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t ia = finite ? walk(ahead_tab, ahead, s[i] + w) : core::bisect_left(ahead_tab, s[i] + w);
        const std::size_t ib = finite ? walk(behind_tab, behind, s[i] - w) : core::bisect_left(behind_tab, s[i] - w);
        const long long a = (long long)ia % nn;
        const long long b = core::floormod((long long)ib - 1, nn);
        const Point d1 = P[i] - P[(std::size_t)b];
        const Point d2 = P[(std::size_t)a] - P[i];
        const double cross = d1.x * d2.y - d1.y * d2.x;
        out[i] = std::fabs(std::atan2(cross, d1.x * d2.x + d1.y * d2.y));
    }
    return out;
}

}  // namespace detail

std::vector<int> find_corners(const PointChain& P, double window, double min_angle, double concentration) {
    const int n = (int)P.size();
    std::vector<int> corners;
    if (n < 8) return corners;
    std::vector<double> seg(n), s(n, 0.0);
    double total = 0.0;
    for (int k = 0; k < n; ++k) seg[k] = dist(P[(k + 1) % n], P[k]);
    for (int k = 1; k < n; ++k) s[k] = s[k - 1] + seg[k - 1];
    total = s[n - 1] + seg[n - 1];
    if (total < 6.0 * window) return corners;

    const std::vector<double> big = detail::corner_angles(P, s, total, window);
    const std::vector<double> small = detail::corner_angles(P, s, total, window / 3.0);
    std::vector<int> idx;
    std::vector<double> key;
    for (int i = 0; i < n; ++i) {
        if (big[i] >= min_angle && small[i] >= concentration * big[i]) {
            idx.push_back(i);
            key.push_back(big[i]);
        }
    }
    if (idx.empty()) return corners;
    const std::vector<std::size_t> order = core::argsort_stable_desc(key);

    int reach = 0;
    for (int j = 1; j < n; ++j)
        if (s[j] < window) ++reach;
    reach = std::max(1, reach);

    std::vector<char> taken(n, 0);
    for (std::size_t o : order) {
        const int i = idx[o];
        if (taken[i]) continue;
        corners.push_back(i);
        for (int t = -reach; t <= reach; ++t) taken[(std::size_t)core::floormod(i + t, n)] = 1;
    }
    std::sort(corners.begin(), corners.end());
    return corners;
}

}  // namespace velkin::tracing::contour
