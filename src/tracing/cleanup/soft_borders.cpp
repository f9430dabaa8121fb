#include "tracing/cleanup/soft_borders.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "core/interrupt.h"
#include "core/numeric.h"
#include "core/parallel.h"
#include "raster/label.h"
#include "tracing/palette/lab_image.h"

namespace velkin::tracing::cleanup {

namespace detail {

int odd_window(double window) {
    if (!(window == window)) return 3;
    const double m = core::round_half_even(std::clamp(window, -1.0, 1.0e8));
    const long long w = (long long)m | 1LL;
    return (int)std::max<long long>(3, w);
}

}  // namespace detail

namespace {

thread_local RangeCache* range_cache_in_use = nullptr;

}  // namespace

RangeCache::Use::Use(RangeCache& cache) : outer_(range_cache_in_use) { range_cache_in_use = &cache; }

RangeCache::Use::~Use() { range_cache_in_use = outer_; }

const raster::ImageF& RangeCache::get(const raster::ImageF& rgb, int win) {
    if (!made_ || data_ != rgb.data() || height_ != rgb.height() || width_ != rgb.width() || win_ != win) {
        made_ = false;
        range_ = local_range(rgb, win);
        data_ = rgb.data();
        height_ = rgb.height();
        width_ = rgb.width();
        win_ = win;
        made_ = true;
    }
    return range_;
}

namespace detail {

const raster::ImageF& shared_local_range(const raster::ImageF& rgb, int win, raster::ImageF& own) {
    if (range_cache_in_use) return range_cache_in_use->get(rgb, win);
    own = local_range(rgb, win);
    return own;
}

}  // namespace detail

namespace {

struct PixelPair {
    std::int64_t key;
    float value;
};

bool pair_before(const PixelPair& x, const PixelPair& y) {
    return x.key < y.key || (x.key == y.key && x.value < y.value);
}

// Sorts the pairs by key, then value. Two pairs neither before the other are
// alike (a range is never NaN nor -0), so the sorted list is one and the
// same however it is made: with several threads, by buckets between
// splitters drawn from an even sample, each bucket sorted on its own.
void sort_pairs(std::vector<PixelPair>& pairs) {
    const std::size_t n = pairs.size();
    const std::size_t threads = (std::size_t)std::max(core::thread_budget(), 1);
    if (threads == 1 || n < ((std::size_t)1 << 16)) {
        std::sort(pairs.begin(), pairs.end(), pair_before);
        return;
    }
    const std::size_t n_buckets = std::min(4 * threads, n >> 14);
    constexpr std::size_t OVER = 32;  // sample entries per bucket
    std::vector<PixelPair> sample(n_buckets * OVER);
    for (std::size_t s = 0; s < sample.size(); ++s) sample[s] = pairs[(s * n) / sample.size()];
    std::sort(sample.begin(), sample.end(), pair_before);
    std::vector<PixelPair> split(n_buckets - 1);
    for (std::size_t b = 1; b < n_buckets; ++b) split[b - 1] = sample[b * OVER];
    // Blocks of the list count their pairs per bucket, then scatter them.
    const std::size_t n_blocks = n_buckets;
    std::vector<std::uint32_t> bucket(n);
    std::vector<std::size_t> at(n_blocks * n_buckets, 0);
    core::parallel_for(n_blocks, [&](std::size_t blk) {
        std::size_t* cnt = &at[blk * n_buckets];
        for (std::size_t i = n * blk / n_blocks; i < n * (blk + 1) / n_blocks; ++i) {
            const std::uint32_t b = (std::uint32_t)(std::upper_bound(split.begin(), split.end(), pairs[i], pair_before) -
                                                    split.begin());
            bucket[i] = b;
            ++cnt[b];
        }
    });
    std::vector<std::size_t> start(n_buckets + 1, 0);
    {
        std::size_t total = 0;
        for (std::size_t b = 0; b < n_buckets; ++b) {
            start[b] = total;
            for (std::size_t blk = 0; blk < n_blocks; ++blk) {
                const std::size_t c = at[blk * n_buckets + b];
                at[blk * n_buckets + b] = total;
                total += c;
            }
        }
        start[n_buckets] = total;
    }
    std::vector<PixelPair> out(n);
    core::parallel_for(n_blocks, [&](std::size_t blk) {
        std::size_t* pos = &at[blk * n_buckets];
        for (std::size_t i = n * blk / n_blocks; i < n * (blk + 1) / n_blocks; ++i) out[pos[bucket[i]]++] = pairs[i];
    });
    core::parallel_for(n_buckets, [&](std::size_t b) {
        std::sort(out.begin() + (std::ptrdiff_t)start[b], out.begin() + (std::ptrdiff_t)start[b + 1], pair_before);
    });
    pairs.swap(out);
}

// Union-find with path halving; joins hang the second root under the first.
struct Forest {
    std::vector<int> parent;
    explicit Forest(int n) : parent((std::size_t)n) {
        for (int i = 0; i < n; ++i) parent[(std::size_t)i] = i;
    }
    int find(int i) {
        while (parent[(std::size_t)i] != i) {
            parent[(std::size_t)i] = parent[(std::size_t)parent[(std::size_t)i]];
            i = parent[(std::size_t)i];
        }
        return i;
    }
};

}  // namespace

bool merge_soft_borders(LabelImage& lbl, const raster::ImageF& rgb, int n_ink, double window, double soft,
                        double max_de, double min_border) {
    if (!(soft > 0.0) || n_ink < 2) return false;
    if (rgb.height() != lbl.height() || rgb.width() != lbl.width() || rgb.channels() != 3)
        throw core::ValueError("colour picture must be H x W x 3 like the label image");
    const int H = lbl.height(), W = lbl.width();

    // Regions: ink by ink, within an ink in raster order of the first pixel.
    // One labelling of all inks at once numbers the components of every ink
    // in that ink's raster order; renumbering them ink-major gives cc.
    const Components comps = label_components(lbl, n_ink);
    std::vector<int> per_ink((std::size_t)n_ink, 0);
    for (int c = 0; c < comps.count; ++c) ++per_ink[(std::size_t)comps.label[(std::size_t)c]];
    std::vector<int> base((std::size_t)n_ink, 0);
    int n_reg = 0;
    for (int k = 0; k < n_ink; ++k) {
        base[(std::size_t)k] = n_reg;
        n_reg += per_ink[(std::size_t)k];
    }
    if (n_reg < 2) return false;
    const std::size_t NR = (std::size_t)n_reg + 1;

    std::vector<int> renum((std::size_t)comps.count + 1, 0);
    std::vector<int> ink_of(NR, 0);
    {
        std::vector<int> seen((std::size_t)n_ink, 0);
        for (int c = 1; c <= comps.count; ++c) {
            const int k = comps.label[(std::size_t)c - 1];
            const int r = base[(std::size_t)k] + ++seen[(std::size_t)k];
            renum[(std::size_t)c] = r;
            ink_of[(std::size_t)r] = k;
        }
    }
    raster::ImageI cc(H, W, 1, raster::unfilled);  // every entry is written below
    constexpr std::size_t GRAIN = 1 << 16;
    core::parallel_blocks(cc.size(), GRAIN, [&](std::size_t i0, std::size_t i1) {
        for (std::size_t i = i0; i < i1; ++i) cc[i] = renum[(std::size_t)comps.id[i]];
    });

    // Region colours: every region's sum over its pixels in raster order
    // (the regions shared out among threads, each summing its own).
    std::vector<double> size(NR, 0.0);
    std::vector<double> mean(3 * NR, 0.0);
    {
        const std::vector<RgbSum> sums = label_rgb_sums(cc, rgb, (int)NR);
        for (std::size_t r = 0; r < NR; ++r) {
            size[r] = (double)sums[r].n;
            mean[3 * r] = sums[r].r;
            mean[3 * r + 1] = sums[r].g;
            mean[3 * r + 2] = sums[r].b;
            const double div = std::max(size[r], 1.0);
            for (int c = 0; c < 3; ++c) mean[3 * r + (std::size_t)c] /= div;
        }
    }
    std::vector<Lab> lab(NR);
    for (std::size_t r = 0; r < NR; ++r)
        lab[r] = srgb_to_lab((float)mean[3 * r], (float)mean[3 * r + 1], (float)mean[3 * r + 2]);

    // Local colour range and the pixel pairs of every border.
    const int win = std::min(detail::odd_window(window), 2 * std::max(H, W) + 1);
    raster::ImageF own_range;
    const raster::ImageF& local = detail::shared_local_range(rgb, win, own_range);
    // The pairs of every row (across, then down), made in blocks of rows
    // side by side and put together in the order one scan would give.
    std::vector<PixelPair> pairs;
    {
        const std::size_t row_grain = std::max<std::size_t>(1, GRAIN / (std::size_t)std::max(W, 1));
        const std::size_t n_blocks = ((std::size_t)H + row_grain - 1) / row_grain;
        std::vector<std::vector<PixelPair>> across(n_blocks), down(n_blocks);
        core::parallel_for(n_blocks, [&](std::size_t blk) {
            const int r0 = (int)(blk * row_grain), r1 = (int)std::min((std::size_t)H, (blk + 1) * row_grain);
            auto add_pair = [&](std::vector<PixelPair>& out, std::size_t p, std::size_t q) {
                const std::int64_t a = cc[p], b = cc[q];
                if (a == b) return;
                const std::int64_t lo = std::min(a, b), hi = std::max(a, b);
                out.push_back(PixelPair{lo * (std::int64_t)NR + hi, std::max(local[p], local[q])});
            };
            detail::differing_pairs(
                cc.data(), H, W, r0, r1, [&](std::size_t p, std::size_t q) { add_pair(across[blk], p, q); },
                [&](std::size_t p, std::size_t q) { add_pair(down[blk], p, q); });
        });
        std::size_t total = 0;
        for (std::size_t blk = 0; blk < n_blocks; ++blk) total += across[blk].size() + down[blk].size();
        pairs.reserve(total);
        for (const auto& part : across) pairs.insert(pairs.end(), part.begin(), part.end());
        for (const auto& part : down) pairs.insert(pairs.end(), part.begin(), part.end());
    }
    if (pairs.empty()) return false;
    sort_pairs(pairs);

    // Region pairs, in key order.
    struct RegionPair {
        int pa, pb;
        double share;
        bool crisp, candidate;
    };
    std::vector<RegionPair> regs;
    const double need = std::max(1.0, min_border);
    for (std::size_t s = 0; s < pairs.size();) {
        std::size_t e = s + 1;
        while (e < pairs.size() && pairs[e].key == pairs[s].key) ++e;
        const std::size_t cnt = e - s;
        const int pa = (int)(pairs[s].key / (std::int64_t)NR), pb = (int)(pairs[s].key % (std::int64_t)NR);
        const double median = (double)pairs[s + cnt / 2].value;
        double step = 0.0;
        for (int c = 0; c < 3; ++c)
            step = std::max(step, std::abs(mean[3 * (std::size_t)pa + (std::size_t)c] -
                                           mean[3 * (std::size_t)pb + (std::size_t)c]));
        const double share = median / std::max(step, 1.0);
        const double de = lab_distance_f32(lab[(std::size_t)pa], lab[(std::size_t)pb]);
        const bool long_enough = (double)cnt >= need && pa > 0;
        regs.push_back(RegionPair{pa, pb, share, long_enough && share >= soft,
                                  long_enough && share < soft && de < max_de});
        s = e;
    }
    std::vector<std::size_t> merge;
    for (std::size_t i = 0; i < regs.size(); ++i)
        if (regs[i].candidate) merge.push_back(i);
    if (merge.empty()) return false;
    std::stable_sort(merge.begin(), merge.end(),
                     [&](std::size_t x, std::size_t y) { return regs[x].share < regs[y].share; });

    // Crisp borders, indexed by group: crisp[root] lists the far ends of the
    // crisp pairs with one end in that group. The two ends of a crisp pair
    // never come into one group (their joining is what the test refuses), so
    // "some crisp pair has roots (ra, rb)" is "a far end listed under ra has
    // root rb"; the shorter list of the two is searched.
    std::vector<std::vector<int>> crisp(NR);
    for (const RegionPair& p : regs)
        if (p.crisp) {
            crisp[(std::size_t)p.pa].push_back(p.pb);
            crisp[(std::size_t)p.pb].push_back(p.pa);
        }

    Forest forest(n_reg + 1);
    bool joined = false;
    for (std::size_t m : merge) {
        const int ra = forest.find(regs[m].pa), rb = forest.find(regs[m].pb);
        if (ra == rb) continue;
        const bool a_short = crisp[(std::size_t)ra].size() <= crisp[(std::size_t)rb].size();
        const std::vector<int>& list = crisp[(std::size_t)(a_short ? ra : rb)];
        const int other = a_short ? rb : ra;
        bool blocked = false;
        for (int e : list)
            if (forest.find(e) == other) {
                blocked = true;
                break;
            }
        if (blocked) continue;
        forest.parent[(std::size_t)rb] = ra;
        std::vector<int>& into = crisp[(std::size_t)ra];
        std::vector<int>& from = crisp[(std::size_t)rb];
        if (into.size() < from.size()) into.swap(from);
        into.insert(into.end(), from.begin(), from.end());
        std::vector<int>().swap(from);
        joined = true;
    }
    if (!joined) return false;

    // Each group takes the ink of its largest region; visiting the regions in
    // ascending size with a stable order makes the last-numbered of equally
    // large members the group's largest.
    std::vector<int> roots(NR);
    for (std::size_t i = 0; i < NR; ++i) roots[i] = forest.find((int)i);
    const std::vector<std::size_t> by_size = core::argsort_stable(std::span<const double>(size));
    std::vector<int> biggest(NR, 0);
    for (std::size_t i : by_size) biggest[(std::size_t)roots[i]] = (int)i;
    std::vector<std::int32_t> new_ink(NR);
    bool any = false;
    std::vector<char> changed(NR, 0);
    for (std::size_t i = 1; i < NR; ++i) {
        new_ink[i] = ink_of[(std::size_t)biggest[(std::size_t)roots[i]]];
        changed[i] = new_ink[i] != ink_of[i];
        any = any || changed[i];
    }
    if (!any) return false;
    core::parallel_blocks(cc.size(), GRAIN, [&](std::size_t i0, std::size_t i1) {
        for (std::size_t i = i0; i < i1; ++i) {
            const std::size_t r = (std::size_t)cc[i];
            if (changed[r]) lbl[i] = new_ink[r];
        }
    });
    return true;
}

}  // namespace velkin::tracing::cleanup
