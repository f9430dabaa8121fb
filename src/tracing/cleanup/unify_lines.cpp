#include "tracing/cleanup/unify_lines.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <tuple>
#include <utility>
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

// lo_out[u] / hi_out[u] = the least lo / greatest hi of the entries t of
// [u - 2m, u] cut to [0, n) (W / 0 where none is), for u in [0, n + 2m):
// per block of 2m + 1 padded entries the running extremes from its start
// and from its end, two of which make every window.
void window_extremes(const std::vector<int>& lo, const std::vector<int>& hi, int m, int W, std::vector<int>& lo_out,
                     std::vector<int>& hi_out, std::vector<int>& scratch) {
    const int n = (int)lo.size(), L = 2 * m + 1, N = n + 4 * m;
    scratch.assign((std::size_t)N * 4, 0);
    int* glo = scratch.data();
    int* ghi = glo + N;
    int* hlo = ghi + N;
    int* hhi = hlo + N;
    auto at_lo = [&](int s) { return s >= 2 * m && s < n + 2 * m ? lo[(std::size_t)(s - 2 * m)] : W; };
    auto at_hi = [&](int s) { return s >= 2 * m && s < n + 2 * m ? hi[(std::size_t)(s - 2 * m)] : 0; };
    for (int s = 0; s < N; ++s) {
        const bool start = s % L == 0;
        glo[s] = start ? at_lo(s) : std::min(glo[s - 1], at_lo(s));
        ghi[s] = start ? at_hi(s) : std::max(ghi[s - 1], at_hi(s));
    }
    for (int s = N - 1; s >= 0; --s) {
        const bool end = s == N - 1 || (s + 1) % L == 0;
        hlo[s] = end ? at_lo(s) : std::min(hlo[s + 1], at_lo(s));
        hhi[s] = end ? at_hi(s) : std::max(hhi[s + 1], at_hi(s));
    }
    lo_out.resize((std::size_t)(n + 2 * m));
    hi_out.resize((std::size_t)(n + 2 * m));
    for (int u = 0; u < n + 2 * m; ++u) {
        lo_out[(std::size_t)u] = std::min(hlo[u], glo[u + L - 1]);
        hi_out[(std::size_t)u] = std::max(hhi[u], ghi[u + L - 1]);
    }
}

// Reads of a pair's scan below which it stays on one thread.
constexpr long long SCAN_SHARE = 1LL << 16;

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
    std::vector<std::vector<ThinRun>> block_runs;  // the runs of each block of rows of a scan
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
    // After a change only the two inks of the pair can gain thin pixels (a
    // pixel's body depends on the mask of its own ink alone, and no other
    // ink's mask changed), and only where the map's refresh reached. On such
    // a row an ink's column range grows to its first and last thin pixel in
    // the part the refresh reached, looked for from both ends inward and only
    // outside the range the row already has: the range keeps covering every
    // thin pixel (a wider range only costs a few more reads in a pair's scan).
    auto widen_thin_row = [&](int y, int a, int b, std::int32_t i, std::int32_t j) {
        a = std::max(a, 0);
        b = std::min(b, W);
        int* lo = &thin_lo[(std::size_t)y * K];
        int* hi = &thin_hi[(std::size_t)y * K];
        const std::int32_t* src = lbl.row(y);
        const std::int16_t* bd = body.row(y);
        // From the left up to each ink's range (or its first thin pixel
        // found), then from the right down to it.
        int ei = std::min(b, lo[i]), ej = std::min(b, lo[j]);
        for (int c = a; c < std::max(ei, ej); ++c) {
            if (bd[c] >= 0) continue;
            if (src[c] == i && c < ei) {
                lo[i] = c;
                ei = c;
            } else if (src[c] == j && c < ej) {
                lo[j] = c;
                ej = c;
            }
        }
        int fi = std::max(a, hi[i]), fj = std::max(a, hi[j]);
        for (int c = b - 1; c >= std::min(fi, fj); --c) {
            if (bd[c] >= 0) continue;
            if (src[c] == i && c >= fi) {
                hi[i] = c + 1;
                fi = c + 1;
            } else if (src[c] == j && c >= fj) {
                hi[j] = c + 1;
                fj = c + 1;
            }
        }
    };

    // The columns [c0, c1) a change reached on row r (rows ascending, one
    // entry a row), and per row of the changed box their hull.
    struct RowSpan {
        int r, c0, c1;
    };
    std::vector<RowSpan> row_changes;
    std::vector<int> row_lo, row_hi, win_lo, win_hi, win_scratch;
    std::vector<long long> reads;  // a scan's reads before each row of the hull
    // The map and the rows' ranges are brought up to date only before a scan
    // of a pair with an ink changed since (stale): a change moves pixels
    // between its two inks only, so only their pixels' entries in the map
    // and their ranges can be out of date, and a pair's scan reads no other
    // ink's. The tiles of all changes since are refreshed at once, then the
    // rows they reached are widened (each change's rows for its two inks).
    struct Widen {
        int y, a, b;
        std::int32_t i, j;
    };
    std::vector<Widen> pending;
    std::vector<char> stale(K, 0);
    auto bring_up_to_date = [&]() {
        dirty.refresh(lbl, n_ink, disk, body);
        for (const Widen& wd : pending) widen_thin_row(wd.y, wd.a, wd.b, wd.i, wd.j);
        pending.clear();
        std::fill(stale.begin(), stale.end(), 0);
    };
    bool any_change = false;
    for (const auto& [dist, i, j] : pairs) {
        (void)dist;
        if (count[(std::size_t)i] == 0 || count[(std::size_t)j] == 0) continue;
        if (stale[(std::size_t)i] || stale[(std::size_t)j]) bring_up_to_date();
        const Box u = hull(boxes[(std::size_t)i], boxes[(std::size_t)j]);
        // Runs of thin pixels of i or j along the rows of the hull, found in
        // blocks of rows and put together in row order, then joined into
        // 8-connected pieces with their counts of i and j pixels. Per row
        // only the columns the two inks' ranges span are read; a scan long
        // enough to share is cut into blocks of about equal reads that go
        // side by side.
        const int hull_rows = std::max(u.height(), 0);
        auto scan_span = [&](int r) {
            const std::size_t at = (std::size_t)r * K;
            return std::make_pair(
                std::max(u.c0, std::min(thin_lo[at + (std::size_t)i], thin_lo[at + (std::size_t)j])),
                std::min(u.c1, std::max(thin_hi[at + (std::size_t)i], thin_hi[at + (std::size_t)j])));
        };
        reads.assign((std::size_t)hull_rows + 1, 0);
        for (int r = u.r0; r < u.r1; ++r) {
            const auto [c0, c1] = scan_span(r);
            reads[(std::size_t)(r - u.r0) + 1] = reads[(std::size_t)(r - u.r0)] + std::max(c1 - c0, 0) + 1;
        }
        const long long total_reads = reads[(std::size_t)hull_rows];
        const std::size_t n_blocks = (std::size_t)std::max<long long>(
            1, std::min<long long>(total_reads / SCAN_SHARE, 4LL * std::max(core::thread_budget(), 1)));
        if (block_runs.size() < n_blocks) block_runs.resize(n_blocks);
        auto scan_block = [&](std::size_t blk) {
            std::vector<ThinRun>& out = block_runs[blk];
            out.clear();
            // Rows [ra, rb): those whose reads start in the block's share.
            auto row_at = [&](std::size_t q) {
                const long long want = total_reads * (long long)q / (long long)n_blocks;
                return u.r0 + (int)(std::lower_bound(reads.begin(), reads.end() - 1, want) - reads.begin());
            };
            const int ra = blk == 0 ? u.r0 : row_at(blk);
            const int rb = blk + 1 == n_blocks ? u.r1 : row_at(blk + 1);
            for (int r = ra; r < rb; ++r) {
                const std::int32_t* src = lbl.row(r);
                const std::int16_t* bd = body.row(r);
                const auto [c_begin, c_end] = scan_span(r);
                for (int c = c_begin; c < c_end;) {
                    // Four body pixels at a time (their entries not negative).
                    std::uint64_t four;
                    if (c + 4 <= c_end) {
                        std::memcpy(&four, bd + c, sizeof four);
                        if (!(four & 0x8000800080008000ULL)) {
                            c += 4;
                            continue;
                        }
                    }
                    if (bd[c] >= 0 || (src[c] != i && src[c] != j)) {
                        ++c;
                        continue;
                    }
                    ThinRun run{r, c, c, 0, 0, 0};
                    while (run.c1 < u.c1 && bd[run.c1] < 0 && (src[run.c1] == i || src[run.c1] == j)) {
                        (src[run.c1] == i ? run.ni : run.nj) += 1;
                        ++run.c1;
                    }
                    out.push_back(run);
                    c = run.c1;
                }
            }
        };
        if (n_blocks == 1)
            scan_block(0);
        else
            core::parallel_for(n_blocks, scan_block);
        runs.clear();
        for (std::size_t blk = 0; blk < n_blocks; ++blk)
            runs.insert(runs.end(), block_runs[blk].begin(), block_runs[blk].end());
        for (std::size_t k = 0; k < runs.size(); ++k) runs[k].parent = (std::int32_t)k;
        // 8-connected to runs of the row above that overlap or touch diagonally.
        for (std::size_t cur_begin = 0, prev_begin = 0, prev_end = 0; cur_begin < runs.size();) {
            const int r = runs[cur_begin].r;
            std::size_t cur_end = cur_begin + 1;
            while (cur_end < runs.size() && runs[cur_end].r == r) ++cur_end;
            if (prev_end == prev_begin || runs[prev_begin].r != r - 1) prev_begin = prev_end = cur_begin;
            std::size_t q = prev_begin;
            for (std::size_t k = cur_begin; k < cur_end; ++k) {
                while (q < prev_end && runs[q].c1 < runs[k].c0) ++q;
                for (std::size_t t = q; t < prev_end && runs[t].c0 <= runs[k].c1; ++t) unite(runs, t, k);
            }
            prev_begin = cur_begin;
            prev_end = cur_end;
            cur_begin = cur_end;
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
        stale[(std::size_t)i] = stale[(std::size_t)j] = 1;
        // A body entry depends on the labels within twice the disk's reach
        // (rows and columns), so a row can gain thin pixels only that near a
        // changed pixel: per row, the columns of the changed pixels of the
        // rows within that margin, widened by it (not the whole changed box,
        // which for changes far apart is most of the picture).
        const int m = 2 * reach;
        row_lo.assign((std::size_t)(touched_r1 - touched_r0), W);
        row_hi.assign((std::size_t)(touched_r1 - touched_r0), 0);
        for (const RowSpan& rs : row_changes) {
            const std::size_t at = (std::size_t)(rs.r - touched_r0);
            row_lo[at] = std::min(row_lo[at], rs.c0);
            row_hi[at] = std::max(row_hi[at], rs.c1);
        }
        window_extremes(row_lo, row_hi, m, W, win_lo, win_hi, win_scratch);
        for (int y = std::max(touched_r0 - m, 0); y < std::min(touched_r1 + m, H); ++y) {
            const std::size_t u = (std::size_t)(y - touched_r0 + m);
            if (win_lo[u] < win_hi[u]) pending.push_back(Widen{y, win_lo[u] - m, win_hi[u] + m, i, j});
        }
    }
    return any_change;
}

}  // namespace velkin::tracing::cleanup
