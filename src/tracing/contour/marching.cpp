// Marching squares with a fixed case order, a mean-value saddle rule and
// rings chained through shared grid edges.
#include "tracing/contour/marching.h"

#include <algorithm>
#include <array>
#include <iterator>
#include <cmath>
#include <limits>

#include "core/errors.h"
#include "core/parallel.h"

namespace velkin::tracing::contour {

namespace detail {

std::int64_t edge_id(char which, std::int64_t i, std::int64_t j, std::int64_t H, std::int64_t W) {
    switch (which) {
        case 'T': return i * W + j;
        case 'B': return (i + 1) * W + j;
        case 'L': return H * W + i * W + j;
        default: return H * W + i * W + j + 1;
    }
}

}  // namespace detail

namespace {

struct Side2 {
    char from;
    char to;
};

// The directed segment of every unambiguous case (entering side, leaving
// side), inside corners on the right; cases 0 and 15 have none, 5 and 10
// are the saddles.
constexpr std::array<int, 12> CASE_ORDER = {1, 2, 3, 4, 6, 7, 8, 9, 11, 12, 13, 14};

constexpr Side2 case_segment(int c) {
    switch (c) {
        case 1: return {'L', 'B'};
        case 2: return {'B', 'R'};
        case 3: return {'L', 'R'};
        case 4: return {'R', 'T'};
        case 6: return {'B', 'T'};
        case 7: return {'L', 'T'};
        case 8: return {'T', 'L'};
        case 9: return {'T', 'B'};
        case 11: return {'T', 'R'};
        case 12: return {'R', 'L'};
        case 13: return {'R', 'B'};
        case 14: return {'B', 'L'};
        default: return {'?', '?'};
    }
}

// The two segments of a saddle, by whether its centre is inside.
constexpr std::array<Side2, 2> saddle_segments(int c, bool centre_inside) {
    if (c == 5) {
        if (centre_inside) return {Side2{'L', 'T'}, Side2{'R', 'B'}};
        return {Side2{'R', 'T'}, Side2{'L', 'B'}};
    }
    if (centre_inside) return {Side2{'T', 'R'}, Side2{'B', 'L'}};
    return {Side2{'T', 'L'}, Side2{'B', 'R'}};
}

// The segments' entering edges, mapped to their slot: open addressing on
// the edge id (ids are never negative; -1 marks a free place).
class EdgeIndex {
public:
    explicit EdgeIndex(std::size_t n) {
        std::size_t cap = 16;
        while (cap < 2 * n) cap *= 2;
        keys_.assign(cap, -1);
        slots_.assign(cap, 0);
        mask_ = cap - 1;
    }
    // The slot of `id`, added as `slot` when it is not there yet; a second
    // add of the same id keeps the first slot.
    std::size_t add(std::int64_t id, std::size_t slot) {
        std::size_t i = place(id);
        while (keys_[i] != -1 && keys_[i] != id) i = (i + 1) & mask_;
        if (keys_[i] == -1) {
            keys_[i] = id;
            slots_[i] = slot;
        }
        return slots_[i];
    }
    // The slot of `id`, or npos.
    std::size_t find(std::int64_t id) const {
        std::size_t i = place(id);
        while (keys_[i] != -1) {
            if (keys_[i] == id) return slots_[i];
            i = (i + 1) & mask_;
        }
        return npos;
    }
    static constexpr std::size_t npos = (std::size_t)-1;

private:
    std::size_t place(std::int64_t id) const {
        return (std::size_t)(((std::uint64_t)id * 0x9E3779B97F4A7C15ULL) >> 17) & mask_;
    }
    std::vector<std::int64_t> keys_;
    std::vector<std::size_t> slots_;
    std::size_t mask_ = 0;
};

// The cells that may hold a segment, row by row: cells(i, fn) calls
// fn(j0, j1) for sorted, disjoint column ranges of cell row i; every cell
// left out has four corners on one side of the level.
template <class T, class Cells>
std::vector<PointChain> extract(const raster::Image<T>& img, T level, Cells&& cells_of_row) {
    if (img.channels() != 1) throw core::ValueError("iso_contours needs a one-channel field");
    const std::int64_t H = img.height(), W = img.width();
    std::vector<PointChain> loops;
    if (H < 2 || W < 2) return loops;
    const T* f = img.data();
    auto at = [&](std::int64_t r, std::int64_t c) { return f[r * W + c]; };

    // Cells of every case, in row-major order (cells 0 and 15 are skipped):
    // bands of rows side by side, then each case's cells band after band.
    std::array<std::vector<std::int64_t>, 16> cells;
    {
        const std::int64_t rows = H - 1;
        const std::int64_t n_bands = std::max<std::int64_t>(1, std::min<std::int64_t>(64, rows / 128));
        std::vector<std::array<std::vector<std::int64_t>, 16>> band_cells((std::size_t)n_bands);
        core::parallel_for((std::size_t)n_bands, [&](std::size_t b) {
            auto& out = band_cells[b];
            for (std::int64_t i = rows * (std::int64_t)b / n_bands, i1 = rows * ((std::int64_t)b + 1) / n_bands; i < i1;
                 ++i) {
                const T* top = f + i * W;
                const T* bot = top + W;
                cells_of_row(i, [&](std::int64_t j0, std::int64_t j1) {
                    for (std::int64_t j = j0; j < j1; ++j) {
                        const int tl = top[j] >= level, tr = top[j + 1] >= level;
                        const int br = bot[j + 1] >= level, bl = bot[j] >= level;
                        const int c = 8 * tl + 4 * tr + 2 * br + bl;
                        if (c != 0 && c != 15) out[c].push_back(i * (W - 1) + j);
                    }
                });
            }
        });
        if (n_bands == 1) {
            cells = std::move(band_cells[0]);
        } else {
            for (int c = 1; c < 15; ++c) {
                std::size_t total = 0;
                for (const auto& bc : band_cells) total += bc[c].size();
                cells[c].reserve(total);
                for (const auto& bc : band_cells) cells[c].insert(cells[c].end(), bc[c].begin(), bc[c].end());
            }
        }
    }

    std::vector<std::int64_t> frm, to;
    auto append = [&](const std::vector<std::int64_t>& list, Side2 seg) {
        for (std::int64_t cell : list) {
            const std::int64_t i = cell / (W - 1), j = cell % (W - 1);
            frm.push_back(detail::edge_id(seg.from, i, j, H, W));
            to.push_back(detail::edge_id(seg.to, i, j, H, W));
        }
    };
    for (int c : CASE_ORDER) append(cells[c], case_segment(c));
    for (int c : {5, 10}) {
        if (cells[c].empty()) continue;
        std::vector<std::int64_t> in, out;
        for (std::int64_t cell : cells[c]) {
            const std::int64_t i = cell / (W - 1), j = cell % (W - 1);
            // Summed in the field's precision, in this order.
            const T centre = (T)((T)((T)(at(i, j) + at(i, j + 1)) + at(i + 1, j)) + at(i + 1, j + 1)) / (T)4;
            (centre >= level ? in : out).push_back(cell);
        }
        for (Side2 seg : saddle_segments(c, true)) append(in, seg);
        for (Side2 seg : saddle_segments(c, false)) append(out, seg);
    }

    // Every entering edge leads to the leaving edge of its segment; when an
    // edge entered twice, the later segment counts.
    const std::size_t n = frm.size();
    EdgeIndex index(n);
    std::vector<std::int64_t> next(n);
    std::vector<char> seen(n, 0);
    std::vector<std::size_t> slot_of(n);
    for (std::size_t k = 0; k < n; ++k) {
        const std::size_t slot = index.add(frm[k], k);
        slot_of[k] = slot;
        next[slot] = to[k];
    }

    const std::int64_t HW = H * W;
    auto position = [&](std::int64_t id) -> Point {
        if (id < HW) {
            const std::int64_t r = id / W, c = id % W;
            const T a = at(r, c), b = at(r, c + 1);
            const T t = (T)(level - a) / (T)(b - a);
            return Point{(double)c + (double)t, (double)r};
        }
        const std::int64_t v = id - HW;
        const std::int64_t r = v / W, c = v % W;
        const T a = at(r, c), b = at(r + 1, c);
        const T t = (T)(level - a) / (T)(b - a);
        return Point{(double)c, (double)r + (double)t};
    };

    std::vector<std::int64_t> ring;
    for (std::size_t k0 = 0; k0 < n; ++k0) {
        const std::size_t s0 = slot_of[k0];
        if (seen[s0]) continue;
        const std::int64_t e0 = frm[k0];
        ring.assign(1, e0);
        seen[s0] = 1;
        std::int64_t e = next[s0];
        bool closed = true;
        while (e != e0) {
            const std::size_t s = index.find(e);
            if (s == EdgeIndex::npos || seen[s]) {
                closed = false;
                break;
            }
            ring.push_back(e);
            seen[s] = 1;
            e = next[s];
        }
        if (closed && ring.size() >= 4) {
            PointChain pts;
            pts.reserve(ring.size());
            for (std::int64_t id : ring) pts.push_back(position(id));
            loops.push_back(std::move(pts));
        }
    }
    return loops;
}

// The level in single precision; beyond the float range it becomes an
// infinity rather than an out-of-range conversion.
float level_as_float(double level) {
    if (std::isnan(level)) return std::numeric_limits<float>::quiet_NaN();
    if (level > (double)std::numeric_limits<float>::max()) return std::numeric_limits<float>::infinity();
    if (level < -(double)std::numeric_limits<float>::max()) return -std::numeric_limits<float>::infinity();
    return (float)level;
}

template <class T>
std::vector<PointChain> extract_all(const raster::Image<T>& img, T level) {
    const std::int64_t W = img.width();
    return extract(img, level, [W](std::int64_t, const auto& fn) { fn(0, W - 1); });
}

}  // namespace

std::vector<PointChain> iso_contours(const raster::ImageF& f, double level) {
    return extract_all<float>(f, level_as_float(level));
}

std::vector<PointChain> iso_contours_near(const raster::ImageF& f, double level,
                                         const std::vector<std::vector<SampleSpan>>& spans) {
    if (f.channels() == 1 && spans.size() != (std::size_t)f.height())
        throw core::ValueError("iso_contours_near needs the spans of every row");
    const std::int64_t W = f.width();
    auto cells = [&](std::int64_t i, const auto& fn) {
        // Cells j with a corner in a span [a, b) of row i or i + 1: a - 1 <= j < b.
        thread_local std::vector<SampleSpan> both;  // the rows' spans merged (bands of rows run side by side)
        const auto& up = spans[(std::size_t)i];
        const auto& down = spans[(std::size_t)i + 1];
        both.clear();
        std::merge(up.begin(), up.end(), down.begin(), down.end(), std::back_inserter(both),
                   [](const SampleSpan& a, const SampleSpan& b) { return a.c0 < b.c0; });
        std::int64_t j0 = 0, j1 = -1;  // the range being gathered
        for (const SampleSpan& sp : both) {
            const std::int64_t a = std::max<std::int64_t>((std::int64_t)sp.c0 - 1, 0);
            const std::int64_t b = std::min<std::int64_t>(sp.c1, W - 1);
            if (a >= b) continue;
            if (j1 >= a) {
                j1 = std::max(j1, b);
                continue;
            }
            if (j1 > j0) fn(j0, j1);
            j0 = a;
            j1 = b;
        }
        if (j1 > j0) fn(j0, j1);
    };
    return extract<float>(f, level_as_float(level), cells);
}

std::vector<PointChain> iso_contours(const raster::ImageD& f, double level) {
    return extract_all<double>(f, level);
}

}  // namespace velkin::tracing::contour
