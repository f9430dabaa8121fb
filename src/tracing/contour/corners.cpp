#include "tracing/contour/corners.h"

#include <algorithm>
#include <cmath>

#include "core/numeric.h"
#include "tracing/contour/vec2.h"

namespace velkin::tracing::contour {

namespace {

// The arc look-ups of corner_angles over one loop: the positions doubled
// around (ahead: s, then s + total; behind: s - total, then s), shared by
// every window.
struct ArcTables {
    const PointChain& P;
    const std::vector<double>& s;
    std::vector<double> ahead_tab, behind_tab;
    bool sorted;  // finite positions in order: the look-ups may walk forward

    ArcTables(const PointChain& P_, const std::vector<double>& s_, double total)
        : P(P_), s(s_), ahead_tab(2 * P_.size()), behind_tab(2 * P_.size()) {
        const std::size_t n = P.size();
        for (std::size_t i = 0; i < n; ++i) {
            ahead_tab[i] = s[i];
            ahead_tab[n + i] = s[i] + total;
            behind_tab[i] = s[i] - total;
            behind_tab[n + i] = s[i];
        }
        sorted = std::isfinite(total);
        for (std::size_t i = 0; i < n && sorted; ++i) sorted = std::isfinite(s[i]);
        sorted = sorted && std::is_sorted(ahead_tab.begin(), ahead_tab.end()) &&
                 std::is_sorted(behind_tab.begin(), behind_tab.end());
    }
};

// The chords of one window at the points asked for, in increasing order.
class WindowChords {
public:
    WindowChords(const ArcTables& t, double w) : t_(t), w_(w), walk_(t.sorted && std::isfinite(w)) {}

    // cross and dot of the chord into P[i] and the chord out of it, as
    // corner_angles takes the angle of.
    void at(std::size_t i, double& cross, double& dot) {
        const std::size_t n = t_.P.size();
        const std::vector<double>& s = t_.s;
        const std::size_t ia =
            walk_ ? walk(t_.ahead_tab, ahead_, s[i] + w_) : core::bisect_left(t_.ahead_tab, s[i] + w_);
        const std::size_t ib =
            walk_ ? walk(t_.behind_tab, behind_, s[i] - w_) : core::bisect_left(t_.behind_tab, s[i] - w_);
        const long long nn = (long long)n;
        const long long a = (long long)ia % nn;
        const long long b = core::floormod((long long)ib - 1, nn);
        const Point d1 = t_.P[i] - t_.P[(std::size_t)b];
        const Point d2 = t_.P[(std::size_t)a] - t_.P[i];
        cross = d1.x * d2.y - d1.y * d2.x;
        dot = d1.x * d2.x + d1.y * d2.y;
    }
    double angle(std::size_t i) {
        double cross, dot;
        at(i, cross, dot);
        return std::fabs(std::atan2(cross, dot));
    }

private:
    static std::size_t walk(const std::vector<double>& tab, std::size_t& at, double v) {
        while (at < tab.size() && tab[at] < v) ++at;
        return at;
    }
    const ArcTables& t_;
    double w_;
    bool walk_;
    std::size_t ahead_ = 0, behind_ = 0;
};

}  // namespace

namespace detail {

std::vector<double> corner_angles(const PointChain& P, const std::vector<double>& s, double total, double w) {
    const std::size_t n = P.size();
    const ArcTables tables(P, s, total);
    WindowChords chords(tables, w);
    std::vector<double> out(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = chords.angle(i);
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

    // The points turning by at least min_angle over the window, and their
    // angles; the angle over the third of the window is only needed there.
    // A turn that is surely below min_angle (an acute one whose tangent is
    // clearly below min_angle's, the margin far wider than the rounding of
    // the tangents and of atan2) needs no atan2.
    const ArcTables tables(P, s, total);
    WindowChords wide(tables, window), narrow(tables, window / 3.0);
    const bool by_tangent = min_angle > 0.0 && min_angle <= 1.5;
    const double below = by_tangent ? std::tan(min_angle) * (1.0 - 1e-6) : 0.0;
    std::vector<int> idx;
    std::vector<double> key;
    for (int i = 0; i < n; ++i) {
        double cross, dot;
        wide.at((std::size_t)i, cross, dot);
        if (by_tangent && dot > 1e-250 && dot < 1e250 && std::fabs(cross) <= dot * below) continue;
        const double big = std::fabs(std::atan2(cross, dot));
        if (big >= min_angle && narrow.angle((std::size_t)i) >= concentration * big) {
            idx.push_back(i);
            key.push_back(big);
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
