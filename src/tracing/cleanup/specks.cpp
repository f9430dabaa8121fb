#include "tracing/cleanup/specks.h"

#include <algorithm>
#include <limits>
#include <vector>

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
            *in_speck = Mask(h, w);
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
    std::vector<std::int32_t> nb, inks, solid;
    std::vector<long long> contact((std::size_t)table, 0);
    std::vector<Rgb> x;
    std::vector<SmallComponent> comps;
    Mask in_speck, rest;
    for (int sweep = 0; sweep < MAX_SWEEPS; ++sweep) {
        std::vector<Speck> specks = find_specks(lbl, n_labels, noise_px, &in_speck, comps);
        if (specks.empty()) break;
        if (sweep == 0) take_colours();
        sort_by_size(specks);
        if (rest.empty()) rest = Mask(h, w);  // cleared after every sweep inside rest_box
        long long rest_count = 0;
        Box rest_box;  // holds every pixel of rest
        auto to_rest = [&](const Box& b) { rest_box = rest_box.empty() ? b : join(rest_box, b); };
        bool changed = false;

        for (const Speck& sp : specks) {
            const Box& box = sp.box;
            const Mask ring = ring_of(sp.own);
            const std::int32_t i = sp.label;
            // Ring labels in row-major order, and whether some are other / own.
            bool any_other = false, any_own = false, any_transparent = false;
            for (int r = 0; r < box.height(); ++r) {
                const std::uint8_t* rg = ring.row(r);
                const std::int32_t* sub = lbl.row(box.r0 + r) + box.c0;
                for (int c = 0; c < box.width(); ++c) {
                    if (!rg[c]) continue;
                    const std::int32_t v = sub[c];
                    if (v == i)
                        any_own = true;
                    else
                        any_other = true;
                    if (!is_ink(v)) any_transparent = true;
                }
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
            nb.clear();
            std::fill(contact.begin(), contact.end(), 0);
            for (int r = 0; r < box.height(); ++r) {
                const std::uint8_t* rg = ring.row(r);
                const std::int32_t* sub = lbl.row(box.r0 + r) + box.c0;
                const std::uint8_t* sp_mask = in_speck.row(box.r0 + r) + box.c0;
                for (int c = 0; c < box.width(); ++c) {
                    if (!rg[c]) continue;
                    nb.push_back(sub[c]);  // every ring label is another ink here
                    if (!sp_mask[c]) ++contact[(std::size_t)sub[c]];
                }
            }
            inks = nb;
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
            x.clear();
            for (int r = 0; r < box.height(); ++r) {
                const std::uint8_t* o = sp.own.row(r);
                const float* px = rgb->row(box.r0 + r) + (std::size_t)box.c0 * 3;
                for (int c = 0; c < box.width(); ++c)
                    if (o[c]) x.push_back(Rgb{px[3 * c], px[3 * c + 1], px[3 * c + 2]});
            }
            const SpeckTargets t = _speck_targets(x, ref, inks, solid, contact);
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
        for (int r = rest_box.r0; r < rest_box.r1; ++r)
            std::fill(rest.row(r) + rest_box.c0, rest.row(r) + rest_box.c1, 0);
        if (!changed) break;
    }
    return any_change;
}

}  // namespace velkin::tracing::cleanup
