/*
 * Maps, tests, measures, edits and simplifies outlines made of a start point followed by line and
 * cubic segments. A segment stores no start of its own, so code that walks an outline carries the
 * previous end point along. The largest part is the cubic merging: simplify_subpaths grows a
 * window of neighbouring cubics and hands it to _fit_run, which samples it with the _bez helpers,
 * solves for two handle lengths and returns one cubic or a refusal. Mapping and simplification
 * build new subpaths, while _move_vertex and find change their argument in place. No state is kept
 * between calls.
 */
#include "tracing/geometry/geometry.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <string>

#include "core/errors.h"
#include "core/numeric.h"
#include "tracing/constants.h"

namespace velkin::tracing {

namespace {

// Sums follow numpy's reductions, so their last bits do too.
double array_sum(const std::vector<double>& v) { return 0.0 + core::pairwise_sum(v.data(), v.size()); }

double row_norm(Point p) { return std::sqrt(p.x * p.x + p.y * p.y); }

// numpy.isclose(a, b) with its default tolerances (rtol 1e-5 of b, atol 1e-6).
bool isclose(double a, double b) {
    // The difference of two equal infinities is NaN and would fail the tolerance test, so
    // infinities are compared directly.
    if (std::isinf(a) || std::isinf(b)) return a == b;
    return std::fabs(a - b) <= 1e-6 + 1e-5 * std::fabs(b);
}

// A segment carries 1..3 points (a cubic exactly 3); anything else is a
// caller error, never read past.
void check_points(const Segment& s) {
    if (s.count < 1 || s.count > Segment::MAX_POINTS) throw core::ValueError("segment without a valid point count");
    if (s.is_cubic() && s.count != 3) throw core::ValueError("a cubic segment carries three points");
}

// Needs at least one segment, since it reads the last one. The tolerance scales with the start
// coordinate on each axis: at start.x = 100 the end may be off by 1e-6 + 1e-3 = 0.001001.
bool closes(const Subpath& sp) {
    check_points(sp.segs.back());
    const Point& end = sp.segs.back().end();
    return isclose(end.x, sp.start.x) && isclose(end.y, sp.start.y);
}

void shift(Point& p, Point delta) {
    p.x = p.x + delta.x;
    p.y = p.y + delta.y;
}

// numpy's max: the largest value, NaN when any value is NaN (v not empty).
double max_of(const std::vector<double>& v) {
    double m = v[0];
    for (double x : v) {
        // Comparisons with NaN are false, so without this early return a NaN past the first entry
        // would drop out of the maximum.
        if (std::isnan(x)) return x;
        if (x > m) m = x;
    }
    return m;
}

double radians(double deg) { return deg * (std::numbers::pi / 180.0); }

}  // namespace

// ---- output mapping ---------------------------------------------------------

std::vector<Subpath> _shift_scale(const std::vector<Subpath>& subpaths, double dx, double dy, double k) {
    auto p = [dx, dy, k](const Point& pt) { return Point{(pt.x + dx) * k, (pt.y + dy) * k}; };
    std::vector<Subpath> out;
    out.reserve(subpaths.size());
    for (const Subpath& sp : subpaths) {
        Subpath n;
        n.start = p(sp.start);
        n.segs.reserve(sp.segs.size());
        for (const Segment& s : sp.segs) {
            if (s.count > Segment::MAX_POINTS) throw core::ValueError("segment without a valid point count");
            // Copying the whole segment first carries over its kind and count; the loop then
            // overwrites just the points in use.
            Segment t = s;
            for (int i = 0; i < s.count; ++i) t.pts[i] = p(s.pts[i]);
            n.segs.push_back(t);
        }
        out.push_back(std::move(n));
    }
    return out;
}

// ---- border test ------------------------------------------------------------

bool _touches_edge(const raster::Mask& own, const raster::Box& sl, std::array<int, 2> shape) {
    const int h = shape[0], w = shape[1];
    // The scans below index the mask by its own size but are chosen by the box's sides, so the two
    // sizes must agree for a mask row to stand for the picture row it is tested against.
    if (own.height() != sl.height() || own.width() != sl.width())
        throw core::ValueError("component mask does not have its box's size");
    const int oh = own.height(), ow = own.width();
    auto row_has = [&](int r) {
        for (int c = 0; c < ow; ++c)
            if (own(r, c)) return true;
        return false;
    };
    auto col_has = [&](int c) {
        for (int r = 0; r < oh; ++r)
            if (own(r, c)) return true;
        return false;
    };
    // The cheap box comparison comes first, so a row or column is scanned only when the box lies
    // on that side. The size guards keep an empty mask from being read at row or column -1.
    if (sl.r0 == 0 && oh > 0 && row_has(0)) return true;
    if (sl.r1 == h && oh > 0 && row_has(oh - 1)) return true;
    if (sl.c0 == 0 && ow > 0 && col_has(0)) return true;
    if (sl.c1 == w && ow > 0 && col_has(ow - 1)) return true;
    return false;
}

// ---- vertex moves -----------------------------------------------------------

void _move_vertex(Subpath& subpath, int vertex, Point delta) {
    if (subpath.segs.empty()) throw core::ValueError("cannot move a vertex of a subpath without segments");
    const int m = static_cast<int>(subpath.segs.size());
    if (vertex < 0 || vertex > m)
        throw core::IndexError("vertex " + std::to_string(vertex) + " out of range 0.." + std::to_string(m));
    // Decided before anything moves: once the start has shifted, the end no longer matches it and
    // a closed subpath would look open.
    const bool closed = closes(subpath);
    int ending = -1, beginning = -1;
    // With m = 4 and a closed subpath, vertices 0 and 4 both give ending 3 and beginning 0. On an
    // open one, vertex 0 has no ending segment and vertex 4 no beginning one; -1 marks the missing
    // side.
    if (vertex == 0 || (vertex == m && closed)) {
        shift(subpath.start, delta);
        if (closed) ending = m - 1;
        beginning = 0;
    } else {
        ending = vertex - 1;
        if (vertex < m) beginning = vertex;
    }
    // A closed subpath of a single cubic is its own incoming and outgoing segment. Its end and
    // second handle move here and its first handle below, so each point still moves once.
    if (ending >= 0) {
        Segment& s = subpath.segs[ending];
        check_points(s);
        shift(s.end(), delta);
        if (s.is_cubic()) shift(s.pts[1], delta);
    }
    if (beginning >= 0) {
        Segment& s = subpath.segs[beginning];
        check_points(s);
        if (s.is_cubic()) shift(s.pts[0], delta);
    }
}

// With parent = {0, 0, 1, 2}, find(3) sets parent[3] to 1, steps to 1, finds its parent 0 to be a
// root and returns 0. The forest is modified even though the call looks like a lookup.
int find(std::vector<int>& parent, int i) {
    const int n = static_cast<int>(parent.size());
    auto check = [n](int v) {
        if (v < 0 || v >= n) throw core::IndexError("union-find index out of range");
    };
    check(i);
    while (parent[i] != i) {
        // Both links are checked before the halving step reads through them, so a bad entry throws
        // instead of indexing outside the array.
        check(parent[i]);
        check(parent[parent[i]]);
        parent[i] = parent[parent[i]];
        i = parent[i];
    }
    return i;
}

// ---- ring area --------------------------------------------------------------

double _ring_area(const Point& start, std::span<const Segment> segs) {
    // These eighths are exact in double, and so is 1 - t. At t = 1 the first three weights are 0,
    // so the last sample is the cubic's end point, from which the next segment continues.
    static constexpr double T[8] = {0.125, 0.25, 0.375, 0.5, 0.625, 0.75, 0.875, 1.0};
    std::vector<Point> v;
    v.reserve(1 + segs.size() * 2);
    v.push_back(start);
    for (const Segment& s : segs) {
        if (s.is_cubic()) {
            check_points(s);
            // Taken by value on purpose: a cubic adds eight points while the reserve counts two
            // per segment, so push_back may reallocate and a reference into v would dangle.
            const Point p0 = v.back();
            const Point& a = s.pts[0];
            const Point& b = s.pts[1];
            const Point& e = s.pts[2];
            for (double t : T) {
                const double u = 1.0 - t;
                const double x = u * u * u * p0.x + 3 * u * u * t * a.x + 3 * u * t * t * b.x + t * t * t * e.x;
                const double y = u * u * u * p0.y + 3 * u * u * t * a.y + 3 * u * t * t * b.y + t * t * t * e.y;
                v.push_back(Point{x, y});
            }
        } else {
            if (s.count > Segment::MAX_POINTS) throw core::ValueError("segment without a valid point count");
            for (int i = 0; i < s.count; ++i) v.push_back(s.pts[i]);
        }
    }
    const std::size_t n = v.size();
    double S = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        // The first vertex pairs with the last, which closes the ring. An outline that repeats its
        // start at the end is unaffected, as two equal points contribute 0. For (0,0), (1,0),
        // (1,1), (0,1) the terms are 0, 0, 1, 1, giving S = 2 and area 1.
        const Point& prev = v[i == 0 ? n - 1 : i - 1];
        const Point& cur = v[i];
        S += prev.x * cur.y - cur.x * prev.y;
    }
    return std::fabs(S) / 2.0;
}

// ---- cubic sampling helpers -------------------------------------------------

namespace geometry {

std::vector<Point> _bez(Point p0, Point p1, Point p2, Point p3, std::span<const double> t) {
    std::vector<Point> out(t.size());
    for (std::size_t i = 0; i < t.size(); ++i) {
        const double ti = t[i], mt = 1.0 - ti;
        const double w0 = std::pow(mt, 3.0), w1 = 3 * mt * mt * ti, w2 = 3 * mt * ti * ti, w3 = std::pow(ti, 3.0);
        out[i].x = w0 * p0.x + w1 * p1.x + w2 * p2.x + w3 * p3.x;
        out[i].y = w0 * p0.y + w1 * p1.y + w2 * p2.y + w3 * p3.y;
    }
    return out;
}

std::vector<Point> _bez_d1(Point p0, Point p1, Point p2, Point p3, std::span<const double> t) {
    // The derivative of a cubic is a quadratic over the differences of neighbouring control
    // points, with weights 3, 6 and 3.
    const Point a{p1.x - p0.x, p1.y - p0.y}, b{p2.x - p1.x, p2.y - p1.y}, c{p3.x - p2.x, p3.y - p2.y};
    std::vector<Point> out(t.size());
    for (std::size_t i = 0; i < t.size(); ++i) {
        const double ti = t[i], mt = 1.0 - ti;
        const double w0 = 3 * mt * mt, w1 = 6 * mt * ti, w2 = 3 * ti * ti;
        out[i].x = w0 * a.x + w1 * b.x + w2 * c.x;
        out[i].y = w0 * a.y + w1 * b.y + w2 * c.y;
    }
    return out;
}

std::vector<Point> _bez_d2(Point p0, Point p1, Point p2, Point p3, std::span<const double> t) {
    // Second differences of the control points; the second derivative runs linearly from 6a at t =
    // 0 to 6b at t = 1.
    const Point a{p2.x - 2 * p1.x + p0.x, p2.y - 2 * p1.y + p0.y};
    const Point b{p3.x - 2 * p2.x + p1.x, p3.y - 2 * p2.y + p1.y};
    std::vector<Point> out(t.size());
    for (std::size_t i = 0; i < t.size(); ++i) {
        const double w0 = 6 * (1.0 - t[i]), w1 = 6 * t[i];
        out[i].x = w0 * a.x + w1 * b.x;
        out[i].y = w0 * a.y + w1 * b.y;
    }
    return out;
}

std::optional<Point> _unit(Point v) {
    const double n = std::hypot(v.x, v.y);
    if (n > 1e-9) return Point{v.x / n, v.y / n};
    return std::nullopt;
}

// Keeps one output row per input row, unlike dropping the short ones, so callers can match rows of
// two results by index and consult ok.
UnitRows _unit_rows(std::span<const Point> v) {
    UnitRows out;
    out.rows.assign(v.size(), Point{0.0, 0.0});
    out.ok.assign(v.size(), false);
    for (std::size_t i = 0; i < v.size(); ++i) {
        const double n = std::hypot(v[i].x, v[i].y);
        if (n > 1e-9) {
            out.ok[i] = true;
            out.rows[i] = Point{v[i].x / n, v[i].y / n};
        }
    }
    return out;
}

double _turning(std::span<const Point> tangents) {
    // Besides having no pair to measure, an empty span would make the unsigned size() - 1 below
    // wrap to a huge value.
    if (tangents.size() < 2) return 0.0;
    std::vector<double> ang(tangents.size() - 1);
    for (std::size_t i = 0; i + 1 < tangents.size(); ++i) {
        const Point& a = tangents[i];
        const Point& b = tangents[i + 1];
        // atan2 of cross and dot needs no unit vectors. The directions (1,0), (0,1), (1,0) turn by
        // pi/2 and back by pi/2, and the absolute values make that pi rather than 0.
        ang[i] = std::fabs(std::atan2(a.x * b.y - a.y * b.x, a.x * b.x + a.y * b.y));
    }
    return array_sum(ang);
}

}  // namespace geometry

// ---- run fitting ------------------------------------------------------------

std::optional<Segment> _fit_run(Point start, std::span<const Segment> segs, double max_err,
                                std::optional<double> max_angle, std::optional<double> max_turn) {
    using namespace geometry;
    if (segs.empty()) throw core::ValueError("cannot fit an empty run");
    for (const Segment& s : segs)
        if (!s.is_cubic() || s.count != 3) throw core::ValueError("a run holds three-point cubic segments only");

    // 1. Samples (and, for the direction test, their tangents).
    const Point p0 = start;
    Point cur = p0;
    std::vector<Point> pts;
    std::vector<Point> tans;
    pts.reserve(1 + 8 * segs.size());
    pts.push_back(p0);
    // The start tangent is added once, for the first cubic, just as p0 is the one point added
    // before the loop. That keeps tans and pts the same length, which the index-by-index direction
    // test in step 7 relies on.
    static constexpr double ZERO[1] = {0.0};
    for (std::size_t i = 0; i < segs.size(); ++i) {
        const Segment& s = segs[i];
        auto b = _bez(cur, s.pts[0], s.pts[1], s.pts[2], BZ_SAMPLES);
        pts.insert(pts.end(), b.begin(), b.end());
        if (max_angle) {
            if (i == 0) {
                auto d0 = _bez_d1(cur, s.pts[0], s.pts[1], s.pts[2], ZERO);
                tans.push_back(d0[0]);
            }
            auto d = _bez_d1(cur, s.pts[0], s.pts[1], s.pts[2], BZ_SAMPLES);
            tans.insert(tans.end(), d.begin(), d.end());
        }
        cur = s.pts[2];
    }
    const Point p3 = cur;
    const std::size_t N = pts.size();

    // 2. End tangents.
    const Segment& first = segs.front();
    const Segment& last = segs.back();
    // When a handle coincides with its end point it gives no direction, so the other control point
    // is used instead. t0 points forward from p0 and t1 backward from p3, both into the curve, so
    // valid handle lengths are positive.
    auto t0 = _unit(Point{first.pts[0].x - p0.x, first.pts[0].y - p0.y});
    if (!t0) t0 = _unit(Point{first.pts[1].x - p0.x, first.pts[1].y - p0.y});
    auto t1 = _unit(Point{last.pts[1].x - p3.x, last.pts[1].y - p3.y});
    if (!t1) t1 = _unit(Point{last.pts[0].x - p3.x, last.pts[0].y - p3.y});
    if (!t0 || !t1) return std::nullopt;

    // 3. Chord-length parameters.
    std::vector<double> d(N - 1);
    for (std::size_t i = 0; i + 1 < N; ++i) d[i] = row_norm(Point{pts[i + 1].x - pts[i].x, pts[i + 1].y - pts[i].y});
    const double total = array_sum(d);
    // Keeps the division by total below away from zero when all samples practically coincide.
    if (total < 1e-9) return std::nullopt;
    std::vector<double> u(N);
    u[0] = 0.0;
    double run = 0.0;
    // Sample distances 1, 1, 2 give total 4 and parameters 0, 0.25, 0.5, 1.
    for (std::size_t i = 0; i + 1 < N; ++i) {
        run += d[i];
        u[i + 1] = run / total;
    }

    // 4. Four rounds of least-squares handle lengths and Newton steps.
    const double chord = row_norm(Point{p3.x - p0.x, p3.y - p0.y});
    // Smallest handle length accepted, relative to the chord but at least 1e-6, so a run that ends
    // where it starts still has a positive limit.
    const double floor = 1e-6 * std::max(chord, 1.0);
    Point c1, c2;
    // Two entries per sample, x then y, so one sum covers both axes.
    std::vector<double> s11(2 * N), s12(2 * N), s22(2 * N), sx1(2 * N), sx2(2 * N);
    for (int iter = 0; iter < 4; ++iter) {
        for (std::size_t i = 0; i < N; ++i) {
            const double mu = 1 - u[i];
            const double b0 = std::pow(mu, 3.0);
            const double b1 = 3 * (mu * mu) * u[i];
            const double b2 = 3 * mu * (u[i] * u[i]);
            const double b3 = std::pow(u[i], 3.0);
            const Point a1{b1 * t0->x, b1 * t0->y};
            const Point a2{b2 * t1->x, b2 * t1->y};
            // With c1 = p0 + al1 * t0 and c2 = p3 + al2 * t1, the parts of the cubic that do not
            // depend on al1 and al2 are (b0 + b1) * p0 and (b2 + b3) * p3. Subtracting them leaves
            // a problem linear in the two lengths.
            const Point rhs{pts[i].x - (b0 + b1) * p0.x - (b2 + b3) * p3.x,
                            pts[i].y - (b0 + b1) * p0.y - (b2 + b3) * p3.y};
            s11[2 * i] = a1.x * a1.x;
            s11[2 * i + 1] = a1.y * a1.y;
            s12[2 * i] = a1.x * a2.x;
            s12[2 * i + 1] = a1.y * a2.y;
            s22[2 * i] = a2.x * a2.x;
            s22[2 * i + 1] = a2.y * a2.y;
            sx1[2 * i] = rhs.x * a1.x;
            sx1[2 * i + 1] = rhs.y * a1.y;
            sx2[2 * i] = rhs.x * a2.x;
            sx2[2 * i + 1] = rhs.y * a2.y;
        }
        const double c11 = array_sum(s11), c12 = array_sum(s12), c22 = array_sum(s22);
        const double x1 = array_sum(sx1), x2 = array_sum(sx2);
        // Determinant of the 2 x 2 normal equations, solved by Cramer's rule.
        const double det = c11 * c22 - c12 * c12;
        double al1, al2;
        if (std::fabs(det) > 1e-12) {
            al1 = (x1 * c22 - x2 * c12) / det;
            al2 = (c11 * x2 - c12 * x1) / det;
        } else {
            // A nearly singular system does not determine the lengths, so both become a third of
            // the chord. With a zero chord that is 0, and the test below refuses the run.
            al1 = al2 = chord / 3.0;
        }
        // A negative length would flip the end tangent and a near-zero one would lose it, so the
        // run is refused.
        if (al1 < floor || al2 < floor) return std::nullopt;
        c1 = Point{p0.x + al1 * t0->x, p0.y + al1 * t0->y};
        c2 = Point{p3.x + al2 * t1->x, p3.y + al2 * t1->y};

        const auto B = _bez(p0, c1, c2, p3, u);
        const auto D1 = _bez_d1(p0, c1, c2, p3, u);
        const auto D2 = _bez_d2(p0, c1, c2, p3, u);
        // Newton's step on the squared distance between curve and sample: num and den are half its
        // first and second derivative in u. B, D1 and D2 were all evaluated at the old parameters,
        // so updating u in place does not disturb later samples. A vanishing den leaves the
        // parameter alone.
        for (std::size_t i = 0; i < N; ++i) {
            const Point diff{B[i].x - pts[i].x, B[i].y - pts[i].y};
            const double num = diff.x * D1[i].x + diff.y * D1[i].y;
            const double den = (D1[i].x * D1[i].x + D1[i].y * D1[i].y) + (diff.x * D2[i].x + diff.y * D2[i].y);
            double v = std::fabs(den) > 1e-12 ? u[i] - num / den : u[i];
            // NaN stays NaN, as numpy's clip leaves it.
            if (v < 0.0) v = 0.0;
            if (v > 1.0) v = 1.0;
            u[i] = v;
        }
        // The first and last samples are p0 and p3 themselves, so their parameters are pinned.
        // This also removes rounding in the last chord-length value.
        u[0] = 0.0;
        u[N - 1] = 1.0;
    }

    // 5. Largest distance of a sample from the fitted cubic.
    {
        // u was refined once more after c1 and c2 were last solved, so the cubic has to be
        // evaluated again.
        const auto B = _bez(p0, c1, c2, p3, u);
        std::vector<double> dist(N);
        for (std::size_t i = 0; i < N; ++i) dist[i] = row_norm(Point{B[i].x - pts[i].x, B[i].y - pts[i].y});
        if (max_of(dist) > max_err) return std::nullopt;
    }

    // 6. Total turning of the fitted cubic.
    if (max_turn) {
        const auto D = _bez_d1(p0, c1, c2, p3, TURN_SAMPLES);
        const auto ur = _unit_rows(D);
        // The turning is compared only when all sampled tangents have a direction; otherwise this
        // test is passed over.
        if (std::all_of(ur.ok.begin(), ur.ok.end(), [](bool b) { return b; }) && _turning(ur.rows) > *max_turn)
            return std::nullopt;
    }

    // 7. Direction change against the run's own tangents.
    if (max_angle) {
        const auto orig = _unit_rows(tans);
        const auto fit = _unit_rows(_bez_d1(p0, c1, c2, p3, u));
        std::vector<double> ang;
        for (std::size_t i = 0; i < N; ++i) {
            if (!(orig.ok[i] && fit.ok[i])) continue;
            // Rounding can put the dot product of two unit rows just past 1, where acos would give
            // NaN, hence the clamp that follows.
            const double dot = orig.rows[i].x * fit.rows[i].x + orig.rows[i].y * fit.rows[i].y;
            // clip keeps a NaN, and so does arccos.
            const double c = dot < -1.0 ? -1.0 : (dot > 1.0 ? 1.0 : dot);
            ang.push_back(std::acos(c));
        }
        if (!ang.empty() && max_of(ang) > *max_angle) return std::nullopt;
    }

    // Ends on the run's own last point, so whatever follows the run still connects.
    return Segment::cubic(c1, c2, p3);
}

// ---- subpath simplification -------------------------------------------------

std::vector<Subpath> simplify_subpaths(const std::vector<Subpath>& subpaths, double max_err, int max_run,
                                       std::optional<double> max_angle_deg, std::optional<double> max_turn_deg) {
    if (max_err <= 0) return subpaths;
    std::optional<double> max_angle, max_turn;
    if (max_angle_deg) max_angle = radians(*max_angle_deg);
    if (max_turn_deg) max_turn = radians(*max_turn_deg);

    std::vector<Subpath> out;
    out.reserve(subpaths.size());
    for (const Subpath& sp : subpaths) {
        Subpath n;
        n.start = sp.start;
        const std::vector<Segment>& segs = sp.segs;
        const std::size_t count = segs.size();
        Point cur = sp.start;
        std::size_t i = 0;
        while (i < count) {
            const Segment& s = segs[i];
            check_points(s);
            if (!s.is_cubic()) {
                n.segs.push_back(s);
                cur = s.end();
                ++i;
                continue;
            }
            Segment best = s;
            std::size_t j = i;
            std::size_t k = i + 1;
            // The window holds k - i + 1 cubics, so max_run = 3 tries k = i + 1 and i + 2 and then
            // stops; a max_run of 1 or less merges nothing. The signed cast keeps a negative
            // max_run from turning into a huge unsigned limit.
            while (k < count && segs[k].is_cubic() && static_cast<long long>(k - i) < max_run) {
                // Each attempt refits the whole window from the input cubics, not from the
                // previous fit, so errors do not build up as it grows. The first refusal ends the
                // window, even if a longer one might have fitted.
                auto fit = _fit_run(cur, std::span<const Segment>(segs.data() + i, k - i + 1), max_err, max_angle,
                                    max_turn);
                if (!fit) break;
                best = *fit;
                j = k;
                ++k;
            }
            n.segs.push_back(best);
            cur = best.end();
            // j is the last cubic covered by best. If i = 2 and windows up to segment 4 were
            // accepted, one cubic replaces 2, 3 and 4 and the walk resumes at 5.
            i = j + 1;
        }
        out.push_back(std::move(n));
    }
    return out;
}

}  // namespace velkin::tracing
