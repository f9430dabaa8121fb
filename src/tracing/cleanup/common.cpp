#include "tracing/cleanup/common.h"

#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

#include "core/cpu.h"
#include "core/parallel.h"
#include "raster/distance.h"
#include "raster/label.h"
#include "raster/morphology.h"

namespace velkin::tracing::cleanup {

using raster::Box;
using raster::ImageF;
using raster::ImageI;
using raster::Mask;

namespace {

void check_rgb(const LabelImage& lbl, const ImageF& rgb) {
    if (rgb.height() != lbl.height() || rgb.width() != lbl.width() || rgb.channels() != 3)
        throw core::ValueError("colour picture must be H x W x 3 like the label image");
}

struct Offset {
    int dy, dx;
};

std::vector<Offset> offsets_of(const Mask& se, bool reflect) {
    if (se.height() % 2 == 0 || se.width() % 2 == 0 || se.channels() != 1)
        throw core::ValueError("structuring element must have odd sides and one channel");
    std::vector<Offset> out;
    const int cy = se.height() / 2, cx = se.width() / 2;
    for (int y = 0; y < se.height(); ++y)
        for (int x = 0; x < se.width(); ++x)
            if (se(y, x)) {
                const Offset o{y - cy, x - cx};
                out.push_back(reflect ? Offset{-o.dy, -o.dx} : o);
            }
    if (out.empty()) throw core::ValueError("structuring element has no cell");
    return out;
}

}  // namespace

// ---- refill and opening -----------------------------------------------------

namespace {

// A box this small is scanned on the calling thread alone.
bool few_pixels(const Box& b) { return (long long)b.height() * (long long)b.width() < (1LL << 16); }

}  // namespace

namespace detail {

bool refill_nearby(LabelImage& lbl, const Mask& unassigned, int max_reach) {
    return refill_nearby(lbl, unassigned, max_reach, lbl.box());
}

bool refill_nearby(LabelImage& lbl, const Mask& unassigned, int max_reach, const Box& marked) {
    const int h = lbl.height(), w = lbl.width();
    const Box scan = marked.intersect(lbl.box());
    if (scan.empty()) return true;
    // A marked pixel reads unmarked pixels only, which keep their labels, so
    // blocks of rows run side by side. Once one pixel is too deep the others
    // stop at their next row.
    std::atomic<bool> too_deep{false};
    const std::size_t rows = (std::size_t)scan.height();
    core::parallel_blocks(rows, few_pixels(scan) ? rows : 16, [&](std::size_t b0, std::size_t b1) {
        for (int r = scan.r0 + (int)b0; r < scan.r0 + (int)b1; ++r) {
            if (too_deep.load(std::memory_order_relaxed)) return;
            const std::uint8_t* un = unassigned.row(r);
            for (int c = scan.c0; c < scan.c1; ++c) {
                if (!un[c]) {
                    // Unmarked stretches are passed over eight pixels at a time.
                    std::uint64_t word = 0;
                    while (c + 9 <= scan.c1 && (std::memcpy(&word, un + c + 1, 8), word == 0)) c += 8;
                    continue;
                }
                // Square rings of growing radius; the nearest unmarked pixel, the
                // leftmost column then the upper row among equally near ones
                // (the feature transform's choice).
                long long best = -1;
                int br = 0, bc = 0;
                for (int k = 1; k <= max_reach; ++k) {
                    const int r0 = r - k, r1 = r + k, c0 = c - k, c1 = c + k;
                    auto visit = [&](int y, int x) {
                        if (y < 0 || y >= h || x < 0 || x >= w || unassigned(y, x)) return;
                        const long long d = (long long)(y - r) * (y - r) + (long long)(x - c) * (x - c);
                        if (best < 0 || d < best || (d == best && (x < bc || (x == bc && y < br)))) {
                            best = d;
                            br = y;
                            bc = x;
                        }
                    };
                    for (int x = c0; x <= c1; ++x) {
                        visit(r0, x);
                        visit(r1, x);
                    }
                    for (int y = r0 + 1; y < r1; ++y) {
                        visit(y, c0);
                        visit(y, c1);
                    }
                    // Pixels of the next ring lie at least k + 1 away.
                    if (best >= 0 && best < (long long)(k + 1) * (k + 1)) break;
                    if (k == max_reach) {
                        too_deep.store(true, std::memory_order_relaxed);
                        return;
                    }
                }
                lbl(r, c) = lbl(br, bc);
            }
        }
    });
    return !too_deep.load();
}

}  // namespace detail

bool _refill(LabelImage& lbl, const Mask& unassigned) { return _refill(lbl, unassigned, lbl.box()); }

bool _refill(LabelImage& lbl, const Mask& unassigned, const Box& marked_box) {
    if (unassigned.height() != lbl.height() || unassigned.width() != lbl.width() || unassigned.channels() != 1)
        throw core::ValueError("refill mask must have the label image's shape");
    const Box box = marked_box.intersect(lbl.box());
    // Marked pixels counted by blocks of rows side by side, unmarked
    // stretches eight at a time.
    std::atomic<long long> marked{0};
    if (!box.empty())
        core::parallel_blocks((std::size_t)box.height(), few_pixels(box) ? (std::size_t)box.height() : 64, [&](std::size_t b0, std::size_t b1) {
            long long part = 0;
            for (int r = box.r0 + (int)b0; r < box.r0 + (int)b1; ++r) {
                const std::uint8_t* un = unassigned.row(r);
                int c = box.c0;
                for (; c + 8 <= box.c1; c += 8) {
                    std::uint64_t word;
                    std::memcpy(&word, un + c, 8);
                    if (word == 0) continue;
                    for (int k = 0; k < 8; ++k) part += un[c + k] ? 1 : 0;
                }
                for (; c < box.c1; ++c) part += un[c] ? 1 : 0;
            }
            marked.fetch_add(part, std::memory_order_relaxed);
        });
    const long long n_marked = marked.load();
    if (n_marked == 0 || n_marked == (long long)unassigned.size()) return false;
    // Small marked pieces find their nearest unmarked pixel within a few
    // rings; only when some pixel lies deeper is the whole-picture transform
    // needed. Marked pixels never serve as donors, so pixels already written
    // by the ring search change nothing for the transform.
    constexpr int RING_REACH = 12;
    if (detail::refill_nearby(lbl, unassigned, RING_REACH, box)) return true;
    const raster::FeatureTransform ft = raster::distance_transform_edt_indices(unassigned, false);
    // Donors are unmarked and never written: the pixels go side by side.
    core::parallel_blocks(lbl.size(), 1 << 16, [&](std::size_t i0, std::size_t i1) {
        for (std::size_t i = i0; i < i1; ++i) {
            if (!unassigned[i]) continue;
            const int r = ft.rows[i], c = ft.cols[i];
            // The transform always finds an unmarked pixel here (there is one).
            if (r < 0 || c < 0) continue;
            lbl[i] = lbl(r, c);
        }
    });
    return true;
}

Mask _open(const Mask& mask, const Mask& structure) {
    Mask out(mask.height(), mask.width());
    const Box box = raster::bounding_box(mask);
    if (box.empty()) return out;
    const Mask opened = raster::binary_opening(mask.crop(box), structure);
    for (int r = 0; r < box.height(); ++r)
        std::memcpy(out.row(box.r0 + r) + box.c0, opened.row(r), (std::size_t)box.width());
    return out;
}

// ---- colours ----------------------------------------------------------------

Rgb RgbSum::mean() const {
    if (n <= 0) return Rgb{0.0f, 0.0f, 0.0f};
    const double d = (double)n;
    return Rgb{(float)(r / d), (float)(g / d), (float)(b / d)};
}

Lab RgbSum::lab() const {
    if (n <= 0) return Lab{0.0f, 0.0f, 0.0f};
    return srgb_to_lab(mean());
}

namespace {

thread_local LabelSumCache* sum_cache_in_use = nullptr;

// The end of the run of equal labels starting at i (at most 2^30 long).
inline std::size_t label_run_end(const std::int32_t* lv, std::size_t i, std::size_t n) {
    return i + (std::size_t)same_run_end(lv + i, 0, (int)std::min<std::size_t>(n - i, 1u << 30));
}

// Whether runs [a, b) of `runs` are those of the label image, the first
// starting where run a - 1 ends (at 0 for the first run).
bool same_runs_in(const std::int32_t* lv, std::size_t n, const std::vector<LabelSumCache::Run>& runs, std::size_t a,
                  std::size_t b) {
    std::size_t i = a == 0 ? 0 : runs[a - 1].end;
    for (std::size_t k = a; k < b; ++k) {
        const LabelSumCache::Run& run = runs[k];
        if (i >= n || lv[i] != run.v) return false;
        i = label_run_end(lv, i, n);
        if (i != run.end) return false;
    }
    return true;
}

// Whether the label image's runs are those of `runs`. Groups of runs are
// checked side by side: each group starts where the run before it ends,
// which is where the check of the groups before it leaves off when they
// match, so the answer is that of one check in order.
bool same_runs(const std::int32_t* lv, std::size_t n, const std::vector<LabelSumCache::Run>& runs) {
    if (runs.empty()) return n == 0;
    if (runs.back().end != n) return false;
    std::atomic<bool> same{true};
    core::parallel_blocks(runs.size(), 4096, [&](std::size_t a, std::size_t b) {
        if (same.load(std::memory_order_relaxed) && !same_runs_in(lv, n, runs, a, b))
            same.store(false, std::memory_order_relaxed);
    });
    return same.load();
}

}  // namespace

LabelSumCache::Use::Use(LabelSumCache& cache, const ImageF& rgb) : outer_(sum_cache_in_use) {
    sum_cache_in_use = &cache;
    cache.rgb = rgb.data();
    cache.made = false;
    cache.whole = -1;
}

LabelSumCache::Use::~Use() { sum_cache_in_use = outer_; }

namespace {

// Whether the count values at p are all whole numbers in [0, 2^24): each
// survives the round trip through int32 (NaN and values beyond int32 do
// not) and none of the integers has a bit at 2^24 or above (negative ones
// have the sign bit).
#if defined(__x86_64__) || defined(__i386__)
__attribute__((target("avx2"))) bool whole_values_avx2(const float* p, std::size_t count, std::size_t& done) {
    __m256 bad = _mm256_setzero_ps();
    __m256i bits = _mm256_setzero_si256();
    std::size_t k = 0;
    for (; k + 8 <= count; k += 8) {
        const __m256 x = _mm256_loadu_ps(p + k);
        const __m256i t = _mm256_cvttps_epi32(x);
        bad = _mm256_or_ps(bad, _mm256_cmp_ps(x, _mm256_cvtepi32_ps(t), _CMP_NEQ_UQ));
        bits = _mm256_or_si256(bits, t);
    }
    done = k;
    return _mm256_movemask_ps(bad) == 0 &&
           _mm256_testz_si256(bits, _mm256_set1_epi32(~std::int32_t{0xFFFFFF})) != 0;
}
#endif

bool whole_values(const float* p, std::size_t count) {
    std::size_t k = 0;
#if defined(__x86_64__) || defined(__i386__)
    if (count >= 64 && core::avx2_enabled() && !whole_values_avx2(p, count, k)) return false;
#endif
#ifdef __SSE2__
    __m128 bad = _mm_setzero_ps();
    __m128i bits = _mm_setzero_si128();
    for (; k + 4 <= count; k += 4) {
        const __m128 x = _mm_loadu_ps(p + k);
        const __m128i t = _mm_cvttps_epi32(x);
        bad = _mm_or_ps(bad, _mm_cmpneq_ps(x, _mm_cvtepi32_ps(t)));
        bits = _mm_or_si128(bits, t);
    }
    if (_mm_movemask_ps(bad) != 0 ||
        _mm_movemask_epi8(_mm_cmpeq_epi32(_mm_and_si128(bits, _mm_set1_epi32(~std::int32_t{0xFFFFFF})), _mm_setzero_si128())) != 0xFFFF)
        return false;
#endif
    for (; k < count; ++k) {
        const float v = p[k];
        if (!(v >= 0.0f && v < 16777216.0f) || v != std::trunc(v)) return false;
    }
    return true;
}

// At most this many pixels for the sums of whole values to be exact: every
// partial sum is then a whole number below 2^53.
constexpr std::size_t MAX_WHOLE_PIXELS = std::size_t{1} << 28;

// Adds the pixels of the labels `mine` accepts into their sums, in raster
// order. A run of one label is summed in registers, starting from the
// label's stored sum, so every sum sees the very additions of a plain scan.
// With `runs`, every run of equal labels is noted there (its label and
// end), cut as same_runs cuts it.
template <class Mine>
void add_label_runs(const std::int32_t* lv, const float* px, std::size_t n, int n_labels, Mine mine,
                    std::vector<RgbSum>& sums, std::vector<LabelSumCache::Run>* runs = nullptr) {
    std::size_t i = 0;
    while (i < n) {
        const std::int32_t v = lv[i];
        if (v < 0 || v >= n_labels || !mine(v)) {
            // Passed over eight at a time (a longer run in parts).
            i = label_run_end(lv, i, n);
            if (runs) runs->push_back(LabelSumCache::Run{v, i});
            continue;
        }
        // The run is found and summed in one loop: with short runs one
        // branch the predictor misses per run, not two.
        RgbSum& s = sums[(std::size_t)v];
        double r = s.r, g = s.g, b = s.b;
        const std::size_t start = i;
        for (; i < n && lv[i] == v; ++i) {
            const float* p = px + 3 * i;
            r += p[0];
            g += p[1];
            b += p[2];
        }
        s.r = r;
        s.g = g;
        s.b = b;
        s.n += (long long)(i - start);
        if (runs)
            // A run longer than 2^30 is noted in parts, as label_run_end
            // cuts it.
            for (std::size_t q = start; q < i;) {
                q = std::min(i, q + (std::size_t{1} << 30));
                runs->push_back(LabelSumCache::Run{v, q});
            }
    }
}

#if defined(__x86_64__) || defined(__i386__)
// The integer totals of the three channels over pixels [q, i) of a run,
// eight pixels (three vectors) at a time while eight are left, added into
// tot; q is left at the first pixel not taken. False when a value taken
// fails whole_values.
__attribute__((target("avx2"))) bool add_whole_avx2(const float* px, std::size_t& q, std::size_t i, long long tot[3]) {
    const __m256i high = _mm256_set1_epi32(~std::int32_t{0xFFFFFF});
    while (q + 8 <= i) {
        // At most 1024 pixels a stretch keep every lane below 2^32.
        const std::size_t to = std::min(i, q + 1024);
        __m256i a[3] = {_mm256_setzero_si256(), _mm256_setzero_si256(), _mm256_setzero_si256()};
        __m256 bad = _mm256_setzero_ps();
        __m256i bits = _mm256_setzero_si256();
        for (; q + 8 <= to; q += 8) {
            const float* p = px + 3 * q;
            for (int m = 0; m < 3; ++m) {
                const __m256 x = _mm256_loadu_ps(p + 8 * m);
                const __m256i t = _mm256_cvttps_epi32(x);
                bad = _mm256_or_ps(bad, _mm256_cmp_ps(x, _mm256_cvtepi32_ps(t), _CMP_NEQ_UQ));
                bits = _mm256_or_si256(bits, t);
                a[m] = _mm256_add_epi32(a[m], t);
            }
        }
        if (_mm256_movemask_ps(bad) != 0 || _mm256_testz_si256(bits, high) == 0) return false;
        std::uint32_t l[24];
        for (int m = 0; m < 3; ++m) std::memcpy(l + 8 * m, &a[m], 32);
        // Value f of the 24 is channel f % 3.
        for (int f = 0; f < 24; ++f) tot[f % 3] += (long long)l[f];
    }
    return true;
}
#endif

// add_label_runs of every label with its runs noted, for a picture whose
// values all pass whole_values, found out on the way: the sums are then
// exact in any order, so each run's values are added as integers, four
// lanes at a time, and the run's totals join its label's sum. Returns false,
// its sums and runs to be thrown away, at the first value that fails.
bool add_whole_runs(const std::int32_t* lv, const float* px, std::size_t n, int n_labels, std::vector<RgbSum>& sums,
                    std::vector<LabelSumCache::Run>& runs) {
    if (n > MAX_WHOLE_PIXELS) return false;
    const bool wide = core::avx2_enabled();
    std::size_t i = 0;
    while (i < n) {
        const std::int32_t v = lv[i];
        const std::size_t start = i;
        i = label_run_end(lv, i, n);
        runs.push_back(LabelSumCache::Run{v, i});
        if (v < 0 || v >= n_labels) {
            if (!whole_values(px + 3 * start, 3 * (i - start))) return false;
            continue;
        }
        long long tot[3] = {0, 0, 0};
        std::size_t q = start;
#if defined(__x86_64__) || defined(__i386__)
        if (i - q >= 16 && wide && !add_whole_avx2(px, q, i, tot)) return false;
#endif
#ifdef __SSE2__
        // Four pixels are three vectors: r0 g0 b0 r1 | g1 b1 r2 g2 | b2 r3 g3 b3.
        // A stretch of at most 1024 pixels keeps every lane below 2^32.
        const __m128i high = _mm_set1_epi32(~std::int32_t{0xFFFFFF});
        while (q + 4 <= i) {
            const std::size_t to = std::min(i, q + 1024);
            __m128i a[3] = {_mm_setzero_si128(), _mm_setzero_si128(), _mm_setzero_si128()};
            __m128 bad = _mm_setzero_ps();
            __m128i bits = _mm_setzero_si128();
            for (; q + 4 <= to; q += 4) {
                const float* p = px + 3 * q;
                for (int m = 0; m < 3; ++m) {
                    const __m128 x = _mm_loadu_ps(p + 4 * m);
                    const __m128i t = _mm_cvttps_epi32(x);
                    bad = _mm_or_ps(bad, _mm_cmpneq_ps(x, _mm_cvtepi32_ps(t)));
                    bits = _mm_or_si128(bits, t);
                    a[m] = _mm_add_epi32(a[m], t);
                }
            }
            if (_mm_movemask_ps(bad) != 0 ||
                _mm_movemask_epi8(_mm_cmpeq_epi32(_mm_and_si128(bits, high), _mm_setzero_si128())) != 0xFFFF)
                return false;
            std::uint32_t l[3][4];
            for (int m = 0; m < 3; ++m) std::memcpy(l[m], &a[m], sizeof l[m]);
            tot[0] += (long long)l[0][0] + l[0][3] + l[1][2] + l[2][1];
            tot[1] += (long long)l[0][1] + l[1][0] + l[1][3] + l[2][2];
            tot[2] += (long long)l[0][2] + l[1][1] + l[2][0] + l[2][3];
        }
#endif
        for (; q < i; ++q) {
            const float* p = px + 3 * q;
            if (!whole_values(p, 3)) return false;
            for (int c = 0; c < 3; ++c) tot[c] += (long long)p[c];
        }
        RgbSum& sm = sums[(std::size_t)v];
        sm.r += (double)tot[0];
        sm.g += (double)tot[1];
        sm.b += (double)tot[2];
        sm.n += (long long)(i - start);
    }
    return true;
}

// A run of one in-range label inside a block of pixels: [base + s, base + e).
struct LabelSeg {
    std::uint32_t s, e;
    std::int32_t v;
};

// add_label_runs of every label, in two steps side by side. First blocks of
// pixels are cut into runs of equal labels, each in-range run filed under
// the group of its label (the labels dealt out in turn among the threads).
// Then every group adds its runs, block after block, so each label's sum
// still sees its pixels in raster order, one run at a time in registers: the
// very additions of a plain scan. A run cut by a block's end is summed in two
// parts, which changes nothing (the sum is stored and read back between
// them). With `runs`, the runs are noted as a plain scan notes them.
void sum_by_blocks(const std::int32_t* lv, const float* px, std::size_t n, int n_labels, int budget,
                   std::vector<RgbSum>& sums, std::vector<LabelSumCache::Run>* runs) {
    const std::size_t groups = (std::size_t)std::max(1, std::min({n_labels, budget, 255}));
    constexpr std::size_t MAX_BLOCK = std::size_t{1} << 30;
    const std::size_t nb = std::max({std::size_t{1}, std::min<std::size_t>((std::size_t)budget * 2, n >> 16),
                                     (n + MAX_BLOCK - 1) / MAX_BLOCK});
    std::vector<std::uint8_t> group_of(sums.size());
    for (std::size_t k = 0; k < sums.size(); ++k) group_of[k] = (std::uint8_t)(k % groups);
    std::vector<std::vector<LabelSeg>> segs(nb * groups);
    std::vector<std::vector<LabelSumCache::Run>> block_runs(runs ? nb : 0);
    core::parallel_for(nb, [&](std::size_t b) {
        const std::size_t b0 = n * b / nb, b1 = n * (b + 1) / nb;
        std::vector<LabelSeg>* mine = &segs[b * groups];
        for (std::size_t i = b0; i < b1;) {
            const std::int32_t v = lv[i];
            const std::size_t e = i + (std::size_t)same_run_end(lv + i, 0, (int)(b1 - i));
            if (v >= 0 && v < n_labels)
                mine[group_of[(std::size_t)v]].push_back(LabelSeg{(std::uint32_t)(i - b0), (std::uint32_t)(e - b0), v});
            if (runs) block_runs[b].push_back(LabelSumCache::Run{v, e});
            i = e;
        }
    });
    core::parallel_for(groups, [&](std::size_t g) {
        std::vector<RgbSum> mine(sums.size());
        for (std::size_t b = 0; b < nb; ++b) {
            const std::size_t base = n * b / nb;
            for (const LabelSeg& sg : segs[b * groups + g]) {
                RgbSum& t = mine[(std::size_t)sg.v];
                double r = t.r, gr = t.g, bl = t.b;
                const float* p = px + 3 * (base + sg.s);
                for (std::uint32_t i = sg.s; i < sg.e; ++i, p += 3) {
                    r += p[0];
                    gr += p[1];
                    bl += p[2];
                }
                t.r = r;
                t.g = gr;
                t.b = bl;
                t.n += (long long)(sg.e - sg.s);
            }
        }
        for (std::size_t k = g; k < sums.size(); k += groups) sums[k] = mine[k];
    });
    if (!runs) return;
    // The blocks' runs joined where a run goes on over a block's end, then
    // cut every 2^30 pixels from its start, as label_run_end cuts them.
    runs->clear();
    std::size_t start = 0, end = 0;
    std::int32_t cur = 0;
    bool open = false;
    auto flush = [&]() {
        for (std::size_t q = start; q < end;) {
            q = std::min(end, q + (std::size_t{1} << 30));
            runs->push_back(LabelSumCache::Run{cur, q});
        }
    };
    for (const std::vector<LabelSumCache::Run>& br : block_runs)
        for (const LabelSumCache::Run& run : br) {
            if (open && run.v == cur) {
                end = run.end;
                continue;
            }
            if (open) flush();
            start = end;
            cur = run.v;
            end = run.end;
            open = true;
        }
    if (open) flush();
}

// Whether the picture's 3 n values all pass whole_values, blocks side by side.
bool all_whole(const float* px, std::size_t n) {
    std::atomic<bool> whole{true};
    core::parallel_blocks(n, std::size_t{1} << 16, [&](std::size_t i0, std::size_t i1) {
        if (whole.load(std::memory_order_relaxed) && !whole_values(px + 3 * i0, 3 * (i1 - i0)))
            whole.store(false, std::memory_order_relaxed);
    });
    return whole.load();
}

// The cache's sums brought up to the label image, for a picture of whole
// values (every sum exact in any order): blocks of pixels are cut into runs
// of equal labels, walked alongside the runs the cache holds, and wherever a
// stretch now carries another label its colours leave the old label's sum
// and join the new one's. The cache's runs become the blocks' runs.
void update_whole_sums(const std::int32_t* lv, const float* px, std::size_t n, int budget, LabelSumCache& cache) {
    const std::vector<LabelSumCache::Run>& old = cache.runs;
    const std::size_t nl = cache.sums.size();
    const std::int32_t n_labels = (std::int32_t)cache.n_labels;
    const std::size_t nb = budget <= 2 ? 1 : std::max<std::size_t>(1, std::min<std::size_t>((std::size_t)budget * 2, n >> 16));
    std::vector<std::vector<LabelSumCache::Run>> block_runs(nb);
    std::vector<std::vector<RgbSum>> moved(nb, std::vector<RgbSum>(nl));
    core::parallel_for(nb, [&](std::size_t b) {
        const std::size_t b0 = n * b / nb, b1 = n * (b + 1) / nb;
        std::vector<LabelSumCache::Run>& mine = block_runs[b];
        std::vector<RgbSum>& d = moved[b];
        // The first stored run that ends after b0.
        std::size_t k = (std::size_t)(std::upper_bound(old.begin(), old.end(), b0,
                                                       [](std::size_t x, const LabelSumCache::Run& r) { return x < r.end; }) -
                                      old.begin());
        for (std::size_t i = b0; i < b1;) {
            const std::int32_t u = lv[i];
            const std::size_t e = i + (std::size_t)same_run_end(lv + i, 0, (int)(b1 - i));
            mine.push_back(LabelSumCache::Run{u, e});
            while (i < e) {
                const LabelSumCache::Run& o = old[k];
                const std::size_t to = std::min(e, o.end);
                if (o.v != u) {
                    RgbSum part;
                    for (std::size_t q = i; q < to; ++q) part.add(px + 3 * q);
                    if (u >= 0 && u < n_labels) d[(std::size_t)u].add(part);
                    if (o.v >= 0 && o.v < n_labels) d[(std::size_t)o.v].sub(part);
                }
                if (to == o.end) ++k;
                i = to;
            }
        }
    });
    for (std::size_t b = 0; b < nb; ++b)
        for (std::size_t v = 0; v < nl; ++v) cache.sums[v].add(moved[b][v]);
    cache.runs.clear();
    for (const std::vector<LabelSumCache::Run>& br : block_runs) cache.runs.insert(cache.runs.end(), br.begin(), br.end());
}

}  // namespace

std::vector<RgbSum> label_rgb_sums(const LabelImage& lbl, const ImageF& rgb, int n_labels) {
    check_rgb(lbl, rgb);
    std::vector<RgbSum> sums((std::size_t)std::max(n_labels, 0));
    const std::size_t n = lbl.size();
    const float* px = rgb.data();
    // Every label's sum runs over its pixels in raster order, as one scan
    // would add them; the labels are shared out among the threads, each
    // adding the runs of its own (sum_by_blocks).
    // With two threads the cutting into runs costs more processor time than
    // it saves: one scan.
    const int budget = core::thread_budget();
    const int groups = budget <= 2 ? 1 : std::max(1, std::min(n_labels, budget));
    const std::int32_t* lv = lbl.data();
    LabelSumCache* cache = sum_cache_in_use && sum_cache_in_use->rgb == px ? sum_cache_in_use : nullptr;
    if (cache) {
        const bool fits = cache->made && cache->height == lbl.height() && cache->width == lbl.width() &&
                          cache->n_labels == n_labels && !cache->runs.empty() && cache->runs.back().end == n;
        if (fits && cache->whole == 1) {
            update_whole_sums(lv, px, n, budget, *cache);
            return cache->sums;
        }
        if (fits && cache->whole == 0 && same_runs(lv, n, cache->runs)) return cache->sums;
        cache->made = false;
    }
    // The first sums of a picture also tell whether its values are whole.
    const bool learn = cache && cache->whole < 0;
    bool whole = n <= MAX_WHOLE_PIXELS;
    if (groups == 1 && learn) {
        cache->runs.clear();
        whole = add_whole_runs(lv, px, n, n_labels, sums, cache->runs);
        if (!whole) {
            std::fill(sums.begin(), sums.end(), RgbSum{});
            cache->runs.clear();
            add_label_runs(lv, px, n, n_labels, [](std::int32_t) { return true; }, sums, &cache->runs);
        }
    } else if (groups == 1) {
        if (cache) cache->runs.clear();
        add_label_runs(lv, px, n, n_labels, [](std::int32_t) { return true; }, sums, cache ? &cache->runs : nullptr);
    } else {
        sum_by_blocks(lv, px, n, n_labels, budget, sums, cache ? &cache->runs : nullptr);
        if (learn && whole) whole = all_whole(px, n);
    }
    if (learn) cache->whole = whole ? 1 : 0;
    if (cache) {
        cache->height = lbl.height();
        cache->width = lbl.width();
        cache->n_labels = n_labels;
        cache->sums = sums;
        cache->made = true;
    }
    return sums;
}

RgbSum masked_rgb_sum(const ImageF& rgb, const Box& box, const Mask& own) {
    RgbSum s;
    for (int r = 0; r < box.height(); ++r) {
        const std::uint8_t* m = own.row(r);
        const float* px = rgb.row(box.r0 + r) + (std::size_t)box.c0 * 3;
        for (int c = 0; c < box.width(); ++c)
            if (m[c]) s.add(px + 3 * c);
    }
    return s;
}

double lab_distance_f32(const Lab& a, const Lab& b) {
    const float d0 = a[0] - b[0], d1 = a[1] - b[1], d2 = a[2] - b[2];
    return (double)std::sqrt(d0 * d0 + d1 * d1 + d2 * d2);
}

// ---- geometry of one piece --------------------------------------------------

double thickness(const Mask& own) {
    // A pixel lies farther than 1 from every unset pixel only when its four
    // edge neighbours are all set; without such a pixel the answer is 2.
    const int h = own.height(), w = own.width();
    bool any = false, deep = false;
    for (int r = 0; r < h && !deep; ++r) {
        const std::uint8_t* mid = own.row(r);
        for (int c = 0; c < w; ++c) {
            if (!mid[c]) continue;
            any = true;
            if (r > 0 && r + 1 < h && c > 0 && c + 1 < w && mid[c - 1] && mid[c + 1] && own(r - 1, c) &&
                own(r + 1, c)) {
                deep = true;
                break;
            }
        }
    }
    if (!any) return 0.0;
    if (!deep) return 2.0;
    // Thin pieces: the nearest unset pixel of every deep pixel lies within a
    // few square rings (anything outside the mask counts as unset).
    constexpr int RING_REACH = 8;
    long long widest = 0;
    bool near_enough = true;
    for (int r = 0; r < h && near_enough; ++r) {
        const std::uint8_t* mid = own.row(r);
        for (int c = 0; c < w && near_enough; ++c) {
            if (!mid[c] || r == 0 || r + 1 == h || c == 0 || c + 1 == w || !mid[c - 1] || !mid[c + 1] ||
                !own(r - 1, c) || !own(r + 1, c))
                continue;
            long long best = -1;
            for (int k = 1; k <= RING_REACH; ++k) {
                auto visit = [&](int y, int x) {
                    if (y >= 0 && y < h && x >= 0 && x < w && own(y, x)) return;
                    const long long d = (long long)(y - r) * (y - r) + (long long)(x - c) * (x - c);
                    if (best < 0 || d < best) best = d;
                };
                for (int x = c - k; x <= c + k; ++x) {
                    visit(r - k, x);
                    visit(r + k, x);
                }
                for (int y = r - k + 1; y < r + k; ++y) {
                    visit(y, c - k);
                    visit(y, c + k);
                }
                if (best >= 0 && best < (long long)(k + 1) * (k + 1)) break;
            }
            if (best < 0 || best >= (long long)(RING_REACH + 1) * (RING_REACH + 1)) {
                near_enough = false;
                break;
            }
            widest = std::max(widest, best);
        }
    }
    if (near_enough) return 2.0 * std::sqrt((double)widest);
    Mask padded(h + 2, w + 2);
    for (int r = 0; r < h; ++r) {
        const std::uint8_t* src = own.row(r);
        std::uint8_t* dst = padded.row(r + 1) + 1;
        for (int c = 0; c < w; ++c) dst[c] = src[c] ? 1 : 0;
    }
    const raster::ImageD dist = raster::distance_transform_edt(padded);
    double best = 0.0;
    for (std::size_t i = 0; i < dist.size(); ++i) best = std::max(best, dist[i]);
    return 2.0 * best;
}

namespace {

// Whether every offset d of the element from its centre but 0 has its step
// towards the centre, d minus the sign of each coordinate, in it too (a
// disc has: the step shortens both coordinates).
bool steps_to_centre(const Mask& se) {
    const int cy = se.height() / 2, cx = se.width() / 2;
    for (int y = 0; y < se.height(); ++y)
        for (int x = 0; x < se.width(); ++x) {
            if (!se(y, x) || (y == cy && x == cx)) continue;
            const int ny = y - (y > cy) + (y < cy), nx = x - (x > cx) + (x < cx);
            if (!se(ny, nx)) return false;
        }
    return true;
}

}  // namespace

Mask band_of(const Mask& own, const Mask& structure) {
    const int h = own.height(), w = own.width();
    if (own.channels() == 1 && structure.channels() == 1 && structure.height() % 2 == 1 &&
        structure.width() % 2 == 1 && steps_to_centre(structure)) {
        // Such an element reaches every pixel outside `own` that the
        // dilation sets from an edge pixel of `own` (one with an 8-neighbour
        // outside it or beyond the mask): of the pixels of `own` that reach
        // it, the nearest has its step towards it outside `own`, or the step
        // would be nearer still. So the element is stamped around the edge
        // pixels only, at a cost of the outline's length, not the box's area.
        const std::vector<raster::ElementRun> runs = raster::element_runs(structure, false);
        Mask grown(h, w);
        for (int r = 0; r < h; ++r) {
            const std::uint8_t* mid = own.row(r);
            const std::uint8_t* up = r > 0 ? own.row(r - 1) : nullptr;
            const std::uint8_t* down = r + 1 < h ? own.row(r + 1) : nullptr;
            for (int c = 0; c < w; ++c) {
                if (!mid[c]) continue;
                bool edge = !up || !down || c == 0 || c + 1 == w;
                for (int x = std::max(c - 1, 0); x <= std::min(c + 1, w - 1) && !edge; ++x)
                    edge = !mid[x] || !up[x] || !down[x];
                if (!edge) continue;
                for (const raster::ElementRun& run : runs) {
                    const int rr = r + run.dy;
                    if (rr < 0 || rr >= h) continue;
                    const int c0 = std::max(c + run.a, 0), c1 = std::min(c + run.b, w - 1);
                    if (c0 <= c1) std::memset(grown.row(rr) + c0, 1, (std::size_t)(c1 - c0 + 1));
                }
            }
        }
        for (std::size_t i = 0; i < grown.size(); ++i) grown[i] = (grown[i] && !own[i]) ? 1 : 0;
        return grown;
    }
    Mask grown = raster::binary_dilation(own, structure);
    for (std::size_t i = 0; i < grown.size(); ++i) grown[i] = (grown[i] && !own[i]) ? 1 : 0;
    return grown;
}

Mask ring_of(const Mask& own) {
    const int h = own.height(), w = own.width();
    Mask ring(h, w, 1, raster::unfilled);  // every value is written below
    // Per row: the column OR of the three rows, then its OR across three
    // columns where the pixel itself is unset.
    std::vector<std::uint8_t> col((std::size_t)w + 2, 0);
    std::uint8_t* v = col.data() + 1;
    for (int r = 0; r < h; ++r) {
        std::uint8_t* out = ring.row(r);
        const std::uint8_t* mid = own.row(r);
        const std::uint8_t* up = r > 0 ? own.row(r - 1) : nullptr;
        const std::uint8_t* down = r + 1 < h ? own.row(r + 1) : nullptr;
        if (up && down)
            for (int c = 0; c < w; ++c) v[c] = (std::uint8_t)(mid[c] | up[c] | down[c]);
        else if (up)
            for (int c = 0; c < w; ++c) v[c] = (std::uint8_t)(mid[c] | up[c]);
        else if (down)
            for (int c = 0; c < w; ++c) v[c] = (std::uint8_t)(mid[c] | down[c]);
        else
            for (int c = 0; c < w; ++c) v[c] = mid[c];
        for (int c = 0; c < w; ++c)
            out[c] = (std::uint8_t)(!mid[c] && (v[c - 1] | v[c] | v[c + 1]) != 0);
    }
    return ring;
}

// ---- analyses of the whole label image ---------------------------------------

std::vector<Box> label_boxes(const LabelImage& lbl, int n_labels) {
    // Boxes of blocks of rows, joined (a join does not depend on order).
    const std::size_t nl = (std::size_t)std::max(n_labels, 0);
    const int h = lbl.height(), w = lbl.width();
    const int n_blocks = std::max(1, std::min(h / 16, core::thread_budget()));
    std::vector<std::vector<Box>> part((std::size_t)n_blocks, std::vector<Box>(nl));
    core::parallel_for((std::size_t)n_blocks, [&](std::size_t bk) {
        std::vector<Box>& boxes = part[bk];
        std::vector<char> seen(nl, 0);
        const int r_begin = (int)((long long)h * (long long)bk / n_blocks);
        const int r_end = (int)((long long)h * (long long)(bk + 1) / n_blocks);
        for (int r = r_begin; r < r_end; ++r) {
            const std::int32_t* row = lbl.row(r);
            // A run of one label [c, e) widens its box once.
            for (int c = 0; c < w;) {
                const std::int32_t v = row[c];
                const int e = same_run_end(row, c, w);
                if (v < 0 || v >= n_labels) {
                    c = e;
                    continue;
                }
                take_run(boxes[(std::size_t)v], seen[(std::size_t)v], r, c, e);
                c = e;
            }
        }
    });
    std::vector<Box> boxes(nl);
    for (const std::vector<Box>& pb : part)
        for (std::size_t k = 0; k < nl; ++k) {
            const Box& b = pb[k];
            if (b.empty()) continue;
            Box& o = boxes[k];
            o = o.empty() ? b : Box{std::min(o.r0, b.r0), std::min(o.c0, b.c0), std::max(o.r1, b.r1), std::max(o.c1, b.c1)};
        }
    return boxes;
}

// ---- components of every label at once: components.cpp ----------------------

namespace {

struct ElementRun {
    int dy, a, b;  // row offset, first and last column offset
};

struct Element {
    std::vector<ElementRun> erode, dilate;  // runs, and the runs reflected
    int reach = 0;
};

Element element_of(const Mask& se) {
    Element el;
    for (const Offset& o : offsets_of(se, false)) el.reach = std::max({el.reach, std::abs(o.dy), std::abs(o.dx)});
    const int cy = se.height() / 2, cx = se.width() / 2;
    for (int y = 0; y < se.height(); ++y) {
        for (int x = 0; x < se.width();) {
            if (!se(y, x)) {
                ++x;
                continue;
            }
            int x1 = x;
            while (x1 + 1 < se.width() && se(y, x1 + 1)) ++x1;
            const ElementRun run{y - cy, x - cx, x1 - cx};
            el.erode.push_back(run);
            el.dilate.push_back(ElementRun{-run.dy, -run.b, -run.a});
            x = x1 + 1;
        }
    }
    return el;
}

// A stretch of one in-range label along a row: columns [s, e).
struct Span {
    int s, e;
    std::int32_t v;
};

// Scratch of bodies_in, kept by every thread across calls.
struct BodyScratch {
    std::vector<Span> runs, eroded, cur, next;
    std::vector<std::size_t> run_first, eroded_first;
};

// Writes v over out[lo, hi).
inline void fill_i16(std::int16_t* out, int lo, int hi, std::int16_t v) {
    typedef std::int16_t S8 __attribute__((vector_size(16)));
    const S8 vv = {v, v, v, v, v, v, v, v};
    int c = lo;
    for (; c + 8 <= hi; c += 8) std::memcpy(out + c, &vv, sizeof vv);
    for (; c < hi; ++c) out[c] = v;
}

// The solid bodies inside `region`, written into `body` (lbl's shape),
// reading the labels within 2 x reach of the region; positions outside the
// picture count as unset. Works on row runs of one label: a pixel of row y
// is eroded when, for every run (dy, a, b) of the element, row y + dy holds
// its label over [c + a, c + b], so the eroded columns of a row are the
// intersection over the element's runs of the label runs shrunk by them; a
// pixel lies in the body when an eroded pixel of its label lies in its
// reflected element, the eroded runs widened by the reflected runs.
void bodies_in(const LabelImage& lbl, int n_labels, const Element& el, const Box& region, BodyMap& body) {
    const int H = lbl.height(), W = lbl.width();
    if (region.empty()) return;
    const Box ctx = region.grown(2 * el.reach, H, W);
    const int h = ctx.height();
    static thread_local BodyScratch sc;
    // Runs of the context rows, cut to the context's columns.
    std::vector<Span>& runs = sc.runs;
    std::vector<std::size_t>& rf = sc.run_first;
    runs.clear();
    rf.assign((std::size_t)h + 1, 0);
    for (int y = 0; y < h; ++y) {
        rf[(std::size_t)y] = runs.size();
        const std::int32_t* row = lbl.row(ctx.r0 + y);
        for (int c = ctx.c0; c < ctx.c1;) {
            const std::int32_t v = row[c];
            const int e = same_run_end(row, c, ctx.c1);
            if (v >= 0 && v < n_labels) runs.push_back(Span{c, e, v});
            c = e;
        }
    }
    rf[(std::size_t)h] = runs.size();
    // Eroded runs of the rows within reach of the region.
    const int ey0 = std::max(0, region.r0 - el.reach - ctx.r0);
    const int ey1 = std::min(h, region.r1 + el.reach - ctx.r0);
    std::vector<Span>& eroded = sc.eroded;
    std::vector<std::size_t>& ef = sc.eroded_first;
    eroded.clear();
    ef.assign((std::size_t)std::max(ey1 - ey0, 0) + 1, 0);
    std::vector<Span>& cur = sc.cur;
    std::vector<Span>& nxt = sc.next;
    for (int y = ey0; y < ey1; ++y) {
        ef[(std::size_t)(y - ey0)] = eroded.size();
        bool rows_inside = true;
        for (const ElementRun& run : el.erode)
            if (y + run.dy < 0 || y + run.dy >= h) {
                rows_inside = false;
                break;
            }
        if (!rows_inside) continue;
        cur.clear();
        bool first = true;
        for (const ElementRun& run : el.erode) {
            const std::size_t b0 = rf[(std::size_t)(y + run.dy)], b1 = rf[(std::size_t)(y + run.dy) + 1];
            if (first) {
                for (std::size_t k = b0; k < b1; ++k) {
                    const int s = runs[k].s - run.a, e = runs[k].e - run.b;
                    if (s < e) cur.push_back(Span{s, e, runs[k].v});
                }
                first = false;
            } else {
                nxt.clear();
                std::size_t i = 0, k = b0;
                while (i < cur.size() && k < b1) {
                    const int s = runs[k].s - run.a, e = runs[k].e - run.b;
                    const int lo = std::max(cur[i].s, s), hi = std::min(cur[i].e, e);
                    if (lo < hi && cur[i].v == runs[k].v) nxt.push_back(Span{lo, hi, cur[i].v});
                    if (cur[i].e < e)
                        ++i;
                    else
                        ++k;
                }
                cur.swap(nxt);
            }
            if (cur.empty()) break;
        }
        eroded.insert(eroded.end(), cur.begin(), cur.end());
    }
    ef[(std::size_t)std::max(ey1 - ey0, 0)] = eroded.size();
    // The bodies of the region's rows.
    for (int r = region.r0; r < region.r1; ++r) {
        const int y = r - ctx.r0;
        std::int16_t* out = body.row(r);
        std::memset(out + region.c0, 0xFF, (std::size_t)region.width() * sizeof(std::int16_t));  // -1
        const std::size_t b0 = rf[(std::size_t)y], b1 = rf[(std::size_t)y + 1];
        for (const ElementRun& run : el.dilate) {
            const int yy = y + run.dy;
            if (yy < ey0 || yy >= ey1) continue;
            const std::size_t e0 = ef[(std::size_t)(yy - ey0)], e1 = ef[(std::size_t)(yy - ey0) + 1];
            // Eroded column c' reaches the columns [c' - b, c' - a].
            std::size_t p = e0;
            for (std::size_t k = b0; k < b1 && p < e1; ++k) {
                const Span& lr = runs[k];
                const int rs = std::max(lr.s, region.c0), re = std::min(lr.e, region.c1);
                if (rs >= re) continue;
                while (p < e1 && eroded[p].e - run.a <= rs) ++p;
                for (std::size_t t = p; t < e1 && eroded[t].s - run.b < re; ++t) {
                    if (eroded[t].v != lr.v) continue;
                    const int lo = std::max(rs, eroded[t].s - run.b), hi = std::min(re, eroded[t].e - run.a);
                    if (lo < hi) fill_i16(out, lo, hi, (std::int16_t)lr.v);
                }
            }
        }
    }
}
// bodies_in over every region (the regions do not overlap), each cut into
// strips of rows; a pixel's entry depends only on the labels, so the strips
// run on several threads. Each strip also reads 2 x reach rows above and
// below it; with few threads the strips are taller (about four per thread),
// so that fewer rows are read twice.
void bodies_in_strips(const LabelImage& lbl, int n_labels, const Element& el, const std::vector<Box>& regions,
                      BodyMap& body) {
    long long rows = 0;
    for (const Box& reg : regions) rows += std::max(reg.height(), 0);
    const long long per_thread = rows / (4LL * std::max(core::thread_budget(), 1));
    const int strip = (int)std::max<long long>({64, 4LL * el.reach, std::min<long long>(per_thread, 1 << 20)});
    std::vector<Box> parts;
    for (const Box& reg : regions)
        for (int r = reg.r0; r < reg.r1; r += strip)
            parts.push_back(Box{r, reg.c0, std::min(reg.r1, r + strip), reg.c1});
    core::parallel_for(parts.size(), [&](std::size_t q) { bodies_in(lbl, n_labels, el, parts[q], body); });
}

void check_body_labels(int n_labels) {
    if (n_labels > std::numeric_limits<std::int16_t>::max())
        throw core::ValueError("too many labels for a solid-body map");
}

}  // namespace

BodyMap solid_bodies(const LabelImage& lbl, int n_labels, const Mask& structure) {
    check_body_labels(n_labels);
    const Element el = element_of(structure);
    BodyMap body(lbl.height(), lbl.width(), 1, raster::unfilled);  // every entry is written below, side by side
    bodies_in_strips(lbl, n_labels, el, {lbl.box()}, body);
    return body;
}

void refresh_solid_bodies(const LabelImage& lbl, int n_labels, const Mask& structure, BodyMap& body,
                          const Box& region) {
    check_body_labels(n_labels);
    if (body.height() != lbl.height() || body.width() != lbl.width())
        throw core::ValueError("solid-body map must have the label image's shape");
    const Box inside = region.intersect(lbl.box());
    if (inside.empty()) return;
    bodies_in(lbl, n_labels, element_of(structure), inside, body);
}

DirtyTiles::DirtyTiles(int height, int width, int reach)
    : h_(std::max(height, 0)),
      w_(std::max(width, 0)),
      tile_(std::max(32, 2 * std::max(reach, 0))),
      reach_(std::max(reach, 0)),
      gh_((h_ + tile_ - 1) / tile_),
      gw_((w_ + tile_ - 1) / tile_),
      mark_((std::size_t)gh_ * (std::size_t)gw_, 0) {}

bool DirtyTiles::any() const { return std::find(mark_.begin(), mark_.end(), 1) != mark_.end(); }

void DirtyTiles::refresh(const LabelImage& lbl, int n_labels, const Mask& structure, BodyMap& body) {
    if (!any()) return;
    const int m = (reach_ + tile_ - 1) / tile_;
    std::vector<char> dirty(mark_.size(), 0);
    for (int ty = 0; ty < gh_; ++ty)
        for (int tx = 0; tx < gw_; ++tx) {
            if (!mark_[(std::size_t)ty * gw_ + tx]) continue;
            for (int y = std::max(0, ty - m); y <= std::min(gh_ - 1, ty + m); ++y)
                for (int x = std::max(0, tx - m); x <= std::min(gw_ - 1, tx + m); ++x)
                    dirty[(std::size_t)y * gw_ + x] = 1;
        }
    // Dirty tiles of one tile row are refreshed as one strip.
    check_body_labels(n_labels);
    if (body.height() != lbl.height() || body.width() != lbl.width())
        throw core::ValueError("solid-body map must have the label image's shape");
    std::vector<Box> regions;
    for (int ty = 0; ty < gh_; ++ty)
        for (int tx = 0; tx < gw_;) {
            if (!dirty[(std::size_t)ty * gw_ + tx]) {
                ++tx;
                continue;
            }
            int tx1 = tx;
            while (tx1 + 1 < gw_ && dirty[(std::size_t)ty * gw_ + tx1 + 1]) ++tx1;
            const Box region{ty * tile_, tx * tile_, std::min(h_, (ty + 1) * tile_), std::min(w_, (tx1 + 1) * tile_)};
            const Box inside = region.intersect(lbl.box());
            if (!inside.empty()) regions.push_back(inside);
            tx = tx1 + 1;
        }
    if (!regions.empty()) bodies_in_strips(lbl, n_labels, element_of(structure), regions, body);
    std::fill(mark_.begin(), mark_.end(), 0);
}

}  // namespace velkin::tracing::cleanup
