#include "tracing/cleanup/blend_bands.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "core/interrupt.h"
#include "core/parallel.h"
#include "raster/distance.h"
#include "raster/label.h"
#include "raster/morphology.h"
#include "tracing/palette/lab_image.h"

namespace velkin::tracing::cleanup {

namespace {

using raster::Box;
using raster::ImageD;
using raster::ImageF;
using raster::Mask;

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
// Largest reach tested over disc offsets; beyond it the distance transform.
constexpr int MAX_DISC_SPAN = 24;
// Pixels each of two stale ink sums must scan, or a component's box must
// hold, before the pair is made on two threads.
constexpr long long PAR_SUM_PX = 1 << 16;
// Sixteen bytes at a time.
typedef std::uint8_t V16 __attribute__((vector_size(16)));

// Distance from each pixel of the box to the nearest pixel of ink `ink`
// inside the box.
ImageD distance_to(const LabelImage& lbl, const Box& box, std::int32_t ink) {
    Mask m(box.height(), box.width());
    for (int r = 0; r < box.height(); ++r) {
        const std::int32_t* src = lbl.row(box.r0 + r) + box.c0;
        std::uint8_t* dst = m.row(r);
        for (int c = 0; c < box.width(); ++c) dst[c] = src[c] == ink ? 0 : 1;
    }
    return raster::distance_transform_edt(m);
}

}  // namespace

namespace detail {

// Pixels within `reach` (Euclidean, between centres) of a set pixel of
// `seed`: exactly the pixels whose distance transform with `seed` as
// background is <= reach. Only offsets up to floor(reach) matter, so for a
// small reach the test runs over the rows of a disc of offsets: per row the
// column distance to the nearest seed of that row (capped), then per pixel
// whether some row offset dy has a seed within the disc's half-width there.
// The picture's edge is no seed.
raster::Mask within_distance(const raster::Mask& seed, double reach) {
    const int H = seed.height(), W = seed.width();
    Mask out(H, W);
    if (!(reach >= 0.0)) return out;
    if (reach > (double)MAX_DISC_SPAN) {
        Mask inv(H, W);
        for (std::size_t i = 0; i < seed.size(); ++i) inv[i] = seed[i] ? 0 : 1;
        const ImageD dist = raster::distance_transform_edt(inv);
        for (std::size_t i = 0; i < out.size(); ++i) out[i] = dist[i] <= reach ? 1 : 0;
        return out;
    }
    const int span = (int)std::floor(reach);
    // For each row offset dy, the widest dx with |(dy, dx)| <= reach, as the
    // transform measures it.
    std::vector<int> half((std::size_t)span + 1);
    for (int dy = 0; dy <= span; ++dy) {
        int dx = span;
        while (dx >= 0 && std::sqrt((double)(dy * dy + dx * dx)) > reach) --dx;
        half[(std::size_t)dy] = dx;
    }
    // gap(r, c): columns to the nearest seed of row r, capped at span + 1.
    const int cap = span + 1;
    // Rows are made side by side, each on its own (small masks stay on the
    // calling thread).
    const std::size_t grain = std::max<std::size_t>(1, ((std::size_t)1 << 16) / (std::size_t)std::max(W, 1));
    raster::Image<std::uint8_t> gap(H, W);
    core::parallel_blocks((std::size_t)H, grain, [&](std::size_t y0, std::size_t y1) {
        for (int r = (int)y0; r < (int)y1; ++r) {
            const std::uint8_t* src = seed.row(r);
            std::uint8_t* g = gap.row(r);
            int d = cap;
            for (int c = 0; c < W; ++c) {
                d = src[c] ? 0 : std::min(d + 1, cap);
                g[c] = (std::uint8_t)d;
            }
            d = cap;
            for (int c = W - 1; c >= 0; --c) {
                d = src[c] ? 0 : std::min(d + 1, cap);
                if (d < g[c]) g[c] = (std::uint8_t)d;
            }
        }
    });
    core::parallel_blocks((std::size_t)H, grain, [&](std::size_t y0, std::size_t y1) {
        for (int r = (int)y0; r < (int)y1; ++r) {
            std::uint8_t* o = out.row(r);
            for (int dy = -span; dy <= span; ++dy) {
                const int y = r + dy;
                if (y < 0 || y >= H) continue;
                const int dx = half[(std::size_t)std::abs(dy)];
                if (dx < 0) continue;
                const std::uint8_t* g = gap.row(y);
                const std::uint8_t lim = (std::uint8_t)dx;
                int c = 0;
                const V16 limv = V16{} + lim, one = V16{} + 1;
                for (; c + 16 <= W; c += 16) {
                    V16 gv, ov;
                    std::memcpy(&gv, g + c, 16);
                    std::memcpy(&ov, o + c, 16);
                    ov |= (V16)(gv <= limv) & one;
                    std::memcpy(o + c, &ov, 16);
                }
                for (; c < W; ++c) o[c] |= (std::uint8_t)(g[c] <= lim);
            }
        }
    });
    return out;
}

double running_sum_bound(long long n, double total) {
    return 1.01 * (double)(std::max(n, 0LL) + 1) * 0x1p-53 * total;
}

bool mean_is_certain(const RgbSum& est, const std::array<double, 3>& err) {
    if (est.n <= 0) return est.n == 0;
    const double d = (double)est.n;
    const double sums[3] = {est.r, est.g, est.b};
    for (int c = 0; c < 3; ++c) {
        const double e = sums[c], known = err[(std::size_t)c];
        if (!std::isfinite(e) || !std::isfinite(known) || !(known >= 0.0)) return false;
        // The raster-order sum lies within `known` plus its own rounding of
        // the exact sum; the margin covers the rounding of lo and hi too.
        const double reach = known + running_sum_bound(est.n, e + known);
        const double pad = 1.01 * reach + 0x1p-50 * std::abs(e) + std::numeric_limits<double>::denorm_min();
        // The sum of non-negative pixels is never below zero; mean() is
        // monotone in the sum, so equal ends mean one value throughout.
        const double lo = std::max(e - pad, 0.0), hi = e + pad;
        if ((float)(lo / d) != (float)(hi / d)) return false;
    }
    return true;
}

// One scan by runs: each run of a label adds to its count and widens its box.
void sizes_and_boxes(const raster::ImageI& labels, int count, std::vector<long long>& sizes, std::vector<Box>& boxes) {
    sizes.assign((std::size_t)std::max(count, 0) + 1, 0);
    boxes.assign((std::size_t)std::max(count, 0), Box{});
    std::vector<char> seen(boxes.size(), 0);
    const int w = labels.width();
    for (int r = 0; r < labels.height(); ++r) {
        const std::int32_t* row = labels.row(r);
        for (int c = 0; c < w;) {
            const std::int32_t v = row[c];
            int e = c + 1;
            while (e < w && row[e] == v) ++e;
            if (v > 0 && v <= count) {
                sizes[(std::size_t)v] += e - c;
                take_run(boxes[(std::size_t)v - 1], seen[(std::size_t)v - 1], r, c, e);
            }
            c = e;
        }
    }
}

}  // namespace detail

namespace {

// thickness(own) <= max_thick, that is no pixel of `own` lies farther than
// max_thick / 2 from the nearest pixel outside it, with one unset pixel added
// on every side (the picture's edge counts as outside).
bool thin_enough(const Mask& own, double max_thick) {
    const int h = own.height(), w = own.width();
    Mask outside(h + 2, w + 2, 1, 1);
    for (int y = 0; y < h; ++y) {
        const std::uint8_t* src = own.row(y);
        std::uint8_t* dst = outside.row(y + 1) + 1;
        for (int x = 0; x < w; ++x) dst[x] = src[x] ? 0 : 1;
    }
    const Mask reached = detail::within_distance(outside, max_thick / 2.0);
    for (int y = 0; y < h; ++y) {
        const std::uint8_t* src = own.row(y);
        const std::uint8_t* ok = reached.row(y + 1) + 1;
        for (int x = 0; x < w; ++x)
            if (src[x] && !ok[x]) return false;
    }
    return true;
}

}  // namespace

bool split_blend_bands(LabelImage& lbl, const ImageF& rgb, int n_ink, double max_thick, double blend_de) {
    if (!(max_thick > 0.0) || n_ink < 2) return false;
    if (rgb.height() != lbl.height() || rgb.width() != lbl.width() || rgb.channels() != 3)
        throw core::ValueError("colour picture must be H x W x 3 like the label image");
    const int H = lbl.height(), W = lbl.width();
    const double r = std::max(1.0, max_thick / 2.0);
    const int span = (int)std::min(std::ceil(r), (double)std::max(H, W) + 1.0);
    const std::size_t K = (std::size_t)n_ink;

    // Border pixels: a 4-neighbour of another label.
    // Every row is made from its own and its two neighbour rows, side by
    // side; a row notes whether it holds any.
    const std::size_t row_grain = std::max<std::size_t>(1, ((std::size_t)1 << 16) / (std::size_t)std::max(W, 1));
    Mask border(H, W);
    std::vector<char> row_has((std::size_t)H, 0);
    core::parallel_blocks((std::size_t)H, row_grain, [&](std::size_t y0, std::size_t y1) {
        for (int y = (int)y0; y < (int)y1; ++y) {
            core::check_interrupt();
            const std::int32_t* row = lbl.row(y);
            const std::int32_t* above = y > 0 ? lbl.row(y - 1) : nullptr;
            const std::int32_t* below = y + 1 < H ? lbl.row(y + 1) : nullptr;
            std::uint8_t* b = border.row(y);
            std::uint8_t seen = 0;
            for (int x = 0; x < W; ++x) {
                const std::int32_t v = row[x];
                const bool d = (x + 1 < W && v != row[x + 1]) || (x > 0 && v != row[x - 1]) ||
                               (below && v != below[x]) || (above && v != above[x]);
                b[x] = d ? 1 : 0;
                seen |= b[x];
            }
            row_has[(std::size_t)y] = (char)seen;
        }
    });
    if (std::find(row_has.begin(), row_has.end(), 1) == row_has.end())
        return false;  // one label everywhere: no core edge, no band
    // core: farther than r - 0.5 from every border pixel; loose: farther
    // than r from every core pixel (every pixel when there is no core).
    const Mask near_border = detail::within_distance(border, r - 0.5);
    Mask core(H, W);
    core::parallel_blocks((std::size_t)H, row_grain, [&](std::size_t y0, std::size_t y1) {
        for (int y = (int)y0; y < (int)y1; ++y) {
            const std::uint8_t* nb = near_border.row(y);
            std::uint8_t* c = core.row(y);
            std::uint8_t seen = 0;
            for (int x = 0; x < W; ++x) {
                c[x] = nb[x] ? 0 : 1;
                seen |= c[x];
            }
            row_has[(std::size_t)y] = (char)seen;
        }
    });
    const bool any_core = std::find(row_has.begin(), row_has.end(), 1) != row_has.end();
    Mask loose_all(H, W, 1, 1);
    if (any_core) {
        const Mask near_core = detail::within_distance(core, r);
        core::parallel_blocks((std::size_t)H, row_grain, [&](std::size_t y0, std::size_t y1) {
            for (int y = (int)y0; y < (int)y1; ++y) {
                const std::uint8_t* nc = near_core.row(y);
                std::uint8_t* l = loose_all.row(y);
                for (int x = 0; x < W; ++x) l[x] = nc[x] ? 0 : 1;
            }
        });
    }
    const Box area = raster::bounding_box(loose_all);
    if (area.empty()) return false;

    // Current bounding box of every ink; a split widens the receiving inks'.
    std::vector<Box> boxes = label_boxes(lbl, n_ink);

    std::vector<double> lab(3 * K, NaN);
    // An ink's sum also follows the splits incrementally (est, within err of
    // the exact sums, while known): when that pins the float32 mean the
    // raster-order sum would give, its colour is taken without the rescan.
    // Only for pictures whose values are all finite and non-negative.
    std::vector<RgbSum> est(K);
    std::vector<std::array<double, 3>> est_err(K);
    std::vector<char> est_known(K, 0);
    int rgb_plain = -1;  // unknown until first needed
    auto plain_rgb = [&] {
        if (rgb_plain < 0) {
            std::atomic<bool> bad{false};
            core::parallel_blocks(rgb.size(), (std::size_t)1 << 18, [&](std::size_t i0, std::size_t i1) {
                const float* px = rgb.data();
                bool b = false;
                for (std::size_t i = i0; i < i1; ++i) b |= !(px[i] >= 0.0f && px[i] <= 3.0e38f);
                if (b) bad.store(true, std::memory_order_relaxed);
            });
            rgb_plain = bad.load() ? 0 : 1;
        }
        return rgb_plain == 1;
    };
    auto settle = [&](std::int32_t j) {
        double* row = &lab[3 * (std::size_t)j];
        if (!std::isnan(row[0]) || !est_known[(std::size_t)j]) return;
        if (!detail::mean_is_certain(est[(std::size_t)j], est_err[(std::size_t)j])) return;
        const Lab l = est[(std::size_t)j].lab();
        for (int c = 0; c < 3; ++c) row[c] = (double)l[(std::size_t)c];
    };
    // An ink's colour is the sum over its pixels in raster order. Two things
    // spare rescanning its whole box after every split: per row the columns
    // [span_lo, span_hi) that hold all of the ink's pixels there (made at the
    // first use, widened as splits hand pixels over), and the running sum at
    // the start of every row, valid up to row fresh[j]: a split changes rows
    // from its component's top row on, so the sum picks up there.
    std::vector<int> span_lo, span_hi;  // [row * K + ink]
    std::vector<std::vector<RgbSum>> at_row(K);
    std::vector<int> fresh(K, 0);
    auto make_spans = [&] {
        span_lo.assign((std::size_t)H * K, W);
        span_hi.assign((std::size_t)H * K, 0);
        for (int y = 0; y < H; ++y) {
            const std::int32_t* lr = lbl.row(y);
            int* lo = &span_lo[(std::size_t)y * K];
            int* hi = &span_hi[(std::size_t)y * K];
            for (int x = 0; x < W;) {
                const std::int32_t v = lr[x];
                int e = x + 1;
                while (e < W && lr[e] == v) ++e;
                if (v >= 0 && v < n_ink) {
                    lo[v] = std::min(lo[v], x);
                    hi[v] = std::max(hi[v], e);
                }
                x = e;
            }
        }
    };
    auto ink_lab = [&](std::int32_t j) -> const double* {
        double* row = &lab[3 * (std::size_t)j];
        settle(j);
        if (!std::isnan(row[0])) return row;
        RgbSum s;
        const Box& b = boxes[(std::size_t)j];
        if (!b.empty()) {
            if (span_lo.empty()) make_spans();
            std::vector<RgbSum>& ck = at_row[(std::size_t)j];
            if (ck.empty()) ck.resize((std::size_t)H + 1);
            const int y0 = std::min(std::max(fresh[(std::size_t)j], b.r0), b.r1);
            if (y0 > b.r0) s = ck[(std::size_t)y0];
            for (int y = y0; y < b.r1; ++y) {
                ck[(std::size_t)y] = s;
                const std::int32_t* lr = lbl.row(y);
                const float* px = rgb.row(y);
                const int x1 = std::min(b.c1, span_hi[(std::size_t)y * K + (std::size_t)j]);
                for (int x = std::max(b.c0, span_lo[(std::size_t)y * K + (std::size_t)j]); x < x1; ++x)
                    if (lr[x] == j) s.add(px + 3 * x);
            }
            ck[(std::size_t)b.r1] = s;
            fresh[(std::size_t)j] = b.r1;
        }
        const Lab l = s.lab();
        for (int c = 0; c < 3; ++c) row[c] = (double)l[(std::size_t)c];
        if (plain_rgb()) {
            est[(std::size_t)j] = s;
            est_err[(std::size_t)j] = {detail::running_sum_bound(s.n, s.r), detail::running_sum_bound(s.n, s.g),
                                       detail::running_sum_bound(s.n, s.b)};
            est_known[(std::size_t)j] = 1;
        }
        return row;
    };

    // Every ink's sum is taken at once (side by side, each in raster order)
    // the first time a colour is asked for; from then on they follow the
    // splits.
    bool all_summed = false;
    // Pixels of the box an ink's stale sum has yet to scan (0 when fresh).
    auto stale_area = [&](std::int32_t j) -> long long {
        // Here, on the calling thread, before any pair is summed side by side.
        if (!all_summed && plain_rgb()) {
            est = label_rgb_sums(lbl, rgb, n_ink);
            for (std::size_t i = 0; i < K; ++i) {
                const RgbSum& e = est[i];
                est_err[i] = {detail::running_sum_bound(e.n, e.r), detail::running_sum_bound(e.n, e.g),
                              detail::running_sum_bound(e.n, e.b)};
                est_known[i] = 1;
            }
        }
        all_summed = true;
        settle(j);
        if (!std::isnan(lab[3 * (std::size_t)j])) return 0;
        const Box& b = boxes[(std::size_t)j];
        if (b.empty()) return 0;
        const int y0 = std::min(std::max(fresh[(std::size_t)j], b.r0), b.r1);
        return (long long)(b.r1 - y0) * b.width();
    };
    bool changed = false;
    std::vector<double> cnt(K);
    std::vector<float> pxrgb, pxlab;
    std::vector<double> tp, u;
    // The components of ink k's loose mask, found against the labels as
    // they stand. An ink's pixels change only in its own turn, where they go
    // to other inks, so a later ink's components found early stay right
    // unless a split handed it pixels: those are found again.
    struct Pieces {
        bool any = false;
        Box lb;
        raster::Labels comp;
        std::vector<long long> sizes;
        std::vector<Box> objs;
    };
    auto find_pieces = [&](std::int32_t k, Pieces& out) {
        out = Pieces{};
        const Box kb = boxes[(std::size_t)k].intersect(area);
        if (kb.empty()) return;
        // Only the columns that hold k's pixels on each row can be set, so
        // the mask spans just the box of those columns: its components,
        // numbered in raster order, are the same as in all of kb.
        int lr0 = kb.r1, lr1 = kb.r0, lc0 = kb.c1, lc1 = kb.c0;
        for (int y = kb.r0; y < kb.r1; ++y) {
            const std::size_t at = (std::size_t)y * K + (std::size_t)k;
            const int x0 = std::max(kb.c0, span_lo[at]), x1 = std::min(kb.c1, span_hi[at]);
            if (x0 >= x1) continue;
            lr0 = std::min(lr0, y);
            lr1 = y + 1;
            lc0 = std::min(lc0, x0);
            lc1 = std::max(lc1, x1);
        }
        if (lr0 >= lr1) return;
        const Box lb{lr0, lc0, lr1, lc1};
        // Rows are filled side by side, each on its own.
        Mask loose(lb.height(), lb.width());
        std::vector<char> row_any((std::size_t)lb.height(), 0);
        core::parallel_blocks((std::size_t)lb.height(), 64, [&](std::size_t y0, std::size_t y1) {
            for (int y = (int)y0; y < (int)y1; ++y) {
                const std::int32_t* lr = lbl.row(lb.r0 + y) + lb.c0;
                const std::uint8_t* la = loose_all.row(lb.r0 + y) + lb.c0;
                std::uint8_t* o = loose.row(y);
                const std::size_t at = (std::size_t)(lb.r0 + y) * K + (std::size_t)k;
                const int x1 = std::min(lb.c1, span_hi[at]) - lb.c0;
                std::uint8_t seen = 0;
                for (int x = std::max(lb.c0, span_lo[at]) - lb.c0; x < x1; ++x) {
                    o[x] = (std::uint8_t)((la[x] != 0) & (lr[x] == k));
                    seen |= o[x];
                }
                row_any[(std::size_t)y] = (char)seen;
            }
        });
        if (std::find(row_any.begin(), row_any.end(), 1) == row_any.end()) return;
        out.any = true;
        out.lb = lb;
        out.comp = raster::label(loose, raster::Connectivity::Eight);
        detail::sizes_and_boxes(out.comp.labels, out.comp.count, out.sizes, out.objs);
    };
    // Inks are taken a batch at a time, their pieces found side by side; a
    // batch holds at most the picture's area in boxes.
    make_spans();
    const std::size_t threads = (std::size_t)core::thread_budget();
    std::vector<Pieces> found;
    std::vector<char> received(K, 0);
    std::int32_t k0 = 0, k1 = 0;
    for (std::int32_t k = 0; k < n_ink; ++k) {
        core::check_interrupt();
        if (k == k1) {
            k0 = k1 = k;
            long long batch_area = 0;
            while (k1 < n_ink && (threads <= 1 ? k1 == k0 : (std::size_t)(k1 - k0) < threads)) {
                const Box kb = boxes[(std::size_t)k1].intersect(area);
                const long long a = kb.empty() ? 0 : (long long)kb.height() * kb.width();
                if (k1 > k0 && batch_area + a > (long long)H * W) break;
                batch_area += a;
                ++k1;
            }
            found.resize((std::size_t)(k1 - k0));
            core::parallel_for(found.size(), [&](std::size_t i) { find_pieces(k0 + (std::int32_t)i, found[i]); });
            for (std::int32_t j = k0; j < k1; ++j) received[(std::size_t)j] = 0;
        }
        Pieces& pc = found[(std::size_t)(k - k0)];
        if (received[(std::size_t)k]) find_pieces(k, pc);
        if (!pc.any) continue;
        const Box lb = pc.lb;
        const raster::Labels& comp = pc.comp;
        const std::vector<long long>& sizes = pc.sizes;
        const std::vector<Box>& objs = pc.objs;
        for (int ci = 1; ci <= comp.count; ++ci) {
            if (sizes[(std::size_t)ci] < BAND_MIN_PX) continue;
            core::check_interrupt();
            const Box& ob = objs[(std::size_t)ci - 1];
            const Box cbox{ob.r0 + lb.r0, ob.c0 + lb.c0, ob.r1 + lb.r0, ob.c1 + lb.c0};
            const Box box = cbox.grown(span + 1, H, W);
            Mask own(box.height(), box.width());
            for (int y = cbox.r0; y < cbox.r1; ++y) {
                const std::int32_t* cr = comp.labels.row(y - lb.r0) - lb.c0;
                std::uint8_t* o = own.row(y - box.r0) - box.c0;
                for (int x = cbox.c0; x < cbox.c1; ++x) o[x] = cr[x] == ci ? 1 : 0;
            }
            // Ring labels: any transparent (or foreign) label stops the band.
            const Mask ring = ring_of(own);
            std::fill(cnt.begin(), cnt.end(), 0.0);
            double total = 0.0;
            bool foreign = false;
            for (int y = 0; y < box.height() && !foreign; ++y) {
                const std::uint8_t* rg = ring.row(y);
                const std::int32_t* lr = lbl.row(box.r0 + y) + box.c0;
                for (int x = 0; x < box.width(); ++x) {
                    if (!rg[x]) continue;
                    const std::int32_t v = lr[x];
                    if (v < 0 || v >= n_ink) {
                        foreign = true;
                        break;
                    }
                    cnt[(std::size_t)v] += 1.0;
                    total += 1.0;
                }
            }
            if (foreign) continue;
            if (cnt[(std::size_t)k] > BAND_OWN * total) continue;
            cnt[(std::size_t)k] = 0.0;
            double rest = 0.0;
            for (double v : cnt) rest += v;
            if (!(rest > 0.0)) continue;
            if (!thin_enough(own, max_thick)) continue;

            // The two most frequent neighbour inks; equal counts keep the
            // lower ink first.
            std::int32_t a = -1, b = -1;
            for (std::int32_t j = 0; j < n_ink; ++j) {
                const double v = cnt[(std::size_t)j];
                if (a < 0 || v > cnt[(std::size_t)a]) {
                    b = a;
                    a = j;
                } else if (b < 0 || v > cnt[(std::size_t)b]) {
                    b = j;
                }
            }
            if (a < 0 || b < 0) continue;
            if (cnt[(std::size_t)b] < BAND_SIDES * rest) continue;
            if (cnt[(std::size_t)a] + cnt[(std::size_t)b] < (1.0 - BAND_OTHERS) * rest) continue;

            // Two large stale sums are made side by side, each in its own
            // order.
            if (stale_area(a) >= PAR_SUM_PX && stale_area(b) >= PAR_SUM_PX)
                core::parallel_for(2, [&](std::size_t i) { ink_lab(i == 0 ? a : b); });
            const double* pa_ = ink_lab(a);
            const double pa[3] = {pa_[0], pa_[1], pa_[2]};
            const double* pb_ = ink_lab(b);
            const double pb[3] = {pb_[0], pb_[1], pb_[2]};
            const double v[3] = {pb[0] - pa[0], pb[1] - pa[1], pb[2] - pa[2]};
            const double vv = v[0] * v[0] + v[1] * v[1] + v[2] * v[2];
            if (vv < 1e-06) continue;

            // The component's pixel colours in raster order.
            pxrgb.clear();
            for (int y = 0; y < box.height(); ++y) {
                const std::uint8_t* o = own.row(y);
                const float* px = rgb.row(box.r0 + y) + (std::size_t)box.c0 * 3;
                for (int x = 0; x < box.width(); ++x)
                    if (o[x]) pxrgb.insert(pxrgb.end(), px + 3 * x, px + 3 * x + 3);
            }
            const std::size_t n = pxrgb.size() / 3;
            pxlab.resize(pxrgb.size());
            srgb_to_lab(pxrgb.data(), pxlab.data(), n);
            double mine[3] = {0.0, 0.0, 0.0};
            for (std::size_t p = 0; p < n; ++p)
                for (int c = 0; c < 3; ++c) mine[c] += (double)pxlab[3 * p + (std::size_t)c];
            for (double& m : mine) m /= (double)n;
            const double t = ((mine[0] - pa[0]) * v[0] + (mine[1] - pa[1]) * v[1] + (mine[2] - pa[2]) * v[2]) / vv;
            if (!(BAND_T[0] <= t && t <= BAND_T[1])) continue;
            double off = 0.0;
            for (int c = 0; c < 3; ++c) {
                const double e = mine[c] - (pa[c] + t * v[c]);
                off += e * e;
            }
            if (std::sqrt(off) > blend_de) continue;

            // Colour and spatial positions of every pixel.
            // A large box's two transforms are made side by side.
            ImageD da, db;
            if ((long long)box.height() * box.width() >= PAR_SUM_PX)
                core::parallel_for(2, [&](std::size_t i) { (i == 0 ? da : db) = distance_to(lbl, box, i == 0 ? a : b); });
            else
                da = distance_to(lbl, box, a), db = distance_to(lbl, box, b);
            tp.resize(n);
            u.resize(n);
            std::size_t p = 0;
            for (int y = 0; y < box.height(); ++y) {
                const std::uint8_t* o = own.row(y);
                for (int x = 0; x < box.width(); ++x) {
                    if (!o[x]) continue;
                    const double l0 = (double)pxlab[3 * p] - pa[0], l1 = (double)pxlab[3 * p + 1] - pa[1],
                                 l2 = (double)pxlab[3 * p + 2] - pa[2];
                    tp[p] = (l0 * v[0] + l1 * v[1] + l2 * v[2]) / vv;
                    const double dA = da(y, x), dB = db(y, x);
                    u[p] = dA / std::max(dA + dB, 1e-09);
                    ++p;
                }
            }
            double sum_a = 0.0, sum_b = 0.0;
            std::size_t n_a = 0, n_b = 0;
            for (std::size_t q = 0; q < n; ++q) {
                if (u[q] < 0.5) {
                    sum_a += tp[q];
                    ++n_a;
                } else {
                    sum_b += tp[q];
                    ++n_b;
                }
            }
            if (n_a == 0 || n_b == 0) continue;
            if (sum_b / (double)n_b - sum_a / (double)n_a < BAND_RAMP) continue;
            double mu = 0.0, mt = 0.0;
            for (std::size_t q = 0; q < n; ++q) {
                mu += u[q];
                mt += tp[q];
            }
            mu /= (double)n;
            mt /= (double)n;
            double suu = 0.0, stt = 0.0, sut = 0.0;
            for (std::size_t q = 0; q < n; ++q) {
                const double du = u[q] - mu, dt = tp[q] - mt;
                suu += du * du;
                stt += dt * dt;
                sut += du * dt;
            }
            const double su = std::sqrt(suu / (double)n), st = std::sqrt(stt / (double)n);
            if (su < 1e-09 || st < 1e-09) continue;
            const double corr = sut / std::sqrt(suu * stt);
            if (!(corr >= BAND_CORR)) continue;

            // Split at the share of pixels on a's side of the colour midpoint.
            std::size_t below = 0;
            for (double x : tp) below += x < 0.5 ? 1 : 0;
            const double share_a = (double)below / (double)n;
            RgbSum to_a, to_b;  // the colours handed to a and to b
            p = 0;
            for (int y = 0; y < box.height(); ++y) {
                const std::uint8_t* o = own.row(y);
                std::int32_t* lr = lbl.row(box.r0 + y) + box.c0;
                for (int x = 0; x < box.width(); ++x) {
                    if (!o[x]) continue;
                    const std::int32_t to = u[p] < share_a ? a : b;
                    lr[x] = to;
                    (to == a ? to_a : to_b).add(&pxrgb[3 * p]);
                    ++p;
                    if (!span_lo.empty()) {
                        const std::size_t at = (std::size_t)(box.r0 + y) * K + (std::size_t)to;
                        span_lo[at] = std::min(span_lo[at], box.c0 + x);
                        span_hi[at] = std::max(span_hi[at], box.c0 + x + 1);
                    }
                }
            }
            changed = true;
            if (a == k || b == k) {
                for (std::int32_t j : {k, a, b}) est_known[(std::size_t)j] = 0;
            } else {
                // Each addition is off by at most 2^-53 of its result, each
                // handed sum by its own running-sum bound.
                const double ha[3] = {to_a.r, to_a.g, to_a.b}, hb[3] = {to_b.r, to_b.g, to_b.b};
                auto follow = [&](std::int32_t j, double sign_a, double sign_b) {
                    if (!est_known[(std::size_t)j]) return;
                    RgbSum& e = est[(std::size_t)j];
                    double* es[3] = {&e.r, &e.g, &e.b};
                    for (int c = 0; c < 3; ++c) {
                        const double before = std::abs(*es[c]);
                        double& err = est_err[(std::size_t)j][(std::size_t)c];
                        if (sign_a != 0.0) {
                            *es[c] += sign_a * ha[c];
                            err += detail::running_sum_bound(to_a.n, ha[c]);
                        }
                        if (sign_b != 0.0) {
                            *es[c] += sign_b * hb[c];
                            err += detail::running_sum_bound(to_b.n, hb[c]);
                        }
                        err += 2.0 * 0x1p-53 * (before + ha[c] + hb[c]);
                    }
                    e.n += (long long)sign_a * to_a.n + (long long)sign_b * to_b.n;
                };
                follow(k, -1.0, -1.0);
                follow(a, 1.0, 0.0);
                follow(b, 0.0, 1.0);
            }
            for (std::int32_t j : {k, a, b}) fresh[(std::size_t)j] = std::min(fresh[(std::size_t)j], cbox.r0);
            for (std::int32_t j : {a, b}) {
                Box& jb = boxes[(std::size_t)j];
                jb = jb.empty() ? cbox
                                : Box{std::min(jb.r0, cbox.r0), std::min(jb.c0, cbox.c0), std::max(jb.r1, cbox.r1),
                                      std::max(jb.c1, cbox.c1)};
                lab[3 * (std::size_t)j] = NaN;
                received[(std::size_t)j] = 1;
            }
        }
        pc = Pieces{};
    }
    return changed;
}

}  // namespace velkin::tracing::cleanup
