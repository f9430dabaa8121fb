/*
 * Drops thin pieces of one ink lying between two others, in two passes over the connected
 * components. The first runs in parallel, turns pieces down by pixel count, thickness and the inks
 * in their ring, and leaves each survivor in its own slot. The second goes through the slots in
 * order, compares the piece's mean colour with those of its two main ring inks and marks its
 * pixels in one mask. Labels stay as they came in until that mask goes to _refill, so no verdict
 * depends on another.
 */
#include "tracing/cleanup/hairlines.h"

#include <algorithm>
#include <atomic>
#include <vector>

#include "core/interrupt.h"
#include "core/numeric.h"
#include "core/parallel.h"
#include "tracing/constants.h"

namespace velkin::tracing::cleanup {

using raster::Box;
using raster::ImageF;
using raster::Mask;

bool remove_hairlines(LabelImage& lbl, const ImageF& rgb, int n_ink, double max_thick) {
    // The negated comparison also sends a NaN max_thick back here. At least two inks are needed
    // for rank[1] to exist further down.
    if (!(max_thick > 0.0) || n_ink < 2) return false;
    if (rgb.height() != lbl.height() || rgb.width() != lbl.width() || rgb.channels() != 3)
        throw core::ValueError("colour picture must be H x W x 3 like the label image");
    const int h = lbl.height(), w = lbl.width();
    const std::size_t n = (std::size_t)n_ink;

    // The label image does not change before the final refill, so every
    // component is judged on its own: side by side, each up to its own
    // colour; the colours of the inks come from one scan, made only when a
    // component gets that far, and the last tests and the marks follow.
    const Components comps = label_components(lbl, n_ink);
    const std::vector<int> order = components_by_label(comps);
    // One slot per entry of order; live stays false for a piece turned down in the first pass. a
    // is the most frequent ink of the ring, b the second.
    struct Candidate {
        bool live = false;
        std::int32_t a = 0, b = 0;
        Lab64 mine{0.0, 0.0, 0.0};
    };
    std::vector<Candidate> found(order.size());
    std::atomic<bool> any{false};
    core::parallel_blocks(order.size(), 16, [&](std::size_t q0, std::size_t q1) {
        std::vector<std::int64_t> cnt(n);
        for (std::size_t q = q0; q < q1; ++q) {
            const int id = order[q];
            const Box& tight = comps.box[(std::size_t)id - 1];
            const double size = (double)comps.size[(std::size_t)id - 1];
            // A cheap limit that spares bulky pieces the mask and thickness work. With max_thick
            // 2, a 40 x 40 box allows 1.5 * 2 * 80 + 4 = 244 of its 1600 pixels.
            const double bound =
                1.5 * max_thick * (double)(tight.height() + tight.width()) + max_thick * max_thick;
            if (size > bound) continue;
            core::check_interrupt();
            // The margin of one pixel, cut at the picture's edge, gives the ring room around the
            // piece.
            const Box box = tight.grown(1, h, w);
            Mask own(box.height(), box.width());
            for (int y = 0; y < box.height(); ++y) {
                const std::int32_t* cid = comps.id.row(box.r0 + y) + box.c0;
                std::uint8_t* o = own.row(y);
                for (int x = 0; x < box.width(); ++x) o[x] = cid[x] == id ? 1 : 0;
            }
            if (thickness(own) > max_thick) continue;
            const Mask ring = ring_of(own);
            long long ring_total = 0;
            bool transparent = false;
            std::fill(cnt.begin(), cnt.end(), 0);
            for (int y = 0; y < box.height() && !transparent; ++y) {
                const std::uint8_t* rg = ring.row(y);
                const std::int32_t* sub = lbl.row(box.r0 + y) + box.c0;
                for (int x = 0; x < box.width(); ++x) {
                    if (!rg[x]) continue;
                    const std::int32_t v = sub[x];
                    // One ring pixel outside the ink range is enough to keep the piece; the flag
                    // ends the outer loop as well.
                    if (v < 0 || v >= n_ink) {
                        transparent = true;
                        break;
                    }
                    ++cnt[(std::size_t)v];
                    ++ring_total;
                }
            }
            if (transparent || ring_total == 0) continue;
            // Largest count first, the lower ink first among equal counts.
            const std::vector<std::size_t> rank = core::argsort_stable_desc(std::span<const std::int64_t>(cnt));
            const std::int32_t a = (std::int32_t)rank[0], b = (std::int32_t)rank[1];
            // a counts at least as much as b, so this one test covers both sides. Ring counts 6,
            // 30, 12 give a = 1, b = 2 and compare 12 with HAIRLINE_SIDES * 48.
            if ((double)cnt[(std::size_t)b] < HAIRLINE_SIDES * (double)ring_total) continue;
            // Blocks cover separate ranges of q, so these writes need no lock.
            Candidate& c = found[q];
            c.live = true;
            c.a = a;
            c.b = b;
            c.mine = to_lab64(masked_rgb_sum(rgb, box, own).lab());
            any.store(true, std::memory_order_relaxed);
        }
    });
    if (!any.load()) return false;
    std::vector<Lab64> ink_lab(n);
    {
        // These means come from the unchanged labels, so the candidates' own pixels still count
        // towards their inks.
        const std::vector<RgbSum> sums = label_rgb_sums(lbl, rgb, n_ink);
        for (std::size_t k = 0; k < n; ++k) ink_lab[k] = to_lab64(sums[k].lab());
    }

    Mask gone;
    long long gone_count = 0;
    for (std::size_t q = 0; q < order.size(); ++q) {
        const Candidate& cand = found[q];
        if (!cand.live) continue;
        const Lab64& mine = cand.mine;
        const Lab64& ca = ink_lab[(std::size_t)cand.a];
        const Lab64& cb = ink_lab[(std::size_t)cand.b];
        if (mine[0] > std::max(ca[0], cb[0]) + HAIRLINE_LIGHT) continue;
        if (std::min(delta_e(mine, ca), delta_e(mine, cb)) >= HAIRLINE_DE) continue;

        const int id = order[q];
        const Box box = comps.box[(std::size_t)id - 1].grown(1, h, w);
        // Allocated at the first accepted piece, so a call that removes nothing never pays for a
        // picture-sized mask.
        if (gone.empty()) {
            // Zeroed in blocks of rows side by side.
            gone = Mask(h, w, 1, raster::unfilled);
            core::parallel_blocks(gone.size(), (std::size_t)1 << 18, [&](std::size_t i0, std::size_t i1) {
                std::fill(gone.data() + i0, gone.data() + i1, (std::uint8_t)0);
            });
        }
        for (int y = 0; y < box.height(); ++y) {
            const std::int32_t* cid = comps.id.row(box.r0 + y) + box.c0;
            std::uint8_t* g = gone.row(box.r0 + y) + box.c0;
            for (int x = 0; x < box.width(); ++x)
                if (cid[x] == id) {
                    // Boxes of different pieces can overlap, hence the test on the id and not on
                    // the box alone.
                    g[x] = 1;
                    ++gone_count;
                }
        }
    }
    if (gone_count == 0) return false;
    return _refill(lbl, gone);
}

}  // namespace velkin::tracing::cleanup
