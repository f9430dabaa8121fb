#include "tracing/cleanup/unify_lines.h"

#include <algorithm>
#include <tuple>
#include <vector>

#include "core/parallel.h"
#include "raster/morphology.h"

namespace velkin::tracing::cleanup {

using raster::Box;
using raster::ImageF;
using raster::Mask;

namespace {

// A run of thin pixels [c0, c1) on row r, with its union-find parent, its
// own counts of i and j pixels (ni, nj) and, at a root, its piece's totals.
struct ThinRun {
    int r, c0, c1;
    std::int32_t parent;
    long long ni, nj;
    long long ti = 0, tj = 0;
};

std::size_t find(std::vector<ThinRun>& runs, std::size_t k) {
    while ((std::size_t)runs[k].parent != k) {
        runs[k].parent = runs[(std::size_t)runs[k].parent].parent;
        k = (std::size_t)runs[k].parent;
    }
    return k;
}

void unite(std::vector<ThinRun>& runs, std::size_t a, std::size_t b) {
    a = find(runs, a);
    b = find(runs, b);
    if (a < b)
        runs[b].parent = (std::int32_t)a;
    else if (b < a)
        runs[a].parent = (std::int32_t)b;
}

Box hull(const Box& a, const Box& b) {
    if (a.empty()) return b;
    if (b.empty()) return a;
    return Box{std::min(a.r0, b.r0), std::min(a.c0, b.c0), std::max(a.r1, b.r1), std::max(a.c1, b.c1)};
}

}  // namespace

bool unify_lines(LabelImage& lbl, const ImageF& rgb, int n_ink, double max_thick, double max_de) {
    if (!(max_de > 0.0) || !(max_thick > 0.0) || n_ink < 2) return false;

    // Ink colours and the pair list, fixed for the call.
    const std::vector<RgbSum> sums = label_rgb_sums(lbl, rgb, n_ink);
    std::vector<Lab64> lab((std::size_t)n_ink, Lab64{0.0, 0.0, 0.0});
    std::vector<long long> count((std::size_t)n_ink, 0);
    for (int k = 0; k < n_ink; ++k) {
        count[(std::size_t)k] = sums[(std::size_t)k].n;
        if (count[(std::size_t)k] > 0) lab[(std::size_t)k] = to_lab64(sums[(std::size_t)k].lab());
    }
    std::vector<std::tuple<double, int, int>> pairs;
    for (int i = 0; i < n_ink; ++i) {
        if (count[(std::size_t)i] == 0) continue;
        for (int j = i + 1; j < n_ink; ++j) {
            if (count[(std::size_t)j] == 0) continue;
            const double d = delta_e(lab[(std::size_t)i], lab[(std::size_t)j]);
            if (d < max_de) pairs.emplace_back(d, i, j);
        }
    }
    if (pairs.empty()) return false;
    std::sort(pairs.begin(), pairs.end());

    // Thin parts of every ink at once: an ink's pixels outside its own
    // opening. The map is refreshed around every change, so it always holds
    // the thin parts of the current label image.
    const Mask disk = raster::structure_disk(std::max(1.0, max_thick / 2.0));
    const int reach = disk.height() / 2;
    BodyMap body = solid_bodies(lbl, n_ink, disk);
    std::vector<Box> boxes = label_boxes(lbl, n_ink);
    DirtyTiles dirty(lbl.height(), lbl.width(), 2 * reach);
    std::vector<ThinRun> runs;
    // Per row and ink, the columns [thin_lo, thin_hi) that hold all of the
    // ink's thin pixels there (empty: lo >= hi): a pair's scan of its hull
    // reads only those of its two inks. Rows are brought up to date after
    // every change, as far as the refresh of the map reaches.
    const int H = lbl.height(), W = lbl.width();
    const std::size_t K = (std::size_t)n_ink;
    std::vector<int> thin_lo((std::size_t)H * K), thin_hi((std::size_t)H * K);
    auto thin_rows = [&](int r0, int r1) {
        for (int r = std::max(r0, 0); r < std::min(r1, H); ++r) {
            int* lo = &thin_lo[(std::size_t)r * K];
            int* hi = &thin_hi[(std::size_t)r * K];
            std::fill(lo, lo + K, W);
            std::fill(hi, hi + K, 0);
            const std::int32_t* src = lbl.row(r);
            const std::int16_t* bd = body.row(r);
            for (int c = 0; c < W; ++c) {
                const std::int32_t v = src[c];
                if (bd[c] >= 0 || v < 0 || v >= n_ink) continue;
                lo[v] = std::min(lo[v], c);
                hi[v] = std::max(hi[v], c + 1);
            }
        }
    };
    // All rows at first, side by side (each row on its own).
    core::parallel_blocks((std::size_t)H, std::max<std::size_t>(1, ((std::size_t)1 << 16) / (std::size_t)std::max(W, 1)),
                          [&](std::size_t r0, std::size_t r1) { thin_rows((int)r0, (int)r1); });
    // After a change only the box the map's refresh reached can hold new
    // thin pixels; outside it nothing changed. Widening the rows' column
    // ranges by what that box holds keeps them covering every thin pixel
    // (a wider range only costs a few more reads in a pair's scan).
    auto widen_thin_rows = [&](const Box& reached) {
        const Box in = reached.intersect(lbl.box());
        for (int r = in.r0; r < in.r1; ++r) {
            int* lo = &thin_lo[(std::size_t)r * K];
            int* hi = &thin_hi[(std::size_t)r * K];
            const std::int32_t* src = lbl.row(r);
            const std::int16_t* bd = body.row(r);
            for (int c = in.c0; c < in.c1; ++c) {
                const std::int32_t v = src[c];
                if (bd[c] >= 0 || v < 0 || v >= n_ink) continue;
                lo[v] = std::min(lo[v], c);
                hi[v] = std::max(hi[v], c + 1);
            }
        }
    };

    // The columns [c0, c1) a change reached on row r (rows ascending, one
    // entry a row), and per row of the changed box their hull.
    struct RowSpan {
        int r, c0, c1;
    };
    std::vector<RowSpan> row_changes;
    std::vector<int> row_lo, row_hi;
    bool any_change = false;
    for (const auto& [dist, i, j] : pairs) {
        (void)dist;
        if (count[(std::size_t)i] == 0 || count[(std::size_t)j] == 0) continue;
        const Box u = hull(boxes[(std::size_t)i], boxes[(std::size_t)j]);
        // Runs of thin pixels of i or j along the rows of the hull, joined
        // into 8-connected pieces with their counts of i and j pixels.
        runs.clear();
        std::size_t prev_begin = 0, prev_end = 0;
        for (int r = u.r0; r < u.r1; ++r) {
            const std::int32_t* src = lbl.row(r);
            const std::int16_t* bd = body.row(r);
            const std::size_t cur_begin = runs.size();
            const std::size_t at = (std::size_t)r * K;
            const int c_end = std::min(u.c1, std::max(thin_hi[at + (std::size_t)i], thin_hi[at + (std::size_t)j]));
            for (int c = std::max(u.c0, std::min(thin_lo[at + (std::size_t)i], thin_lo[at + (std::size_t)j]));
                 c < c_end;) {
                if (bd[c] >= 0 || (src[c] != i && src[c] != j)) {
                    ++c;
                    continue;
                }
                ThinRun run{r, c, c, (std::int32_t)runs.size(), 0, 0};
                while (run.c1 < u.c1 && bd[run.c1] < 0 && (src[run.c1] == i || src[run.c1] == j)) {
                    (src[run.c1] == i ? run.ni : run.nj) += 1;
                    ++run.c1;
                }
                runs.push_back(run);
                c = run.c1;
            }
            // 8-connected to runs of the row above that overlap or touch diagonally.
            std::size_t q = prev_begin;
            for (std::size_t k = cur_begin; k < runs.size(); ++k) {
                while (q < prev_end && runs[q].c1 < runs[k].c0) ++q;
                for (std::size_t t = q; t < prev_end && runs[t].c0 <= runs[k].c1; ++t) unite(runs, t, k);
            }
            prev_begin = cur_begin;
            prev_end = runs.size();
        }
        if (runs.empty()) continue;
        for (std::size_t k = 0; k < runs.size(); ++k) {
            const std::size_t root = find(runs, k);
            if (root != k) {
                runs[root].ti += runs[k].ni;
                runs[root].tj += runs[k].nj;
            }
        }
        bool shared = false;
        for (std::size_t k = 0; k < runs.size(); ++k) {
            if ((std::size_t)runs[k].parent != k) continue;
            runs[k].ti += runs[k].ni;
            runs[k].tj += runs[k].nj;
            shared = shared || (runs[k].ti > 0 && runs[k].tj > 0);
        }
        if (!shared) continue;
        long long to_i = 0, to_j = 0;
        int touched_r0 = H, touched_r1 = 0;  // rows of the changed pixels
        int touched_c0 = W, touched_c1 = 0;  // and their columns
        row_changes.clear();
        for (std::size_t k = 0; k < runs.size(); ++k) {
            const ThinRun& root = runs[find(runs, k)];
            if (root.ti == 0 || root.tj == 0) continue;
            const std::int32_t from = root.ti >= root.tj ? j : i;
            const std::int32_t to = root.ti >= root.tj ? i : j;
            std::int32_t* dst = lbl.row(runs[k].r);
            for (int c = runs[k].c0; c < runs[k].c1; ++c) {
                if (dst[c] != from) continue;
                if (row_changes.empty() || row_changes.back().r != runs[k].r)
                    row_changes.push_back(RowSpan{runs[k].r, c, c + 1});
                else
                    row_changes.back().c1 = c + 1;
                dst[c] = to;
                (to == i ? to_i : to_j) += 1;
                dirty.touch(runs[k].r, c);
                touched_r0 = std::min(touched_r0, runs[k].r);
                touched_r1 = std::max(touched_r1, runs[k].r + 1);
                touched_c0 = std::min(touched_c0, c);
                touched_c1 = std::max(touched_c1, c + 1);
            }
        }
        count[(std::size_t)i] += to_i - to_j;
        count[(std::size_t)j] += to_j - to_i;
        if (to_i + to_j == 0) continue;
        any_change = true;
        // Pixels only pass between i and j, inside the changed box: the
        // boxes widened by it still hold every pixel of both inks, and a
        // hull wider than the inks' finds the same pieces.
        const Box changed{touched_r0, touched_c0, touched_r1, touched_c1};
        boxes[(std::size_t)i] = hull(boxes[(std::size_t)i], changed);
        boxes[(std::size_t)j] = hull(boxes[(std::size_t)j], changed);
        dirty.refresh(lbl, n_ink, disk, body);
        // A row can gain thin pixels only within the margin of a changed
        // pixel: per row, the columns of the changed pixels of the rows
        // within the margin, widened by it (not the whole changed box, which
        // for changes far apart is most of the picture).
        const int m = dirty.margin();
        row_lo.assign((std::size_t)(touched_r1 - touched_r0), W);
        row_hi.assign((std::size_t)(touched_r1 - touched_r0), 0);
        for (const RowSpan& rs : row_changes) {
            const std::size_t at = (std::size_t)(rs.r - touched_r0);
            row_lo[at] = std::min(row_lo[at], rs.c0);
            row_hi[at] = std::max(row_hi[at], rs.c1);
        }
        for (int y = std::max(touched_r0 - m, 0); y < std::min(touched_r1 + m, H); ++y) {
            int lo = W, hi = 0;
            for (int r = std::max(y - m, touched_r0); r <= std::min(y + m, touched_r1 - 1); ++r) {
                lo = std::min(lo, row_lo[(std::size_t)(r - touched_r0)]);
                hi = std::max(hi, row_hi[(std::size_t)(r - touched_r0)]);
            }
            if (lo < hi) widen_thin_rows(Box{y, lo - m, y + 1, hi + m});
        }
    }
    return any_change;
}

}  // namespace velkin::tracing::cleanup
