#include "tracing/cleanup/specks.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <vector>

#include "core/parallel.h"
#include "tracing/cleanup/speck_targets.h"

namespace velkin::tracing::cleanup {

using raster::Box;
using raster::ImageF;
using raster::Mask;

namespace {

constexpr int MAX_SWEEPS = 4;

// The smallest box holding both (neither empty).
Box join(const Box& a, const Box& b) {
    return Box{std::min(a.r0, b.r0), std::min(a.c0, b.c0), std::max(a.r1, b.r1), std::max(a.c1, b.c1)};
}

// An h x w mask of zeros, its fresh pages first written side by side.
Mask zeroed_mask(int h, int w) {
    Mask m(h, w, 1, raster::unfilled);
    core::parallel_blocks((std::size_t)h, 16, [&](std::size_t r0, std::size_t r1) {
        for (std::size_t r = r0; r < r1; ++r) std::memset(m.row((int)r), 0, (std::size_t)w);
    });
    return m;
}

// Sets rows [box.r0, box.r1) of m to 0 over the box's columns, side by side.
void clear_box(Mask& m, const Box& box) {
    if (box.empty()) return;
    const std::size_t rows = (std::size_t)box.height();
    const bool few = (long long)box.height() * (long long)box.width() < (1LL << 16);
    core::parallel_blocks(rows, few ? rows : 16, [&](std::size_t b0, std::size_t b1) {
        for (int r = box.r0 + (int)b0; r < box.r0 + (int)b1; ++r)
            std::memset(m.row(r) + box.c0, 0, (std::size_t)box.width());
    });
}

struct Speck {
    long long size;
    std::int32_t label;
    Box box;   // the component's box grown by one pixel, cut to the picture
    Mask own;  // over box: the component's pixels
};

// The specks of the current label image, in order of label, then component
// number; `in_speck` receives their union when given. `found` is scratch
// kept across the sweeps.
std::vector<Speck> find_specks(const LabelImage& lbl, int n_labels, std::int64_t noise_px, Mask* in_speck,
                               std::vector<SmallComponent>& found) {
    const int h = lbl.height(), w = lbl.width();
    // The mask holds the specks of the sweep before, still in `found`:
    // only their runs are cleared.
    if (in_speck) {
        if (in_speck->height() != h || in_speck->width() != w)
            *in_speck = zeroed_mask(h, w);
        else
            for (const SmallComponent& sc : found)
                for (const ComponentRun& run : sc.runs)
                    std::fill(in_speck->row(run.r) + run.c0, in_speck->row(run.r) + run.c1, 0);
    }
    small_components(lbl, n_labels, noise_px, found);
    std::vector<Speck> specks;
    specks.reserve(found.size());
    for (const SmallComponent& sc : found) {
        const Box box = sc.box.grown(1, h, w);
        Mask own(box.height(), box.width());
        for (const ComponentRun& run : sc.runs) {
            std::fill(own.row(run.r - box.r0) + (run.c0 - box.c0), own.row(run.r - box.r0) + (run.c1 - box.c0), 1);
            if (in_speck) std::fill(in_speck->row(run.r) + run.c0, in_speck->row(run.r) + run.c1, 1);
        }
        specks.push_back(Speck{sc.size, sc.label, box, std::move(own)});
    }
    return specks;
}

// What the specks of one block read of the pictures as their sweep began,
// one speck after another in flat arrays.
struct SpeckViews {
    std::vector<std::int32_t> ring;           // labels of the ring pixels, row-major
    std::vector<std::uint8_t> ring_on_speck;  // per ring pixel: it lies on a speck
    std::vector<std::pair<std::size_t, std::size_t>> on_specks;  // (ring entry, pixel index) of those
    std::vector<Rgb> x;                       // colours of the speck's pixels, row-major
};

// Where one speck's entries lie in its block's arrays.
struct SpeckView {
    std::size_t block = 0, ring0 = 0, ring1 = 0, on0 = 0, on1 = 0, x0 = 0, x1 = 0;
};

void gather_view(const Speck& sp, const LabelImage& lbl, const Mask& in_speck, const ImageF& rgb, SpeckViews& out,
                 SpeckView& at) {
    const Box& box = sp.box;
    const Mask ring = ring_of(sp.own);
    const std::size_t w = (std::size_t)lbl.width();
    at.ring0 = out.ring.size();
    at.on0 = out.on_specks.size();
    at.x0 = out.x.size();
    for (int r = 0; r < box.height(); ++r) {
        const std::uint8_t* rg = ring.row(r);
        const std::int32_t* sub = lbl.row(box.r0 + r) + box.c0;
        const std::uint8_t* sp_mask = in_speck.row(box.r0 + r) + box.c0;
        for (int c = 0; c < box.width(); ++c) {
            if (!rg[c]) continue;
            if (sp_mask[c])
                out.on_specks.emplace_back(out.ring.size(), (std::size_t)(box.r0 + r) * w + (std::size_t)(box.c0 + c));
            out.ring.push_back(sub[c]);
            out.ring_on_speck.push_back(sp_mask[c] ? 1 : 0);
        }
    }
    for (int r = 0; r < box.height(); ++r) {
        const std::uint8_t* o = sp.own.row(r);
        const float* px = rgb.row(box.r0 + r) + (std::size_t)box.c0 * 3;
        for (int c = 0; c < box.width(); ++c)
            if (o[c]) out.x.push_back(Rgb{px[3 * c], px[3 * c + 1], px[3 * c + 2]});
    }
    at.ring1 = out.ring.size();
    at.on1 = out.on_specks.size();
    at.x1 = out.x.size();
}

bool refill_mode(LabelImage& lbl, int n_labels, std::int64_t noise_px) {
    bool changed = false;
    std::vector<SmallComponent> comps;
    Mask un;
    for (int sweep = 0; sweep < MAX_SWEEPS; ++sweep) {
        const std::vector<Speck> specks = find_specks(lbl, n_labels, noise_px, &un, comps);
        if (specks.empty()) break;
        Box marked = specks[0].box;
        for (const Speck& sp : specks) marked = join(marked, sp.box);
        if (!_refill(lbl, un, marked)) break;  // every pixel a speck: nothing to take from
        changed = true;
    }
    return changed;
}

}  // namespace

bool remove_specks(LabelImage& lbl, int n_labels, std::int64_t noise_px, const ImageF* rgb, std::optional<int> n_ink,
                   double keep_px, double keep_thick, double keep_de) {
    if (noise_px <= 1 || lbl.empty() || n_labels <= 0) return false;
    if (!rgb) return refill_mode(lbl, n_labels, noise_px);
    if (rgb->height() != lbl.height() || rgb->width() != lbl.width() || rgb->channels() != 3)
        throw core::ValueError("colour picture must be H x W x 3 like the label image");

    const int inks_n = std::max(n_ink.value_or(n_labels), 0);
    // Every per-label table covers both ranges, so no label below either
    // bound can index past it.
    const int table = std::max(n_labels, inks_n);
    auto is_ink = [&](std::int32_t v) { return v >= 0 && v < inks_n; };

    // Reference colours, fixed for the call: taken when the first sweep
    // finds specks, before anything moves.
    std::vector<Rgb> ref((std::size_t)table, Rgb{0.0f, 0.0f, 0.0f});
    std::vector<Lab> lab((std::size_t)table);
    auto take_colours = [&]() {
        const std::vector<RgbSum> sums = label_rgb_sums(lbl, *rgb, std::min(inks_n, table));
        for (std::size_t k = 0; k < sums.size(); ++k)
            if (sums[k].n > 0) ref[k] = sums[k].mean();
        for (std::size_t k = 0; k < ref.size(); ++k) lab[k] = srgb_to_lab(ref[k]);
    };

    const int h = lbl.height(), w = lbl.width();
    bool any_change = false;
    std::vector<std::int32_t> inks, solid;
    std::vector<long long> contact((std::size_t)table, 0);
    std::vector<SmallComponent> comps;
    Mask in_speck, rest;
    for (int sweep = 0; sweep < MAX_SWEEPS; ++sweep) {
        std::vector<Speck> specks = find_specks(lbl, n_labels, noise_px, &in_speck, comps);
        if (specks.empty()) break;
        if (sweep == 0) take_colours();
        sort_by_size(specks);
        if (rest.empty()) rest = zeroed_mask(h, w);  // cleared after every sweep inside rest_box
        long long rest_count = 0;
        Box rest_box;  // holds every pixel of rest
        auto to_rest = [&](const Box& b) { rest_box = rest_box.empty() ? b : join(rest_box, b); };
        bool changed = false;

        // What every speck reads of the pictures, gathered side by side: its
        // ring's labels in row-major order and its pixels' colours. While
        // the specks are handled below only speck pixels take new labels, so
        // the ring entries on specks are read again when their speck's turn
        // comes; the others stay as gathered.
        const std::size_t n_sp = specks.size();
        const std::size_t n_blocks = std::min(n_sp, (std::size_t)core::thread_budget() * 4);
        std::vector<SpeckViews> blocks(n_blocks);
        std::vector<SpeckView> views(n_sp);
        core::parallel_for(n_blocks, [&](std::size_t bk) {
            for (std::size_t q = n_sp * bk / n_blocks; q < n_sp * (bk + 1) / n_blocks; ++q) {
                views[q].block = bk;
                gather_view(specks[q], lbl, in_speck, *rgb, blocks[bk], views[q]);
            }
        });

        for (std::size_t q = 0; q < specks.size(); ++q) {
            const Speck& sp = specks[q];
            const SpeckView& view = views[q];
            SpeckViews& vb = blocks[view.block];
            const Box& box = sp.box;
            const std::int32_t i = sp.label;
            std::int32_t* ring_v = vb.ring.data() + view.ring0;
            const std::uint8_t* ring_on_speck = vb.ring_on_speck.data() + view.ring0;
            const std::size_t ring_n = view.ring1 - view.ring0;
            for (std::size_t k = view.on0; k < view.on1; ++k) {
                const auto& [entry, at] = vb.on_specks[k];
                vb.ring[entry] = lbl.data()[at];
            }
            // Whether some ring labels are other / own.
            bool any_other = false, any_own = false, any_transparent = false;
            for (std::size_t k = 0; k < ring_n; ++k) {
                const std::int32_t v = ring_v[k];
                if (v == i)
                    any_own = true;
                else
                    any_other = true;
                if (!is_ink(v)) any_transparent = true;
            }
            if (!any_other) continue;
            if (any_own) {
                changed = true;  // joined to its own ink: judged again next sweep
                continue;
            }
            if (!is_ink(i) || any_transparent) {
                to_rest(box);
                for (int r = 0; r < box.height(); ++r) {
                    const std::uint8_t* o = sp.own.row(r);
                    std::uint8_t* dst = rest.row(box.r0 + r) + box.c0;
                    for (int c = 0; c < box.width(); ++c)
                        if (o[c]) {
                            rest_count += dst[c] ? 0 : 1;
                            dst[c] = 1;
                        }
                }
                continue;
            }
            // Candidate inks, solid inks and contact counts.
            std::fill(contact.begin(), contact.end(), 0);
            // Every ring label is another ink here.
            for (std::size_t k = 0; k < ring_n; ++k)
                if (!ring_on_speck[k]) ++contact[(std::size_t)ring_v[k]];
            inks.assign(ring_v, ring_v + ring_n);
            std::sort(inks.begin(), inks.end());
            inks.erase(std::unique(inks.begin(), inks.end()), inks.end());

            // Keep rule: a clearly different, large and thick enough speck stays.
            if (keep_px > 0.0 && (double)sp.size >= keep_px) {
                double nearest = std::numeric_limits<double>::infinity();
                for (std::int32_t k : inks)
                    nearest = std::min(nearest, lab_distance_f32(lab[(std::size_t)i], lab[(std::size_t)k]));
                if (nearest >= keep_de && thickness(sp.own) >= keep_thick) continue;
            }

            solid.clear();
            for (std::int32_t k : inks)
                if (contact[(std::size_t)k] > 0) solid.push_back(k);
            const SpeckTargets t = _speck_targets(std::span<const Rgb>(vb.x.data() + view.x0, view.x1 - view.x0), ref, inks, solid, contact);
            std::size_t p = 0;
            for (int r = 0; r < box.height(); ++r) {
                const std::uint8_t* o = sp.own.row(r);
                std::int32_t* sub = lbl.row(box.r0 + r) + box.c0;
                std::uint8_t* dst = rest.row(box.r0 + r) + box.c0;
                for (int c = 0; c < box.width(); ++c) {
                    if (!o[c]) continue;
                    sub[c] = t.pick[p];
                    if (t.blend[p]) {
                        to_rest(box);
                        rest_count += dst[c] ? 0 : 1;
                        dst[c] = 1;
                    }
                    ++p;
                }
            }
            changed = true;
            any_change = true;
        }
        if (rest_count > 0) {
            if (_refill(lbl, rest, rest_box)) any_change = true;
            changed = true;
        }
        clear_box(rest, rest_box);
        if (!changed) break;
    }
    return any_change;
}

}  // namespace velkin::tracing::cleanup
