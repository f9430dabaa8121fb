#include "tracing/regions.h"

#include <algorithm>
#include <cmath>
#include <span>
#include <string>

#include "core/errors.h"
#include "core/numeric.h"
#include "raster/label.h"
#include "tracing/constants.h"
#include "tracing/geometry.h"
#include "tracing/lab.h"

namespace velkin::tracing {

namespace {

using raster::Box;
using raster::ImageF;
using raster::Mask;
using Rgb64 = std::array<double, 3>;

struct ColourSum {
    std::array<double, 3> all{};
    std::array<double, 3> inner{};
    long long n_all = 0;
    long long n_inner = 0;

    void add(const float* px, bool on_edge) {
        for (int k = 0; k < 3; ++k) all[k] += (double)px[k];
        ++n_all;
        if (!on_edge) {
            for (int k = 0; k < 3; ++k) inner[k] += (double)px[k];
            ++n_inner;
        }
    }
    Rgb64 mean() const {
        const auto& s = n_inner > 0 ? inner : all;
        const double n = (double)(n_inner > 0 ? n_inner : n_all);
        return {s[0] / n, s[1] / n, s[2] / n};
    }
};

void check_same_size(const ImageF& col, int h, int w, const char* what) {
    if (col.height() != h || col.width() != w)
        throw core::ValueError(std::string(what) + " does not match the label image's size");
}

double lab_distance(const Rgb64& rgb, const Lab& ref) {
    return delta_e(srgb_to_lab((float)rgb[0], (float)rgb[1], (float)rgb[2]), ref);
}

}  // namespace

std::array<double, 3> mean_colour(const ImageF& pixels_rgb, const Mask& mask_all, const Mask& mask_inner) {
    const int h = pixels_rgb.height(), w = pixels_rgb.width();
    if (pixels_rgb.channels() != 3) throw core::ValueError("mean_colour needs a three-channel picture");
    if (mask_all.height() != h || mask_all.width() != w || mask_inner.height() != h || mask_inner.width() != w)
        throw core::ValueError("mean_colour masks do not match the picture's size");
    std::array<double, 3> all{}, inner{};
    long long n_all = 0, n_inner = 0;
    for (std::size_t i = 0; i < pixels_rgb.pixels(); ++i) {
        const float* px = pixels_rgb.data() + 3 * i;
        if (mask_inner[i]) {
            for (int k = 0; k < 3; ++k) inner[k] += (double)px[k];
            ++n_inner;
        }
        if (mask_all[i]) {
            for (int k = 0; k < 3; ++k) all[k] += (double)px[k];
            ++n_all;
        }
    }
    const auto& s = n_inner > 0 ? inner : all;
    const double n = (double)(n_inner > 0 ? n_inner : n_all);
    return {s[0] / n, s[1] / n, s[2] / n};
}

namespace detail {

std::vector<std::optional<Rgb64>> ink_colours(const ImageF& col, const LabelImage& lbl, int n_ink,
                                              const Mask& edges) {
    const int h = lbl.height(), w = lbl.width();
    check_same_size(col, h, w, "colour picture");
    if (edges.height() != h || edges.width() != w)
        throw core::ValueError("edge mask does not match the label image's size");
    std::vector<ColourSum> sums((std::size_t)std::max(n_ink, 0));
    for (std::size_t i = 0; i < lbl.pixels(); ++i) {
        const std::int32_t k = lbl[i];
        if (k < 0 || k >= n_ink) continue;
        sums[(std::size_t)k].add(col.data() + 3 * i, edges[i] != 0);
    }
    std::vector<std::optional<Rgb64>> out(sums.size());
    for (std::size_t k = 0; k < sums.size(); ++k)
        if (sums[k].n_all > 0) out[k] = sums[k].mean();
    return out;
}

std::vector<std::optional<Rgb64>> snap_table(const std::vector<std::optional<Rgb64>>& ink_rgbs, double bw_snap) {
    std::vector<std::optional<Rgb64>> pure;
    if (!(bw_snap > 0.0)) return pure;
    const bool any = std::any_of(ink_rgbs.begin(), ink_rgbs.end(), [](const auto& c) { return c.has_value(); });
    if (!any) return pure;
    const Lab black = srgb_to_lab(0.0f, 0.0f, 0.0f), white = srgb_to_lab(255.0f, 255.0f, 255.0f);
    pure.resize(ink_rgbs.size());
    for (std::size_t k = 0; k < ink_rgbs.size(); ++k) {
        if (!ink_rgbs[k]) continue;
        const double db = lab_distance(*ink_rgbs[k], black), dw = lab_distance(*ink_rgbs[k], white);
        if (std::min(db, dw) > bw_snap) return {};
        pure[k] = db <= dw ? Rgb64{0.0, 0.0, 0.0} : Rgb64{255.0, 255.0, 255.0};
    }
    return pure;
}

std::array<float, 3> rim_median(const ImageF& col) {
    const int h = col.height(), w = col.width();
    std::array<float, 3> out{};
    std::vector<float> rim;
    rim.reserve(2 * (std::size_t)w + 2 * (std::size_t)h);
    for (int k = 0; k < 3; ++k) {
        rim.clear();
        if (h > 0 && w > 0) {
            for (int c = 0; c < w; ++c) rim.push_back(col(0, c, k));
            for (int c = 0; c < w; ++c) rim.push_back(col(h - 1, c, k));
            for (int r = 0; r < h; ++r) rim.push_back(col(r, 0, k));
            for (int r = 0; r < h; ++r) rim.push_back(col(r, w - 1, k));
        }
        out[k] = core::median(std::span<const float>(rim));
    }
    return out;
}

}  // namespace detail

RegionSet build_regions(const RegionInputs& in) {
    const TraceOptions& opt = *in.opt;
    const ImageF& col = *in.col;
    const LabelImage& lbl = *in.lbl;
    const Mask& edges = *in.edges;
    const int h = lbl.height(), w = lbl.width(), n_ink = in.n_ink;
    if (col.channels() != 3) throw core::ValueError("region building needs a three-channel colour picture");

    // Ink colours and the black-and-white snap.
    const auto ink_rgbs = detail::ink_colours(col, lbl, n_ink, edges);
    const auto pure = detail::snap_table(ink_rgbs, opt.bw_snap);

    // The paper colour, from the picture's rim.
    std::optional<Lab> paper;
    if (opt.remove_bg) {
        const auto m = detail::rim_median(col);
        paper = srgb_to_lab(m[0], m[1], m[2]);
    }

    RegionSet out;
    if (opt.abut) out.rid = RegionIdMap(h, w, 1, -1);

    // One labelling serves every ink: pieces of different inks never share a
    // number, and within one ink the numbers keep the raster order of the
    // pieces' first pixels.
    const raster::ValueLabels comps = raster::label_values(lbl, raster::Connectivity::Eight, n_ink);
    const std::vector<Box> boxes = raster::find_objects(comps.labels, comps.count);
    std::vector<std::vector<int>> by_ink((std::size_t)std::max(n_ink, 0));
    for (int c = 1; c <= comps.count; ++c) {
        const std::int32_t k = comps.values[(std::size_t)c - 1];
        if (k >= 0 && k < n_ink) by_ink[(std::size_t)k].push_back(c);
    }

    for (int k = 0; k < n_ink; ++k) {
        if (!ink_rgbs[(std::size_t)k]) continue;
        const Rgb64& ink_rgb = *ink_rgbs[(std::size_t)k];
        const bool ink_is_paper = paper && lab_distance(ink_rgb, *paper) <= BG_DE;
        for (int c : by_ink[(std::size_t)k]) {
            const Box& b = boxes[(std::size_t)c - 1];
            if (b.empty()) continue;
            Mask own(b.height(), b.width());
            for (int r = 0; r < b.height(); ++r) {
                const std::int32_t* src = comps.labels.row(b.r0 + r) + b.c0;
                std::uint8_t* dst = own.row(r);
                for (int x = 0; x < b.width(); ++x) dst[x] = src[x] == c ? 1 : 0;
            }
            if (ink_is_paper && _touches_edge(own, b, {h, w})) continue;

            Mask filled = raster::fill_holes(own, raster::Connectivity::Four);
            if (in.has_transparency)
                for (int r = 0; r < b.height(); ++r)
                    for (int x = 0; x < b.width(); ++x)
                        if (lbl(b.r0 + r, b.c0 + x) == n_ink) filled(r, x) = 0;

            Rgb64 fill = ink_rgb;
            if (opt.palette == "full-tone") {
                Mask inner = own;
                for (int r = 0; r < b.height(); ++r)
                    for (int x = 0; x < b.width(); ++x)
                        if (edges(b.r0 + r, b.c0 + x)) inner(r, x) = 0;
                fill = mean_colour(col.crop(b), own, inner);
            }
            if (!pure.empty() && pure[(std::size_t)k]) fill = *pure[(std::size_t)k];

            if (out.rid) {
                const auto id = (std::int64_t)out.regions.size();
                for (int r = 0; r < b.height(); ++r)
                    for (int x = 0; x < b.width(); ++x)
                        if (own(r, x)) (*out.rid)(b.r0 + r, b.c0 + x) = id;
            }
            InkRegion reg;
            long long area = 0;
            for (std::uint8_t v : filled.vec()) area += v ? 1 : 0;
            reg.area = area;
            reg.sl = b;
            reg.filled = std::move(filled);
            reg.ink_rgb = fill;
            out.regions.push_back(std::move(reg));
        }
    }

    if (out.rid) {
        for (const InkRegion& reg : out.regions) {
            out.abut_rgb.push_back(reg.ink_rgb);
            out.abut_area.push_back(reg.area);
        }
    }

    std::stable_sort(out.regions.begin(), out.regions.end(),
                     [](const InkRegion& a, const InkRegion& b) { return a.area > b.area; });

    if (opt.underlap > 0.0 && !out.rid) {
        const double grow = opt.underlap * in.scale;
        const auto r = (int)core::to_int64_checked(std::ceil(grow));
        const double margin = opt.fine_palette ? grow / 2.0 : 0.0;
        out.regions = underlap_regions(std::move(out.regions), {h, w}, r, margin);
    }
    return out;
}

}  // namespace velkin::tracing
