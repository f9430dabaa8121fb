#include "tracing/cleanup/flicker.h"

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

#include "core/interrupt.h"
#include "core/parallel.h"
#include "raster/morphology.h"
#include "tracing/constants.h"

namespace velkin::tracing::cleanup {

using raster::Box;
using raster::ImageF;
using raster::Mask;

namespace {

// Grown boxes of at least this many pixels are decided side by side.
constexpr long long FLICKER_SHARED_AREA = 16384;
// Smaller ones go this many times as many to a batch.
constexpr std::size_t FLICKER_SMALL_BATCH = 16;

struct Run {
    int r, c0, c1;  // row r, columns [c0, c1)
};

struct Piece {
    long long size;
    std::int32_t k;
    Box box;  // the component's bounding box
    int id;   // its number in the shared component-id image
};

}  // namespace

bool merge_flicker(LabelImage& lbl, const ImageF& rgb, int n_ink, double max_de, double band) {
    if (!(max_de > 0.0) || n_ink < 2) return false;
    if (rgb.height() != lbl.height() || rgb.width() != lbl.width() || rgb.channels() != 3)
        throw core::ValueError("colour picture must be H x W x 3 like the label image");
    const double r = std::isnan(band) ? 1.0 : std::max(1.0, band);
    const Mask disk = raster::structure_disk(r);
    const int span = disk.height() / 2;
    const int h = lbl.height(), w = lbl.width();
    const std::size_t n = (std::size_t)n_ink;

    // Every ink's components in one image; records in collection order (ink
    // ascending, then component number), then smallest first, stably.
    const Components comps = label_components(lbl, n_ink);
    std::vector<Piece> pieces;
    pieces.reserve((std::size_t)comps.count);
    for (int id : components_by_label(comps)) {
        const Box& b = comps.box[(std::size_t)id - 1];
        if (b.empty()) continue;
        pieces.push_back(Piece{comps.size[(std::size_t)id - 1], comps.label[(std::size_t)id - 1], b, id});
    }
    sort_by_size(pieces);

    // Every component's row runs in raster order (runs of one component
    // from first[id - 1] to first[id]). A component's pixels keep their ink
    // until its own merge, so the runs stay its pixels throughout.
    std::vector<std::size_t> first((std::size_t)comps.count + 1, 0);
    std::vector<Run> runs;
    {
        // The runs of blocks of rows side by side, each block's in raster
        // order with their numbers; then put in place block by block.
        const std::size_t grain = std::max<std::size_t>(1, ((std::size_t)1 << 16) / (std::size_t)std::max(w, 1));
        const std::size_t n_blocks = ((std::size_t)h + grain - 1) / grain;
        std::vector<std::vector<std::pair<std::int32_t, Run>>> part(n_blocks);
        core::parallel_for(n_blocks, [&](std::size_t blk) {
            const int y1 = (int)std::min((std::size_t)h, (blk + 1) * grain);
            for (int y = (int)(blk * grain); y < y1; ++y) {
                const std::int32_t* cid = comps.id.row(y);
                for (int x = 0; x < w;) {
                    const std::int32_t v = cid[x];
                    int e = x + 1;
                    while (e < w && cid[e] == v) ++e;
                    if (v > 0) part[blk].emplace_back(v, Run{y, x, e});
                    x = e;
                }
            }
        });
        for (const auto& pt : part)
            for (const auto& [v, run] : pt) ++first[(std::size_t)v - 1];
        std::size_t total = 0;
        for (std::size_t i = 0; i <= (std::size_t)comps.count; ++i) {
            const std::size_t c = first[i];
            first[i] = total;
            total += c;
        }
        runs.resize(total);
        std::vector<std::size_t> at(first.begin(), first.end() - 1);
        for (const auto& pt : part)
            for (const auto& [v, run] : pt) runs[at[(std::size_t)v - 1]++] = run;
    }
    const std::vector<raster::ElementRun> element = raster::element_runs(disk, false);

    // The ink a piece merges into, or -1, read from the current labels
    // within the piece's grown box. The ring (the 8-neighbours of the
    // piece's pixels) and the band (the piece dilated by the disc, less the
    // piece) are made row by row as runs, clipped to the grown box.
    auto decide = [&](const Piece& pc) -> std::int32_t {
        const Box box = pc.box.grown(span, h, w);
        const Run* own = runs.data() + first[(std::size_t)pc.id - 1];
        const std::size_t n_own = first[(std::size_t)pc.id] - first[(std::size_t)pc.id - 1];
        // row_at[y - pc.box.r0]: the first run of row y.
        const int oh = pc.box.height();
        std::vector<std::size_t> row_at((std::size_t)oh + 1, n_own);
        for (std::size_t i = n_own; i-- > 0;) row_at[(std::size_t)(own[i].r - pc.box.r0)] = i;
        for (int y = oh - 1; y >= 0; --y) row_at[(std::size_t)y] = std::min(row_at[(std::size_t)y], row_at[(std::size_t)y + 1]);
        if (n_own == 0) return -1;

        std::vector<Run> cover, merged, out;
        // The runs of row y that `cover` (row y's stamped runs) leaves
        // outside the piece, in column order, into out.
        auto outside_own = [&](int y) {
            std::sort(cover.begin(), cover.end(), [](const Run& a, const Run& b) { return a.c0 < b.c0; });
            merged.clear();
            for (const Run& c : cover) {
                if (c.c0 >= c.c1) continue;
                if (!merged.empty() && c.c0 <= merged.back().c1)
                    merged.back().c1 = std::max(merged.back().c1, c.c1);
                else
                    merged.push_back(c);
            }
            out.clear();
            std::size_t i = 0, i1 = 0;
            if (y >= pc.box.r0 && y < pc.box.r1) {
                i = row_at[(std::size_t)(y - pc.box.r0)];
                i1 = row_at[(std::size_t)(y - pc.box.r0) + 1];
            }
            for (const Run& m : merged) {
                int x = m.c0;
                while (i < i1 && own[i].c1 <= x) ++i;
                for (std::size_t j = i; j < i1 && own[j].c0 < m.c1; ++j) {
                    if (own[j].c0 > x) out.push_back(Run{y, x, own[j].c0});
                    x = std::max(x, own[j].c1);
                }
                if (x < m.c1) out.push_back(Run{y, x, m.c1});
            }
        };
        // Stamps the runs of source row sy, widened to [c0 + a, c1 + b), into cover.
        auto stamp = [&](int sy, int a, int b) {
            if (sy < pc.box.r0 || sy >= pc.box.r1) return;
            const std::size_t j0 = row_at[(std::size_t)(sy - pc.box.r0)], j1 = row_at[(std::size_t)(sy - pc.box.r0) + 1];
            for (std::size_t j = j0; j < j1; ++j)
                cover.push_back(Run{sy, std::max(own[j].c0 + a, box.c0), std::min(own[j].c1 + b, box.c1)});
        };

        std::vector<long long> contact(n, 0);
        long long along = 0;
        for (int y = std::max(box.r0, pc.box.r0 - 1); y < std::min(box.r1, pc.box.r1 + 1); ++y) {
            cover.clear();
            for (int dy = -1; dy <= 1; ++dy) stamp(y - dy, -1, 1);
            outside_own(y);
            const std::int32_t* sub = lbl.row(y);
            for (const Run& o : out)
                for (int x = o.c0; x < o.c1; ++x) {
                    const std::int32_t v = sub[x];
                    if (v < 0 || v >= n_ink) continue;
                    ++contact[(std::size_t)v];
                    ++along;
                }
        }
        if (along == 0) return -1;
        const double need = FLICKER_ALONG * (double)along;
        std::vector<char> candidate(n);
        bool any_candidate = false;
        for (std::size_t j = 0; j < n; ++j) {
            candidate[j] = ((double)contact[j] >= need && (std::int32_t)j != pc.k) ? 1 : 0;
            any_candidate = any_candidate || candidate[j];
        }
        if (!any_candidate) return -1;

        // Band colours of the candidate inks, in raster order.
        std::vector<RgbSum> theirs(n);
        for (int y = box.r0; y < box.r1; ++y) {
            cover.clear();
            for (const raster::ElementRun& er : element) stamp(y - er.dy, er.a, er.b);
            if (cover.empty()) continue;
            outside_own(y);
            const std::int32_t* sub = lbl.row(y);
            const float* px = rgb.row(y);
            for (const Run& o : out)
                for (int x = o.c0; x < o.c1; ++x) {
                    const std::int32_t v = sub[x];
                    if (v >= 0 && v < n_ink && candidate[(std::size_t)v]) theirs[(std::size_t)v].add(px + 3 * x);
                }
        }
        RgbSum own_sum;
        for (std::size_t i = 0; i < n_own; ++i) {
            const float* px = rgb.row(own[i].r);
            for (int x = own[i].c0; x < own[i].c1; ++x) own_sum.add(px + 3 * x);
        }
        const Lab mine = own_sum.lab();
        bool found = false;
        double best = 0.0;
        std::int32_t target = -1;
        for (std::size_t j = 0; j < n; ++j) {
            if (!candidate[j] || theirs[j].n == 0) continue;
            const double d = lab_distance_f32(mine, theirs[j].lab());
            if (!found || d < best) {
                found = true;
                best = d;
                target = (std::int32_t)j;
            }
        }
        if (!found || !(best < max_de)) return -1;
        return target;
    };

    // Pieces are decided a batch at a time side by side against the labels
    // as they stand, then applied in order. A piece whose grown box meets a
    // piece merged earlier in its batch is decided again at its turn, so
    // every piece sees the labels it would see one after another. A merge
    // rewrites only the piece's own pixels, which no other piece has. Small
    // pieces, whose work costs less than sharing it out one at a time, go
    // in batches of many.
    const std::size_t batch = core::thread_budget() > 1 ? (std::size_t)core::thread_budget() * 4 : 1;
    auto large = [&](const Piece& pc) { return pc.box.grown(span, h, w).area() >= FLICKER_SHARED_AREA; };
    std::vector<std::int32_t> decided;
    std::vector<Box> merged;
    bool any_change = false;
    for (std::size_t b0 = 0, b1 = 0; b0 < pieces.size(); b0 = b1) {
        core::check_interrupt();
        // A batch's boxes together cover at most the picture's pixels once,
        // which bounds the masks its pieces hold at the same time.
        b1 = b0 + 1;
        long long area = pieces[b0].box.grown(span, h, w).area();
        if (batch > 1) {
            const bool big = large(pieces[b0]);
            const std::size_t most = big ? batch : FLICKER_SMALL_BATCH * batch;
            while (b1 < pieces.size() && b1 - b0 < most && large(pieces[b1]) == big &&
                   area + pieces[b1].box.grown(span, h, w).area() <= (long long)h * w)
                area += pieces[b1++].box.grown(span, h, w).area();
        }
        decided.assign(b1 - b0, -1);
        if (b1 - b0 == 1)
            decided[0] = decide(pieces[b0]);
        else
            core::parallel_for(b1 - b0, [&](std::size_t q) { decided[q] = decide(pieces[b0 + q]); });
        merged.clear();
        for (std::size_t q = b0; q < b1; ++q) {
            const Piece& pc = pieces[q];
            const Box box = pc.box.grown(span, h, w);
            std::int32_t target = decided[q - b0];
            bool stale = false;
            for (const Box& m : merged)
                if (!m.intersect(box).empty()) {
                    stale = true;
                    break;
                }
            if (stale) target = decide(pc);
            if (target < 0) continue;
            // The piece's own runs are its pixels (those of its number in
            // the component image), not the whole of its box.
            for (std::size_t t = first[(std::size_t)pc.id - 1]; t < first[(std::size_t)pc.id]; ++t) {
                std::int32_t* sub = lbl.row(runs[t].r);
                for (int x = runs[t].c0; x < runs[t].c1; ++x)
                    if (sub[x] == pc.k) sub[x] = target;
            }
            merged.push_back(pc.box);
            any_change = true;
        }
    }
    return any_change;
}

}  // namespace velkin::tracing::cleanup
