#include "tracing/labels.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <limits>
#include <mutex>
#include <vector>

#include "raster/filters.h"

namespace velkin::tracing {

// ---------------------------------------------------------- lookup table

namespace {

constexpr int LUT_SHIFT = 8 - LUT_BITS;
constexpr int LUT_LEVELS = 1 << LUT_BITS;

// The table is also cut into blocks of 8 x 8 x 8 grid cells and those into
// sub-blocks of 4 x 4 x 4, each with the box its L*a*b* values span: most of
// them can only have one nearest ink, found without scoring their rows (see
// table_inks).
struct LabBox {
    float lo[3], hi[3];
};

// The boxes of one level: blocks of 2^bits cells a side.
struct BoxLevel {
    int bits = 0, per_axis = 0;
    std::vector<LabBox> box;  // block (r, g, b) at (r x per_axis + g) x per_axis + b

    BoxLevel() = default;
    explicit BoxLevel(int b) : bits(b), per_axis(LUT_LEVELS >> b), box((std::size_t)per_axis * per_axis * per_axis) {}
    std::size_t index(std::size_t r, std::size_t g, std::size_t b) const {
        return ((r >> bits) * per_axis + (g >> bits)) * per_axis + (b >> bits);
    }
};

constexpr int COARSE_BITS = 3;
constexpr int FINE_BITS = 2;
constexpr int FINE_SIDE = 1 << FINE_BITS;  // four rows of one sub-block lie side by side
static_assert(FINE_SIDE == 4 && COARSE_BITS > FINE_BITS && LUT_BITS >= COARSE_BITS);

std::once_flag lut_once;
std::vector<float> lut_table;  // LUT_ROWS x 3, published through lut_once
BoxLevel lut_coarse, lut_fine;
double lut_max_norm2 = 0.0;    // the largest squared length of a table row
std::atomic<int> lut_build_count{0};

void build_lut() {
    const float half = (float)((1 << LUT_SHIFT) - 1) / 2.0f;
    float centre[LUT_LEVELS];
    for (int i = 0; i < LUT_LEVELS; ++i) centre[i] = (float)(i << LUT_SHIFT) + half;
    const std::size_t plane = (std::size_t)LUT_LEVELS * LUT_LEVELS;
    std::vector<float> table(LUT_ROWS * 3);
    std::vector<float> rgb(plane * 3);
    for (int gi = 0; gi < LUT_LEVELS; ++gi)
        for (int bi = 0; bi < LUT_LEVELS; ++bi) {
            const std::size_t row = (std::size_t)gi * LUT_LEVELS + bi;
            rgb[3 * row + 1] = centre[gi];
            rgb[3 * row + 2] = centre[bi];
        }
    // One plane of 16,384 colours per red level, green slowest, blue fastest.
    for (int ri = 0; ri < LUT_LEVELS; ++ri) {
        for (std::size_t row = 0; row < plane; ++row) rgb[3 * row] = centre[ri];
        srgb_to_lab(rgb.data(), table.data() + (std::size_t)ri * plane * 3, plane);
    }

    BoxLevel coarse(COARSE_BITS), fine(FINE_BITS);
    for (BoxLevel* level : {&coarse, &fine})
        for (LabBox& box : level->box)
            for (int k = 0; k < 3; ++k) {
                box.lo[k] = std::numeric_limits<float>::infinity();
                box.hi[k] = -std::numeric_limits<float>::infinity();
            }
    double max_norm2 = 0.0;
    for (std::size_t row = 0; row < LUT_ROWS; ++row) {
        const std::size_t r = row >> (2 * LUT_BITS), g = (row >> LUT_BITS) & (LUT_LEVELS - 1),
                          b = row & (LUT_LEVELS - 1);
        const float* x = &table[3 * row];
        for (BoxLevel* level : {&coarse, &fine}) {
            LabBox& box = level->box[level->index(r, g, b)];
            for (int k = 0; k < 3; ++k) {
                box.lo[k] = std::min(box.lo[k], x[k]);
                box.hi[k] = std::max(box.hi[k], x[k]);
            }
        }
        max_norm2 = std::max(max_norm2, (double)x[0] * x[0] + (double)x[1] * x[1] + (double)x[2] * x[2]);
    }
    lut_coarse = std::move(coarse);
    lut_fine = std::move(fine);
    lut_max_norm2 = max_norm2;
    lut_table = std::move(table);
    lut_build_count.fetch_add(1);
}

typedef float f4 __attribute__((vector_size(16)));
typedef std::int32_t i4 __attribute__((vector_size(16)));

// The inks among `from` that can be nearest somewhere in `box`: an ink whose
// smallest possible squared distance to the box exceeds the smallest
// largest-possible one of all of them by more than `slack` cannot be.
void box_candidates(const LabBox& box, std::span<const Lab> inks, const std::vector<std::uint32_t>& from,
                    double slack, std::vector<double>& dmin, std::vector<std::uint32_t>& out) {
    double best_max = std::numeric_limits<double>::infinity();
    dmin.resize(from.size());
    for (std::size_t q = 0; q < from.size(); ++q) {
        const Lab& c = inks[from[q]];
        double lo = 0.0, hi = 0.0;
        for (int a = 0; a < 3; ++a) {
            const double v = c[a], l = box.lo[a], h = box.hi[a];
            const double below = l - v, above = v - h;
            if (below > 0.0) lo += below * below;
            if (above > 0.0) lo += above * above;
            hi += std::max((v - l) * (v - l), (h - v) * (h - v));
        }
        dmin[q] = lo;
        best_max = std::min(best_max, hi);
    }
    out.clear();
    for (std::size_t q = 0; q < from.size(); ++q)
        if (dmin[q] <= best_max + slack) out.push_back(from[q]);
}

// Every table row's ink: the same result as _nearest over the whole table
// (its float32 score |c|^2 - 2 x . c, lowest index on equal scores), found
// block by block. Inks are ruled out of a block only with a slack far above
// the float32 error of the scores (a few units in the last place of
// |c|^2 + |x|^2), so a ruled-out ink never has the lowest score there; the
// remaining candidates are scored in index order, four rows at a time, with
// the very operations of _nearest. A sub-block with one candidate takes it.
std::vector<std::int32_t> table_inks(const float* table, std::span<const Lab> inks) {
    const std::size_t k = inks.size();
    std::vector<std::int32_t> lut(LUT_ROWS, 0);
    if (k == 1) return lut;
    bool finite = true;
    double max_c2 = 0.0;
    std::vector<float> cc(k);
    for (std::size_t j = 0; j < k; ++j) {
        const Lab& c = inks[j];
        for (float v : c) finite = finite && std::isfinite(v);
        cc[j] = (c[0] * c[0] + c[1] * c[1]) + c[2] * c[2];
        max_c2 = std::max(max_c2, (double)c[0] * c[0] + (double)c[1] * c[1] + (double)c[2] * c[2]);
    }
    if (!finite || k > (std::size_t)std::numeric_limits<std::int32_t>::max()) {
        _nearest(table, LUT_ROWS, inks.data()->data(), k, lut.data());
        return lut;
    }
    const double slack = 1e-4 * (max_c2 + lut_max_norm2 + 1.0);
    std::vector<std::uint32_t> all(k), coarse_cand, fine_cand;
    for (std::size_t j = 0; j < k; ++j) all[j] = (std::uint32_t)j;
    std::vector<double> dmin;
    const f4 two = {2.0f, 2.0f, 2.0f, 2.0f};
    constexpr std::size_t COARSE_SIDE = std::size_t(1) << COARSE_BITS;
    for (std::size_t r0 = 0; r0 < (std::size_t)LUT_LEVELS; r0 += COARSE_SIDE)
        for (std::size_t g0 = 0; g0 < (std::size_t)LUT_LEVELS; g0 += COARSE_SIDE)
            for (std::size_t b0 = 0; b0 < (std::size_t)LUT_LEVELS; b0 += COARSE_SIDE) {
                box_candidates(lut_coarse.box[lut_coarse.index(r0, g0, b0)], inks, all, slack, dmin, coarse_cand);
                for (std::size_t r1 = r0; r1 < r0 + COARSE_SIDE; r1 += FINE_SIDE)
                    for (std::size_t g1 = g0; g1 < g0 + COARSE_SIDE; g1 += FINE_SIDE)
                        for (std::size_t b1 = b0; b1 < b0 + COARSE_SIDE; b1 += FINE_SIDE) {
                            if (coarse_cand.size() == 1) {
                                fine_cand = coarse_cand;
                            } else {
                                box_candidates(lut_fine.box[lut_fine.index(r1, g1, b1)], inks, coarse_cand, slack,
                                               dmin, fine_cand);
                            }
                            for (std::size_t r = r1; r < r1 + FINE_SIDE; ++r)
                                for (std::size_t g = g1; g < g1 + FINE_SIDE; ++g) {
                                    const std::size_t first = (r << (2 * LUT_BITS)) | (g << LUT_BITS) | b1;
                                    std::int32_t* dst = lut.data() + first;
                                    if (fine_cand.size() == 1) {
                                        std::fill(dst, dst + FINE_SIDE, (std::int32_t)fine_cand[0]);
                                        continue;
                                    }
                                    // Four rows side by side, one per lane.
                                    const float* x = table + 3 * first;
                                    const f4 x0 = {x[0], x[3], x[6], x[9]};
                                    const f4 x1 = {x[1], x[4], x[7], x[10]};
                                    const f4 x2 = {x[2], x[5], x[8], x[11]};
                                    f4 best = {0, 0, 0, 0};
                                    i4 bi = {0, 0, 0, 0};
                                    for (std::size_t q = 0; q < fine_cand.size(); ++q) {
                                        const std::uint32_t j = fine_cand[q];
                                        const Lab& c = inks[j];
                                        const f4 c0 = {c[0], c[0], c[0], c[0]}, c1 = {c[1], c[1], c[1], c[1]},
                                                 c2 = {c[2], c[2], c[2], c[2]}, cq = {cc[j], cc[j], cc[j], cc[j]};
                                        const f4 sc = cq - two * ((x0 * c0 + x1 * c1) + x2 * c2);
                                        const std::int32_t jj = (std::int32_t)j;
                                        const i4 jv = {jj, jj, jj, jj};
                                        if (q == 0) {
                                            best = sc;
                                            bi = jv;
                                            continue;
                                        }
                                        const i4 lower = sc < best;
                                        best = lower ? sc : best;
                                        bi = lower ? jv : bi;
                                    }
                                    for (int l = 0; l < FINE_SIDE; ++l) dst[l] = bi[l];
                                }
                        }
            }
    return lut;
}

inline std::uint32_t lut_channel(float v) {
    // Clip to [0, 255] (NaN to 0), truncate to 8 bits, keep the top LUT_BITS.
    const float c = v > 0.0f ? (v < 255.0f ? v : 255.0f) : 0.0f;
    return (std::uint32_t)c >> LUT_SHIFT;
}

void check_same_shape(const LabelImage& lbl, const raster::ImageF& rgb) {
    if (rgb.channels() != 3) throw core::ValueError("the colour array needs three channels");
    if (lbl.channels() != 1 || lbl.height() != rgb.height() || lbl.width() != rgb.width())
        throw core::ValueError("label image and colour array differ in size");
}

}  // namespace

const float* lut_lab() {
    std::call_once(lut_once, build_lut);
    return lut_table.data();
}

namespace detail {
int lut_builds() { return lut_build_count.load(); }
std::vector<std::int32_t> lut_inks(std::span<const Lab> palette_lab) {
    if (palette_lab.empty()) throw core::ValueError("the palette needs at least one ink");
    return table_inks(lut_lab(), palette_lab);
}
}  // namespace detail

LabelImage assign_labels(const raster::ImageF& rgb, std::span<const Lab> palette_lab) {
    if (rgb.channels() != 3) throw core::ValueError("the colour array needs three channels");
    if (palette_lab.empty()) throw core::ValueError("the palette needs at least one ink");
    const std::vector<std::int32_t> lut = table_inks(lut_lab(), palette_lab);
    LabelImage out(rgb.height(), rgb.width());
    const float* p = rgb.data();
    std::int32_t* o = out.data();
    const std::size_t n = rgb.pixels();
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint32_t idx = (lut_channel(p[3 * i]) << (2 * LUT_BITS)) | (lut_channel(p[3 * i + 1]) << LUT_BITS) |
                                  lut_channel(p[3 * i + 2]);
        o[i] = lut[idx];
    }
    return out;
}

// ---------------------------------------------------------- edge mask

raster::Mask edge_mask(const raster::ImageF& rgb, double threshold) {
    const raster::ImageF range = local_range(rgb, 3);
    const float t = (float)threshold;
    raster::Mask out(rgb.height(), rgb.width());
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = range[i] >= t ? 1 : 0;
    return out;
}

// ---------------------------------------------------------- anti-alias resolution

namespace {

using Word = std::uint64_t;

// out[c] = OR of in[c - before .. c + after] cut to [0, w), nw words per
// element. Short windows OR the shifted row directly; long ones use van Herk /
// Gil-Werman blocks, whose cost does not grow with the window. g and h are
// scratch of w * nw words.
template <int NW>
void window_or(const Word* in, Word* out, int w, int nw_rt, int before, int after, Word* g, Word* h) {
    const int nw = NW ? NW : nw_rt;
    const std::size_t n = (std::size_t)w * nw;
    const int size = before + after + 1;
    if (size <= 9) {
        std::copy(in, in + n, out);
        for (int k = 1; k <= std::max(before, after); ++k) {
            const std::size_t off = (std::size_t)k * nw;
            if (off >= n) break;
            if (k <= after)
                for (std::size_t i = 0; i + off < n; ++i) out[i] |= in[i + off];
            if (k <= before)
                for (std::size_t i = off; i < n; ++i) out[i] |= in[i - off];
        }
        return;
    }
    for (int b = 0; b < w; b += size) {
        const int e = std::min(w, b + size);
        for (int k = 0; k < nw; ++k) g[(std::size_t)b * nw + k] = in[(std::size_t)b * nw + k];
        for (int i = b + 1; i < e; ++i)
            for (int k = 0; k < nw; ++k)
                g[(std::size_t)i * nw + k] = g[(std::size_t)(i - 1) * nw + k] | in[(std::size_t)i * nw + k];
        for (int k = 0; k < nw; ++k) h[(std::size_t)(e - 1) * nw + k] = in[(std::size_t)(e - 1) * nw + k];
        for (int i = e - 2; i >= b; --i)
            for (int k = 0; k < nw; ++k)
                h[(std::size_t)i * nw + k] = h[(std::size_t)(i + 1) * nw + k] | in[(std::size_t)i * nw + k];
    }
    // The window [lo, hi] is at most one block long: within one block it
    // starts the block (g[hi]) or ends the row (h[lo]); else h[lo] | g[hi].
    int lo_in_block = 0;  // lo % size, kept up to date as lo moves
    for (int c = 0; c < w; ++c) {
        const int lo = std::max(0, c - before), hi = std::min(w - 1, c + after);
        if (c - before > 0 && ++lo_in_block == size) lo_in_block = 0;
        Word* dst = out + (std::size_t)c * nw;
        const Word* gh = g + (std::size_t)hi * nw;
        const Word* hl = h + (std::size_t)lo * nw;
        if (lo_in_block + (hi - lo) < size) {
            const Word* src = lo_in_block == 0 ? gh : hl;
            for (int k = 0; k < nw; ++k) dst[k] = src[k];
        } else {
            for (int k = 0; k < nw; ++k) dst[k] = gh[k] | hl[k];
        }
    }
}

// Rows of a picture-wide bit image computed on demand, in increasing row
// order, with their horizontal window OR applied; only the rows inside the
// current vertical window are kept.
template <int NW>
class RowWindowRing {
public:
    // `source(t, bits)` fills row t's W x nw words.
    RowWindowRing(int h, int w, int nw, int before, int after)
        : h_(h), w_(w), nw_(nw), before_(before), after_(after),
          slots_(std::min(h, before + after + 1)),
          data_((std::size_t)slots_ * w * nw), line_((std::size_t)w * nw), g_((std::size_t)w * nw),
          hh_((std::size_t)w * nw) {}

    // Makes sure rows [y - before, y + after] (cut to the picture) are ready.
    template <class Source>
    void advance(int y, Source&& source) {
        const int lo = std::max(0, y - before_), hi = std::min(h_ - 1, y + after_);
        if (next_ < lo) next_ = lo;
        for (; next_ <= hi; ++next_) {
            source(next_, line_.data());
            window_or<NW>(line_.data(), row(next_), w_, nw_, before_, after_, g_.data(), hh_.data());
        }
    }

    // The vertical OR over rows [y - before, y + after] at column x.
    void column_or(int y, int x, Word* out) const {
        const int nw = NW ? NW : nw_;
        const int lo = std::max(0, y - before_), hi = std::min(h_ - 1, y + after_);
        for (int k = 0; k < nw; ++k) out[k] = 0;
        for (int t = lo; t <= hi; ++t) {
            const Word* src = row(t) + (std::size_t)x * nw;
            for (int k = 0; k < nw; ++k) out[k] |= src[k];
        }
    }

private:
    Word* row(int t) { return data_.data() + (std::size_t)(t % slots_) * w_ * nw_; }
    const Word* row(int t) const { return data_.data() + (std::size_t)(t % slots_) * w_ * nw_; }

    int h_, w_, nw_, before_, after_, slots_;
    int next_ = 0;
    std::vector<Word> data_, line_, g_, hh_;
};

// full(q): every pixel of the s x s window of q (s / 2 up and left,
// s - 1 - s / 2 down and right, cut to the picture) carries q's ink. This is
// the minimum filter of q's own ink mask, for all inks at once.
raster::Mask full_windows(const LabelImage& lbl, int n_ink, int s) {
    const int H = lbl.height(), W = lbl.width();
    const int bt = s / 2, at = s - 1 - s / 2;
    raster::Mask full(H, W);
    std::vector<int> up(W, 0);
    std::vector<std::uint8_t> hr(W), prev_hr(W, 0);
    const std::int32_t* prev = nullptr;
    auto finalise = [&](int r, int t) {
        const int need = t - std::max(0, r - bt) + 1;
        std::uint8_t* dst = full.row(r);
        for (int c = 0; c < W; ++c) dst[c] = up[c] >= need ? 1 : 0;
    };
    for (int t = 0; t < H; ++t) {
        const std::int32_t* row = lbl.row(t);
        // hr[c]: the row's part of the window of c, [c - bt, c + at] cut to
        // the row, lies inside c's run of equal labels [s, e], which holds
        // for c in [s + bt, e - at], the bounds relaxed at the row's ends.
        std::fill(hr.begin(), hr.end(), std::uint8_t{0});
        for (int s0 = 0; s0 < W;) {
            int e = s0;
            while (e + 1 < W && row[e + 1] == row[s0]) ++e;
            if (row[s0] >= 0 && row[s0] < n_ink) {
                const int lo = s0 == 0 ? 0 : s0 + bt;
                const int hi = e == W - 1 ? W - 1 : e - at;
                for (int c = lo; c <= hi; ++c) hr[c] = 1;
            }
            s0 = e + 1;
        }
        for (int c = 0; c < W; ++c) {
            if (!hr[c])
                up[c] = 0;
            else if (prev && prev_hr[c] && prev[c] == row[c])
                up[c] += 1;
            else
                up[c] = 1;
        }
        if (t < H - 1) {
            if (t - at >= 0) finalise(t - at, t);
        } else {
            for (int r = std::max(0, H - 1 - at); r < H; ++r) finalise(r, t);
        }
        std::swap(hr, prev_hr);
        prev = row;
    }
    return full;
}

// The edge pixels' new labels. Every ink is one bit (NW 64-bit words per
// pixel, NW = 0: counted at run time), so all inks' square-window maximum
// filters are one OR filter: along rows for each row near an edge pixel,
// then down the column at the edge pixels only. Presence ORs the label bits
// over the (2 radius + 1)-square; thinness ORs, over the (radius + 1)-square,
// the bits of the pixels whose own square is wholly their ink (full_windows),
// the minimum filter of every ink at once. Pairs are then tried per pixel in
// (i, j) order, which gives each pixel what the pair-by-pair order gives it.
template <int NW>
void resolve_pixels(const LabelImage& lbl, int n_ink, int radius, const std::vector<std::size_t>& edge_px,
                    const std::vector<Rgb>& edge_rgb, const std::vector<Rgb>& ink, float margin, LabelImage& out) {
    const int H = lbl.height(), W = lbl.width();
    const int nw = NW ? NW : (n_ink + 63) / 64;
    const int s = radius + 1;
    const raster::Mask full = full_windows(lbl, n_ink, s);

    // One bit per ink label of a row (transparent pixels and, with `keep`,
    // pixels outside it set none).
    auto label_bits = [&](const std::int32_t* row, const std::uint8_t* keep, Word* bits) {
        if (nw == 1) {
            for (int c = 0; c < W; ++c) {
                const std::int32_t l = row[c];
                const Word on = ((std::uint32_t)l < (std::uint32_t)n_ink && (!keep || keep[c])) ? 1 : 0;
                bits[c] = on << (l & 63);
            }
            return;
        }
        std::fill(bits, bits + (std::size_t)W * nw, Word{0});
        for (int c = 0; c < W; ++c) {
            const std::int32_t l = row[c];
            if (l < 0 || l >= n_ink || (keep && !keep[c])) continue;
            bits[(std::size_t)c * nw + (l >> 6)] |= Word{1} << (l & 63);
        }
    };
    RowWindowRing<NW> present(H, W, nw, radius, radius);
    RowWindowRing<NW> solid(H, W, nw, s / 2, s - 1 - s / 2);

    std::vector<Word> pres(nw), sol(nw);
    std::vector<int> inks;
    inks.reserve(n_ink);
    int current_row = -1;
    for (std::size_t q = 0; q < edge_px.size(); ++q) {
        const std::size_t e = edge_px[q];
        const int y = (int)(e / (std::size_t)W), x = (int)(e % (std::size_t)W);
        if (y != current_row) {
            current_row = y;
            present.advance(y, [&](int t, Word* bits) { label_bits(lbl.row(t), nullptr, bits); });
            solid.advance(y, [&](int t, Word* bits) { label_bits(lbl.row(t), full.row(t), bits); });
        }
        const std::int32_t cur = lbl[e];
        present.column_or(y, x, pres.data());
        solid.column_or(y, x, sol.data());
        const bool thin = !((sol[(std::size_t)cur >> 6] >> (cur & 63)) & 1);
        const float pm = thin ? 0.0f : margin;

        inks.clear();
        for (int k = 0; k < nw; ++k)
            for (Word b = pres[k]; b; b &= b - 1) inks.push_back(k * 64 + std::countr_zero(b));
        if (inks.size() < 2) continue;

        const float x0 = edge_rgb[q][0], x1 = edge_rgb[q][1], x2 = edge_rgb[q][2];
        float best;
        {
            const Rgb& c = ink[(std::size_t)cur];
            const float d0 = x0 - c[0], d1 = x1 - c[1], d2 = x2 - c[2];
            best = std::sqrt((d0 * d0 + d1 * d1) + d2 * d2);
        }
        std::int32_t best_lbl = cur;
        for (std::size_t a = 0; a < inks.size(); ++a) {
            const int i = inks[a];
            for (std::size_t b = a + 1; b < inks.size(); ++b) {
                const int j = inks[b];
                // The segment from ink i's mean colour a to ink j's, a + t v.
                const Rgb& a = ink[(std::size_t)i];
                const Rgb& c = ink[(std::size_t)j];
                const float v0 = c[0] - a[0], v1 = c[1] - a[1], v2 = c[2] - a[2];
                const float vv = (v0 * v0 + v1 * v1) + v2 * v2;
                if ((double)vv < 1e-06) continue;  // the two mean colours coincide
                const float e0 = x0 - a[0], e1 = x1 - a[1], e2 = x2 - a[2];
                float t = ((e0 * v0 + e1 * v1) + e2 * v2) / vv;
                t = std::min(std::max(t, 0.0f), 1.0f);
                const float r0 = x0 - (a[0] + t * v0);
                const float r1 = x1 - (a[1] + t * v1);
                const float r2 = x2 - (a[2] + t * v2);
                const float dist = std::sqrt((r0 * r0 + r1 * r1) + r2 * r2) + pm;
                if (dist < best) {
                    best = dist;
                    best_lbl = t < 0.5f ? i : j;
                }
            }
        }
        out[e] = best_lbl;
    }
}

}  // namespace

LabelImage resolve_antialias(const LabelImage& lbl, const raster::ImageF& rgb, int n_ink, int radius,
                             const raster::Mask* edges, double margin, bool* changed) {
    check_same_shape(lbl, rgb);
    if (radius < 0) throw core::ValueError("radius must not be negative");
    if (changed) *changed = false;
    if (n_ink < 2) return lbl;
    raster::Mask own_edges;
    if (!edges) {
        own_edges = edge_mask(rgb);
        edges = &own_edges;
    } else if (edges->height() != lbl.height() || edges->width() != lbl.width()) {
        throw core::ValueError("edge mask and label image differ in size");
    }
    // One pass: the edge pixels with ink labels (row-major) and their
    // colours, and every ink's colour sums off and on the edge.
    const std::size_t n = lbl.pixels();
    std::vector<std::size_t> edge_px;
    std::vector<Rgb> edge_rgb;
    std::vector<double> sum_in(3 * (std::size_t)n_ink, 0.0), sum_edge(3 * (std::size_t)n_ink, 0.0);
    std::vector<std::size_t> cnt_in(n_ink, 0), cnt_edge(n_ink, 0);
    for (std::size_t i = 0; i < n; ++i) {
        const std::int32_t l = lbl[i];
        if (l < 0 || l >= n_ink) continue;
        const float* p = &rgb[3 * i];
        double* acc;
        if ((*edges)[i]) {
            edge_px.push_back(i);
            edge_rgb.push_back({p[0], p[1], p[2]});
            acc = &sum_edge[3 * (std::size_t)l];
            ++cnt_edge[l];
        } else {
            acc = &sum_in[3 * (std::size_t)l];
            ++cnt_in[l];
        }
        acc[0] += (double)p[0];
        acc[1] += (double)p[1];
        acc[2] += (double)p[2];
    }
    if (edge_px.empty()) return lbl;

    std::vector<Rgb> ink(n_ink, Rgb{0.0f, 0.0f, 0.0f});
    for (int k = 0; k < n_ink; ++k) {
        // With no pixel off the edge, all its pixels are edge pixels.
        const bool off_edge = cnt_in[k] > 0;
        const double* s = off_edge ? &sum_in[3 * (std::size_t)k] : &sum_edge[3 * (std::size_t)k];
        const std::size_t c = off_edge ? cnt_in[k] : cnt_edge[k];
        if (c == 0) continue;
        for (int j = 0; j < 3; ++j) ink[k][j] = (float)(s[j] / (double)c);
    }

    // Windows reaching past the picture on every side all cover the whole
    // picture, whatever their exact size: keep the sizes in range.
    radius = std::min(radius, 2 * std::max(lbl.height(), lbl.width()) + 2);
    LabelImage out = lbl;
    const int nw = (n_ink + 63) / 64;
    const float pm = (float)margin;
    switch (nw) {
        case 1: resolve_pixels<1>(lbl, n_ink, radius, edge_px, edge_rgb, ink, pm, out); break;
        case 2: resolve_pixels<2>(lbl, n_ink, radius, edge_px, edge_rgb, ink, pm, out); break;
        case 3: resolve_pixels<3>(lbl, n_ink, radius, edge_px, edge_rgb, ink, pm, out); break;
        default: resolve_pixels<0>(lbl, n_ink, radius, edge_px, edge_rgb, ink, pm, out); break;
    }
    if (changed) *changed = true;
    return out;
}

// ---------------------------------------------------------- label smoothing

LabelImage smooth_labels(const LabelImage& lbl, int n_labels, double sigma, bool* changed) {
    if (changed) *changed = false;
    if (!(sigma > 0.05) || n_labels < 2) return lbl;
    const int H = lbl.height(), W = lbl.width();
    const int R = raster::gaussian_radius(sigma);

    // Each label's bounding box; outside it grown by R its blurred mask is
    // exactly 0, and inside that grown box the crop's blur equals the
    // picture's (the crop's own border pixels are 0, as the picture's beyond).
    std::vector<raster::Box> box(n_labels, raster::Box{H, W, -1, -1});
    for (int r = 0; r < H; ++r) {
        const std::int32_t* row = lbl.row(r);
        for (int c = 0; c < W; ++c) {
            const std::int32_t l = row[c];
            if (l < 0 || l >= n_labels) continue;
            raster::Box& b = box[l];
            b.r0 = std::min(b.r0, r);
            b.c0 = std::min(b.c0, c);
            b.r1 = std::max(b.r1, r + 1);
            b.c1 = std::max(b.c1, c + 1);
        }
    }
    LabelImage out = lbl;
    raster::ImageF best(H, W, 1, 0.0f);
    raster::Mask m;
    raster::ImageF tmp;
    bool first = true;
    for (int i = 0; i < n_labels; ++i) {
        if (box[i].empty()) continue;
        const raster::Box crop = box[i].grown(R, H, W);
        m = raster::Mask(crop.height(), crop.width());
        for (int r = 0; r < crop.height(); ++r) {
            const std::int32_t* src = lbl.row(crop.r0 + r) + crop.c0;
            std::uint8_t* dst = m.row(r);
            for (int c = 0; c < crop.width(); ++c) dst[c] = src[c] == i ? 1 : 0;
        }
        raster::gaussian_filter(m, tmp, sigma, raster::BorderMode::Nearest);
        if (first) {
            // The first label present beats the start value -1 everywhere.
            first = false;
            out.fill(i);
        }
        for (int r = 0; r < crop.height(); ++r) {
            const float* t = tmp.row(r);
            float* b = best.row(crop.r0 + r) + crop.c0;
            std::int32_t* o = out.row(crop.r0 + r) + crop.c0;
            for (int c = 0; c < crop.width(); ++c) {
                if (t[c] > b[c]) {
                    b[c] = t[c];
                    o[c] = i;
                }
            }
        }
    }
    if (changed) *changed = true;
    return out;
}

}  // namespace velkin::tracing
