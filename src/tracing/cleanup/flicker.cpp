#include "tracing/cleanup/flicker.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "core/interrupt.h"
#include "raster/morphology.h"
#include "tracing/constants.h"

namespace velkin::tracing::cleanup {

using raster::Box;
using raster::ImageF;
using raster::Mask;

namespace {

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

    bool any_change = false;
    std::vector<long long> contact(n);
    std::vector<RgbSum> theirs(n);
    std::vector<char> candidate(n);
    for (const Piece& pc : pieces) {
        core::check_interrupt();
        const Box box = pc.box.grown(span, h, w);
        Mask own(box.height(), box.width());
        RgbSum own_sum;
        for (int y = 0; y < box.height(); ++y) {
            const std::int32_t* cid = comps.id.row(box.r0 + y) + box.c0;
            const std::int32_t* sub = lbl.row(box.r0 + y) + box.c0;
            const float* px = rgb.row(box.r0 + y) + (std::size_t)box.c0 * 3;
            std::uint8_t* o = own.row(y);
            for (int x = 0; x < box.width(); ++x)
                if (cid[x] == pc.id && sub[x] == pc.k) {
                    o[x] = 1;
                    own_sum.add(px + 3 * x);
                }
        }
        if (own_sum.n == 0) continue;

        const Mask ring = ring_of(own);
        std::fill(contact.begin(), contact.end(), 0);
        long long along = 0;
        for (int y = 0; y < box.height(); ++y) {
            const std::uint8_t* rg = ring.row(y);
            const std::int32_t* sub = lbl.row(box.r0 + y) + box.c0;
            for (int x = 0; x < box.width(); ++x) {
                if (!rg[x]) continue;
                const std::int32_t v = sub[x];
                if (v < 0 || v >= n_ink) continue;
                ++contact[(std::size_t)v];
                ++along;
            }
        }
        if (along == 0) continue;
        const double need = FLICKER_ALONG * (double)along;
        bool any_candidate = false;
        for (std::size_t j = 0; j < n; ++j) {
            candidate[j] = ((double)contact[j] >= need && (std::int32_t)j != pc.k) ? 1 : 0;
            any_candidate = any_candidate || candidate[j];
        }
        if (!any_candidate) continue;

        // Band colours of the candidate inks.
        const Mask strip = band_of(own, disk);
        std::fill(theirs.begin(), theirs.end(), RgbSum{});
        for (int y = 0; y < box.height(); ++y) {
            const std::uint8_t* st = strip.row(y);
            const std::int32_t* sub = lbl.row(box.r0 + y) + box.c0;
            const float* px = rgb.row(box.r0 + y) + (std::size_t)box.c0 * 3;
            for (int x = 0; x < box.width(); ++x) {
                if (!st[x]) continue;
                const std::int32_t v = sub[x];
                if (v >= 0 && v < n_ink && candidate[(std::size_t)v]) theirs[(std::size_t)v].add(px + 3 * x);
            }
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
        if (!found || !(best < max_de)) continue;
        for (int y = 0; y < box.height(); ++y) {
            const std::uint8_t* o = own.row(y);
            std::int32_t* sub = lbl.row(box.r0 + y) + box.c0;
            for (int x = 0; x < box.width(); ++x)
                if (o[x]) sub[x] = target;
        }
        any_change = true;
    }
    return any_change;
}

}  // namespace velkin::tracing::cleanup
