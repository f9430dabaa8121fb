// Scanline polygon fill (even-odd or nonzero, pixel-centre sampling) and
// polygon outlines.
#include "raster/polygon.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <vector>

namespace velkin::raster {

namespace {

// One non-horizontal side of a ring, stored top to bottom whichever way the ring runs. That keeps
// y1 - y0 positive for the crossing formula, and dir keeps the direction the nonzero rule needs.
struct Edge {
    double x0, y0, x1, y1;  // y0 < y1
    int dir;                // +1 when the ring runs downwards along it, -1 upwards
    int first, last;        // scanlines covered, first <= last (clipped to the mask)
};

struct Crossing {
    double x;
    int dir;
};

// A NaN would pass both comparisons in ceil_clamped and reach its int cast, so both callers run
// this before using any coordinate.
void check_finite(const std::vector<Point>& ring) {
    for (const Point& p : ring)
        if (!std::isfinite(p.x) || !std::isfinite(p.y)) throw core::ValueError("polygon point is not finite");
}

// ceil(v) as an int clamped into [lo, hi]; v is finite.
int ceil_clamped(double v, int lo, int hi) {
    // The limits are compared as doubles because casting a double outside the int range is
    // undefined.
    const double c = std::ceil(v);
    if (c < (double)lo) return lo;
    if (c > (double)hi) return hi;
    return (int)c;
}

}  // namespace

// Sweeps the scanlines downwards with a list of active edges: edges join at `first`, leave after
// `last`, and their sorted crossings are turned into spans by the fill rule.
void polygon_spans(int h, int w, const std::vector<std::vector<Point>>& rings, FillRule rule,
                   const std::function<void(int, int, int)>& span) {
    // Rounding both ends up gives the half-open span: crossings 1.2 and 4.0 fill columns 2 and 3.
    // A span wholly left or right of the mask clamps to a == b and is dropped.
    auto emit = [&](int y, double xa, double xb) {
        const int a = ceil_clamped(xa, 0, w), b = ceil_clamped(xb, 0, w);
        if (a < b) span(y, a, b);
    };
    std::vector<Edge> edges;
    for (const std::vector<Point>& ring : rings) {
        check_finite(ring);
        if (ring.size() < 3) continue;
        for (std::size_t i = 0; i < ring.size(); ++i) {
            const Point& p = ring[i];
            const Point& q = ring[(i + 1) % ring.size()];
            if (p.y == q.y) continue;
            Edge e = p.y < q.y ? Edge{p.x, p.y, q.x, q.y, +1, 0, 0} : Edge{q.x, q.y, p.x, p.y, -1, 0, 0};
            // Scanlines y (whole numbers) with y0 <= y < y1.
            e.first = ceil_clamped(e.y0, 0, h);
            // For y0 = 0.5, y1 = 3 this gives scanlines 1..2. Row 3 is left to the edge starting
            // there, so a vertex passed on the way down counts once.
            e.last = ceil_clamped(e.y1, 0, h) - 1;
            if (e.first > e.last || h == 0 || w == 0) continue;
            edges.push_back(e);
        }
    }
    if (edges.empty()) return;
    std::stable_sort(edges.begin(), edges.end(), [](const Edge& a, const Edge& b) { return a.first < b.first; });
    // These pointers refer into `edges`, which must not grow or be reordered from here on.
    std::vector<const Edge*> active;
    std::vector<Crossing> xs;
    std::size_t next = 0;
    const int y_start = edges.front().first;
    for (int y = y_start; y < h; ++y) {
        while (next < edges.size() && edges[next].first <= y) active.push_back(&edges[next++]);
        active.erase(std::remove_if(active.begin(), active.end(), [y](const Edge* e) { return e->last < y; }),
                     active.end());
        // A gap between rings leaves no active edge although later ones still wait, so the sweep
        // ends only when none is left.
        if (active.empty()) {
            if (next == edges.size()) break;
            continue;
        }
        xs.clear();
        for (const Edge* e : active) {
            // Computed afresh from the upper end, so no error builds up over the rows, and an edge
            // shared by two rings gives the same x in both.
            const double x = e->x0 + ((double)y - e->y0) * (e->x1 - e->x0) / (e->y1 - e->y0);
            xs.push_back(Crossing{x, e->dir});
        }
        std::sort(xs.begin(), xs.end(), [](const Crossing& a, const Crossing& b) { return a.x < b.x; });
        if (rule == FillRule::EvenOdd) {
            for (std::size_t k = 0; k + 1 < xs.size(); k += 2) emit(y, xs[k].x, xs[k + 1].x);
        } else {
            // A span opens when the winding number leaves 0 and closes on its return. Nested rings
            // of equal direction run 1, 2, 1, 0 and give one span, where even-odd leaves a hole.
            int winding = 0;
            double start = 0.0;
            for (const Crossing& c : xs) {
                const int before = winding;
                winding += c.dir;
                if (before == 0 && winding != 0) start = c.x;
                if (before != 0 && winding == 0) emit(y, start, c.x);
            }
        }
    }
}

void fill_polygons(Mask& m, const std::vector<std::vector<Point>>& rings, FillRule rule, std::uint8_t value) {
    if (m.channels() != 1) throw core::ValueError("polygon fill needs a one-channel mask");
    polygon_spans(m.height(), m.width(), rings, rule,
                  [&](int y, int a, int b) { std::fill(m.row(y) + a, m.row(y) + b, value); });
}

void fill_polygon(Mask& m, const std::vector<Point>& ring, FillRule rule, std::uint8_t value) {
    fill_polygons(m, std::vector<std::vector<Point>>{ring}, rule, value);
}

void draw_polygon_outline(Mask& m, const std::vector<Point>& ring, std::uint8_t value) {
    if (m.channels() != 1) throw core::ValueError("polygon outline needs a one-channel mask");
    check_finite(ring);
    const int h = m.height(), w = m.width();
    if (ring.empty() || h == 0 || w == 0) return;
    auto plot = [&](double x, double y) {
        if (x >= 0.0 && x < (double)w && y >= 0.0 && y < (double)h) m((int)y, (int)x) = value;
    };
    // Along the major axis one pixel per whole step, the other coordinate
    // rounded half to even; only the steps inside the mask are visited.
    auto line = [&](double x0, double y0, double x1, double y1) {
        const double dx = x1 - x0, dy = y1 - y0;
        // Also catches ends that rounding has merged, and keeps the division by da below from
        // being 0 / 0.
        if (dx == 0.0 && dy == 0.0) {
            plot(x0, y0);
            return;
        }
        const bool x_major = std::fabs(dx) >= std::fabs(dy);
        const double a0 = x_major ? x0 : y0, a1 = x_major ? x1 : y1;
        const double b0 = x_major ? y0 : x0, db = x_major ? dy : dx, da = x_major ? dx : dy;
        const int limit = x_major ? w - 1 : h - 1;
        const double lo = std::max(std::min(a0, a1), 0.0), hi = std::min(std::max(a0, a1), (double)limit);
        if (lo > hi) return;
        for (int a = (int)lo; a <= (int)hi; ++a) {
            // Measured from the true end a0, not the clipped lo, so clipping never shifts the
            // line. From (0, 0) to (4, 2), x = 1 gives 0.5, rounded to 0, and x = 3 gives 1.5,
            // rounded to 2.
            const double b = std::nearbyint(b0 + ((double)a - a0) * db / da);
            if (x_major)
                plot((double)a, b);
            else
                plot(b, (double)a);
        }
    };
    const std::size_t n = ring.size();
    for (std::size_t i = 0; i < n; ++i) {
        const Point& p = ring[i];
        // With one point the modulo makes q the same point as p, and line() plots a single pixel.
        const Point& q = ring[(i + 1) % n];
        line(std::nearbyint(p.x), std::nearbyint(p.y), std::nearbyint(q.x), std::nearbyint(q.y));
        if (n == 2) break;  // a two-point ring is one segment
    }
}

}  // namespace velkin::raster
