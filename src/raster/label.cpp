// Connected components by runs and union-find.
//
// Each row is cut into runs of pixels of one class; every run gets a
// provisional number in raster order and is united with the touching runs of
// the row above (overlapping columns for 4-connectivity, overlapping or
// diagonally adjacent for 8-connectivity). A union keeps the smaller number as
// the root, so a component's root is its first run in raster order and the
// final numbers, handed out in root order, follow the components' first
// pixels.
#include "raster/label.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <vector>

namespace velkin::raster {

namespace {

constexpr std::int64_t SKIP = std::numeric_limits<std::int64_t>::min();

struct RowRun {
    int c0, c1;  // columns [c0, c1)
    std::int32_t id;
    std::int64_t key;
};

struct UnionFind {
    std::vector<std::int32_t> parent;

    std::int32_t add() {
        if (parent.size() >= (std::size_t)std::numeric_limits<std::int32_t>::max() - 1)
            throw core::MemoryError("too many components to number");
        parent.push_back((std::int32_t)parent.size());
        return parent.back();
    }
    std::int32_t find(std::int32_t x) {
        while (parent[x] != x) {
            parent[x] = parent[parent[x]];
            x = parent[x];
        }
        return x;
    }
    void unite(std::int32_t a, std::int32_t b) {
        a = find(a);
        b = find(b);
        if (a < b)
            parent[b] = a;
        else if (b < a)
            parent[a] = b;
    }
};

// Labels the pixels of a one-channel image by `key` (SKIP = not labelled;
// neighbours join when their keys are equal). Writes the final numbers into
// `out` and returns the count; `first_key` receives each component's key.
template <class T, class Key>
int label_runs(const Image<T>& img, Connectivity conn, Key key, ImageI& out, std::vector<std::int64_t>* first_key) {
    const int h = img.height(), w = img.width();
    out = ImageI(h, w);
    UnionFind uf;
    std::vector<std::int64_t> keys;
    std::vector<RowRun> prev, cur;
    const int reach = conn == Connectivity::Eight ? 1 : 0;
    for (int r = 0; r < h; ++r) {
        const T* src = img.row(r);
        std::int32_t* dst = out.row(r);
        cur.clear();
        int c = 0;
        while (c < w) {
            const std::int64_t k = key(src[c]);
            int e = c + 1;
            while (e < w && key(src[e]) == k) ++e;
            if (k != SKIP) {
                const std::int32_t id = uf.add();
                keys.push_back(k);
                cur.push_back(RowRun{c, e, id, k});
                std::fill(dst + c, dst + e, id);
            } else {
                std::fill(dst + c, dst + e, -1);
            }
            c = e;
        }
        // Runs of both rows are sorted by column: walk them together.
        std::size_t j = 0;
        for (const RowRun& run : cur) {
            while (j < prev.size() && prev[j].c1 + reach <= run.c0) ++j;
            for (std::size_t q = j; q < prev.size() && prev[q].c0 < run.c1 + reach; ++q)
                if (prev[q].key == run.key) uf.unite(prev[q].id, run.id);
        }
        std::swap(prev, cur);
    }
    const std::size_t n_runs = uf.parent.size();
    std::vector<std::int32_t> final_id(n_runs);
    int count = 0;
    if (first_key) first_key->clear();
    for (std::size_t i = 0; i < n_runs; ++i) {
        const std::int32_t p = uf.parent[i];
        if (p == (std::int32_t)i) {
            final_id[i] = ++count;
            if (first_key) first_key->push_back(keys[i]);
        } else {
            final_id[i] = final_id[p];  // p < i, already final
        }
    }
    for (std::size_t i = 0; i < out.size(); ++i) {
        const std::int32_t id = out[i];
        out[i] = id < 0 ? 0 : final_id[id];
    }
    return count;
}

void check_one_channel(int channels) {
    if (channels != 1) throw core::ValueError("labelling needs a one-channel image");
}

}  // namespace

Labels label(const Mask& m, Connectivity conn) {
    check_one_channel(m.channels());
    Labels res;
    res.count = label_runs(
        m, conn, [](std::uint8_t v) -> std::int64_t { return v ? 1 : SKIP; }, res.labels, nullptr);
    return res;
}

ValueLabels label_values(const ImageI& img, Connectivity conn, std::optional<std::int32_t> skip) {
    check_one_channel(img.channels());
    ValueLabels res;
    std::vector<std::int64_t> keys;
    const bool has_skip = skip.has_value();
    const std::int32_t skip_v = skip.value_or(0);
    res.count = label_runs(
        img, conn,
        [&](std::int32_t v) -> std::int64_t { return has_skip && v == skip_v ? SKIP : (std::int64_t)v; },
        res.labels, &keys);
    res.values.assign(keys.begin(), keys.end());
    return res;
}

std::vector<Box> find_objects(const ImageI& labels, int count) {
    check_one_channel(labels.channels());
    std::vector<Box> boxes(std::max(count, 0));
    std::vector<char> seen(boxes.size(), 0);
    for (int r = 0; r < labels.height(); ++r) {
        const std::int32_t* row = labels.row(r);
        for (int c = 0; c < labels.width(); ++c) {
            const std::int32_t v = row[c];
            if (v <= 0 || v > count) continue;
            Box& b = boxes[v - 1];
            if (!seen[v - 1]) {
                seen[v - 1] = 1;
                b = Box{r, c, r + 1, c + 1};
                continue;
            }
            b.r1 = r + 1;
            b.c0 = std::min(b.c0, c);
            b.c1 = std::max(b.c1, c + 1);
        }
    }
    return boxes;
}

std::vector<long long> label_sizes(const ImageI& labels, int count) {
    std::vector<long long> sizes((std::size_t)std::max(count, 0) + 1, 0);
    for (std::size_t i = 0; i < labels.size(); ++i) {
        const std::int32_t v = labels[i];
        if (v >= 0 && v <= count) ++sizes[v];
    }
    return sizes;
}

Mask fill_holes(const Mask& m, Connectivity background) {
    check_one_channel(m.channels());
    const int h = m.height(), w = m.width();
    ImageI bg;
    const int n = label_runs(
        m, background, [](std::uint8_t v) -> std::int64_t { return v ? SKIP : 1; }, bg, nullptr);
    // Background components that reach the border stay background.
    std::vector<char> open(n + 1, 0);
    if (h > 0 && w > 0) {
        for (int c = 0; c < w; ++c) {
            open[bg(0, c)] = 1;
            open[bg(h - 1, c)] = 1;
        }
        for (int r = 0; r < h; ++r) {
            open[bg(r, 0)] = 1;
            open[bg(r, w - 1)] = 1;
        }
    }
    Mask out(h, w);
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = (m[i] != 0 || !open[bg[i]]) ? 1 : 0;
    return out;
}

}  // namespace velkin::raster
