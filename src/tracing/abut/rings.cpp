/*
 * Distributes each fitted chain to the regions on its two sides, then builds every region's rings
 * from what it received. The first pass stores pointers to the forward fits and to their reversed
 * copies; the second copies closed paths straight out and chains the open ones through a hash
 * table of rounded start points. Rounding, equality and hashing of those keys must agree, or
 * pieces that meet would not find each other.
 */
#include "tracing/abut/rings.h"

#include <charconv>
#include <cmath>
#include <functional>
#include <system_error>

#include "core/errors.h"
#include "core/interrupt.h"

namespace velkin::tracing::abut {

namespace {

using Key = std::pair<double, double>;

// Value equality of keys that is also an equivalence: 0.0 == -0.0, and a
// NaN coordinate matches a NaN coordinate (so a hash table stays sound).
bool same(double a, double b) { return a == b || (std::isnan(a) && std::isnan(b)); }

struct KeyEq {
    bool operator()(const Key& a, const Key& b) const { return same(a.first, b.first) && same(a.second, b.second); }
};

struct KeyHash {
    static std::size_t one(double v) {
        // All NaNs compare equal in KeyEq, so they need one common hash whatever their bits.
        if (std::isnan(v)) return 0x9e3779b97f4a7c15ull;
        return std::hash<double>{}(v + 0.0);  // -0.0 + 0.0 is +0.0
    }
    std::size_t operator()(const Key& k) const { return one(k.first) * 31u ^ one(k.second); }
};

// x rounded to 6 decimal places as Python's round(x, 6) does: the exact
// binary value correctly rounded (ties to even), read back as a double.
double round6(double x) {
    // Below this limit a number has at most 16 digits before the point, so with sign, point and 6
    // decimals it fits the 64-character buffer.
    if (!std::isfinite(x) || std::fabs(x) >= 4503599627370496.0) return x;  // 2^52: already whole
    char buf[64];
    auto w = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::fixed, 6);
    if (w.ec != std::errc{}) return x;
    double out = x;
    auto r = std::from_chars(buf, w.ptr, out);
    if (r.ec != std::errc{}) return x;
    return out;
}

// The end point of a segment; one without points -> ValueError.
const Point& end_point(const Segment& s) {
    if (s.count < 1 || s.count > Segment::MAX_POINTS) throw core::ValueError("segment without points");
    return s.pts[s.count - 1];
}

// The result refers into segs or to start itself, so it has to be used before segs grows;
// region_rings turns it into a key at once.
const Point& end_of(const std::vector<Segment>& segs, const Point& start) {
    return segs.empty() ? start : end_point(segs.back());
}

struct Received {
    const Subpath* path;  // owned by the forward/reversed store
    bool closed;
};

}  // namespace

namespace detail {

std::pair<double, double> key(const Point& pt) { return {round6(pt.x), round6(pt.y)}; }

}  // namespace detail

// Collects the n + 1 joints first, since a segment does not store where it begins. For start A and
// segments ending at B and C the joints are A, B, C: the result starts at C, and its segments end
// at B, then A.
Subpath _reverse(const Point& start, const std::vector<Segment>& segs) {
    const std::size_t n = segs.size();
    std::vector<Point> pts;
    pts.reserve(n + 1);
    pts.push_back(start);
    for (const Segment& s : segs) pts.push_back(end_point(s));
    Subpath out;
    out.start = pts[n];
    out.segs.reserve(n);
    for (std::size_t k = n; k-- > 0;) {
        const Segment& s = segs[k];
        if (s.is_cubic())
            out.segs.push_back(Segment::cubic(s.pts[1], s.pts[0], pts[k]));
        else
            out.segs.push_back(Segment::line(pts[k]));
    }
    return out;
}

RegionRings region_rings(const std::vector<CrackChain>& chains, const std::vector<Subpath>& fitted) {
    const std::size_t m = std::min(chains.size(), fitted.size());

    // The reversed fits live here; forward fits are read from `fitted`.
    std::vector<Subpath> reversed(m);
    // Region id -> what it received, ids in the order first met.
    std::vector<std::pair<std::int64_t, std::vector<Received>>> by_region;
    std::unordered_map<std::int64_t, std::size_t> where;
    // Negative ids receive nothing, so neither the outside nor pixels without a region get rings.
    auto give = [&](std::int64_t id, const Subpath* path, bool closed) {
        if (id < 0) return;
        auto [it, added] = where.try_emplace(id, by_region.size());
        if (added) by_region.emplace_back(id, std::vector<Received>{});
        by_region[it->second].second.push_back(Received{path, closed});
    };
    for (std::size_t i = 0; i < m; ++i) {
        if ((i & 1023) == 0) core::check_interrupt();
        const Subpath& fwd = fitted[i];
        if (fwd.segs.empty()) continue;
        // reversed has its full size from the beginning and never grows, so the pointers handed
        // out below stay valid.
        reversed[i] = _reverse(fwd.start, fwd.segs);
        give(chains[i].left, &fwd, chains[i].closed);
        give(chains[i].right, &reversed[i], chains[i].closed);
    }

    RegionRings rings;
    for (const auto& [id, got] : by_region) {
        core::check_interrupt();
        // This reference is good only until another id is added, which happens no earlier than the
        // next turn of the loop.
        std::vector<Subpath>& out = rings.at_or_add(id);
        std::vector<const Subpath*> open;
        for (const Received& r : got) {
            if (r.closed)
                out.push_back(*r.path);
            else
                open.push_back(r.path);
        }
        std::unordered_map<Key, std::vector<std::size_t>, KeyHash, KeyEq> starts;
        // Indices are added in rising order, so the first unused one in a list is the piece that
        // arrived earliest.
        for (std::size_t i = 0; i < open.size(); ++i) starts[detail::key(open[i]->start)].push_back(i);
        std::vector<char> used(open.size(), 0);

        for (std::size_t s0 = 0; s0 < open.size(); ++s0) {
            if (used[s0]) continue;
            used[s0] = 1;
            Subpath ring{open[s0]->start, open[s0]->segs};
            const Key start_key = detail::key(ring.start);
            Key end = detail::key(end_of(ring.segs, ring.start));
            std::size_t guard = 0;
            // A piece that starts and ends at the same junction is already closed and skips this
            // loop. Otherwise each turn uses up one piece or stops, and the guard caps the number
            // of turns as well.
            while (!KeyEq{}(end, start_key) && guard < open.size() + 1) {
                ++guard;
                auto it = starts.find(end);
                if (it == starts.end()) break;
                std::size_t j = open.size();
                for (std::size_t c : it->second)
                    if (!used[c]) {
                        j = c;
                        break;
                    }
                // Pieces do start here, but all are used; the ring is kept open as it stands.
                if (j == open.size()) break;
                used[j] = 1;
                // Only the segments are appended. The piece's own start is dropped, so its first
                // segment now begins at the ring's current end, which has the same rounded key.
                ring.segs.insert(ring.segs.end(), open[j]->segs.begin(), open[j]->segs.end());
                end = detail::key(end_of(ring.segs, ring.start));
            }
            out.push_back(std::move(ring));
        }
    }
    return rings;
}

}  // namespace velkin::tracing::abut
