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
// Pixels of a box from which the distances to its two side inks are
// measured on several threads (below it waking the threads costs more than
// they save).
constexpr long long PAR_DIST_PX = 1 << 18;
// Pixels of the boxes of a turn's groups from which they are looked at on
// several threads.
constexpr long long PAR_LOOK_PX = 1 << 14;
// Pixels of a component's box from which it is looked at on its own (its
// reach test then on several threads), not side by side with others.
constexpr long long BIG_LOOK_PX = 1 << 18;
// Sixteen bytes at a time.
typedef std::uint8_t V16 __attribute__((vector_size(16)));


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
    Mask out, gap;
    within_distance_into(seed, reach, out, gap);
    return out;
}

}  // namespace detail

namespace {

// A mask of h x w zeros, in `m`'s own memory when it has that shape (cleared
// by blocks of rows side by side, fresh memory too, so that its pages are
// first touched on several threads): fresh pages cost more to touch than to
// clear again.
void zeroed(Mask& m, int h, int w, std::size_t grain) {
    if (m.height() != h || m.width() != w || m.channels() != 1) m = Mask(h, w, 1, raster::unfilled);
    core::parallel_blocks((std::size_t)h, grain, [&](std::size_t y0, std::size_t y1) {
        std::memset(m.row((int)y0), 0, (y1 - y0) * (std::size_t)w);
    });
}

}  // namespace

namespace detail {

void within_distance_into(const raster::Mask& seed, double reach, raster::Mask& out, raster::Mask& gap) {
    const int H = seed.height(), W = seed.width();
    const std::size_t grain = std::max<std::size_t>(1, ((std::size_t)1 << 16) / (std::size_t)std::max(W, 1));
    zeroed(out, H, W, grain);
    if (!(reach >= 0.0)) return;
    if (reach > (double)MAX_DISC_SPAN) {
        Mask inv(H, W);
        for (std::size_t i = 0; i < seed.size(); ++i) inv[i] = seed[i] ? 0 : 1;
        const ImageD dist = raster::distance_transform_edt(inv);
        for (std::size_t i = 0; i < out.size(); ++i) out[i] = dist[i] <= reach ? 1 : 0;
        return;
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
    // Made by doubling: after the steps of 1, 2, .., k columns each way a
    // pixel holds the distance to the nearest seed within 2 k - 1 columns
    // (no mix of steps comes out shorter than the seed it reaches), and
    // more than span where there is none within span. Only whether a gap
    // is at most some dx <= span is read.
    // Every value of gap is written before it is read.
    if (gap.height() != H || gap.width() != W || gap.channels() != 1) gap = Mask(H, W, 1, raster::unfilled);
    core::parallel_blocks((std::size_t)H, grain, [&](std::size_t y0, std::size_t y1) {
        std::vector<std::uint8_t> was((std::size_t)W);
        const V16 zero = V16{}, capv = V16{} + (std::uint8_t)cap;
        for (int r = (int)y0; r < (int)y1; ++r) {
            const std::uint8_t* src = seed.row(r);
            std::uint8_t* g = gap.row(r);
            int c = 0;
            for (; c + 16 <= W; c += 16) {
                V16 sv;
                std::memcpy(&sv, src + c, 16);
                const V16 gv = (V16)(sv == zero) & capv;
                std::memcpy(g + c, &gv, 16);
            }
            for (; c < W; ++c) g[c] = src[c] ? 0 : (std::uint8_t)cap;
            for (int k = 1; k <= span && k < W; k *= 2) {
                std::memcpy(was.data(), g, (std::size_t)W);
                const std::uint8_t* p = was.data();
                const V16 kv = V16{} + (std::uint8_t)k;
                // From the left: columns k .. W - 1 read c - k.
                c = k;
                for (; c + 16 <= W; c += 16) {
                    V16 gv, lv;
                    std::memcpy(&gv, g + c, 16);
                    std::memcpy(&lv, p + c - k, 16);
                    lv += kv;
                    gv = lv < gv ? lv : gv;
                    std::memcpy(g + c, &gv, 16);
                }
                for (; c < W; ++c) g[c] = std::min<std::uint8_t>(g[c], (std::uint8_t)(p[c - k] + k));
                // From the right: columns 0 .. W - k - 1 read c + k.
                c = 0;
                for (; c + 16 <= W - k; c += 16) {
                    V16 gv, rv;
                    std::memcpy(&gv, g + c, 16);
                    std::memcpy(&rv, p + c + k, 16);
                    rv += kv;
                    gv = rv < gv ? rv : gv;
                    std::memcpy(g + c, &gv, 16);
                }
                for (; c < W - k; ++c) g[c] = std::min<std::uint8_t>(g[c], (std::uint8_t)(p[c + k] + k));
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
}

void ink_distances(const LabelImage& lbl, const Box& box, const Mask& own, const std::int32_t ink[2],
                   std::vector<double> dist[2]) {
    const int h = box.height(), w = box.width();
    // The rows that hold set pixels, [q0, q1), and the first set pixel of
    // each (its number in raster order).
    int q0 = h, q1 = 0;
    std::vector<std::size_t> first((std::size_t)h + 1, 0);
    for (int r = 0; r < h; ++r) {
        const std::uint8_t* o = own.row(r);
        std::size_t k = 0;
        for (int c = 0; c < w; ++c) k += o[c] ? 1 : 0;
        first[(std::size_t)r + 1] = first[(std::size_t)r] + k;
        if (k) {
            q0 = std::min(q0, r);
            q1 = r + 1;
        }
    }
    const std::size_t n = first[(std::size_t)h];
    for (int j = 0; j < 2; ++j) dist[j].assign(n, 0.0);
    if (n == 0) return;
    const int nq = q1 - q0;
    const bool wide = box.area() >= PAR_DIST_PX;
    // Column pass: per needed row and column the row of the nearest pixel
    // of the ink in that column (-1 for none); on a tie the upper one.
    std::vector<std::int32_t> near[2];
    for (int j = 0; j < 2; ++j) near[j].resize((std::size_t)nq * (std::size_t)w);
    auto columns = [&](std::size_t c0, std::size_t c1) {
        const int cw = (int)(c1 - c0);
        std::vector<std::int32_t> last[2] = {std::vector<std::int32_t>((std::size_t)cw),
                                             std::vector<std::int32_t>((std::size_t)cw)};
        for (int j = 0; j < 2; ++j) std::fill(last[j].begin(), last[j].end(), -1);
        for (int r = 0; r < q1; ++r) {
            const std::int32_t* lr = lbl.row(box.r0 + r) + box.c0 + c0;
            for (int j = 0; j < 2; ++j) {
                std::int32_t* lj = last[j].data();
                const std::int32_t v = ink[j];
                for (int c = 0; c < cw; ++c)
                    if (lr[c] == v) lj[c] = r;
                if (r >= q0) std::copy(lj, lj + cw, near[j].data() + (std::size_t)(r - q0) * w + c0);
            }
        }
        for (int j = 0; j < 2; ++j) std::fill(last[j].begin(), last[j].end(), -1);
        for (int r = h - 1; r >= q0; --r) {
            const std::int32_t* lr = lbl.row(box.r0 + r) + box.c0 + c0;
            for (int j = 0; j < 2; ++j) {
                std::int32_t* lj = last[j].data();
                const std::int32_t v = ink[j];
                for (int c = 0; c < cw; ++c)
                    if (lr[c] == v) lj[c] = r;
                if (r >= q1) continue;
                std::int32_t* dst = near[j].data() + (std::size_t)(r - q0) * w + c0;
                for (int c = 0; c < cw; ++c) {
                    const std::int32_t up = dst[c], down = lj[c];
                    if (up < 0 || (down >= 0 && down - r < r - up)) dst[c] = down;
                }
            }
        }
    };
    // Row pass, only where set pixels lie: their distances.
    const double inf = std::numeric_limits<double>::infinity();
    auto rows = [&](std::size_t y0, std::size_t y1) {
        std::vector<std::int32_t> g((std::size_t)w), best((std::size_t)w);
        for (int r = q0 + (int)y0; r < q0 + (int)y1; ++r) {
            if (first[(std::size_t)r + 1] == first[(std::size_t)r]) continue;
            const std::uint8_t* o = own.row(r);
            for (int j = 0; j < 2; ++j) {
                const std::int32_t* fr = near[j].data() + (std::size_t)(r - q0) * w;
                double* d = dist[j].data() + first[(std::size_t)r];
                if (!raster::detail::nearest_in_row(r, fr, w, g.data(), best.data())) {
                    for (int c = 0; c < w; ++c)
                        if (o[c]) *d++ = inf;
                    continue;
                }
                for (int c = 0; c < w; ++c) {
                    if (!o[c]) continue;
                    const std::int32_t fc = best[(std::size_t)c], f_r = fr[fc];
                    const double dr = (double)(f_r - r), dc = (double)(fc - c);
                    *d++ = std::sqrt(dr * dr + dc * dc);
                }
            }
        }
    };
    if (wide) {
        core::parallel_blocks((std::size_t)w, 32, columns);
        core::parallel_blocks((std::size_t)nq, 4, rows);
    } else {
        columns(0, (std::size_t)w);
        rows(0, (std::size_t)nq);
    }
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
    Mask border(H, W, 1, raster::unfilled);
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
    // The three masks of the border, the pixels near it and the scratch of
    // the reach test take every later mask in turn (core, the pixels near
    // it, loose), in place of fresh ones.
    Mask near_border, gap;
    detail::within_distance_into(border, r - 0.5, near_border, gap);
    Mask core = std::move(border);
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
    Mask near_core = std::move(near_border);
    if (any_core) detail::within_distance_into(core, r, near_core, gap);
    gap = Mask();
    Mask loose_all = std::move(core);
    core::parallel_blocks((std::size_t)H, row_grain, [&](std::size_t y0, std::size_t y1) {
        for (int y = (int)y0; y < (int)y1; ++y) {
            std::uint8_t* l = loose_all.row(y);
            if (!any_core) {
                std::memset(l, 1, (std::size_t)W);
                row_has[(std::size_t)y] = (char)(W > 0);
                continue;
            }
            const std::uint8_t* nc = near_core.row(y);
            std::uint8_t seen = 0;
            for (int x = 0; x < W; ++x) {
                l[x] = nc[x] ? 0 : 1;
                seen |= l[x];
            }
            row_has[(std::size_t)y] = (char)seen;
        }
    });
    near_core = Mask();
    if (std::find(row_has.begin(), row_has.end(), 1) == row_has.end()) return false;  // no loose pixel

    // Current bounding box of every ink (made from the row spans below); a
    // split widens the receiving inks'.
    std::vector<Box> boxes;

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
        // Rows side by side, each on its own.
        core::parallel_blocks((std::size_t)H, row_grain, [&](std::size_t y0, std::size_t y1) {
            for (int y = (int)y0; y < (int)y1; ++y) {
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
        });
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
    std::vector<float> pxrgb, pxlab;
    std::vector<double> tp, u;
    std::vector<double> dist_ab[2];
    // The components of every ink's loose mask at once, against the labels
    // on entry. A split hands an ink pixels of the loose mask; those of an
    // ink still to come are numbered as pieces of their own (in `all.id`)
    // and joined with the ink's pieces they touch, so that at its turn the
    // groups of an ink's pieces are the components of its loose mask as it
    // then stands. An ink's components come in the raster order of their
    // first pixel.
    make_spans();
    {
        // The box of an ink: its rows with a span, the widest reach of those.
        boxes.assign(K, Box{});
        std::vector<char> seen(K, 0);
        for (int y = 0; y < H; ++y) {
            const int* lo = &span_lo[(std::size_t)y * K];
            const int* hi = &span_hi[(std::size_t)y * K];
            for (std::size_t j = 0; j < K; ++j)
                if (lo[j] < hi[j]) take_run(boxes[j], seen[j], y, lo[j], hi[j]);
        }
    }
    Components all;
    detail::label_masked_components(lbl, n_ink, loose_all, all);
    // Per piece number: its size, box, first pixel (raster index, -1 until
    // asked for) and its parent in the joins.
    std::vector<long long> piece_size(1, 0), piece_first(1, -1);
    std::vector<Box> piece_box(1);
    std::vector<int> parent(1, 0);
    std::vector<std::vector<int>> ink_pieces(K);
    for (int id = 1; id <= all.count; ++id) {
        piece_size.push_back(all.size[(std::size_t)id - 1]);
        piece_box.push_back(all.box[(std::size_t)id - 1]);
        piece_first.push_back(-1);
        parent.push_back(id);
        ink_pieces[(std::size_t)all.label[(std::size_t)id - 1]].push_back(id);
    }
    auto root = [&](int i) {
        while (parent[(std::size_t)i] != i) {
            parent[(std::size_t)i] = parent[(std::size_t)parent[(std::size_t)i]];
            i = parent[(std::size_t)i];
        }
        return i;
    };
    // A piece's pixels keep their number until its ink's turn, so its first
    // pixel is found on its box's top row.
    auto first_of = [&](int id) {
        long long& f = piece_first[(std::size_t)id];
        if (f < 0) {
            const Box& pb = piece_box[(std::size_t)id];
            const std::int32_t* row = all.id.row(pb.r0);
            int x = pb.c0;
            while (row[x] != id) ++x;
            f = (long long)pb.r0 * W + x;
        }
        return f;
    };
    struct Group {
        int id;  // its root piece
        long long size, first;
        Box box;
    };
    std::vector<Group> groups;
    // A group as examine (below) saw it.
    struct Look {
        bool pass = false;
        std::int32_t a = -1, b = -1;
        Mask own;
        std::vector<float> rgb, lab;
        double mine[3] = {0.0, 0.0, 0.0};
    };
    std::vector<Look> looks;
    std::vector<std::size_t> todo;
    std::vector<Box> split_boxes;  // the components split in this turn
    std::vector<int> slot, root_of;
    std::vector<char> received(K, 0);
    for (std::int32_t k = 0; k < n_ink; ++k) {
        core::check_interrupt();
        const bool joined = received[(std::size_t)k] != 0;
        groups.clear();
        if (!joined) {
            for (int id : ink_pieces[(std::size_t)k])
                groups.push_back(Group{id, piece_size[(std::size_t)id], 0, piece_box[(std::size_t)id]});
        } else {
            // Joins only ever unite pieces of one ink, so the pieces of
            // other inks (left at -1 here) have roots of other inks.
            const std::vector<int>& mine = ink_pieces[(std::size_t)k];
            root_of.assign(parent.size(), -1);
            for (int id : mine) root_of[(std::size_t)id] = root(id);
            // First pixels side by side (each piece its own).
            core::parallel_blocks(mine.size(), 256, [&](std::size_t i0, std::size_t i1) {
                for (std::size_t i = i0; i < i1; ++i) first_of(mine[i]);
            });
            slot.assign(parent.size(), -1);
            for (int id : mine) {
                const int top = root_of[(std::size_t)id];
                const long long f = first_of(id);
                const Box& pb = piece_box[(std::size_t)id];
                int& at = slot[(std::size_t)top];
                if (at < 0) {
                    at = (int)groups.size();
                    groups.push_back(Group{top, 0, f, pb});
                }
                Group& g = groups[(std::size_t)at];
                g.size += piece_size[(std::size_t)id];
                g.first = std::min(g.first, f);
                g.box = Box{std::min(g.box.r0, pb.r0), std::min(g.box.c0, pb.c0), std::max(g.box.r1, pb.r1),
                            std::max(g.box.c1, pb.c1)};
            }
            std::sort(groups.begin(), groups.end(), [](const Group& x, const Group& y) { return x.first < y.first; });
        }
        const std::size_t n_known = root_of.size();
        // What a group's own pixels, its ring and its colours tell: whether
        // it passes the tests that read nothing else, its two neighbour
        // inks, its mask and its pixels' colours.
        auto examine = [&](const Group& grp, Look& lk) {
            lk.pass = false;
            const int ci = grp.id;
            const Box cbox = grp.box;
            const Box box = cbox.grown(span + 1, H, W);
            Mask& own = lk.own;
            own = Mask(box.height(), box.width());
            for (int y = cbox.r0; y < cbox.r1; ++y) {
                const std::int32_t* cr = all.id.row(y);
                std::uint8_t* o = own.row(y - box.r0) - box.c0;
                if (!joined)
                    for (int x = cbox.c0; x < cbox.c1; ++x) o[x] = cr[x] == ci ? 1 : 0;
                else
                    for (int x = cbox.c0; x < cbox.c1; ++x) {
                        const std::size_t v = (std::size_t)cr[x];
                        o[x] = v < n_known && root_of[v] == ci ? 1 : 0;
                    }
            }
            auto fail = [&] { own = Mask(); };
            // Ring labels: any transparent (or foreign) label stops the band.
            const Mask ring = ring_of(own);
            std::vector<double> cnt(K, 0.0);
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
            if (foreign) return fail();
            if (cnt[(std::size_t)k] > BAND_OWN * total) return fail();
            cnt[(std::size_t)k] = 0.0;
            double rest = 0.0;
            for (double v : cnt) rest += v;
            if (!(rest > 0.0)) return fail();
            if (!thin_enough(own, max_thick)) return fail();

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
            if (a < 0 || b < 0) return fail();
            if (cnt[(std::size_t)b] < BAND_SIDES * rest) return fail();
            if (cnt[(std::size_t)a] + cnt[(std::size_t)b] < (1.0 - BAND_OTHERS) * rest) return fail();
            lk.a = a;
            lk.b = b;

            // The component's pixel colours in raster order, and their mean
            // L*a*b* colour.
            std::vector<float>& pxrgb = lk.rgb;
            pxrgb.clear();
            for (int y = 0; y < box.height(); ++y) {
                const std::uint8_t* o = own.row(y);
                const float* px = rgb.row(box.r0 + y) + (std::size_t)box.c0 * 3;
                for (int x = 0; x < box.width(); ++x)
                    if (o[x]) pxrgb.insert(pxrgb.end(), px + 3 * x, px + 3 * x + 3);
            }
            const std::size_t n = pxrgb.size() / 3;
            lk.lab.resize(pxrgb.size());
            srgb_to_lab(pxrgb.data(), lk.lab.data(), n);
            double* mine = lk.mine;
            mine[0] = mine[1] = mine[2] = 0.0;
            for (std::size_t p = 0; p < n; ++p)
                for (int c = 0; c < 3; ++c) mine[c] += (double)lk.lab[3 * p + (std::size_t)c];
            for (int c = 0; c < 3; ++c) mine[c] /= (double)n;
            lk.pass = true;
        };
        // Every group is looked at first, side by side: its own pixels and
        // ring only change when a split of this turn lies next to it, and
        // then it is looked at again in its turn.
        // A group of a large box is looked at alone, with its own work
        // spread over the threads.
        looks.assign(groups.size(), Look{});
        todo.clear();
        for (std::size_t i = 0; i < groups.size(); ++i) {
            if (groups[i].size < BAND_MIN_PX) continue;
            if (groups[i].box.grown(span + 1, H, W).area() >= BIG_LOOK_PX)
                examine(groups[i], looks[i]);
            else
                todo.push_back(i);
        }
        long long todo_px = 0;
        for (std::size_t i : todo) todo_px += groups[i].box.grown(span + 1, H, W).area();
        if (todo.size() >= 2 && todo_px >= PAR_LOOK_PX)
            core::parallel_for(todo.size(), [&](std::size_t i) { examine(groups[todo[i]], looks[todo[i]]); });
        else
            for (std::size_t i : todo) examine(groups[i], looks[i]);
        split_boxes.clear();
        for (std::size_t gi = 0; gi < groups.size(); ++gi) {
            const Group& grp = groups[gi];
            if (grp.size < BAND_MIN_PX) continue;
            core::check_interrupt();
            const Box cbox = grp.box;
            const Box box = cbox.grown(span + 1, H, W);
            Look& lk = looks[gi];
            {
                const Box near = cbox.grown(1, H, W);
                bool touched = false;
                for (const Box& sb : split_boxes)
                    if (!near.intersect(sb).empty()) {
                        touched = true;
                        break;
                    }
                if (touched) examine(grp, lk);
            }
            if (!lk.pass) continue;
            const Mask own = std::move(lk.own);
            const std::int32_t a = lk.a, b = lk.b;
            pxrgb.swap(lk.rgb);
            pxlab.swap(lk.lab);
            const double mine[3] = {lk.mine[0], lk.mine[1], lk.mine[2]};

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
            const std::size_t n = pxrgb.size() / 3;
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
            // Only the component's own pixels are measured.
            const std::int32_t ab[2] = {a, b};
            detail::ink_distances(lbl, box, own, ab, dist_ab);
            const std::vector<double>&da = dist_ab[0], &db = dist_ab[1];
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
                    const double dA = da[p], dB = db[p];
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
            split_boxes.push_back(cbox);
            // The pixels handed to an ink still to come: pieces of their own,
            // joined with the ink's pieces they touch.
            for (const std::int32_t j : {a, b}) {
                if (j <= k) continue;
                Mask part(cbox.height(), cbox.width());
                for (int y = cbox.r0; y < cbox.r1; ++y) {
                    const std::uint8_t* o = own.row(y - box.r0) - box.c0;
                    const std::int32_t* lr = lbl.row(y);
                    std::uint8_t* pt = part.row(y - cbox.r0) - cbox.c0;
                    for (int x = cbox.c0; x < cbox.c1; ++x) pt[x] = (o[x] && lr[x] == j) ? 1 : 0;
                }
                const raster::Labels pl = raster::label(part, raster::Connectivity::Eight);
                if (pl.count == 0) continue;
                const int base = (int)parent.size() - 1;
                for (int q = 1; q <= pl.count; ++q) {
                    piece_size.push_back(0);
                    piece_first.push_back(-1);
                    piece_box.push_back(Box{});
                    parent.push_back(base + q);
                    ink_pieces[(std::size_t)j].push_back(base + q);
                }
                for (int y = cbox.r0; y < cbox.r1; ++y) {
                    const std::int32_t* pr = pl.labels.row(y - cbox.r0) - cbox.c0;
                    std::int32_t* ids = all.id.row(y);
                    for (int x = cbox.c0; x < cbox.c1; ++x) {
                        if (!pr[x]) continue;
                        const int id = base + pr[x];
                        ids[x] = id;
                        Box& pb = piece_box[(std::size_t)id];
                        if (piece_first[(std::size_t)id] < 0) {
                            piece_first[(std::size_t)id] = (long long)y * W + x;
                            pb = Box{y, x, y + 1, x + 1};
                        } else {
                            pb = Box{std::min(pb.r0, y), std::min(pb.c0, x), std::max(pb.r1, y + 1),
                                     std::max(pb.c1, x + 1)};
                        }
                        ++piece_size[(std::size_t)id];
                    }
                }
                for (int y = cbox.r0; y < cbox.r1; ++y) {
                    const std::int32_t* pr = pl.labels.row(y - cbox.r0) - cbox.c0;
                    for (int x = cbox.c0; x < cbox.c1; ++x) {
                        if (!pr[x]) continue;
                        const int id = base + pr[x];
                        for (int yy = std::max(y - 1, 0); yy <= std::min(y + 1, H - 1); ++yy) {
                            const std::int32_t* lr = lbl.row(yy);
                            const std::uint8_t* la = loose_all.row(yy);
                            const std::int32_t* ids = all.id.row(yy);
                            for (int xx = std::max(x - 1, 0); xx <= std::min(x + 1, W - 1); ++xx) {
                                if (lr[xx] != j || !la[xx] || ids[xx] <= 0) continue;
                                const int ra = root(id), rb = root(ids[xx]);
                                if (ra != rb) parent[(std::size_t)rb] = ra;
                            }
                        }
                    }
                }
            }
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
    }
    return changed;
}

}  // namespace velkin::tracing::cleanup
