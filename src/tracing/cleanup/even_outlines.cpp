#include "tracing/cleanup/even_outlines.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "core/interrupt.h"
#include "core/numeric.h"
#include "core/parallel.h"
#include "raster/distance.h"
#include "tracing/cleanup/blend_bands.h"
#include "tracing/cleanup/soft_borders.h"
#include "tracing/constants.h"
#include "tracing/palette/lab_image.h"

namespace velkin::tracing::cleanup {

namespace {

using raster::Box;
using raster::ImageD;
using raster::ImageF;
using raster::Mask;

// Pieces of work (an ink's box, a pair's) of at least this many pixels are
// shared out among the threads one at a time.
constexpr long long EVEN_SHARED_AREA = 1LL << 20;
// Largest reach tested over disc offsets rather than a distance transform.
constexpr double SMALL_REACH = 24.0;
// Eight 16-bit lanes.
typedef std::uint16_t V8 __attribute__((vector_size(16)));

// Calls visit(p, q) for the 4-neighbour pairs of rows [r0, r1) (some
// pairs of one label too).
template <class Visit>
void differing_pairs(const LabelImage& lbl, int r0, int r1, Visit&& visit) {
    detail::differing_pairs(lbl.data(), lbl.height(), lbl.width(), r0, r1, visit, visit);
}

// Soft neighbour pairs per ink pair lo * n_ink + hi, visited in key order.
std::vector<std::pair<std::int64_t, long long>> soft_lengths(const LabelImage& lbl, const ImageF& local, int n_ink,
                                                             const std::vector<double>& mean) {
    const int H = lbl.height(), W = lbl.width();
    const std::size_t k = (std::size_t)n_ink;
    // Thresholds per ink pair; a flat table when it stays small.
    const bool flat_table = k <= 512;
    std::vector<double> limit;
    std::vector<long long> counts;
    std::map<std::int64_t, long long> sparse;
    auto limit_of = [&](std::int32_t lo, std::int32_t hi) {
        double step = 0.0;
        for (int c = 0; c < 3; ++c)
            step = std::max(step, std::abs(mean[3 * (std::size_t)lo + (std::size_t)c] -
                                           mean[3 * (std::size_t)hi + (std::size_t)c]));
        return EVEN_SOFT * std::max(step, 1.0);
    };
    if (flat_table) {
        limit.assign(k * k, 0.0);
        counts.assign(k * k, 0);
        for (std::size_t lo = 0; lo < k; ++lo)
            for (std::size_t hi = lo + 1; hi < k; ++hi) limit[lo * k + hi] = limit_of((int)lo, (int)hi);
    }
    auto visit = [&](std::size_t p, std::size_t q) {
        const std::int32_t a = lbl[p], b = lbl[q];
        if (a == b || a < 0 || b < 0 || a >= n_ink || b >= n_ink) return;
        const std::int32_t lo = std::min(a, b), hi = std::max(a, b);
        const double r = (double)std::max(local[p], local[q]);
        const std::int64_t key = (std::int64_t)lo * (std::int64_t)n_ink + hi;
        if (flat_table) {
            if (r < limit[(std::size_t)key]) ++counts[(std::size_t)key];
        } else if (r < limit_of(lo, hi)) {
            ++sparse[key];
        }
    };
    const std::size_t blocks = flat_table && (long long)H * W >= (1LL << 17)
                                   ? (std::size_t)std::max(1, std::min(core::thread_budget(), H))
                                   : 1;
    if (blocks > 1) {
        // Blocks of rows side by side, each counting into its own table
        // (its rows' pairs across and down); the counts are then added up.
        std::vector<std::vector<long long>> part(blocks);
        core::parallel_for(blocks, [&](std::size_t q) {
            std::vector<long long>& cnt = part[q];
            cnt.assign(k * k, 0);
            const int r0 = (int)((std::size_t)H * q / blocks), r1 = (int)((std::size_t)H * (q + 1) / blocks);
            auto count = [&](std::size_t p, std::size_t o) {
                const std::int32_t a = lbl[p], b = lbl[o];
                if (a == b || a < 0 || b < 0 || a >= n_ink || b >= n_ink) return;
                const std::int32_t lo = std::min(a, b), hi = std::max(a, b);
                const double r = (double)std::max(local[p], local[o]);
                const std::size_t key = (std::size_t)lo * k + (std::size_t)hi;
                if (r < limit[key]) ++cnt[key];
            };
            differing_pairs(lbl, r0, r1, count);
        });
        for (const auto& cnt : part)
            for (std::size_t key = 0; key < counts.size(); ++key) counts[key] += cnt[key];
    } else {
        // The counts do not depend on the order of the pairs.
        differing_pairs(lbl, 0, H, visit);
    }
    std::vector<std::pair<std::int64_t, long long>> out;
    if (flat_table) {
        for (std::size_t key = 0; key < counts.size(); ++key)
            if (counts[key] > 0) out.emplace_back((std::int64_t)key, counts[key]);
    } else {
        out.assign(sparse.begin(), sparse.end());
    }
    return out;
}

// 2 x the median distance to another label over the ridge of ink d, or 0.0
// with fewer than 50 ridge pixels. The picture's edge is no other label.
// Every pixel outside d's box is another label, so the distances inside the
// box grown by one pixel equal those of the whole picture.
double measure_width(const LabelImage& lbl, std::int32_t d, const Box& dbox, double max_width) {
    if (dbox.empty()) return 0.0;
    const Box g = dbox.grown(1, lbl.height(), lbl.width());
    Mask md(g.height(), g.width(), 1, raster::unfilled);
    const std::size_t md_grain = std::max<std::size_t>(1, ((std::size_t)1 << 16) / (std::size_t)std::max(g.width(), 1));
    core::parallel_blocks((std::size_t)g.height(), md_grain, [&](std::size_t r0, std::size_t r1) {
        for (int r = (int)r0; r < (int)r1; ++r) {
            const std::int32_t* src = lbl.row(g.r0 + r) + g.c0;
            std::uint8_t* dst = md.row(r);
            for (int c = 0; c < g.width(); ++c) dst[c] = src[c] == d ? 1 : 0;
        }
    });
    const double half = max_width / 2.0;
    const ImageD ed = half <= SMALL_REACH ? detail::bounded_distance(md, half) : raster::distance_transform_edt(md);
    // Ridge pixels: no deeper than half and no shallower than any pixel of
    // their 3 x 3 window cut to the box (the window's maximum), taken in
    // raster order; blocks of rows side by side, joined in order.
    const int gh = ed.height(), gw = ed.width();
    const std::size_t grain = std::max<std::size_t>(1, ((std::size_t)1 << 16) / (std::size_t)std::max(gw, 1));
    const std::size_t n_blocks = ((std::size_t)gh + grain - 1) / grain;
    std::vector<std::vector<double>> part(n_blocks);
    core::parallel_for(n_blocks, [&](std::size_t blk) {
        const int y1 = (int)std::min((std::size_t)gh, (blk + 1) * grain);
        for (int y = (int)(blk * grain); y < y1; ++y) {
            const std::uint8_t* m = md.row(y);
            const double* e = ed.row(y);
            for (int x = 0; x < gw; ++x) {
                if (!m[x] || !(e[x] <= half)) continue;
                const double v = e[x];
                bool top = true;
                for (int yy = std::max(y - 1, 0); yy <= std::min(y + 1, gh - 1) && top; ++yy) {
                    const double* nb = ed.row(yy);
                    for (int xx = std::max(x - 1, 0); xx <= std::min(x + 1, gw - 1); ++xx)
                        if (nb[xx] > v) {
                            top = false;
                            break;
                        }
                }
                if (top) part[blk].push_back(v);
            }
        }
    });
    std::vector<double> ridge;
    for (const auto& pt : part) ridge.insert(ridge.end(), pt.begin(), pt.end());
    if (ridge.size() < 50) return 0.0;
    return 2.0 * core::median(std::span<const double>(ridge));
}

}  // namespace

namespace detail {

// The distance transform of m (distance from a set pixel to the nearest unset
// one, the very value sqrt(dy^2 + dx^2) the transform gives) where it is at
// most `limit`, +infinity where it is larger; 0 on unset pixels. Per row the
// column distance to the nearest unset pixel of that row (capped), then per
// pixel the least dy^2 + dx^2 over the rows within the limit. limit <= 24.
raster::ImageD bounded_distance(const raster::Mask& m, double limit) {
    const int h = m.height(), w = m.width();
    const int span = (int)std::floor(limit), cap = span + 1;
    // gap2(y, x): the squared column distance to the nearest unset pixel of
    // row y, capped at cap^2 (every sum below stays within 16 bits).
    raster::Image<std::uint16_t> gap2(h, w, 1, raster::unfilled);  // every entry is written below
    // Rows are made side by side, each on its own.
    const std::size_t grain = std::max<std::size_t>(1, ((std::size_t)1 << 16) / (std::size_t)std::max(w, 1));
    core::parallel_blocks((std::size_t)h, grain, [&](std::size_t y0, std::size_t y1) {
        for (int y = (int)y0; y < (int)y1; ++y) {
            const std::uint8_t* src = m.row(y);
            std::uint16_t* g = gap2.row(y);
            int d = cap;
            for (int x = 0; x < w; ++x) {
                d = src[x] ? std::min(d + 1, cap) : 0;
                g[x] = (std::uint16_t)d;
            }
            d = cap;
            for (int x = w - 1; x >= 0; --x) {
                d = src[x] ? std::min(d + 1, cap) : 0;
                if (d < g[x]) g[x] = (std::uint16_t)d;
            }
            for (int x = 0; x < w; ++x) g[x] = (std::uint16_t)(g[x] * g[x]);
        }
    });
    raster::ImageD out(h, w, 1, raster::unfilled);  // every entry is written below
    const std::uint16_t none = (std::uint16_t)(2 * cap * cap + 1);
    core::parallel_blocks((std::size_t)h, grain, [&](std::size_t y0, std::size_t y1) {
        std::vector<std::uint16_t> best((std::size_t)w);
        for (int y = (int)y0; y < (int)y1; ++y) {
            std::fill(best.begin(), best.end(), none);
            std::uint16_t* bp = best.data();
            for (int dy = -span; dy <= span; ++dy) {
                const int yy = y + dy;
                if (yy < 0 || yy >= h) continue;
                const std::uint16_t* g = gap2.row(yy);
                const std::uint16_t dd = (std::uint16_t)(dy * dy);
                const V8 ddv = V8{} + dd;
                int x = 0;
                for (; x + 8 <= w; x += 8) {
                    V8 gv, bv;
                    std::memcpy(&gv, g + x, sizeof gv);
                    std::memcpy(&bv, bp + x, sizeof bv);
                    const V8 cand = gv + ddv;
                    bv = cand < bv ? cand : bv;
                    std::memcpy(bp + x, &bv, sizeof bv);
                }
                for (; x < w; ++x) bp[x] = std::min<std::uint16_t>(bp[x], (std::uint16_t)(dd + g[x]));
            }
            const std::uint8_t* src = m.row(y);
            double* o = out.row(y);
            for (int x = 0; x < w; ++x) {
                if (!src[x]) {
                    o[x] = 0.0;
                    continue;
                }
                const double v = std::sqrt((double)best[(std::size_t)x]);
                o[x] = v <= limit ? v : std::numeric_limits<double>::infinity();
            }
        }
    });
    return out;
}

}  // namespace detail

bool even_outlines(LabelImage& lbl, const ImageF& rgb, int n_ink, double max_width, double window,
                   double min_border) {
    if (!(max_width > 0.0) || n_ink < 2) return false;
    if (rgb.height() != lbl.height() || rgb.width() != lbl.width() || rgb.channels() != 3)
        throw core::ValueError("colour picture must be H x W x 3 like the label image");
    const int H = lbl.height(), W = lbl.width();
    const std::size_t k = (std::size_t)n_ink;

    const int win = std::min(detail::odd_window(window), 2 * std::max(H, W) + 1);
    ImageF own_range;
    const ImageF& local = detail::shared_local_range(rgb, win, own_range);

    std::vector<double> mean(3 * k, 0.0), lum(k, 0.0);
    {
        const std::vector<RgbSum> sums = label_rgb_sums(lbl, rgb, n_ink);
        for (std::size_t j = 0; j < k; ++j) {
            const double div = std::max((double)sums[j].n, 1.0);
            mean[3 * j] = sums[j].r / div;
            mean[3 * j + 1] = sums[j].g / div;
            mean[3 * j + 2] = sums[j].b / div;
            lum[j] = 0.299 * mean[3 * j] + 0.587 * mean[3 * j + 1] + 0.114 * mean[3 * j + 2];
        }
    }
    const auto soft_len = soft_lengths(lbl, local, n_ink, mean);
    const std::vector<Box> boxes = label_boxes(lbl, n_ink);

    // The pairs long enough to even: the darker ink d and the other f.
    std::vector<std::pair<std::int32_t, std::int32_t>> jobs;
    for (const auto& [key, n] : soft_len) {
        if ((double)n < min_border) continue;
        const std::int32_t i = (std::int32_t)(key / n_ink), j = (std::int32_t)(key % n_ink);
        const std::int32_t d = lum[(std::size_t)i] < lum[(std::size_t)j] ? i : j;
        const std::int32_t f = d == i ? j : i;
        jobs.emplace_back(d, f);
    }
    // Every pair reads the labels as they came in, so the dark inks' widths
    // and then the pairs are worked out side by side (each on one thread;
    // most are small), every pair into its own list of changes.
    std::vector<std::int32_t> darks;
    {
        std::vector<char> seen(k, 0);
        for (const auto& [d, f] : jobs) {
            (void)f;
            if (!seen[(std::size_t)d]) darks.push_back(d);
            seen[(std::size_t)d] = 1;
        }
    }
    // Large pieces of work go one at a time, each sharing its own rows out
    // among the threads; the rest side by side, largest first, so that no
    // large one is left running alone at the end.
    auto large_first = [](const std::vector<long long>& cost, std::vector<std::size_t>& large,
                          std::vector<std::size_t>& rest) {
        std::vector<std::size_t> order(cost.size());
        for (std::size_t q = 0; q < order.size(); ++q) order[q] = q;
        std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return cost[a] > cost[b]; });
        large.clear();
        rest.clear();
        for (std::size_t q : order) (cost[q] >= EVEN_SHARED_AREA && core::thread_budget() > 1 ? large : rest).push_back(q);
    };
    std::vector<std::size_t> large, rest;
    std::vector<double> widths(k, 0.0);
    {
        std::vector<long long> cost(darks.size());
        for (std::size_t q = 0; q < darks.size(); ++q) cost[q] = boxes[(std::size_t)darks[q]].area();
        large_first(cost, large, rest);
        auto width_of = [&](std::size_t q) {
            core::check_interrupt();
            const std::int32_t d = darks[q];
            widths[(std::size_t)d] = measure_width(lbl, d, boxes[(std::size_t)d], max_width);
        };
        for (std::size_t q : large) width_of(q);
        core::parallel_for(rest.size(), [&](std::size_t t) { width_of(rest[t]); });
    }
    std::vector<std::vector<std::pair<std::size_t, std::int32_t>>> pair_changes(jobs.size());
    auto even_pair = [&](std::int32_t d, std::int32_t f, double w,
                         std::vector<std::pair<std::size_t, std::int32_t>>& changes) {
        double S = 0.0;
        for (int c = 0; c < 3; ++c)
            S = std::max(S, std::abs(mean[3 * (std::size_t)d + (std::size_t)c] - mean[3 * (std::size_t)f + (std::size_t)c]));
        const double soft_limit = EVEN_SOFT * std::max(S, 1.0);

        // Border: soft fill pixels touching d in one of the 8 directions. They
        // lie in d's box grown by one pixel.
        const Box g = boxes[(std::size_t)d].grown(1, H, W).intersect(boxes[(std::size_t)f]);
        int br0 = H, br1 = -1, bc0 = W, bc1 = -1;
        // Blocks of rows side by side, each finding the box of its own
        // border pixels; the boxes are then joined.
        const std::size_t row_grain =
            std::max<std::size_t>(1, ((std::size_t)1 << 16) / (std::size_t)std::max(g.width(), 1));
        const std::size_t n_blocks = g.empty() ? 0 : ((std::size_t)g.height() + row_grain - 1) / row_grain;
        std::vector<std::array<int, 4>> part(n_blocks, std::array<int, 4>{H, -1, W, -1});
        core::parallel_for(n_blocks, [&](std::size_t blk) {
            std::array<int, 4>& pb = part[blk];
            const int ra = g.r0 + (int)(blk * row_grain), rb = std::min(g.r1, ra + (int)row_grain);
            for (int r = ra; r < rb; ++r) {
                core::check_interrupt();
                const std::int32_t* row = lbl.row(r);
                for (int c = g.c0; c < g.c1; ++c) {
                    if (row[c] != f || !((double)local(r, c) < soft_limit)) continue;
                    bool touch = false;
                    for (int y = std::max(r - 1, 0); y <= std::min(r + 1, H - 1) && !touch; ++y) {
                        const std::int32_t* nb = lbl.row(y);
                        for (int x = std::max(c - 1, 0); x <= std::min(c + 1, W - 1); ++x)
                            if (nb[x] == d) {
                                touch = true;
                                break;
                            }
                    }
                    if (!touch) continue;
                    pb[0] = std::min(pb[0], r);
                    pb[1] = std::max(pb[1], r);
                    pb[2] = std::min(pb[2], c);
                    pb[3] = std::max(pb[3], c);
                }
            }
        });
        for (const auto& pb : part) {
            br0 = std::min(br0, pb[0]);
            br1 = std::max(br1, pb[1]);
            bc0 = std::min(bc0, pb[2]);
            bc1 = std::max(bc1, pb[3]);
        }
        if (br1 < 0) return;
        const double pad_d = std::ceil(4.0 * w) + 2.0;
        const int pad = (int)std::min(pad_d, (double)std::max(H, W) + 2.0);
        const Box box{std::max(br0 - pad, 0), std::max(bc0 - pad, 0), std::min(br1 + pad + 1, H),
                      std::min(bc1 + pad + 1, W)};

        // Inside the box: distance to the nearest border pixel and depth from
        // a third label.
        Mask not_border(box.height(), box.width(), 1, 1);
        Mask inside(box.height(), box.width(), 1, 0);  // d or f
        // Rows side by side, each noting whether it meets a third label.
        const std::size_t box_grain = std::max<std::size_t>(1, ((std::size_t)1 << 16) / (std::size_t)box.width());
        std::vector<char> row_third((std::size_t)box.height(), 0);
        core::parallel_blocks((std::size_t)box.height(), box_grain, [&](std::size_t y0, std::size_t y1) {
            for (int r = (int)y0; r < (int)y1; ++r) {
                bool third = false;
                const int pr = box.r0 + r;
                const std::int32_t* row = lbl.row(pr) + box.c0;
                for (int c = 0; c < box.width(); ++c) {
                    const std::int32_t v = row[c];
                    inside(r, c) = (v == d || v == f) ? 1 : 0;
                    third = third || !inside(r, c);
                    if (v != f || !((double)local(pr, box.c0 + c) < soft_limit)) continue;
                    const int pc = box.c0 + c;
                    bool touch = false;
                    for (int y = std::max(pr - 1, 0); y <= std::min(pr + 1, H - 1) && !touch; ++y) {
                        const std::int32_t* nb = lbl.row(y);
                        for (int x = std::max(pc - 1, 0); x <= std::min(pc + 1, W - 1); ++x)
                            if (nb[x] == d) {
                                touch = true;
                                break;
                            }
                    }
                    if (touch) not_border(r, c) = 0;
                }
                row_third[(std::size_t)r] = third ? 1 : 0;
            }
        });
        // Without a third label there is no outer side to measure from.
        if (std::find(row_third.begin(), row_third.end(), 1) == row_third.end()) return;
        const double near_limit = 2.5 * w, deep = 3.0 * w;
        // Bounded distance tests: for small widths a test over the offsets
        // of a disc, otherwise the distance transforms (the same decisions).
        Mask near, shallow, reached;
        if (deep <= SMALL_REACH) {
            Mask border(box.height(), box.width(), 1, raster::unfilled), outside(box.height(), box.width(), 1, raster::unfilled);
            core::parallel_blocks(border.size(), (std::size_t)1 << 16, [&](std::size_t p0, std::size_t p1) {
                for (std::size_t p = p0; p < p1; ++p) {
                    border[p] = not_border[p] ? 0 : 1;
                    outside[p] = inside[p] ? 0 : 1;
                }
            });
            near = detail::within_distance(border, near_limit);
            shallow = detail::within_distance(outside, w);
            reached = detail::within_distance(outside, deep);
        } else {
            // The two transforms side by side.
            ImageD to_border, from_outside;
            core::parallel_for(2, [&](std::size_t q) {
                if (q == 0)
                    to_border = raster::distance_transform_edt(not_border);
                else
                    from_outside = raster::distance_transform_edt(inside);
            });
            near = Mask(box.height(), box.width(), 1, raster::unfilled);
            shallow = Mask(box.height(), box.width(), 1, raster::unfilled);
            reached = Mask(box.height(), box.width(), 1, raster::unfilled);
            core::parallel_blocks(near.size(), (std::size_t)1 << 16, [&](std::size_t p0, std::size_t p1) {
                for (std::size_t p = p0; p < p1; ++p) {
                    near[p] = to_border[p] <= near_limit ? 1 : 0;
                    shallow[p] = from_outside[p] <= w ? 1 : 0;
                    reached[p] = from_outside[p] <= deep ? 1 : 0;
                }
            });
        }
        // Blocks of rows side by side, each listing its own changes; the
        // lists are appended in row order.
        const std::size_t n_rows_blocks = ((std::size_t)box.height() + box_grain - 1) / box_grain;
        std::vector<std::vector<std::pair<std::size_t, std::int32_t>>> found(n_rows_blocks);
        core::parallel_for(n_rows_blocks, [&](std::size_t blk) {
            const int ya = (int)(blk * box_grain), yb = std::min(box.height(), ya + (int)box_grain);
            for (int r = ya; r < yb; ++r) {
                const int pr = box.r0 + r;
                const std::int32_t* row = lbl.row(pr) + box.c0;
                for (int c = 0; c < box.width(); ++c) {
                    if (row[c] != d || !near(r, c) || shallow(r, c) || !reached(r, c)) continue;
                    if (!((double)local(pr, box.c0 + c) < soft_limit)) continue;
                    found[blk].emplace_back((std::size_t)pr * (std::size_t)W + (std::size_t)(box.c0 + c), f);
                }
            }
        });
        for (const auto& part_changes : found) changes.insert(changes.end(), part_changes.begin(), part_changes.end());
    };
    {
        std::vector<long long> cost(jobs.size());
        for (std::size_t q = 0; q < jobs.size(); ++q)
            cost[q] = boxes[(std::size_t)jobs[q].first].grown(1, H, W).intersect(boxes[(std::size_t)jobs[q].second]).area();
        large_first(cost, large, rest);
        auto pair_of = [&](std::size_t q) {
            core::check_interrupt();
            const auto [d, f] = jobs[q];
            const double w = widths[(std::size_t)d];
            if (!(w > 0.0)) return;
            even_pair(d, f, w, pair_changes[q]);
        };
        for (std::size_t q : large) pair_of(q);
        core::parallel_for(rest.size(), [&](std::size_t t) { pair_of(rest[t]); });
    }
    // Written after the last pair, in the pairs' order: later pairs
    // overwrite earlier.
    std::vector<std::pair<std::size_t, std::int32_t>> changes;
    for (const auto& part : pair_changes) changes.insert(changes.end(), part.begin(), part.end());
    if (changes.empty()) return false;
    for (const auto& [idx, ink] : changes) lbl[idx] = ink;
    return true;
}

}  // namespace velkin::tracing::cleanup
