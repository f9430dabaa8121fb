#include "tracing/regions.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <span>
#include <string>

#include "core/cpu.h"
#include "core/errors.h"
#include "core/interrupt.h"
#include "core/numeric.h"
#include "core/parallel.h"
#include "tracing/constants.h"
#include "tracing/geometry/geometry.h"
#include "tracing/palette/lab_image.h"
#include "tracing/whole_sums.h"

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
    // Every value added so far was a whole number: then every partial sum
    // is one too, held exactly, and a run's own sum may be added at once.
    bool whole = true;

    Rgb64 mean() const {
        const auto& s = n_inner > 0 ? inner : all;
        const double n = (double)(n_inner > 0 ? n_inner : n_all);
        return {s[0] / n, s[1] / n, s[2] / n};
    }
};

typedef std::int32_t V4I __attribute__((vector_size(16)));

// The end of the run of equal values that starts at x: the first column
// after x whose value differs from row[x], or n.
int run_end(const std::int32_t* row, int x, int n) {
    const std::int32_t v = row[x];
    const V4I want = {v, v, v, v};
    int e = x + 1;
    for (; e + 4 <= n; e += 4) {
        V4I u;
        std::memcpy(&u, row + e, sizeof u);
        const V4I same = u == want;
        if (!(same[0] && same[1] && same[2] && same[3])) break;
    }
    while (e < n && row[e] == v) ++e;
    return e;
}

void check_same_size(const ImageF& col, int h, int w, const char* what) {
    if (col.height() != h || col.width() != w)
        throw core::ValueError(std::string(what) + " does not match the label image's size");
}

double lab_distance(const Rgb64& rgb, const Lab& ref) {
    return delta_e(srgb_to_lab((float)rgb[0], (float)rgb[1], (float)rgb[2]), ref);
}

// Adds the pixels [c0, c1) of one row of the colour picture to the sums,
// in order; the running sums stay in registers over the run. With `wide`
// (the AVX2 forms allowed) a run of whole numbers added to sums of whole
// numbers is summed at once: every partial sum stays a whole number far
// below 2^53, so each is exact and the result is the one of the pixels
// added one after another.
template <class... Sums>
void add_run(bool wide, const float* px, const std::uint8_t* on_edge, int c0, int c1, Sums&... sums) {
    if (wide && (sums.whole && ...)) {
        WholeRunSums run;
        if (whole_run_sums(px + 3 * (std::size_t)c0, on_edge + c0, (std::size_t)(c1 - c0), run)) {
            auto take = [&](ColourSum& sum) {
                for (int k = 0; k < 3; ++k) {
                    sum.all[(std::size_t)k] += (double)run.all[k];
                    sum.inner[(std::size_t)k] += (double)run.inner[k];
                }
                sum.n_all += c1 - c0;
                sum.n_inner += run.n_inner;
            };
            (take(sums), ...);
            return;
        }
    }
    // A value that is not a whole number (or the plain form): one after
    // another from here on.
    ((sums.whole = false), ...);
    auto one = [&](ColourSum& sum) {
        double a0 = sum.all[0], a1 = sum.all[1], a2 = sum.all[2];
        double i0 = sum.inner[0], i1 = sum.inner[1], i2 = sum.inner[2];
        long long n_inner = sum.n_inner;
        for (int x = c0; x < c1; ++x) {
            const float* p = px + 3 * (std::size_t)x;
            const double v0 = (double)p[0], v1 = (double)p[1], v2 = (double)p[2];
            a0 += v0;
            a1 += v1;
            a2 += v2;
            if (!on_edge[x]) {
                i0 += v0;
                i1 += v1;
                i2 += v2;
                ++n_inner;
            }
        }
        sum.all = {a0, a1, a2};
        sum.inner = {i0, i1, i2};
        sum.n_all += c1 - c0;
        sum.n_inner = n_inner;
    };
    (one(sums), ...);
}

// The size checks of region building: the colour picture, then the edge mask.
void check_inputs(const ImageF& col, const LabelImage& lbl, const Mask& edges) {
    const int h = lbl.height(), w = lbl.width();
    check_same_size(col, h, w, "colour picture");
    if (edges.height() != h || edges.width() != w)
        throw core::ValueError("edge mask does not match the label image's size");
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
    check_inputs(col, lbl, edges);
    const bool wide = core::avx2_enabled();
    std::vector<ColourSum> sums((std::size_t)std::max(n_ink, 0));
    for (int y = 0; y < lbl.height(); ++y) {
        const std::int32_t* row = lbl.row(y);
        for (int x = 0; x < lbl.width();) {
            const std::int32_t k = row[x];
            const int e = run_end(row, x, lbl.width());
            if (k >= 0 && k < n_ink) add_run(wide, col.row(y), edges.row(y), x, e, sums[(std::size_t)k]);
            x = e;
        }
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

InkPieces ink_pieces(const LabelImage& lbl, int n_ink) {
    if (lbl.channels() != 1) throw core::ValueError("labelling needs a one-channel image");
    const int h = lbl.height(), w = lbl.width();
    InkPieces out;
    out.clear_row.assign((std::size_t)h + 1, 0);
    std::vector<std::int32_t> parent, value;
    auto find = [&parent](std::int32_t x) {
        while (parent[(std::size_t)x] != x) {
            parent[(std::size_t)x] = parent[(std::size_t)parent[(std::size_t)x]];
            x = parent[(std::size_t)x];
        }
        return x;
    };
    // With more than one thread, bands of rows find their runs (of the inks
    // and of the clear pixels) side by side first; the numbering below then
    // walks those.
    struct RowRun {
        int x, e;
        std::int32_t v;
    };
    std::vector<std::vector<RowRun>> band_runs;
    std::vector<std::size_t> row_run;  // where row y's runs start in its band's (they end at the next row's, or the band's end)
    int band_rows = h;
    if (core::thread_budget() > 1 && h >= 64) {
        const int bands = std::min(64, h / 32);
        band_rows = (h + bands - 1) / bands;
        band_runs.resize((std::size_t)((h + band_rows - 1) / band_rows));
        row_run.assign((std::size_t)h + 1, 0);
        core::parallel_for(band_runs.size(), [&](std::size_t b) {
            const int y0 = (int)b * band_rows, y1 = std::min(h, y0 + band_rows);
            std::vector<RowRun>& runs = band_runs[b];
            for (int y = y0; y < y1; ++y) {
                row_run[(std::size_t)y] = runs.size();
                const std::int32_t* row = lbl.row(y);
                for (int x = 0; x < w;) {
                    const std::int32_t v = row[x];
                    const int e = run_end(row, x, w);
                    if (v >= 0 && v <= n_ink) runs.push_back(RowRun{x, e, v});
                    x = e;
                }
            }
        });
    }
    std::size_t prev0 = 0, prev1 = 0;  // the runs of the row above
    for (int y = 0; y < h; ++y) {
        const std::int32_t* row = lbl.row(y);
        out.clear_row[(std::size_t)y] = out.clear.size();
        const std::size_t cur0 = out.runs.size();
        std::size_t j = prev0;
        const RowRun* found = nullptr;
        std::size_t n_found = 0;
        if (!band_runs.empty()) {
            const std::vector<RowRun>& runs = band_runs[(std::size_t)(y / band_rows)];
            const std::size_t end = (y + 1) % band_rows == 0 || y + 1 == h ? runs.size() : row_run[(std::size_t)y + 1];
            found = runs.data() + row_run[(std::size_t)y];
            n_found = end - row_run[(std::size_t)y];
        }
        std::size_t at = 0;
        int x = 0;
        while (found ? at < n_found : x < w) {
            std::int32_t v;
            int e;
            if (found) {
                x = found[at].x;
                e = found[at].e;
                v = found[at].v;
                ++at;
            } else {
                v = row[x];
                e = run_end(row, x, w);
            }
            if (v == n_ink) {
                out.clear.push_back({y, x, e, -1});
            } else if (v >= 0 && v < n_ink) {
                if (out.runs.size() >= (std::size_t)std::numeric_limits<std::int32_t>::max() - 1)
                    throw core::MemoryError("too many components to number");
                const auto id = (std::int32_t)out.runs.size();
                out.runs.push_back({y, x, e, id});
                parent.push_back(id);
                value.push_back(v);
                // Runs of the row above that touch this one, corners included.
                while (j < prev1 && out.runs[j].c1 + 1 <= x) ++j;
                for (std::size_t q = j; q < prev1 && out.runs[q].c0 < e + 1; ++q) {
                    if (value[q] != v) continue;
                    const std::int32_t a = find((std::int32_t)q), b = find(id);
                    if (a < b)
                        parent[(std::size_t)b] = a;
                    else if (b < a)
                        parent[(std::size_t)a] = b;
                }
            }
            x = e;
        }
        prev0 = cur0;
        prev1 = out.runs.size();
    }
    out.clear_row[(std::size_t)h] = out.clear.size();

    // A piece's root is its first run; the pieces are numbered in root order.
    const std::size_t n_runs = out.runs.size();
    for (std::size_t i = 0; i < n_runs; ++i) {
        InkPieces::Run& run = out.runs[i];
        const std::int32_t p = parent[i];  // p <= i, already final
        if (p == (std::int32_t)i) {
            run.piece = (std::int32_t)out.ink.size();
            out.ink.push_back(value[i]);
            out.box.push_back(Box{run.y, run.c0, run.y + 1, run.c1});
        } else {
            run.piece = out.runs[(std::size_t)p].piece;
            Box& b = out.box[(std::size_t)run.piece];
            b.r1 = run.y + 1;
            b.c0 = std::min(b.c0, run.c0);
            b.c1 = std::max(b.c1, run.c1);
        }
    }
    // The runs by piece, each piece's in raster order.
    const std::size_t n_pieces = out.ink.size();
    out.first.assign(n_pieces + 1, 0);
    for (const InkPieces::Run& run : out.runs) ++out.first[(std::size_t)run.piece + 1];
    for (std::size_t p = 0; p < n_pieces; ++p) out.first[p + 1] += out.first[p];
    out.order.resize(n_runs);
    std::vector<std::size_t> fill(out.first.begin(), out.first.end() - 1);
    for (std::size_t i = 0; i < n_runs; ++i) out.order[fill[(std::size_t)out.runs[i].piece]++] = i;
    return out;
}

Mask filled_holes(const Mask& m) {
    const int h = m.height(), w = m.width();
    Mask out(h, w);
    if (h == 0 || w == 0) return out;
    // Unset runs of every row, united with the touching (column-overlapping)
    // unset runs of the row above; a run on the border opens its whole
    // patch. The others are holes.
    struct Gap {
        int c0, c1;  // columns [c0, c1)
        int parent;
    };
    std::vector<Gap> gaps;
    std::vector<char> open;
    std::vector<std::size_t> row_start((std::size_t)h + 1, 0);
    auto find = [&gaps](int x) {
        while (gaps[(std::size_t)x].parent != x) {
            const int p = gaps[(std::size_t)x].parent;
            gaps[(std::size_t)x].parent = gaps[(std::size_t)p].parent;
            x = p;
        }
        return x;
    };
    for (int r = 0; r < h; ++r) {
        const std::uint8_t* src = m.row(r);
        std::uint8_t* dst = out.row(r);
        row_start[(std::size_t)r] = gaps.size();
        const std::size_t prev0 = r > 0 ? row_start[(std::size_t)r - 1] : 0, prev1 = gaps.size();
        std::size_t j = prev0;
        detail::copy_nonzero(src, dst, w);
        int c = 0;
        while ((c = detail::next_byte(dst, c, w, 0)) < w) {
            const int e = detail::next_byte(dst, c + 1, w, 1);
            if (gaps.size() >= (std::size_t)std::numeric_limits<int>::max() - 1)
                throw core::MemoryError("too many components to number");
            const int id = (int)gaps.size();
            gaps.push_back(Gap{c, e, id});
            open.push_back(r == 0 || r == h - 1 || c == 0 || e == w);
            while (j < prev1 && gaps[j].c1 <= c) ++j;
            for (std::size_t q = j; q < prev1 && gaps[q].c0 < e; ++q) {
                const int a = find((int)q), b = find(id);
                if (a != b) {
                    const int lo = std::min(a, b), hi = std::max(a, b);
                    gaps[(std::size_t)hi].parent = lo;
                    open[(std::size_t)lo] = open[(std::size_t)lo] || open[(std::size_t)hi];
                }
            }
            c = e;
        }
    }
    row_start[(std::size_t)h] = gaps.size();
    for (int r = 0; r < h; ++r) {
        std::uint8_t* dst = out.row(r);
        for (std::size_t g = row_start[(std::size_t)r]; g < row_start[(std::size_t)r + 1]; ++g)
            if (!open[(std::size_t)find((int)g)]) std::fill(dst + gaps[g].c0, dst + gaps[g].c1, (std::uint8_t)1);
    }
    return out;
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

namespace {

// A piece's runs by row of its box, and its holes: the unset runs of its
// box that no path of unset edge neighbours joins to the box's border (as
// detail::filled_holes finds them on the piece's mask), by row.
struct PieceHoles {
    std::vector<std::size_t> run_row;        // row r's runs: order[first[p] + run_row[r] .. first[p] + run_row[r + 1])
    std::vector<std::array<int, 2>> holes;   // columns [c0, c1) of the box
    std::vector<std::size_t> hole_row;       // row r's holes: holes[hole_row[r] .. hole_row[r + 1])
};

PieceHoles piece_holes(const detail::InkPieces& pcs, std::size_t p) {
    const Box& b = pcs.box[p];
    const int bh = b.height(), bw = b.width();
    const std::size_t q0 = pcs.first[p], n_runs = pcs.first[p + 1] - q0;
    PieceHoles out;
    out.run_row.assign((std::size_t)bh + 1, 0);
    {
        std::size_t j = 0;
        for (int r = 0; r < bh; ++r) {
            out.run_row[(std::size_t)r] = j;
            while (j < n_runs && pcs.runs[pcs.order[q0 + j]].y == b.r0 + r) ++j;
        }
        out.run_row[(std::size_t)bh] = j;
    }
    // The gaps between the runs of every row, united with the touching
    // (column-overlapping) gaps of the row above; a gap on the box's border
    // opens its whole patch.
    struct Gap {
        int c0, c1;  // columns [c0, c1)
        int parent;
    };
    std::vector<Gap> gaps;
    std::vector<char> open;
    std::vector<std::size_t> gap_row((std::size_t)bh + 1, 0);
    auto find = [&gaps](int x) {
        while (gaps[(std::size_t)x].parent != x) {
            const int q = gaps[(std::size_t)x].parent;
            gaps[(std::size_t)x].parent = gaps[(std::size_t)q].parent;
            x = q;
        }
        return x;
    };
    for (int r = 0; r < bh; ++r) {
        gap_row[(std::size_t)r] = gaps.size();
        const std::size_t prev0 = r > 0 ? gap_row[(std::size_t)r - 1] : 0, prev1 = gaps.size();
        std::size_t j = prev0;
        int c = 0;
        const std::size_t k1 = out.run_row[(std::size_t)r + 1];
        for (std::size_t k = out.run_row[(std::size_t)r]; k <= k1; ++k) {
            const int e = k < k1 ? pcs.runs[pcs.order[q0 + k]].c0 - b.c0 : bw;
            if (c < e) {
                if (gaps.size() >= (std::size_t)std::numeric_limits<int>::max() - 1)
                    throw core::MemoryError("too many components to number");
                const int id = (int)gaps.size();
                gaps.push_back(Gap{c, e, id});
                open.push_back(r == 0 || r == bh - 1 || c == 0 || e == bw);
                while (j < prev1 && gaps[j].c1 <= c) ++j;
                for (std::size_t q = j; q < prev1 && gaps[q].c0 < e; ++q) {
                    const int a = find((int)q), d = find(id);
                    if (a != d) {
                        const int lo = std::min(a, d), hi = std::max(a, d);
                        gaps[(std::size_t)hi].parent = lo;
                        open[(std::size_t)lo] = open[(std::size_t)lo] || open[(std::size_t)hi];
                    }
                }
            }
            if (k < k1) c = pcs.runs[pcs.order[q0 + k]].c1 - b.c0;
        }
    }
    gap_row[(std::size_t)bh] = gaps.size();
    out.hole_row.assign((std::size_t)bh + 1, 0);
    for (int r = 0; r < bh; ++r) {
        out.hole_row[(std::size_t)r] = out.holes.size();
        for (std::size_t g = gap_row[(std::size_t)r]; g < gap_row[(std::size_t)r + 1]; ++g)
            if (!open[(std::size_t)find((int)g)]) out.holes.push_back({gaps[g].c0, gaps[g].c1});
    }
    out.hole_row[(std::size_t)bh] = out.holes.size();
    return out;
}

// The set bytes of a row of 0 and 1.
long long count_row(const std::uint8_t* p, std::size_t n) {
    long long total = 0;
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        std::uint64_t v;
        std::memcpy(&v, p + i, sizeof v);
        total += (long long)((v * 0x0101010101010101ull) >> 56);  // the eight bytes' sum (each 0 or 1)
    }
    for (; i < n; ++i) total += p[i];
    return total;
}

}  // namespace

RegionSet build_regions(const RegionInputs& in) {
    const TraceOptions& opt = *in.opt;
    const ImageF& col = *in.col;
    const LabelImage& lbl = *in.lbl;
    const Mask& edges = *in.edges;
    const int h = lbl.height(), w = lbl.width(), n_ink = in.n_ink;
    if (col.channels() != 3) throw core::ValueError("region building needs a three-channel colour picture");

    check_inputs(col, lbl, edges);

    // One labelling serves every ink: pieces of different inks never share a
    // number, and within one ink the numbers keep the raster order of the
    // pieces' first pixels.
    const detail::InkPieces pcs = detail::ink_pieces(lbl, n_ink);
    const std::size_t n_inks = (std::size_t)std::max(n_ink, 0);
    std::vector<std::vector<int>> by_ink(n_inks);
    for (std::size_t p = 0; p < pcs.ink.size(); ++p) by_ink[(std::size_t)pcs.ink[p]].push_back((int)p);

    // Ink colours (and, for full-tone fills, the colours of the pieces of
    // inks with more than one), each summed over its pixels in raster order;
    // the inks in parallel.
    const bool full_tone = opt.palette == "full-tone";
    std::vector<std::size_t> ink_first(n_inks + 1, 0), ink_order(pcs.runs.size());
    for (const auto& run : pcs.runs) ++ink_first[(std::size_t)pcs.ink[(std::size_t)run.piece] + 1];
    for (std::size_t k = 0; k < n_inks; ++k) ink_first[k + 1] += ink_first[k];
    {
        std::vector<std::size_t> fill(ink_first.begin(), ink_first.end() - 1);
        for (std::size_t i = 0; i < pcs.runs.size(); ++i)
            ink_order[fill[(std::size_t)pcs.ink[(std::size_t)pcs.runs[i].piece]]++] = i;
    }
    std::vector<std::optional<Rgb64>> ink_rgbs(n_inks);
    std::vector<ColourSum> piece_sums(pcs.ink.size());
    const bool wide = core::avx2_enabled();
    if (core::thread_budget() <= 1) {
        // One thread: one pass down the picture, every run onto its ink's
        // sums (each sum still takes its pixels in raster order), which
        // reads the colour picture front to back once.
        std::vector<ColourSum> ink_sums(n_inks);
        std::vector<char> by_piece(n_inks, 0);
        for (std::size_t k = 0; k < n_inks; ++k) by_piece[k] = full_tone && by_ink[k].size() > 1;
        for (std::size_t i = 0; i < pcs.runs.size(); ++i) {
            if (i % 4096 == 0) core::check_interrupt();
            const auto& run = pcs.runs[i];
            const auto k = (std::size_t)pcs.ink[(std::size_t)run.piece];
            const float* px = col.row(run.y);
            const std::uint8_t* on_edge = edges.row(run.y);
            if (by_piece[k])
                add_run(wide, px, on_edge, run.c0, run.c1, ink_sums[k], piece_sums[(std::size_t)run.piece]);
            else
                add_run(wide, px, on_edge, run.c0, run.c1, ink_sums[k]);
        }
        for (std::size_t k = 0; k < n_inks; ++k)
            if (ink_first[k] != ink_first[k + 1]) ink_rgbs[k] = ink_sums[k].mean();
    } else {
        // Inks side by side, each summed over its runs in raster order. (Sums
        // cut into parts would mostly have to be added up again in order:
        // the enlarged picture's values rarely add up exactly.)
        core::parallel_for(n_inks, [&](std::size_t k) {
            core::check_interrupt();
            if (ink_first[k] == ink_first[k + 1]) return;
            const bool by_piece = full_tone && by_ink[k].size() > 1;
            ColourSum ink_sum;
            for (std::size_t q = ink_first[k]; q < ink_first[k + 1]; ++q) {
                if ((q - ink_first[k]) % 4096 == 4095) core::check_interrupt();
                const auto& run = pcs.runs[ink_order[q]];
                const float* px = col.row(run.y);
                const std::uint8_t* on_edge = edges.row(run.y);
                if (by_piece) {
                    ColourSum& piece_sum = piece_sums[(std::size_t)run.piece];
                    add_run(wide, px, on_edge, run.c0, run.c1, ink_sum, piece_sum);
                } else {
                    add_run(wide, px, on_edge, run.c0, run.c1, ink_sum);
                }
            }
            ink_rgbs[k] = ink_sum.mean();
        });
    }
    const auto pure = detail::snap_table(ink_rgbs, opt.bw_snap);

    // The paper colour, from the picture's rim.
    std::optional<Lab> paper;
    if (opt.remove_bg) {
        const auto m = detail::rim_median(col);
        paper = srgb_to_lab(m[0], m[1], m[2]);
    }

    RegionSet out;
    if (opt.abut) out.rid = RegionIdMap(h, w, 1, -1);

    // The pieces in drawing order before sorting: ink by ink, each ink's in
    // raster order. Every piece is made on its own, into its own slot.
    struct Piece {
        int k = 0, p = 0;
        bool kept = false;
        InkRegion reg;
        PieceHoles holes;
    };
    std::vector<Piece> pieces;
    std::vector<char> ink_is_paper(n_inks, 0);
    for (int k = 0; k < n_ink; ++k) {
        if (!ink_rgbs[(std::size_t)k]) continue;
        ink_is_paper[(std::size_t)k] = paper && lab_distance(*ink_rgbs[(std::size_t)k], *paper) <= BG_DE;
        for (int p : by_ink[(std::size_t)k]) pieces.push_back(Piece{k, p, false, {}, {}});
    }
    // The threads take the pieces with the largest boxes first.
    std::vector<std::size_t> by_size(pieces.size());
    for (std::size_t i = 0; i < by_size.size(); ++i) by_size[i] = i;
    if (core::thread_budget() > 1)
        std::stable_sort(by_size.begin(), by_size.end(), [&](std::size_t a, std::size_t b) {
            return pcs.box[(std::size_t)pieces[a].p].area() > pcs.box[(std::size_t)pieces[b].p].area();
        });
    // First every piece's holes, from its runs alone.
    core::parallel_for(pieces.size(), [&](std::size_t at) {
        core::check_interrupt();
        Piece& piece = pieces[by_size[at]];
        const int k = piece.k, p = piece.p;
        const Box& b = pcs.box[(std::size_t)p];
        // The box is the piece's own, so each of its sides holds a pixel of
        // the piece: it touches the picture's edge where its box does.
        if (ink_is_paper[(std::size_t)k] && (b.r0 == 0 || b.c0 == 0 || b.r1 == h || b.c1 == w)) return;
        piece.holes = piece_holes(pcs, (std::size_t)p);

        // An ink of one piece: the piece's pixels, in the same order, are the
        // ink's, so its mean is the ink's mean.
        Rgb64 fill = *ink_rgbs[(std::size_t)k];
        if (full_tone && by_ink[(std::size_t)k].size() > 1) fill = piece_sums[(std::size_t)p].mean();
        if (!pure.empty() && pure[(std::size_t)k]) fill = *pure[(std::size_t)k];
        piece.reg.sl = b;
        piece.reg.ink_rgb = fill;
        piece.kept = true;
    });
    // Then the masks, a large one in bands of rows side by side: the piece's
    // runs and holes set, the clear pixels unset, and each band's set pixels
    // counted into its slot.
    struct Band {
        std::size_t piece;
        int r0, r1;  // rows of the box
        long long set = 0;
    };
    std::vector<Band> bands;
    {
        constexpr long long BAND_PX = 1 << 18;
        for (std::size_t at = 0; at < pieces.size(); ++at) {
            const std::size_t i = by_size[at];
            Piece& piece = pieces[i];
            if (!piece.kept) continue;
            const Box& b = piece.reg.sl;
            piece.reg.filled = Mask(b.height(), b.width(), 1, raster::unfilled);  // every row is written below
            const long long n = std::clamp<long long>(b.area() / BAND_PX, 1, 64);
            for (long long q = 0; q < n; ++q)
                bands.push_back(Band{i, (int)(b.height() * q / n), (int)(b.height() * (q + 1) / n)});
        }
    }
    core::parallel_for(bands.size(), [&](std::size_t q) {
        core::check_interrupt();
        Band& band = bands[q];
        Piece& piece = pieces[band.piece];
        const Box& b = piece.reg.sl;
        const std::size_t p = (std::size_t)piece.p;
        Mask& filled = piece.reg.filled;
        const std::size_t bw = (std::size_t)b.width();
        long long set = 0;
        for (int r = band.r0; r < band.r1; ++r) {
            std::uint8_t* row = filled.row(r);
            std::memset(row, 0, bw);
            for (std::size_t j = piece.holes.run_row[(std::size_t)r]; j < piece.holes.run_row[(std::size_t)r + 1]; ++j) {
                const auto& run = pcs.runs[pcs.order[pcs.first[p] + j]];
                std::memset(row + (run.c0 - b.c0), 1, (std::size_t)(run.c1 - run.c0));
            }
            for (std::size_t j = piece.holes.hole_row[(std::size_t)r]; j < piece.holes.hole_row[(std::size_t)r + 1]; ++j) {
                const auto& gap = piece.holes.holes[j];
                std::memset(row + gap[0], 1, (std::size_t)(gap[1] - gap[0]));
            }
            if (in.has_transparency) {
                const int y = b.r0 + r;
                for (std::size_t j = pcs.clear_row[(std::size_t)y]; j < pcs.clear_row[(std::size_t)y + 1]; ++j) {
                    const int c0 = std::max(pcs.clear[j].c0, b.c0), c1 = std::min(pcs.clear[j].c1, b.c1);
                    if (c0 < c1) std::memset(row + (c0 - b.c0), 0, (std::size_t)(c1 - c0));
                }
            }
            set += count_row(row, bw);
        }
        band.set = set;
    });
    for (const Band& band : bands) pieces[band.piece].reg.area += band.set;

    for (Piece& piece : pieces)
        if (piece.kept) out.regions.push_back(std::move(piece.reg));
    if (out.rid) {
        // Region ids are the positions before sorting; pieces never overlap.
        std::vector<int> piece_of;
        for (const Piece& piece : pieces)
            if (piece.kept) piece_of.push_back(piece.p);
        RegionIdMap& rid = *out.rid;
        core::parallel_for(piece_of.size(), [&](std::size_t id) {
            const auto p = (std::size_t)piece_of[id];
            for (std::size_t q = pcs.first[p]; q < pcs.first[p + 1]; ++q) {
                const auto& run = pcs.runs[pcs.order[q]];
                std::fill(rid.row(run.y) + run.c0, rid.row(run.y) + run.c1, (std::int64_t)id);
            }
        });
        for (const InkRegion& reg : out.regions) {
            out.abut_rgb.push_back(reg.ink_rgb);
            out.abut_area.push_back(reg.area);
        }
    }

    std::stable_sort(out.regions.begin(), out.regions.end(),
                     [](const InkRegion& a, const InkRegion& b) { return a.area > b.area; });
    core::check_interrupt();

    if (opt.underlap > 0.0 && !out.rid) {
        const double grow = opt.underlap * in.scale;
        const auto r = (int)core::to_int64_checked(std::ceil(grow));
        const double margin = opt.fine_palette ? grow / 2.0 : 0.0;
        out.regions = underlap_regions(std::move(out.regions), {h, w}, r, margin);
    }
    return out;
}

}  // namespace velkin::tracing
