// Ring assembly: every fitted border chain goes forwards to the region on
// its left and reversed to the region on its right; a closed chain is a
// ring by itself, the open chains of a region are joined end to start
// into closed rings by matching their end points on coordinates rounded to
// 6 decimals. Two neighbours thus carry exactly the same curve along their
// common border, once in each direction.
#pragma once

#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/shapes.h"
#include "tracing/abut/cracks.h"

namespace velkin::tracing::abut {

// Region id -> that region's rings (outer borders and holes together), in
// the order the ids were first added. Lookups by id go through an index;
// iteration always follows the insertion order.
class RegionRings {
public:
    struct Entry {
        std::int64_t id = 0;
        std::vector<Subpath> rings;
        friend bool operator==(const Entry&, const Entry&) = default;
    };

    // The rings of id, created empty (at the end of the order) when absent.
    std::vector<Subpath>& at_or_add(std::int64_t id) {
        auto [it, added] = index_.try_emplace(id, entries_.size());
        if (added) entries_.push_back(Entry{id, {}});
        return entries_[it->second].rings;
    }
    // The rings of id, or nullptr when the id is absent.
    const std::vector<Subpath>* find(std::int64_t id) const {
        auto it = index_.find(id);
        return it == index_.end() ? nullptr : &entries_[it->second].rings;
    }
    bool contains(std::int64_t id) const { return index_.count(id) != 0; }
    std::size_t size() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }
    const std::vector<Entry>& entries() const { return entries_; }
    auto begin() const { return entries_.begin(); }
    auto end() const { return entries_.end(); }

    friend bool operator==(const RegionRings& a, const RegionRings& b) { return a.entries_ == b.entries_; }

private:
    std::vector<Entry> entries_;
    std::unordered_map<std::int64_t, std::size_t> index_;
};

// The Subpath (start, segs) walked backwards: it starts where the input
// ends, its segments come in reverse order, each ending where its input
// segment began; a cubic's control points swap, any other kind becomes a
// one-point line. No segments: (start, empty list). A segment without
// points -> ValueError.
Subpath _reverse(const Point& start, const std::vector<Segment>& segs);

// The rings of every region id >= 0 that borders a chain with a non-empty
// fit. fitted[i] is the fit of chains[i] in the chain's own direction
// (entries beyond the shorter list are ignored; only left, right and
// closed of a chain are read). Ids come in the order first met (chain
// order, left before right); a region's closed chains come first in chain
// order, then its joined rings in the order of their first piece. Where
// several free pieces start at a ring's current end, the one that arrived
// first is taken. A ring whose pieces do not come back to its start is
// kept as it is (implicitly closed). Neither input is changed. A segment
// without points -> ValueError.
RegionRings region_rings(const std::vector<CrackChain>& chains, const std::vector<Subpath>& fitted);

namespace detail {

// The joining key of a point: each coordinate rounded to 6 decimal places
// (correctly rounded from its exact binary value, exact ties to even), as
// a double. Keys compare by value (-0.0 equals 0.0).
std::pair<double, double> key(const Point& pt);

}  // namespace detail

}  // namespace velkin::tracing::abut
