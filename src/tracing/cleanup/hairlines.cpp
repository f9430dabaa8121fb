#include "tracing/cleanup/hairlines.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "core/interrupt.h"
#include "core/numeric.h"
#include "tracing/constants.h"

namespace velkin::tracing::cleanup {

using raster::Box;
using raster::ImageF;
using raster::Mask;

bool remove_hairlines(LabelImage& lbl, const ImageF& rgb, int n_ink, double max_thick) {
    if (!(max_thick > 0.0) || n_ink < 2) return false;
    if (rgb.height() != lbl.height() || rgb.width() != lbl.width() || rgb.channels() != 3)
        throw core::ValueError("colour picture must be H x W x 3 like the label image");
    const int h = lbl.height(), w = lbl.width();
    const std::size_t n = (std::size_t)n_ink;

    // The label image does not change before the final refill, so every ink
    // colour can come from one scan, made when the first one is needed.
    std::optional<std::vector<Lab64>> ink_lab;
    auto colour_of = [&](std::int32_t j) -> const Lab64& {
        if (!ink_lab) {
            const std::vector<RgbSum> sums = label_rgb_sums(lbl, rgb, n_ink);
            ink_lab.emplace(n);
            for (std::size_t k = 0; k < n; ++k) (*ink_lab)[k] = to_lab64(sums[k].lab());
        }
        return (*ink_lab)[(std::size_t)j];
    };

    const Components comps = label_components(lbl, n_ink);
    Mask gone;
    long long gone_count = 0;
    std::vector<std::int64_t> cnt(n);
    for (int id : components_by_label(comps)) {
        const Box& tight = comps.box[(std::size_t)id - 1];
        const double size = (double)comps.size[(std::size_t)id - 1];
        const double bound =
            1.5 * max_thick * (double)(tight.height() + tight.width()) + max_thick * max_thick;
        if (size > bound) continue;
        core::check_interrupt();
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
        const std::vector<std::size_t> order = core::argsort_stable_desc(std::span<const std::int64_t>(cnt));
        const std::int32_t a = (std::int32_t)order[0], b = (std::int32_t)order[1];
        if ((double)cnt[(std::size_t)b] < HAIRLINE_SIDES * (double)ring_total) continue;

        const Lab64 mine = to_lab64(masked_rgb_sum(rgb, box, own).lab());
        const Lab64& ca = colour_of(a);
        const Lab64& cb = colour_of(b);
        if (mine[0] > std::max(ca[0], cb[0]) + HAIRLINE_LIGHT) continue;
        if (std::min(delta_e(mine, ca), delta_e(mine, cb)) >= HAIRLINE_DE) continue;

        if (gone.empty()) gone = Mask(h, w);
        for (int y = 0; y < box.height(); ++y) {
            const std::uint8_t* o = own.row(y);
            std::uint8_t* g = gone.row(box.r0 + y) + box.c0;
            for (int x = 0; x < box.width(); ++x)
                if (o[x]) {
                    g[x] = 1;
                    ++gone_count;
                }
        }
    }
    if (gone_count == 0) return false;
    return _refill(lbl, gone);
}

}  // namespace velkin::tracing::cleanup
