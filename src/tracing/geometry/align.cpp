#include "tracing/geometry/align.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numbers>
#include <set>
#include <tuple>

#include "core/errors.h"
#include "core/interrupt.h"
#include "tracing/constants.h"
#include "tracing/geometry/geometry.h"

namespace velkin::tracing {

namespace {

struct EdgeRef {
    int si, li, k;  // shape, subpath, segment
};

struct Edges {
    std::vector<EdgeRef> ref;
    std::vector<Point> P0, P1, U;
    std::vector<double> L;
    std::size_t size() const { return ref.size(); }
};

double dot(Point a, Point b) { return a.x * b.x + a.y * b.y; }
Point sub(Point a, Point b) { return Point{a.x - b.x, a.y - b.y}; }

// numpy.isclose(a, b) with its default tolerances, as the vertex mover
// decides whether a subpath closes.
bool isclose(double a, double b) {
    if (std::isinf(a) || std::isinf(b)) return a == b;
    return std::fabs(a - b) <= 1e-6 + 1e-5 * std::fabs(b);
}

bool closes(const Subpath& sp) {
    if (sp.segs.empty()) return false;
    const Point& e = sp.segs.back().end();
    return isclose(e.x, sp.start.x) && isclose(e.y, sp.start.y);
}

Edges collect(const std::vector<std::vector<Subpath>>& shape_paths) {
    Edges E;
    for (std::size_t si = 0; si < shape_paths.size(); ++si) {
        const auto& subs = shape_paths[si];
        for (std::size_t li = 0; li < subs.size(); ++li) {
            Point cur = subs[li].start;
            const auto& segs = subs[li].segs;
            for (std::size_t k = 0; k < segs.size(); ++k) {
                const Segment& s = segs[k];
                if (s.count < 1 || s.count > Segment::MAX_POINTS || (s.is_cubic() && s.count != 3))
                    throw core::ValueError("segment without a valid point count");
                const Point end = s.end();
                if (s.kind == 'L' && s.count == 1) {
                    const Point d = sub(end, cur);
                    const double len = std::hypot(d.x, d.y);
                    if (len >= ALIGN_MIN) {
                        E.ref.push_back(EdgeRef{(int)si, (int)li, (int)k});
                        E.P0.push_back(cur);
                        E.P1.push_back(end);
                        E.L.push_back(len);
                        E.U.push_back(Point{d.x / len, d.y / len});
                    }
                }
                cur = end;
            }
        }
    }
    return E;
}

// Whether edge j is a candidate of edge i (the pair looked at from i).
bool pairs(const Edges& E, int i, int j, double tol, double sin_max) {
    if (j == i || !(E.L[j] <= E.L[i])) return false;
    const Point ui = E.U[i], uj = E.U[j];
    if (!(std::fabs(ui.x * uj.y - ui.y * uj.x) < sin_max)) return false;
    if (!(uj.x * ui.x + uj.y * ui.y > 0)) return false;
    const Point normal{-ui.y, ui.x};
    const Point a = sub(E.P0[j], E.P0[i]), b = sub(E.P1[j], E.P0[i]);
    if (!(std::fabs(dot(a, normal)) <= tol && std::fabs(dot(b, normal)) <= tol)) return false;
    const double t0 = dot(a, ui), t1 = dot(b, ui);
    const double lo = std::min(t0, t1), hi = std::max(t0, t1);
    const double gap = std::max({lo - E.L[i], -hi, 0.0});
    if (!(gap <= ALIGN_GAP)) return false;
    return lo >= E.L[i] - ALIGN_OVERLAP || hi <= ALIGN_OVERLAP;
}

// A grid over the edges' end points. A candidate j of edge i lies beyond
// i's end or before its start, with a gap of at most ALIGN_GAP and an
// overlap of at most ALIGN_OVERLAP along i's line and within tol across it,
// so one end point of j lies within sqrt(ALIGN_GAP^2 + tol^2) of an end
// point of i. With cells at least that wide, the 3 x 3 cells around i's two
// end points hold every candidate; the exact test then decides as the full
// search would. Cells are stored column-major in one offset table, so the
// three cells of one grid column are one run of the entry list.
class EndpointGrid {
public:
    // False when no grid can be built (non-finite extent or reach): then the
    // caller tests every edge.
    bool build(const Edges& E, double tol) {
        double minx = std::numeric_limits<double>::infinity(), miny = minx;
        double maxx = -minx, maxy = -minx;
        const std::size_t n = E.size();
        std::size_t points = 0;
        for (std::size_t e = 0; e < n; ++e)
            for (const Point& p : {E.P0[e], E.P1[e]}) {
                if (!finite(p)) continue;
                ++points;
                minx = std::min(minx, p.x);
                maxx = std::max(maxx, p.x);
                miny = std::min(miny, p.y);
                maxy = std::max(maxy, p.y);
            }
        entries_.clear();
        start_.clear();
        if (points == 0) return true;  // nothing can pair
        const double ex = maxx - minx, ey = maxy - miny;
        const double big = std::max({std::fabs(minx), std::fabs(maxx), std::fabs(miny), std::fabs(maxy)});
        const double reach = std::sqrt(ALIGN_GAP * ALIGN_GAP + tol * tol);
        // Generous slack for the rounding of the exact test's arithmetic.
        const double cell_min = reach + 1e-6 * (reach + big + 1.0);
        if (!std::isfinite(ex) || !std::isfinite(ey) || !std::isfinite(cell_min) || !std::isfinite(ex * ey))
            return false;
        // At most about four cells per point and 2048 along a side.
        cell_ = std::max({cell_min, std::max(ex, ey) / 2048.0, std::sqrt(ex * ey / (4.0 * (double)points))});
        minx_ = minx;
        miny_ = miny;
        nx_ = cell_index(ex) + 1;
        ny_ = cell_index(ey) + 1;
        start_.assign((std::size_t)(nx_ * ny_) + 1, 0);
        for (std::size_t e = 0; e < n; ++e)
            for (const Point& p : {E.P0[e], E.P1[e]})
                if (finite(p)) ++start_[key_of(p) + 1];
        for (std::size_t k = 1; k < start_.size(); ++k) start_[k] += start_[k - 1];
        entries_.assign(points, 0);
        std::vector<int> fill(start_.begin(), start_.end() - 1);
        for (std::size_t e = 0; e < n; ++e)
            for (const Point& p : {E.P0[e], E.P1[e]})
                if (finite(p)) entries_[fill[key_of(p)]++] = (int)e;
        return true;
    }

    // Calls f for every edge with an end point in the 3 x 3 cells around p
    // (an edge may come more than once).
    template <class F>
    void visit_near(Point p, F&& f) const {
        if (entries_.empty() || !finite(p)) return;
        const double qx = (p.x - minx_) / cell_, qy = (p.y - miny_) / cell_;
        // Points far outside the grid have no neighbours in it.
        if (!(qx > -2.0 && qx < (double)nx_ + 2.0 && qy > -2.0 && qy < (double)ny_ + 2.0)) return;
        const long long cx = (long long)std::floor(qx), cy = (long long)std::floor(qy);
        const long long y0 = std::max(cy - 1, 0LL), y1 = std::min(cy + 1, ny_ - 1);
        if (y0 > y1) return;
        for (long long x = std::max(cx - 1, 0LL); x <= std::min(cx + 1, nx_ - 1); ++x) {
            const int b = start_[x * ny_ + y0], e = start_[x * ny_ + y1 + 1];
            for (int k = b; k < e; ++k) f(entries_[k]);
        }
    }

private:
    static bool finite(Point p) { return std::isfinite(p.x) && std::isfinite(p.y); }
    long long cell_index(double offset) const {
        const double q = std::floor(offset / cell_);
        return q < 0 ? 0 : (long long)q;
    }
    long long key_of(Point p) const {
        return std::min(cell_index(p.x - minx_), nx_ - 1) * ny_ + std::min(cell_index(p.y - miny_), ny_ - 1);
    }

    double cell_ = 1.0, minx_ = 0.0, miny_ = 0.0;
    long long nx_ = 1, ny_ = 1;
    std::vector<int> start_;    // cell k holds entries_[start_[k] .. start_[k + 1])
    std::vector<int> entries_;  // edge of each end point, grouped by cell
};

void move(std::vector<std::vector<Subpath>>& paths, const EdgeRef& r, int vertex, double d, Point normal) {
    _move_vertex(paths[r.si][r.li], vertex, Point{-d * normal.x, -d * normal.y});
}

}  // namespace

namespace detail {

std::vector<std::vector<Subpath>> align_edges(const std::vector<std::vector<Subpath>>& shape_paths, double tol,
                                              bool* moved_out, PairSearch search) {
    if (moved_out) *moved_out = false;
    if (!(tol > 0)) return shape_paths;
    const Edges E = collect(shape_paths);
    const int n = static_cast<int>(E.size());
    if (n < 2) return shape_paths;
    const double sin_max = std::sin(ALIGN_ANGLE * (std::numbers::pi / 180.0));

    // Pair search: i ascending, its candidates j ascending, each union
    // hanging the root of j's set under the root of i's.
    std::vector<int> parent(n);
    for (int i = 0; i < n; ++i) parent[i] = i;
    auto join = [&](int i, int j) {
        const int ra = find(parent, i), rb = find(parent, j);
        if (ra != rb) parent[rb] = ra;
    };
    EndpointGrid grid;
    const bool indexed = search == PairSearch::Indexed && grid.build(E, tol);
    std::vector<int> cand;
    std::vector<int> stamp(indexed ? n : 0, -1);
    for (int i = 0; i < n; ++i) {
        if ((i & 4095) == 0) core::check_interrupt();
        if (indexed) {
            cand.clear();
            auto take = [&](int j) {
                if (stamp[j] == i) return;
                stamp[j] = i;
                if (pairs(E, i, j, tol, sin_max)) cand.push_back(j);
            };
            grid.visit_near(E.P0[i], take);
            grid.visit_near(E.P1[i], take);
            std::sort(cand.begin(), cand.end());
            for (int j : cand) join(i, j);
        } else {
            for (int j = 0; j < n; ++j)
                if (pairs(E, i, j, tol, sin_max)) join(i, j);
        }
    }

    // Groups by root, in increasing root index, members ascending.
    std::vector<std::vector<int>> groups(n);
    for (int e = 0; e < n; ++e) groups[find(parent, e)].push_back(e);

    std::vector<std::vector<Subpath>> paths = shape_paths;  // the working copy
    bool moved = false;
    for (int root = 0; root < n; ++root) {
        if ((root & 4095) == 0) core::check_interrupt();
        const std::vector<int>& members = groups[root];
        if (members.size() < 2) continue;
        int master = members[0];
        for (int e : members)
            if (E.L[e] > E.L[master]) master = e;
        const Point base = E.P0[master];
        const Point normal{-E.U[master].y, E.U[master].x};

        // Member pass. A vertex two members of this group share (also the
        // closing corner of a closed subpath) is moved once.
        std::set<std::tuple<int, int, int>> done;
        auto move_once = [&](const EdgeRef& r, int vertex, double d) {
            const Subpath& sp = paths[r.si][r.li];
            const int m = static_cast<int>(sp.segs.size());
            const int corner = (vertex == m && closes(sp)) ? 0 : vertex;
            if (!done.insert({r.si, r.li, corner}).second) return;
            move(paths, r, vertex, d, normal);
        };
        for (int e : members) {
            if (e == master) continue;
            const double d0 = dot(sub(E.P0[e], base), normal);
            const double d1 = dot(sub(E.P1[e], base), normal);
            const double worst = std::max(std::fabs(d0), std::fabs(d1));
            if (worst > tol || worst < 1e-06) continue;
            const EdgeRef& r = E.ref[e];
            move_once(r, r.k, d0);
            move_once(r, r.k + 1, d1);
            moved = true;
        }

        // Far-end pass: short lines next to a member get their far end onto
        // the common line.
        for (int e : members) {
            const EdgeRef& r = E.ref[e];
            for (int side = 0; side < 2; ++side) {
                const Subpath& sp = paths[r.si][r.li];
                const int m = static_cast<int>(sp.segs.size());
                const int nb = side == 0 ? r.k - 1 : r.k + 1;
                if (nb < 0 || nb > m - 1) continue;
                const Segment& s = sp.segs[nb];
                if (!(s.kind == 'L' && s.count == 1)) continue;
                const Point a = nb == 0 ? sp.start : sp.segs[nb - 1].end();
                const Point b = s.end();
                const Point ab = sub(b, a);
                if (!(std::hypot(ab.x, ab.y) < 2 * ALIGN_MIN)) continue;
                const Point far = side == 0 ? a : b;
                const double d = dot(sub(far, base), normal);
                if (1e-06 < std::fabs(d) && std::fabs(d) <= tol) {
                    move(paths, r, side == 0 ? r.k - 1 : r.k + 2, d, normal);
                    moved = true;
                }
            }
        }
    }
    if (!moved) return shape_paths;
    if (moved_out) *moved_out = true;
    return paths;
}

}  // namespace detail

std::vector<std::vector<Subpath>> align_edges(const std::vector<std::vector<Subpath>>& shape_paths, double tol,
                                              bool* moved) {
    return detail::align_edges(shape_paths, tol, moved, detail::PairSearch::Indexed);
}

}  // namespace velkin::tracing
