// Marching squares with a fixed case order, a mean-value saddle rule and
// rings chained through shared grid edges.
#include "tracing/contour/marching.h"

#include <array>
#include <cmath>
#include <limits>
#include <unordered_map>
#include <unordered_set>

#include "core/errors.h"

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

template <class T>
std::vector<PointChain> extract(const raster::Image<T>& img, T level) {
    if (img.channels() != 1) throw core::ValueError("iso_contours needs a one-channel field");
    const std::int64_t H = img.height(), W = img.width();
    std::vector<PointChain> loops;
    if (H < 2 || W < 2) return loops;
    const T* f = img.data();
    auto at = [&](std::int64_t r, std::int64_t c) { return f[r * W + c]; };

    // Cells of every case, in row-major order (cells 0 and 15 are skipped).
    std::array<std::vector<std::int64_t>, 16> cells;
    for (std::int64_t i = 0; i + 1 < H; ++i) {
        const T* top = f + i * W;
        const T* bot = top + W;
        for (std::int64_t j = 0; j + 1 < W; ++j) {
            const int tl = top[j] >= level, tr = top[j + 1] >= level;
            const int br = bot[j + 1] >= level, bl = bot[j] >= level;
            const int c = 8 * tl + 4 * tr + 2 * br + bl;
            if (c != 0 && c != 15) cells[c].push_back(i * (W - 1) + j);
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

    std::unordered_map<std::int64_t, std::int64_t> nxt;
    nxt.reserve(frm.size() * 2);
    for (std::size_t k = 0; k < frm.size(); ++k) nxt[frm[k]] = to[k];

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

    std::unordered_set<std::int64_t> seen;
    seen.reserve(frm.size() * 2);
    std::vector<std::int64_t> ring;
    for (std::int64_t e0 : frm) {
        if (seen.count(e0)) continue;
        ring.assign(1, e0);
        seen.insert(e0);
        auto it = nxt.find(e0);
        std::int64_t e = it->second;
        bool closed = true;
        while (e != e0) {
            auto nx = nxt.find(e);
            if (seen.count(e) || nx == nxt.end()) {
                closed = false;
                break;
            }
            ring.push_back(e);
            seen.insert(e);
            e = nx->second;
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

}  // namespace

std::vector<PointChain> iso_contours(const raster::ImageF& f, double level) {
    // The level in single precision; beyond the float range it becomes an
    // infinity rather than an out-of-range conversion.
    float lv;
    if (std::isnan(level))
        lv = std::numeric_limits<float>::quiet_NaN();
    else if (level > (double)std::numeric_limits<float>::max())
        lv = std::numeric_limits<float>::infinity();
    else if (level < -(double)std::numeric_limits<float>::max())
        lv = -std::numeric_limits<float>::infinity();
    else
        lv = (float)level;
    return extract<float>(f, lv);
}

std::vector<PointChain> iso_contours(const raster::ImageD& f, double level) {
    return extract<double>(f, level);
}

}  // namespace velkin::tracing::contour
