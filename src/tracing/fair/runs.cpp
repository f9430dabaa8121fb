#include "tracing/fair/runs.h"

#include <cmath>
#include <optional>

#include "tracing/contour/vec2.h"
#include "tracing/fair/constants.h"

namespace velkin::tracing::fair {

namespace {

using contour::py_min;

// The join tests of a candidate i .. j - 1 with chord direction u.
bool joins_ok(const std::vector<Tangents>& tans, std::size_t i, std::size_t j, Point u, double cos_j) {
    const std::size_t n = tans.size();
    if (i > 0) {
        const std::optional<Point>& e = tans[i - 1].end;
        if (!e || !(e->x * u.x + e->y * u.y >= cos_j)) return false;
    }
    if (j < n) {
        const std::optional<Point>& s = tans[j].start;
        if (!s || !(s->x * u.x + s->y * u.y >= cos_j)) return false;
    }
    return true;
}

// Whether the samples are finite and far from overflow: then every number
// the fast walk computes is finite, and its early exits decide exactly as
// measuring each candidate in full would.
bool tame(const SampleArray& S) {
    for (const Point& p : S)
        if (!(std::fabs(p.x) < 1e150) || !(std::fabs(p.y) < 1e150)) return false;
    return true;
}

}  // namespace

namespace detail {

std::vector<Segment> straight_runs_plain(const Piece& piece, double straight_tol) {
    const std::size_t n = piece.size();
    std::vector<Tangents> tans;
    tans.reserve(n);
    for (const FairSegment& s : piece) tans.push_back(_tangents(s));
    const double cos_j = std::cos(contour::radians(JOIN_DEG));
    std::vector<Segment> out;
    std::size_t i = 0;
    while (i < n) {
        std::optional<std::size_t> best;
        for (std::size_t j = n; j >= i + 2; --j) {
            const Piece run(piece.begin() + (std::ptrdiff_t)i, piece.begin() + (std::ptrdiff_t)j);
            const SampleArray P = _sample(run);
            const LineDev ld = _line_dev(P);
            if (ld.dev > py_min(straight_tol, LINE_SHARE * ld.length) || ld.length < RUN_MIN * straight_tol)
                continue;
            const std::optional<Point> u = _unit(Point{P.back().x - P.front().x, P.back().y - P.front().y});
            if (!u) continue;
            if (joins_ok(tans, i, j, *u, cos_j)) {
                best = j;
                break;
            }
        }
        if (!best) {
            out.push_back(_plain(Piece{piece[i]}).front());
            i += 1;
        } else {
            out.push_back(Segment::line(piece[*best - 1].end()));
            i = *best;
        }
    }
    return out;
}

}  // namespace detail

// The walk keeps the whole piece sampled once: the samples of segments
// i .. j - 1 are segment i's own start point followed by a slice of that
// array (a cubic samples the same wherever its run begins). Every
// candidate is then decided with the cheap tests first (chord length and
// the two joins), and the deviation is scanned coarse-to-fine with an exit
// at the first sample beyond the bound; the answers are those of sampling
// and measuring each candidate afresh.
std::vector<Segment> _straight_runs(const Piece& piece, double straight_tol) {
    const std::size_t n = piece.size();
    if (n == 0) return {};
    const SampleArray S = _sample(piece);
    if (!tame(S) || std::isnan(straight_tol)) return detail::straight_runs_plain(piece, straight_tol);

    std::vector<Tangents> tans;
    tans.reserve(n);
    for (const FairSegment& s : piece) tans.push_back(_tangents(s));
    // off[k]: the row of S where segment k's own samples begin.
    std::vector<std::size_t> off(n + 1);
    off[0] = 1;
    for (std::size_t k = 0; k < n; ++k) off[k + 1] = off[k] + (piece[k].kind == 'L' ? 1 : (std::size_t)SAMPLES);

    const double cos_j = std::cos(contour::radians(JOIN_DEG));
    const double min_len = RUN_MIN * straight_tol;
    const double min_len2 = min_len * min_len * (1.0 - 1e-9);
    std::vector<Segment> out;
    std::size_t i = 0;
    while (i < n) {
        std::optional<std::size_t> best;
        const Point a = piece[i].p[0];
        const std::optional<Point>& before = i > 0 ? tans[i - 1].end : std::optional<Point>{Point{0, 0}};
        if (!before) {  // the entry join can never pass
            out.push_back(_plain(Piece{piece[i]}).front());
            i += 1;
            continue;
        }
        for (std::size_t j = n; j >= i + 2; --j) {
            const Point b = S[off[j] - 1];
            const Point d{b.x - a.x, b.y - a.y};
            // Quick refusals with wide margins, exact whatever the rounding:
            // a chord clearly shorter than the least length, or a join
            // direction clearly more than JOIN_DEG off the chord
            // (cos^2 10 deg = 0.9698 > 0.95).
            const double d2 = d.x * d.x + d.y * d.y;
            if (min_len > 0.0 && d2 < min_len2) continue;
            if (j < n) {
                const std::optional<Point>& s = tans[j].start;
                if (!s) continue;
                const double sd = s->x * d.x + s->y * d.y;
                if (!(sd > 0.0) || sd * sd < 0.95 * d2) continue;
            }
            if (i > 0) {
                const double ed = before->x * d.x + before->y * d.y;
                if (!(ed > 0.0) || ed * ed < 0.95 * d2) continue;
            }
            const std::optional<Point> u = _unit(d);
            if (!u) continue;  // the deviation is then infinite
            const double length = std::hypot(d.x, d.y);
            if (length < min_len) continue;
            const double bound = py_min(straight_tol, LINE_SHARE * length);
            if (!(bound >= 0.0)) continue;  // every deviation is at least 0
            if (!joins_ok(tans, i, j, *u, cos_j)) continue;
            const Point nrm{-u->y, u->x};
            const std::size_t lo = off[i], hi = off[j];  // rows lo .. hi - 1 follow a
            bool straight = true;
            for (std::size_t stride : {std::size_t{61}, std::size_t{7}, std::size_t{1}}) {
                for (std::size_t r = lo + (stride - 1) / 2; r < hi; r += stride) {
                    const Point q = S[r];
                    if (std::fabs((q.x - a.x) * nrm.x + (q.y - a.y) * nrm.y) > bound) {
                        straight = false;
                        break;
                    }
                }
                if (!straight) break;
            }
            if (straight) {
                best = j;
                break;
            }
        }
        if (!best) {
            out.push_back(_plain(Piece{piece[i]}).front());
            i += 1;
        } else {
            out.push_back(Segment::line(piece[*best - 1].end()));
            i = *best;
        }
    }
    return out;
}

}  // namespace velkin::tracing::fair
