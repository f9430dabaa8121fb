// The components of every label at once, by row runs and union-find.
//
// Each row is cut into runs of one in-range label (rows are independent, so
// blocks of rows are cut on several threads). A run joins the runs of the
// row above that carry its label and overlap it or touch it diagonally.
// Unions always make the smaller run number the root, so whatever order the
// unions come in, a component's root is its first run in raster order: the
// blocks of rows are united on several threads, each inside its own rows,
// and the seams between blocks afterwards. Final numbers are handed out in
// root order, which is the raster order of the components' first pixels.
// Sizes and boxes come from the runs; the id image is written row by row.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <unordered_map>
#include <vector>

#include "core/interrupt.h"
#include "core/parallel.h"
#include "tracing/cleanup/blend_bands.h"
#include "tracing/cleanup/common.h"

namespace velkin::tracing::cleanup {

using raster::Box;

namespace {

// Vectors whose fresh elements are left unset (every one is written
// before it is read), so that their pages are first touched by the threads
// that fill them.
template <class T>
using Unset = std::vector<T, raster::DefaultInitAllocator<T>>;

struct LabelRun {
    int r, c0, c1;  // row, columns [c0, c1)
    std::int32_t label;
};

std::int32_t find_root(Unset<std::int32_t>& parent, std::int32_t x) {
    while (parent[(std::size_t)x] != x) {
        const std::int32_t p = parent[(std::size_t)parent[(std::size_t)x]];
        parent[(std::size_t)x] = p;
        x = p;
    }
    return x;
}

void unite(Unset<std::int32_t>& parent, std::int32_t a, std::int32_t b) {
    a = find_root(parent, a);
    b = find_root(parent, b);
    if (a < b)
        parent[(std::size_t)b] = a;
    else if (b < a)
        parent[(std::size_t)a] = b;
}

// Unites the runs of row r (runs [cur0, cur1)) with those of row r - 1
// (runs [prev0, prev1)), 8-connected, equal labels only.
void join_rows(const Unset<LabelRun>& runs, Unset<std::int32_t>& parent, std::size_t prev0,
               std::size_t prev1, std::size_t cur0, std::size_t cur1) {
    std::size_t q = prev0;
    for (std::size_t k = cur0; k < cur1; ++k) {
        const LabelRun& run = runs[k];
        while (q < prev1 && runs[q].c1 + 1 <= run.c0) ++q;
        for (std::size_t t = q; t < prev1 && runs[t].c0 < run.c1 + 1; ++t)
            if (runs[t].label == run.label) unite(parent, (std::int32_t)t, (std::int32_t)k);
    }
}

}  // namespace

namespace {

// The runs of every row and their final component numbers.
struct RunTable {
    int h = 0, w = 0, n_blocks = 1;
    std::vector<int> block_row;
    Unset<LabelRun> runs;
    std::vector<std::size_t> row_first;
    Unset<std::int32_t> final_id;
};

// Components of the runs that cut_row(r, push) hands over for every row r
// (push(c0, c1, label) in column order, labels >= 0): count, label, size
// and box into `out` (its id image is left alone).
template <class CutRow>
void component_runs(int h, int w, CutRow cut_row, RunTable& t, Components& out) {
    t.h = h;
    t.w = w;
    out.count = 0;
    out.label.clear();
    out.size.clear();
    out.box.clear();
    t.runs.clear();
    t.final_id.clear();
    t.row_first.assign((std::size_t)h + 1, 0);
    if (h == 0 || w == 0) return;

    // Blocks of rows, cut on several threads.
    const int n_blocks = std::max(1, std::min(h, 4 * core::thread_budget()));
    t.n_blocks = n_blocks;
    t.block_row.assign((std::size_t)n_blocks + 1, 0);
    for (int b = 0; b <= n_blocks; ++b) t.block_row[(std::size_t)b] = (int)((long long)h * b / n_blocks);
    std::vector<std::vector<LabelRun>> block_runs((std::size_t)n_blocks);
    core::parallel_for((std::size_t)n_blocks, [&](std::size_t b) {
        std::vector<LabelRun>& mine = block_runs[b];
        for (int r = t.block_row[b]; r < t.block_row[b + 1]; ++r)
            cut_row(r, [&](int c0, int c1, std::int32_t v) { mine.push_back(LabelRun{r, c0, c1, v}); });
    });
    // Run numbers in raster order; the first run of every row.
    std::vector<std::size_t> block_first((std::size_t)n_blocks + 1, 0);
    for (int b = 0; b < n_blocks; ++b)
        block_first[(std::size_t)b + 1] = block_first[(std::size_t)b] + block_runs[(std::size_t)b].size();
    const std::size_t n_runs = block_first[(std::size_t)n_blocks];
    if (n_runs >= (std::size_t)INT32_MAX - 1) throw core::MemoryError("too many components to number");
    Unset<LabelRun>& runs = t.runs;
    runs.resize(n_runs);
    std::vector<std::size_t>& row_first = t.row_first;
    row_first[(std::size_t)h] = n_runs;
    // Every block copies its runs into place, notes the first run of each
    // of its rows, and unites its runs inside its own rows.
    Unset<std::int32_t> parent(n_runs);
    core::parallel_for((std::size_t)n_blocks, [&](std::size_t b) {
        const std::size_t k0 = block_first[b], k1 = block_first[b + 1];
        std::copy(block_runs[b].begin(), block_runs[b].end(), runs.begin() + (std::ptrdiff_t)k0);
        std::vector<LabelRun>().swap(block_runs[b]);
        std::size_t k = k0;
        for (int r = t.block_row[b]; r < t.block_row[b + 1]; ++r) {
            row_first[(std::size_t)r] = k;
            while (k < k1 && runs[k].r == r) ++k;
        }
        for (k = k0; k < k1; ++k) parent[k] = (std::int32_t)k;
        // The row after the block starts where the block's runs end.
        const int r_end = t.block_row[b + 1];
        for (int r = t.block_row[b] + 1; r < r_end; ++r)
            join_rows(runs, parent, row_first[(std::size_t)r - 1], row_first[(std::size_t)r], row_first[(std::size_t)r],
                      r + 1 == r_end ? k1 : row_first[(std::size_t)r + 1]);
    });
    // Then across the seams.
    for (int b = 1; b < n_blocks; ++b) {
        const int r = t.block_row[(std::size_t)b];
        if (r <= 0 || r >= h) continue;
        join_rows(runs, parent, row_first[(std::size_t)r - 1], row_first[(std::size_t)r], row_first[(std::size_t)r],
                  row_first[(std::size_t)r + 1]);
    }

    // Final numbers in root order. A parent always has a smaller number
    // than its child, so every block finds the roots of its runs in order
    // and counts its roots; the roots are numbered block after block, as
    // one raster-order pass numbers them. A run whose parent lies in an
    // earlier block is followed up to its root (the parents are only read
    // now); such a root gets a slot of the block, which its children in the
    // block take over: top holds a run's root in the block, or -1 - slot.
    Unset<std::int32_t>& final_id = t.final_id;
    final_id.resize(n_runs);
    Unset<std::int32_t> top(n_runs);
    std::vector<int> n_roots((std::size_t)n_blocks + 1, 0);
    // Sizes and boxes from the runs (sums and extremes: any order gives the
    // same). A block fills in the components whose root it holds; its runs
    // of components rooted in earlier blocks are summed apart, by slot, and
    // added in afterwards.
    struct Part {
        std::int32_t root;
        long long size;
        int r1, c0, c1;
    };
    std::vector<std::vector<Part>> parts((std::size_t)n_blocks);
    core::parallel_for((std::size_t)n_blocks, [&](std::size_t b) {
        const std::size_t k0 = block_first[b], k1 = block_first[b + 1];
        std::vector<Part>& mine = parts[b];
        std::unordered_map<std::int32_t, std::int32_t> slot;
        int roots = 0;
        for (std::size_t k = k0; k < k1; ++k) {
            if (((k - k0) & 0xFFFF) == 0) core::check_interrupt();
            std::int32_t p = parent[k];
            if (p == (std::int32_t)k) {
                ++roots;
            } else if ((std::size_t)p >= k0) {
                p = top[(std::size_t)p];
            } else {
                while (parent[(std::size_t)p] != p) p = parent[(std::size_t)p];
                const auto at = slot.emplace(p, (std::int32_t)mine.size());
                if (at.second)
                    mine.push_back(Part{p, 0, 0, std::numeric_limits<int>::max(), std::numeric_limits<int>::min()});
                p = -1 - at.first->second;
            }
            top[k] = p;
        }
        n_roots[b + 1] = roots;
    });
    for (int b = 0; b < n_blocks; ++b) n_roots[(std::size_t)b + 1] += n_roots[(std::size_t)b];
    const int count = n_roots[(std::size_t)n_blocks];
    out.label.resize((std::size_t)count);
    out.size.assign((std::size_t)count, 0);
    out.box.resize((std::size_t)count);
    core::parallel_for((std::size_t)n_blocks, [&](std::size_t b) {
        const std::size_t k0 = block_first[b], k1 = block_first[b + 1];
        std::vector<Part>& mine = parts[b];
        std::int32_t next = n_roots[b];
        for (std::size_t k = k0; k < k1; ++k) {
            if (((k - k0) & 0xFFFF) == 0) core::check_interrupt();
            const LabelRun& run = runs[k];
            const std::int32_t p = top[k];
            if (p < 0) {
                Part& q = mine[(std::size_t)(-1 - p)];
                q.size += run.c1 - run.c0;
                q.r1 = run.r + 1;
                q.c0 = std::min(q.c0, run.c0);
                q.c1 = std::max(q.c1, run.c1);
                continue;
            }
            if (p == (std::int32_t)k) {
                final_id[k] = ++next;
                const std::size_t c = (std::size_t)next - 1;
                out.label[c] = run.label;
                out.box[c] = Box{run.r, run.c0, run.r + 1, run.c1};
            } else {
                final_id[k] = final_id[(std::size_t)p];
            }
            const std::size_t c = (std::size_t)final_id[k] - 1;
            out.size[c] += run.c1 - run.c0;
            Box& bx = out.box[c];
            bx.r1 = run.r + 1;
            bx.c0 = std::min(bx.c0, run.c0);
            bx.c1 = std::max(bx.c1, run.c1);
        }
    });
    // The runs of components rooted in earlier blocks take their numbers.
    core::parallel_for((std::size_t)n_blocks, [&](std::size_t b) {
        const std::vector<Part>& mine = parts[b];
        if (mine.empty()) return;
        std::vector<std::int32_t> id(mine.size());
        for (std::size_t q = 0; q < mine.size(); ++q) id[q] = final_id[(std::size_t)mine[q].root];
        for (std::size_t k = block_first[b]; k < block_first[b + 1]; ++k)
            if (top[k] < 0) final_id[k] = id[(std::size_t)(-1 - top[k])];
    });
    for (const std::vector<Part>& ps : parts)
        for (const Part& q : ps) {
            const std::size_t c = (std::size_t)final_id[(std::size_t)q.root] - 1;
            out.size[c] += q.size;
            Box& bx = out.box[c];
            bx.r1 = std::max(bx.r1, q.r1);
            bx.c0 = std::min(bx.c0, q.c0);
            bx.c1 = std::max(bx.c1, q.c1);
        }
    out.count = count;
}

// The id image of a run table, rows on several threads.
void write_ids(const RunTable& t, raster::ImageI& id) {
    if (id.height() != t.h || id.width() != t.w || id.channels() != 1) id = raster::ImageI(t.h, t.w, 1, raster::unfilled);
    if (t.h == 0 || t.w == 0) return;
    core::parallel_for((std::size_t)t.n_blocks, [&](std::size_t b) {
        for (int r = t.block_row[b]; r < t.block_row[b + 1]; ++r) {
            std::int32_t* dst = id.row(r);
            int c = 0;
            for (std::size_t k = t.row_first[(std::size_t)r]; k < t.row_first[(std::size_t)r + 1]; ++k) {
                std::memset(dst + c, 0, (std::size_t)(t.runs[k].c0 - c) * sizeof(std::int32_t));
                std::fill(dst + t.runs[k].c0, dst + t.runs[k].c1, t.final_id[k]);
                c = t.runs[k].c1;
            }
            std::memset(dst + c, 0, (std::size_t)(t.w - c) * sizeof(std::int32_t));
        }
    });
}

// Runs of one in-range label along row r.
struct CutLabels {
    const LabelImage& lbl;
    int n_labels;
    template <class Push>
    void operator()(int r, Push push) const {
        const std::int32_t* src = lbl.row(r);
        const int w = lbl.width();
        int c = 0;
        while (c < w) {
            const std::int32_t v = src[c];
            const int e = same_run_end(src, c, w);
            if (v >= 0 && v < n_labels) push(c, e, v);
            c = e;
        }
    }
};

}  // namespace

void label_components(const LabelImage& lbl, int n_labels, Components& out) {
    RunTable t;
    component_runs(lbl.height(), lbl.width(), CutLabels{lbl, n_labels}, t, out);
    write_ids(t, out.id);
}

void mark_small_components(const LabelImage& lbl, int n_labels, double max_size, raster::Mask& out) {
    RunTable t;
    Components comps;
    component_runs(lbl.height(), lbl.width(), CutLabels{lbl, n_labels}, t, comps);
    if (out.height() != lbl.height() || out.width() != lbl.width() || out.channels() != 1)
        out = raster::Mask(lbl.height(), lbl.width(), 1, raster::unfilled);
    if (t.h == 0 || t.w == 0) return;
    std::vector<std::uint8_t> small((std::size_t)comps.count + 1, 0);
    for (int c = 1; c <= comps.count; ++c) small[(std::size_t)c] = (double)comps.size[(std::size_t)c - 1] <= max_size;
    core::parallel_for((std::size_t)t.n_blocks, [&](std::size_t b) {
        for (int r = t.block_row[b]; r < t.block_row[b + 1]; ++r) {
            std::uint8_t* dst = out.row(r);
            std::fill(dst, dst + t.w, 0);
            for (std::size_t k = t.row_first[(std::size_t)r]; k < t.row_first[(std::size_t)r + 1]; ++k)
                if (small[(std::size_t)t.final_id[k]]) std::fill(dst + t.runs[k].c0, dst + t.runs[k].c1, 1);
        }
    });
}

namespace {

// Runs of one in-range label along row r over the pixels outside every body
// or on an island.
struct CutLoose {
    const LabelImage& lbl;
    int n_labels;
    const BodyMap& body;
    const raster::Mask* island;
    template <class Push>
    void operator()(int r, Push push) const {
        const int w = lbl.width();
        const std::int32_t* src = lbl.row(r);
        const std::int16_t* bd = body.row(r);
        const std::uint8_t* isl = island ? island->row(r) : nullptr;
        auto key = [&](int c) -> std::int32_t {
            const std::int32_t v = src[c];
            return (v >= 0 && v < n_labels && (bd[c] < 0 || (isl && isl[c]))) ? v : -1;
        };
        int c = 0;
        while (c < w) {
            // Body pixels off every island are passed over eight at a time.
            if (c + 8 <= w) {
                std::uint64_t bw[2], iw = 0;
                std::memcpy(bw, bd + c, sizeof bw);
                if (isl) std::memcpy(&iw, isl + c, sizeof iw);
                if (((bw[0] | bw[1]) & 0x8000800080008000ull) == 0 && iw == 0) {
                    c += 8;
                    continue;
                }
            }
            const std::int32_t v = key(c);
            if (v < 0) {
                ++c;
                continue;
            }
            int e = c + 1;
            while (e < w && key(e) == v) ++e;
            push(c, e, v);
            c = e;
        }
    }
};

void check_loose_shapes(const LabelImage& lbl, const BodyMap& body, const raster::Mask* island) {
    const int h = lbl.height(), w = lbl.width();
    if (body.height() != h || body.width() != w || (island && (island->height() != h || island->width() != w)))
        throw core::ValueError("body map and island mask must have the label image's shape");
}

// The components of a run table of fewer than `below` pixels, in the order
// of components_by_label, each with its runs in raster order.
void collect_small(const RunTable& t, const Components& comps, long long below, std::vector<SmallComponent>& out) {
    out.clear();
    // Runs of every small component, in raster order.
    std::vector<std::size_t> first((std::size_t)comps.count + 2, 0);
    for (std::size_t k = 0; k < t.runs.size(); ++k) {
        if ((k & 0xFFFF) == 0) core::check_interrupt();
        const std::size_t c = (std::size_t)t.final_id[k];
        if (comps.size[c - 1] < below) ++first[c + 1];
    }
    for (std::size_t c = 1; c < first.size(); ++c) first[c] += first[c - 1];
    std::vector<ComponentRun> runs(first.back());
    {
        std::vector<std::size_t> next(first.begin(), first.end() - 1);
        for (std::size_t k = 0; k < t.runs.size(); ++k) {
            if ((k & 0xFFFF) == 0) core::check_interrupt();
            const std::size_t c = (std::size_t)t.final_id[k];
            if (comps.size[c - 1] < below) runs[next[c]++] = ComponentRun{t.runs[k].r, t.runs[k].c0, t.runs[k].c1};
        }
    }
    for (int c : components_by_label(comps)) {
        const std::size_t ci = (std::size_t)c;
        if (comps.size[ci - 1] >= below) continue;
        SmallComponent sc;
        sc.label = comps.label[ci - 1];
        sc.size = comps.size[ci - 1];
        sc.box = comps.box[ci - 1];
        sc.runs.assign(runs.begin() + (std::ptrdiff_t)first[ci], runs.begin() + (std::ptrdiff_t)first[ci + 1]);
        out.push_back(std::move(sc));
    }
}

}  // namespace

void label_loose_components(const LabelImage& lbl, int n_labels, const BodyMap& body, const raster::Mask* island,
                            Components& out) {
    check_loose_shapes(lbl, body, island);
    RunTable t;
    component_runs(lbl.height(), lbl.width(), CutLoose{lbl, n_labels, body, island}, t, out);
    write_ids(t, out.id);
}

namespace {

// Runs of one in-range label along row r over the set pixels of a mask.
struct CutMasked {
    const LabelImage& lbl;
    int n_labels;
    const raster::Mask& keep;
    template <class Push>
    void operator()(int r, Push push) const {
        const int w = lbl.width();
        const std::int32_t* src = lbl.row(r);
        const std::uint8_t* kp = keep.row(r);
        auto key = [&](int c) -> std::int32_t {
            const std::int32_t v = src[c];
            return (kp[c] && v >= 0 && v < n_labels) ? v : -1;
        };
        int c = 0;
        while (c < w) {
            // Unset pixels are passed over eight at a time.
            if (c + 8 <= w) {
                std::uint64_t kw;
                std::memcpy(&kw, kp + c, sizeof kw);
                if (kw == 0) {
                    c += 8;
                    continue;
                }
            }
            const std::int32_t v = key(c);
            if (v < 0) {
                ++c;
                continue;
            }
            int e = c + 1;
            while (e < w && key(e) == v) ++e;
            push(c, e, v);
            c = e;
        }
    }
};

}  // namespace

namespace detail {

void label_masked_components(const LabelImage& lbl, int n_labels, const raster::Mask& keep, Components& out) {
    if (keep.height() != lbl.height() || keep.width() != lbl.width() || keep.channels() != 1)
        throw core::ValueError("mask must have the label image's shape");
    RunTable t;
    component_runs(lbl.height(), lbl.width(), CutMasked{lbl, n_labels, keep}, t, out);
    write_ids(t, out.id);
}

}  // namespace detail

void loose_components(const LabelImage& lbl, int n_labels, const BodyMap& body, const raster::Mask* island,
                      std::vector<SmallComponent>& out) {
    check_loose_shapes(lbl, body, island);
    RunTable t;
    Components comps;
    component_runs(lbl.height(), lbl.width(), CutLoose{lbl, n_labels, body, island}, t, comps);
    collect_small(t, comps, std::numeric_limits<long long>::max(), out);
}

void small_components(const LabelImage& lbl, int n_labels, long long below, std::vector<SmallComponent>& out) {
    RunTable t;
    Components comps;
    component_runs(lbl.height(), lbl.width(), CutLabels{lbl, n_labels}, t, comps);
    collect_small(t, comps, below, out);
}

Components label_components(const LabelImage& lbl, int n_labels) {
    Components out;
    label_components(lbl, n_labels, out);
    return out;
}

std::vector<int> components_by_label(const Components& comps) {
    // A counting sort by label: within one label the numbers stay ascending,
    // as a stable sort leaves them.
    std::int32_t lo = 0, hi = -1;
    for (int c = 0; c < comps.count; ++c) {
        const std::int32_t v = comps.label[(std::size_t)c];
        if (c == 0 || v < lo) lo = v;
        if (c == 0 || v > hi) hi = v;
    }
    std::vector<int> order((std::size_t)comps.count);
    if (comps.count == 0) return order;
    if ((long long)hi - lo > 4LL * comps.count + 1024) {
        for (int c = 0; c < comps.count; ++c) order[(std::size_t)c] = c + 1;
        std::stable_sort(order.begin(), order.end(), [&](int a, int b) {
            return comps.label[(std::size_t)a - 1] < comps.label[(std::size_t)b - 1];
        });
        return order;
    }
    std::vector<std::size_t> start((std::size_t)((long long)hi - lo) + 2, 0);
    for (int c = 0; c < comps.count; ++c) ++start[(std::size_t)(comps.label[(std::size_t)c] - lo) + 1];
    for (std::size_t k = 1; k < start.size(); ++k) start[k] += start[k - 1];
    for (int c = 0; c < comps.count; ++c) order[start[(std::size_t)(comps.label[(std::size_t)c] - lo)]++] = c + 1;
    return order;
}

}  // namespace velkin::tracing::cleanup
