#include "tracing/cleanup/shading.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <optional>
#include <vector>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "core/interrupt.h"
#include "core/parallel.h"
#include "raster/filters.h"
#include "tracing/cleanup/keep_drawn.h"
#include "tracing/constants.h"
#include "tracing/palette/lab_image.h"

namespace velkin::tracing::cleanup {

namespace {

using raster::Box;
using raster::ImageF;
using raster::Mask;

constexpr long long SHARED_MIN = 32;

// Two doubles per vector; every lane takes exactly the scalar steps.
typedef double V2 __attribute__((vector_size(16)));

Box join(const Box& a, const Box& b) {
    if (a.empty()) return b;
    if (b.empty()) return a;
    return Box{std::min(a.r0, b.r0), std::min(a.c0, b.c0), std::max(a.r1, b.r1), std::max(a.c1, b.c1)};
}

// Bit rows: row y holds `words` words, bit x & 63 of word x >> 6 standing
// for column x.
using Bits = std::vector<std::uint64_t>;

inline std::uint64_t bits_from(int x) { return x <= 0 ? ~std::uint64_t{0} : x >= 64 ? 0 : ~std::uint64_t{0} << x; }

// fn over [0, n) in blocks on several threads when the n items of `cost`
// each are worth waking the pool for, else in one call here.
void run_blocks(std::size_t n, std::size_t cost, const std::function<void(std::size_t, std::size_t)>& fn) {
    if (n == 0) return;
    if (n * cost < (std::size_t{1} << 16) || core::thread_budget() <= 1) return fn(0, n);
    core::parallel_blocks(n, 16, fn);
}

// The bits of the n labels of `src` equal to i, and those equal to j.
void label_bits(const std::int32_t* src, int n, std::int32_t i, std::int32_t j, std::uint64_t* bi, std::uint64_t* bj) {
#ifdef __SSE2__
    const __m128i vi = _mm_set1_epi32(i), vj = _mm_set1_epi32(j);
#endif
    for (int q = 0; q * 64 < n; ++q) {
        const std::int32_t* s = src + (std::size_t)q * 64;
        const int m = std::min(64, n - q * 64);
        std::uint64_t a = 0, b = 0;
        int x = 0;
#ifdef __SSE2__
        for (; x + 16 <= m; x += 16) {
            const __m128i l0 = _mm_loadu_si128((const __m128i*)(s + x)), l1 = _mm_loadu_si128((const __m128i*)(s + x + 4)),
                          l2 = _mm_loadu_si128((const __m128i*)(s + x + 8)), l3 = _mm_loadu_si128((const __m128i*)(s + x + 12));
            const __m128i ei = _mm_packs_epi16(_mm_packs_epi32(_mm_cmpeq_epi32(l0, vi), _mm_cmpeq_epi32(l1, vi)),
                                               _mm_packs_epi32(_mm_cmpeq_epi32(l2, vi), _mm_cmpeq_epi32(l3, vi)));
            const __m128i ej = _mm_packs_epi16(_mm_packs_epi32(_mm_cmpeq_epi32(l0, vj), _mm_cmpeq_epi32(l1, vj)),
                                               _mm_packs_epi32(_mm_cmpeq_epi32(l2, vj), _mm_cmpeq_epi32(l3, vj)));
            a |= (std::uint64_t)(unsigned)_mm_movemask_epi8(ei) << x;
            b |= (std::uint64_t)(unsigned)_mm_movemask_epi8(ej) << x;
        }
#endif
        for (; x < m; ++x) {
            a |= (std::uint64_t)(s[x] == i) << x;
            b |= (std::uint64_t)(s[x] == j) << x;
        }
        bi[q] = a;
        bj[q] = b;
    }
}

// The picture's pixels of the inks some pair looks at, one bit row set per
// ink, kept as the pairs change labels.
struct InkBits {
    int height = 0, words = 0;
    std::vector<int> slot;  // per ink: its plane, or -1
    std::vector<Bits> planes;

    InkBits(const LabelImage& lbl, const std::vector<bool>& wanted) : height(lbl.height()), words((lbl.width() + 63) / 64) {
        slot.assign(wanted.size(), -1);
        for (std::size_t k = 0; k < wanted.size(); ++k)
            if (wanted[k]) {
                slot[k] = (int)planes.size();
                planes.emplace_back((std::size_t)height * (std::size_t)words, 0);
            }
        const int W = lbl.width(), K = (int)slot.size();
        // A few planes: each ink's words from compares of 16 labels at a
        // time, two inks a pass over the row.
        std::vector<std::int32_t> ink;
        for (int k = 0; k < K; ++k)
            if (slot[(std::size_t)k] >= 0) ink.push_back(k);
        if (ink.size() <= 8) {
            run_blocks((std::size_t)height, (std::size_t)W / 4, [&](std::size_t b0, std::size_t b1) {
                std::vector<std::uint64_t> spare((std::size_t)words);
                for (int y = (int)b0; y < (int)b1; ++y) {
                    const std::int32_t* row = lbl.row(y);
                    const std::size_t o = (std::size_t)y * (std::size_t)words;
                    for (std::size_t t = 0; t < ink.size(); t += 2) {
                        const std::int32_t a = ink[t];
                        const bool pair = t + 1 < ink.size();
                        std::uint64_t* bb = pair ? planes[(std::size_t)slot[(std::size_t)ink[t + 1]]].data() + o : spare.data();
                        label_bits(row, W, a, pair ? ink[t + 1] : a, planes[(std::size_t)slot[(std::size_t)a]].data() + o, bb);
                    }
                }
            });
            return;
        }
        run_blocks((std::size_t)height, (std::size_t)W, [&](std::size_t b0, std::size_t b1) {
            for (int y = (int)b0; y < (int)b1; ++y) {
                const std::int32_t* row = lbl.row(y);
                for (int x = 0; x < W; ++x) {
                    const std::int32_t k = row[x];
                    if (k >= 0 && k < K && slot[(std::size_t)k] >= 0)
                        planes[(std::size_t)slot[(std::size_t)k]][(std::size_t)y * words + (std::size_t)(x >> 6)] |=
                            std::uint64_t{1} << (x & 63);
                }
            }
        });
    }
    const std::uint64_t* plane(std::int32_t k) const { return planes[(std::size_t)slot[(std::size_t)k]].data(); }
    bool has(std::int32_t k) const { return k >= 0 && (std::size_t)k < slot.size() && slot[(std::size_t)k] >= 0; }
    // Pixel (y, x) turns from ink `from` to ink `to`.
    void move(int y, int x, std::int32_t from, std::int32_t to) {
        const std::size_t o = (std::size_t)y * words + (std::size_t)(x >> 6);
        const std::uint64_t b = std::uint64_t{1} << (x & 63);
        if (has(from)) planes[(std::size_t)slot[(std::size_t)from]][o] &= ~b;
        if (has(to)) planes[(std::size_t)slot[(std::size_t)to]][o] |= b;
    }
    // shared_border over the rows of `scan` (inside `box`), by words.
    long long shared_border(const Box& box, const Box& scan, std::int32_t i, std::int32_t j, long long enough) const {
        const std::uint64_t* pi = planes[(std::size_t)slot[(std::size_t)i]].data();
        const std::uint64_t* pj = planes[(std::size_t)slot[(std::size_t)j]].data();
        const int q0 = scan.c0 >> 6, q1 = (scan.c1 - 1) >> 6;  // the words scanned
        const int v0 = std::max(q0 - 1, 0), v1 = std::min(q1 + 1, words - 1);  // the words of i read
        std::vector<std::uint64_t> near((std::size_t)(v1 - v0 + 3), 0);
        std::uint64_t* ni = near.data() + 1 - v0;  // ni[q] for q in [v0 - 1, v1 + 1]
        long long n = 0;
        for (int y = scan.r0; y < scan.r1; ++y) {
            const std::uint64_t* up = pi + (std::size_t)std::max(y - 1, box.r0) * words;
            const std::uint64_t* mid = pi + (std::size_t)y * words;
            const std::uint64_t* down = pi + (std::size_t)std::min(y + 1, box.r1 - 1) * words;
            // i beyond the box counts as empty.
            for (int q = v0; q <= v1; ++q)
                ni[q] = (up[q] | mid[q] | down[q]) & bits_from(box.c0 - 64 * q) & ~bits_from(box.c1 - 64 * q);
            const std::uint64_t* row_j = pj + (std::size_t)y * words;
            long long found = 0;
            for (int q = q0; q <= q1; ++q) {
                const std::uint64_t v = ni[q];
                const std::uint64_t touch = v | (v << 1) | (ni[q - 1] >> 63) | (v >> 1) | (ni[q + 1] << 63);
                const std::uint64_t seen = touch & row_j[q] & bits_from(scan.c0 - 64 * q) & ~bits_from(scan.c1 - 64 * q);
                found += __builtin_popcountll(seen);
            }
            n += found;
            if (n >= enough) return n;
        }
        return n;
    }
};

// The number of pixels of ink j inside `box` with a pixel of ink i among
// their 8 neighbours inside the box (the dilation of i's mask by the 3 x 3
// square, pixels beyond the box counting as empty, counted on j's mask).
// Only j pixels near i can count: the scan runs over j's current box cut
// to i's current box grown by one, row by row, and stops after the row
// where `enough` are found.
long long shared_border(const LabelImage& lbl, const InkBits* inks, const Box& box, std::int32_t i, std::int32_t j,
                        const Box& live_i, const Box& live_j, long long enough) {
    const Box scan = live_j.intersect(Box{live_i.r0 - 1, live_i.c0 - 1, live_i.r1 + 1, live_i.c1 + 1}).intersect(box);
    if (scan.empty()) return 0;
    if (inks && inks->has(i) && inks->has(j)) return inks->shared_border(box, scan, i, j, enough);
    // Columns whose i pixels a scanned pixel sees, with an empty column
    // either side standing for the pixels beyond the box.
    const int xa = std::max(scan.c0 - 1, box.c0), xb = std::min(scan.c1 + 1, box.c1);
    std::vector<std::uint8_t> near_i((std::size_t)(xb - xa) + 2, 0);
    std::uint8_t* ni = near_i.data() + 1 - xa;  // ni[x] for x in [xa - 1, xb]
    long long n = 0;
    for (int y = scan.r0; y < scan.r1; ++y) {
        const std::int32_t* row = lbl.row(y);
        const std::int32_t* up = lbl.row(std::max(y - 1, box.r0));
        const std::int32_t* down = lbl.row(std::min(y + 1, box.r1 - 1));
        for (int x = xa; x < xb; ++x) ni[x] = (std::uint8_t)((up[x] == i) | (row[x] == i) | (down[x] == i));
        long long found = 0;
        for (int x = scan.c0; x < scan.c1; ++x) found += (row[x] == j) & (ni[x - 1] | ni[x] | ni[x + 1]);
        n += found;
        if (n >= enough) return n;
    }
    return n;
}

// Rows of bits, bit x + pad of a row standing for column x (pad columns
// and rows of zeros on every side).
struct BitPlane {
    int rows = 0, words = 0;
    std::vector<std::uint64_t> bits;
    std::uint64_t* row(int r) { return bits.data() + (std::size_t)r * (std::size_t)words; }
    const std::uint64_t* row(int r) const { return bits.data() + (std::size_t)r * (std::size_t)words; }
};

// out = in | in shifted by t bits either way, over n words.
void spread_bits(const std::uint64_t* in, std::uint64_t* out, int n, int t) {
    const int q = t / 64, r = t % 64;
    for (int k = 0; k < n; ++k) {
        std::uint64_t v = in[k];
        const int a = k - q, b = k + q;  // towards higher bits, towards lower bits
        if (a >= 0) v |= r ? in[a] << r : in[a];
        if (r && a - 1 >= 0) v |= in[a - 1] >> (64 - r);
        if (b < n) v |= r ? in[b] >> r : in[b];
        if (r && b + 1 < n) v |= in[b + 1] << (64 - r);
        out[k] = v;
    }
}

// For the code image of two masks (bit 0 and bit 1), the same bits for
// "a set pixel of that mask lies within chessboard distance R inside the
// frame" (the maximum filter over the (2R + 1)-square cut to the frame),
// found at the pixels of `part` (a box inside the image; the rest of the
// result is left 0). Each mask becomes a plane of bits padded by R, which
// is grown along the rows and then along the columns by steps that double
// the reach covered (a reach s grown by t <= s + 1 either way covers s + t);
// no bit ever moves more than R from where it started, so the padding holds
// every bit that matters and pixels beyond the frame stay unset.
raster::Image<std::uint8_t> within_reach(const raster::Image<std::uint8_t>& code, int R, const Box& part) {
    const int h = code.height(), w = code.width();
    raster::Image<std::uint8_t> out(h, w);
    if (part.empty()) return out;
    BitPlane plane[2], spare[2];
    const int rows = h + 2 * R, words = (w + 2 * R + 63) / 64;
    for (int m = 0; m < 2; ++m) {
        plane[m].rows = spare[m].rows = rows;
        plane[m].words = spare[m].words = words;
        plane[m].bits.assign((std::size_t)rows * (std::size_t)words, 0);
        spare[m].bits.assign((std::size_t)rows * (std::size_t)words, 0);
    }
    // Rows, then columns; each step only writes its own rows, so blocks of
    // them run on several threads.
    core::parallel_blocks((std::size_t)h, 16, [&](std::size_t b0, std::size_t b1) {
        std::vector<std::uint64_t> tmp((std::size_t)words);
        for (int y = (int)b0; y < (int)b1; ++y) {
            const std::uint8_t* src = code.row(y);
            for (int m = 0; m < 2; ++m) {
                std::uint64_t* bits = plane[m].row(y + R);
                for (int x = 0; x < w; ++x)
                    if ((src[x] >> m) & 1) bits[(x + R) >> 6] |= std::uint64_t{1} << ((x + R) & 63);
                for (int s = 0; s < R;) {
                    const int t = std::min(s + 1, R - s);
                    spread_bits(bits, tmp.data(), words, t);
                    std::copy(tmp.begin(), tmp.end(), bits);
                    s += t;
                }
            }
        }
    });
    for (int s = 0; s < R;) {
        const int t = std::min(s + 1, R - s);
        core::parallel_blocks((std::size_t)rows, 16, [&](std::size_t b0, std::size_t b1) {
            for (int m = 0; m < 2; ++m)
                for (int y = (int)b0; y < (int)b1; ++y) {
                    const std::uint64_t* c = plane[m].row(y);
                    const std::uint64_t* u = y - t >= 0 ? plane[m].row(y - t) : nullptr;
                    const std::uint64_t* d = y + t < rows ? plane[m].row(y + t) : nullptr;
                    std::uint64_t* o = spare[m].row(y);
                    for (int k = 0; k < words; ++k) o[k] = c[k] | (u ? u[k] : 0) | (d ? d[k] : 0);
                }
        });
        std::swap(plane[0], spare[0]);
        std::swap(plane[1], spare[1]);
        s += t;
    }
    core::parallel_blocks((std::size_t)part.height(), 16, [&](std::size_t b0, std::size_t b1) {
        for (int y = part.r0 + (int)b0; y < part.r0 + (int)b1; ++y) {
            const std::uint64_t* a = plane[0].row(y + R);
            const std::uint64_t* b = plane[1].row(y + R);
            std::uint8_t* dst = out.row(y);
            for (int x = part.c0; x < part.c1; ++x) {
                const int p = x + R;
                dst[x] = (std::uint8_t)(((a[p >> 6] >> (p & 63)) & 1) | (((b[p >> 6] >> (p & 63)) & 1) << 1));
            }
        }
    });
    return out;
}

}  // namespace

namespace detail {

// The Gaussian vote between masks mi and mj over one box, nearest border at
// the box's edge: every pixel of `both` gets i where the filtered mi is at
// least the filtered mj, else j.
//
// Where no pixel of mj lies within the kernel's reach (the (2R + 1)-square,
// cut to the box: the nearest border only repeats box pixels), the filtered
// mj is exactly 0.0 and i wins; where no pixel of mi does, the pixel is one
// of mj and keeps j. So only pixels with both inks in reach can change, and
// the two filters are evaluated there alone, with the filter's own
// arithmetic (the symmetric sum w0 x + sum over k = R..1 of (x[-k] + x[k])
// w_k in double, the column pass stored as float32, then the row pass), so
// that every comparison sees the very values of the whole-box filter.
// Boxes not longer than the radius on a side take the whole-box filter.
void shading_vote(const Mask& mi, const Mask& mj, const Mask& both, double sigma, std::int32_t i, std::int32_t j,
                  LabelImage& voted) {
    const int h = mi.height(), w = mi.width();
    const std::vector<double> kernel = raster::gaussian_kernel(sigma);
    const int R = (int)(kernel.size() / 2);
    if (R == 0) {
        // A one-tap kernel hands every pixel its own mask value.
        for (std::size_t p = 0; p < voted.size(); ++p)
            if (both[p]) voted[p] = mi[p] ? i : j;
        return;
    }
    if (h <= R || w <= R) {
        ImageF a, b;
        raster::gaussian_filter(mi, a, sigma, raster::BorderMode::Nearest);
        raster::gaussian_filter(mj, b, sigma, raster::BorderMode::Nearest);
        for (std::size_t p = 0; p < voted.size(); ++p)
            if (both[p]) voted[p] = a[p] >= b[p] ? i : j;
        return;
    }
    const double* wk = kernel.data() + R;  // wk[k] for offset k
    // Both masks in one code image (bit 0: mi, bit 1: mj), so that one lane
    // pair carries the two filters through the very same scalar steps.
    raster::Image<std::uint8_t> code(h, w);
    for (std::size_t p = 0; p < code.size(); ++p) code[p] = (mi[p] ? 1 : 0) | (mj[p] ? 2 : 0);
    const raster::Image<std::uint8_t> reach = within_reach(code, R, Box{0, 0, h, w});
    static const V2 SAMPLE[4] = {{0.0, 0.0}, {1.0, 0.0}, {0.0, 1.0}, {1.0, 1.0}};

    std::vector<V2> acc((std::size_t)w);
    std::vector<V2> col((std::size_t)w + 2 * (std::size_t)R);  // column pass, padded by R each side
    std::vector<int> mixed, cover((std::size_t)w + 1);
    std::vector<std::pair<int, int>> runs;
    for (int y = 0; y < h; ++y) {
        const std::uint8_t* bo = both.row(y);
        const std::uint8_t* re = reach.row(y);
        mixed.clear();
        for (int x = 0; x < w; ++x)
            if (bo[x] && re[x] == 3) mixed.push_back(x);
        std::int32_t* out = voted.row(y);
        const std::uint8_t* own = code.row(y);
        // Pixels of `both` out of one ink's reach keep their own label.
        for (int x = 0; x < w; ++x)
            if (bo[x] && re[x] != 3) out[x] = (own[x] & 1) ? i : j;
        if (mixed.empty()) continue;
        // Columns whose column-pass value the row pass reads.
        std::fill(cover.begin(), cover.end(), 0);
        for (int x : mixed) {
            ++cover[(std::size_t)std::max(x - R, 0)];
            --cover[(std::size_t)std::min(x + R, w - 1) + 1];
        }
        runs.clear();
        int depth = 0, start = -1;
        for (int x = 0; x <= w; ++x) {
            depth += x < w ? cover[(std::size_t)x] : 0;
            const bool on = x < w && depth > 0;
            if (on && start < 0) start = x;
            if (!on && start >= 0) {
                runs.emplace_back(start, x);
                start = -1;
            }
        }
        // Column pass at row y over the runs, tap by tap.
        const V2 w0 = {wk[0], wk[0]};
        for (const auto& [c0, c1] : runs)
            for (int x = c0; x < c1; ++x) acc[(std::size_t)x] = SAMPLE[own[x]] * w0;
        for (int k = R; k >= 1; --k) {
            const std::uint8_t* up = code.row(std::max(y - k, 0));
            const std::uint8_t* down = code.row(std::min(y + k, h - 1));
            const V2 wv = {wk[k], wk[k]};
            for (const auto& [c0, c1] : runs)
                for (int x = c0; x < c1; ++x) acc[(std::size_t)x] += (SAMPLE[up[x]] + SAMPLE[down[x]]) * wv;
        }
        // Stored as float32, as the whole-box filter stores its first pass.
        V2* cp = col.data() + R;
        for (const auto& [c0, c1] : runs)
            for (int x = c0; x < c1; ++x) {
                const V2 v = acc[(std::size_t)x];
                cp[x] = V2{(double)(float)v[0], (double)(float)v[1]};
            }
        if (runs.front().first == 0)
            for (int k = 1; k <= R; ++k) cp[-k] = cp[0];
        if (runs.back().second == w)
            for (int k = 1; k <= R; ++k) cp[w - 1 + k] = cp[w - 1];
        // Row pass at the mixed pixels (the nearest border repeats the
        // box's edge column).
        for (int x : mixed) {
            V2 a = cp[x] * w0;
            for (int k = R; k >= 1; --k) {
                const V2 wv = {wk[k], wk[k]};
                a += (cp[x - k] + cp[x + k]) * wv;
            }
            out[x] = (float)a[0] >= (float)a[1] ? i : j;
        }
    }
}

}  // namespace detail

namespace {

// One pair over the whole box, with the masks, the vote and _keep_drawn
// over copies of the box; for the boxes the windowed vote does not serve.
bool pair_whole_box(LabelImage& lbl, InkBits* inks, const ImageF& rgb, const Mask* flat, bool only_flat, const Box& box,
                    std::int32_t ii, std::int32_t jj, double de, double sigma, std::vector<Box>& live) {
    bool changed = false;
    const LabelImage sub = lbl.crop(box);
    Mask mi(box.height(), box.width()), mj(box.height(), box.width()), both(box.height(), box.width());
    bool any_both = false;
    for (int y = 0; y < box.height(); ++y) {
        const std::int32_t* s = sub.row(y);
        const std::uint8_t* fl = flat ? flat->row(box.r0 + y) + box.c0 : nullptr;
        std::uint8_t* a = mi.row(y);
        std::uint8_t* b = mj.row(y);
        std::uint8_t* o = both.row(y);
        for (int x = 0; x < box.width(); ++x) {
            a[x] = s[x] == ii ? 1 : 0;
            b[x] = s[x] == jj ? 1 : 0;
            bool v = a[x] || b[x];
            if (only_flat) v = v && fl[x];
            o[x] = v ? 1 : 0;
            any_both = any_both || v;
        }
    }
    if (!any_both) return false;

    LabelImage voted = sub;
    detail::shading_vote(mi, mj, both, sigma, ii, jj, voted);
    const ImageF src = rgb.crop(box);
    _keep_drawn(voted, sub, src, {ii, jj}, {&mi, &mj}, de, sigma);
    for (int y = 0; y < box.height(); ++y) {
        const std::int32_t* v = voted.row(y);
        const std::int32_t* s = sub.row(y);
        std::int32_t* o = lbl.row(box.r0 + y) + box.c0;
        for (int x = 0; x < box.width(); ++x) {
            if (v[x] == s[x]) continue;
            if (inks) inks->move(box.r0 + y, box.c0 + x, o[x], v[x]);
            o[x] = v[x];
            changed = true;
            Box& lb = live[(std::size_t)v[x]];
            lb = join(lb, Box{box.r0 + y, box.c0 + x, box.r0 + y + 1, box.c0 + x + 1});
        }
    }
    return changed;
}

}  // namespace

namespace {

// Scratch of one call, kept across its pairs.
// A zeroed picture-sized array whose pages are only touched where used
// (calloc hands out fresh zero pages for large blocks).
template <class T>
class ZeroedArray {
public:
    ZeroedArray() = default;
    ZeroedArray(const ZeroedArray&) = delete;
    ZeroedArray& operator=(const ZeroedArray&) = delete;
    ~ZeroedArray() { std::free(p_); }
    void allocate(std::size_t n) {
        std::free(p_);
        p_ = static_cast<T*>(std::calloc(std::max<std::size_t>(n, 1), sizeof(T)));
        if (!p_) throw core::MemoryError("out of memory for a shading map");
    }
    bool empty() const { return p_ == nullptr; }
    T* data() { return p_; }
    T& operator[](std::size_t i) { return p_[i]; }

private:
    T* p_ = nullptr;
};

struct PairScratch {
    ZeroedArray<std::int32_t> stamp;  // picture-sized: the flood mark of each piece, unique in the call
    std::int32_t next_stamp = 0;
    ZeroedArray<std::uint8_t> changed;  // picture-sized: pixels the current pair's vote changed (cleared after it)
    std::vector<std::pair<std::size_t, std::int32_t>> changes;  // (pixel, vote) in raster order
    std::vector<ComponentRun> spans;  // the row runs of the piece being flooded
    std::vector<int> to_piece, to_out;
};

// Grows the set bits of `rows` bit rows by r along the rows and then along
// the columns (the maximum filter over the (2r + 1)-square, rows beyond the
// first and last counting as empty), by steps that double the reach
// covered as within_reach does; bits pushed beyond the words are dropped.
void grow_bits(Bits& p, Bits& tmp, int rows, int words, int r) {
    if (r <= 0 || rows == 0) return;
    tmp.resize(p.size());
    run_blocks((std::size_t)rows, (std::size_t)words * 4, [&](std::size_t b0, std::size_t b1) {
        std::vector<std::uint64_t> line((std::size_t)words);
        for (int y = (int)b0; y < (int)b1; ++y) {
            std::uint64_t* bits = p.data() + (std::size_t)y * (std::size_t)words;
            std::uint64_t *from = bits, *to = line.data();
            for (int s = 0; s < r;) {
                const int t = std::min(s + 1, r - s);
                if (t < 64 && words >= 2) {
                    // The usual short step, the end words apart.
                    const int u = 64 - t;
                    to[0] = from[0] | (from[0] << t) | (from[0] >> t) | (from[1] << u);
                    for (int k = 1; k + 1 < words; ++k)
                        to[k] = from[k] | (from[k] << t) | (from[k - 1] >> u) | (from[k] >> t) | (from[k + 1] << u);
                    to[words - 1] = from[words - 1] | (from[words - 1] << t) | (from[words - 2] >> u) | (from[words - 1] >> t);
                } else {
                    spread_bits(from, to, words, t);
                }
                std::swap(from, to);
                s += t;
            }
            if (from != bits) std::copy(from, from + words, bits);
        }
    });
    for (int s = 0; s < r;) {
        const int t = std::min(s + 1, r - s);
        run_blocks((std::size_t)rows, (std::size_t)words, [&](std::size_t b0, std::size_t b1) {
            for (int y = (int)b0; y < (int)b1; ++y) {
                const std::uint64_t* c = p.data() + (std::size_t)y * (std::size_t)words;
                const std::uint64_t* u = y - t >= 0 ? c - (std::size_t)t * (std::size_t)words : nullptr;
                const std::uint64_t* d = y + t < rows ? c + (std::size_t)t * (std::size_t)words : nullptr;
                std::uint64_t* o = tmp.data() + (std::size_t)y * (std::size_t)words;
                if (u && d)
                    for (int k = 0; k < words; ++k) o[k] = c[k] | u[k] | d[k];
                else
                    for (int k = 0; k < words; ++k) o[k] = c[k] | (u ? u[k] : 0) | (d ? d[k] : 0);
            }
        });
        std::swap(p, tmp);
        s += t;
    }
}

// out[c] bit r = in[r] bit c over a 64 x 64 block of bits.
void transpose64(std::uint64_t a[64]) {
    std::uint64_t m = 0x00000000FFFFFFFFull;
    for (int s = 32; s; s >>= 1, m ^= m << s)
        for (int k = 0; k < 64; k = ((k | s) + 1) & ~s) {
            const std::uint64_t t = ((a[k] >> s) ^ a[k | s]) & m;
            a[k | s] ^= t;
            a[k] ^= t << s;
        }
}

// The column pass of the vote at one pixel for one mask, from the 2R + 1
// samples of its column (bit t for row y - R + t; rows beyond the box
// repeat its edge row): the filter's symmetric sum in double, stored as
// float32.
double column_value(std::uint64_t p, const double* wk, int R) {
    double acc = (double)((p >> R) & 1) * wk[0];
    for (int k = R; k >= 1; --k) acc += ((double)((p >> (R - k)) & 1) + (double)((p >> (R + k)) & 1)) * wk[k];
    return (double)(float)acc;
}

// Bit t of x at bit 2t (x < 2^32).
inline std::uint64_t spread_even(std::uint64_t x) {
    x = (x | (x << 16)) & 0x0000FFFF0000FFFFull;
    x = (x | (x << 8)) & 0x00FF00FF00FF00FFull;
    x = (x | (x << 4)) & 0x0F0F0F0F0F0F0F0Full;
    x = (x | (x << 2)) & 0x3333333333333333ull;
    return (x | (x << 1)) & 0x5555555555555555ull;
}

inline std::uint64_t reverse32(std::uint32_t x) {
    x = ((x >> 1) & 0x55555555u) | ((x & 0x55555555u) << 1);
    x = ((x >> 2) & 0x33333333u) | ((x & 0x33333333u) << 2);
    x = ((x >> 4) & 0x0F0F0F0Fu) | ((x & 0x0F0F0F0Fu) << 4);
    return __builtin_bswap32(x);
}

// Column values met before, by their samples, for one kernel: most columns
// near a border show one of a few patterns. One table per thread.
struct ColumnValues {
    static constexpr int BITS = 14;
    std::vector<double> kernel;
    std::vector<std::uint64_t> key;  // ~0: empty (no pattern has bit 63)
    std::vector<double> value;
    std::vector<double> terms;  // (s_up + s_down) w_k for tap k = R - t and s_up + s_down = c at t * 3 + c
    std::uint64_t full = 0;
    double full_value = 0.0;

    void use(const std::vector<double>& k) {
        if (k == kernel) return;
        kernel = k;
        key.assign(std::size_t{1} << BITS, ~std::uint64_t{0});
        value.assign(std::size_t{1} << BITS, 0.0);
        const int R = (int)(k.size() / 2);
        full = (std::uint64_t{1} << (2 * R + 1)) - 1;
        terms.resize((std::size_t)R * 3 + 1);
        for (int t = 0; t < R; ++t)
            for (int c = 0; c < 3; ++c) terms[(std::size_t)t * 3 + (std::size_t)c] = (double)c * k[(std::size_t)(2 * R - t)];
        full_value = column_value(full, k.data() + R, R);
    }
    double operator()(std::uint64_t p) {
        if (p == 0) return 0.0;
        if (p == full) return full_value;
        const std::size_t h = (std::size_t)((p * 0x9E3779B97F4A7C15ull) >> (64 - BITS));
        if (key[h] != p) {
            // column_value with the tap terms looked up.
            const int R = (int)(kernel.size() / 2);
            double acc = ((p >> R) & 1) ? kernel[(std::size_t)R] : 0.0;
            // s_up + s_down of tap k = R - t in bits 2t, 2t + 1 of code:
            // the samples above, and those below in reverse, spread to
            // every other bit and added.
            const std::uint64_t above = p & ((std::uint64_t{1} << R) - 1);
            const std::uint64_t below = reverse32((std::uint32_t)(p >> (R + 1))) >> (32 - R);
            std::uint64_t code = spread_even(above) + spread_even(below);
            const double* term = terms.data();
            for (int t = 0; t < R; ++t, code >>= 2, term += 3) acc += term[code & 3];
            key[h] = p;
            value[h] = (double)(float)acc;
        }
        return value[h];
    }
};
thread_local ColumnValues t_column_values;

// Bits [lo, lo + n) of a column stored one word per 64 rows, `stride`
// words apart (n <= 63, lo >= 0).
inline std::uint64_t column_bits(const std::uint64_t* col, std::size_t stride, int lo, int n) {
    const int q = lo >> 6, r = lo & 63;
    std::uint64_t v = col[(std::size_t)q * stride] >> r;
    if (r + n > 64) v |= col[(std::size_t)(q + 1) * stride] << (64 - r);
    return v & ((std::uint64_t{1} << n) - 1);
}

// Scratch of the votes of one call, kept across its pairs.
struct VoteBits {
    Bits ink[2], reach[2], edge[2], cols[2], tmp;
};

// The row pass's buffers of one block of rows, and the changes it found.
struct VoteRows {
    std::vector<V2> col;
    std::vector<int> mixed;
    std::vector<std::pair<int, int>> runs;
    std::vector<std::pair<std::size_t, std::int32_t>> changes;
};

// The vote of shading_vote for the pair over `box`, evaluated at the pixels
// of `inner` only and recorded where it differs from the label. Every pixel
// whose vote can differ lies within the kernel's reach of both inks, so in
// `inner` when that holds every such pixel; the labels read are those within
// the reach of inner, cut to the box, and the arithmetic is shading_vote's
// (the nearest border at the box's edge), so the votes are the very same.
// A pixel of one ink whose (2a + 1)-square (cut to the box) holds that ink
// alone, where the kernel's taps over [-a, a] add up to m >= 0.72, keeps its
// ink without being voted: its own filter is at least m^2 > 0.518 and the
// other's at most (1 - m) m + (1 - m) = 1 - m^2 < 0.482, apart by far more
// than any rounding.
// Needs a kernel radius R >= 1 and a box more than R long on both sides.
void vote_window(const LabelImage& lbl, const Mask* flat, bool only_flat, const Box& box, const Box& inner,
                 const std::vector<double>& kernel, std::int32_t i, std::int32_t j, const InkBits* inks, VoteBits& vb,
                 std::vector<std::pair<std::size_t, std::int32_t>>& out) {
    const int R = (int)(kernel.size() / 2);
    const double* wk = kernel.data() + R;
    const Box win = inner.grown(R, box.r1, box.c1).intersect(box);
    const int wh = win.height(), ww = win.width();
    const int words = (ww + 63) / 64, cw = (wh + 63) / 64;
    const std::size_t plane = (std::size_t)wh * (std::size_t)words;
    for (int m = 0; m < 2; ++m) vb.ink[m].resize(plane);
    if (inks && inks->has(i) && inks->has(j)) {
        // The window's bits cut out of the picture's.
        const std::uint64_t tail = (ww & 63) ? (std::uint64_t{1} << (ww & 63)) - 1 : ~std::uint64_t{0};
        const int q0 = win.c0 >> 6, r = win.c0 & 63, pw = inks->words;
        for (int m = 0; m < 2; ++m) {
            const std::uint64_t* pic = inks->plane(m == 0 ? i : j);
            run_blocks((std::size_t)wh, (std::size_t)words, [&](std::size_t b0, std::size_t b1) {
                for (int y = (int)b0; y < (int)b1; ++y) {
                    const std::uint64_t* src = pic + (std::size_t)(win.r0 + y) * (std::size_t)pw + (std::size_t)q0;
                    std::uint64_t* dst = vb.ink[m].data() + (std::size_t)y * (std::size_t)words;
                    const int avail = pw - q0;  // words of the picture row from q0 on
                    for (int q = 0; q < words; ++q) {
                        std::uint64_t v = src[q] >> r;
                        if (r && q + 1 < avail) v |= src[q + 1] << (64 - r);
                        dst[q] = v;
                    }
                    dst[words - 1] &= tail;
                }
            });
        }
    } else {
        run_blocks((std::size_t)wh, (std::size_t)ww / 8, [&](std::size_t b0, std::size_t b1) {
            for (int y = (int)b0; y < (int)b1; ++y)
                label_bits(lbl.row(win.r0 + y) + win.c0, ww, i, j, vb.ink[0].data() + (std::size_t)y * words,
                           vb.ink[1].data() + (std::size_t)y * words);
        });
    }
    // Where each ink lies within the kernel's reach.
    for (int m = 0; m < 2; ++m) {
        vb.reach[m] = vb.ink[m];
        grow_bits(vb.reach[m], vb.tmp, wh, words, R);
    }
    // Where something other than each ink lies within a.
    int a = 0;
    double taps = wk[0];
    while (a < R && taps < 0.72) {
        ++a;
        taps += 2.0 * wk[a];
    }
    const bool settle = taps >= 0.72;
    const std::uint64_t tail = (ww & 63) ? (std::uint64_t{1} << (ww & 63)) - 1 : ~std::uint64_t{0};
    auto other_within = [&](Bits& out, const Bits& in, int r) {
        out.resize(plane);
        for (std::size_t p = 0; p < plane; ++p) out[p] = ~in[p];
        for (int y = 0; y < wh; ++y) out[(std::size_t)y * words + (std::size_t)(words - 1)] &= tail;
        grow_bits(out, vb.tmp, wh, words, r);
    };
    if (settle)
        for (int m = 0; m < 2; ++m) other_within(vb.edge[m], vb.ink[m], a);

    // The masks by columns: word q of column x at q * ww + x, bit y & 63 for
    // window row y.
    for (int m = 0; m < 2; ++m) vb.cols[m].resize((std::size_t)cw * (std::size_t)ww);
    run_blocks((std::size_t)cw, (std::size_t)words * 64 * 8, [&](std::size_t b0, std::size_t b1) {
        std::uint64_t blk[64];
        for (int rb = (int)b0; rb < (int)b1; ++rb)
            for (int m = 0; m < 2; ++m)
                for (int cb = 0; cb < words; ++cb) {
                    for (int t = 0; t < 64; ++t) {
                        const int y = rb * 64 + t;
                        blk[t] = y < wh ? vb.ink[m][(std::size_t)y * words + (std::size_t)cb] : 0;
                    }
                    transpose64(blk);
                    std::uint64_t* dst = vb.cols[m].data() + (std::size_t)rb * (std::size_t)ww;
                    for (int t = 0; t < 64 && cb * 64 + t < ww; ++t) dst[cb * 64 + t] = blk[t];
                }
    });
    const V2 w0 = {wk[0], wk[0]};
    // Window columns of the box's first and last column (the latter may lie
    // beyond the window; then no read reaches it).
    const int left = box.c0 - win.c0, right = box.c1 - 1 - win.c0;
    const int ic0 = inner.c0 - win.c0, ic1 = inner.c1 - win.c0;
    const int n = 2 * R + 1;
    // Rows are voted independently: blocks of them on several threads, the
    // changes joined in row order.
    const int n_rows = inner.height();
    const bool spread = (std::size_t)n_rows * (std::size_t)(ic1 - ic0) >= (std::size_t{1} << 16) && core::thread_budget() > 1;
    const int n_blocks = spread ? std::max(1, std::min(n_rows / 8, 4 * core::thread_budget())) : 1;
    std::vector<VoteRows> blocks((std::size_t)n_blocks);
    core::parallel_for((std::size_t)n_blocks, [&](std::size_t b) {
        VoteRows& sc = blocks[b];
        sc.col.resize((std::size_t)ww + 2 * (std::size_t)R);
        ColumnValues& values = t_column_values;
        if (n <= 63) values.use(kernel);
        V2* cp = sc.col.data() + R;
        const int y_begin = inner.r0 + (int)((long long)n_rows * (long long)b / n_blocks);
        const int y_end = inner.r0 + (int)((long long)n_rows * (long long)(b + 1) / n_blocks);
        for (int y = y_begin; y < y_end; ++y) {
            const int ly = y - win.r0;
            const std::size_t ro = (std::size_t)ly * (std::size_t)words;
            const std::uint8_t* fl = only_flat ? flat->row(y) + win.c0 : nullptr;
            sc.mixed.clear();
            for (int q = ic0 >> 6; q * 64 < ic1; ++q) {
                const std::size_t o = ro + (std::size_t)q;
                std::uint64_t c0 = vb.ink[0][o], c1 = vb.ink[1][o];
                if (settle) {
                    c0 &= vb.edge[0][o];
                    c1 &= vb.edge[1][o];
                }
                std::uint64_t c = (c0 | c1) & vb.reach[0][o] & vb.reach[1][o];
                if (q * 64 < ic0) c &= ~std::uint64_t{0} << (ic0 & 63);
                if (q * 64 + 64 > ic1) c &= (std::uint64_t{1} << (ic1 & 63)) - 1;
                while (c) {
                    const int x = q * 64 + __builtin_ctzll(c);
                    c &= c - 1;
                    if (fl && !fl[x]) continue;
                    sc.mixed.push_back(x);
                }
            }
            if (sc.mixed.empty()) continue;
            // Columns whose column-pass value the row pass reads.
            sc.runs.clear();
            for (int x : sc.mixed) {
                const int c0 = std::max(x - R, left), c1 = std::min(x + R, right) + 1;
                if (!sc.runs.empty() && c0 <= sc.runs.back().second)
                    sc.runs.back().second = std::max(sc.runs.back().second, c1);
                else
                    sc.runs.emplace_back(c0, c1);
            }
            // Column pass at row y over the runs; rows beyond the box (the
            // window's first and last rows then) repeat its edge row.
            const int lo = std::max(ly - R, 0), hi = std::min(ly + R, wh - 1);
            const int shift = lo - (ly - R), top = hi - (ly - R) + 1;
            const bool clamped = shift > 0 || top < n;
            for (const auto& [c0, c1] : sc.runs)
                for (int x = c0; x < c1; ++x) {
                    double v[2];
                    for (int m = 0; m < 2; ++m) {
                        const std::uint64_t* col = vb.cols[m].data() + x;
                        if (n <= 63) {
                            std::uint64_t p = column_bits(col, (std::size_t)ww, lo, hi - lo + 1);
                            if (clamped) {
                                p <<= shift;
                                if (shift > 0 && (col[0] & 1)) p |= (std::uint64_t{1} << shift) - 1;
                                if (top < n && ((col[(std::size_t)((wh - 1) >> 6) * ww] >> ((wh - 1) & 63)) & 1))
                                    p |= ((std::uint64_t{1} << n) - 1) & ~((std::uint64_t{1} << top) - 1);
                            }
                            v[m] = values(p);
                        } else {
                            auto bit = [&](int r) {
                                return (double)((col[(std::size_t)(r >> 6) * ww] >> (r & 63)) & 1);
                            };
                            double acc = bit(ly) * wk[0];
                            for (int k = R; k >= 1; --k)
                                acc += (bit(std::max(ly - k, 0)) + bit(std::min(ly + k, wh - 1))) * wk[k];
                            v[m] = (double)(float)acc;
                        }
                    }
                    cp[x] = V2{v[0], v[1]};
                }
            // Columns beyond the box repeat its edge column.
            if (left == 0 && sc.runs.front().first == 0)
                for (int k = 1; k <= R; ++k) cp[-k] = cp[0];
            if (right == ww - 1 && sc.runs.back().second == ww)
                for (int k = 1; k <= R; ++k) cp[ww - 1 + k] = cp[ww - 1];
            const std::int32_t* lrow = lbl.row(y) + win.c0;
            auto record = [&](int x, const V2& s) __attribute__((always_inline)) {
                const std::int32_t v = (float)s[0] >= (float)s[1] ? i : j;
                if (v != lrow[x])
                    sc.changes.emplace_back((std::size_t)y * (std::size_t)lbl.width() + (std::size_t)(win.c0 + x), v);
            };
            // Row pass at the mixed pixels, two at a time (each its own sum).
            std::size_t t = 0;
            for (; t + 2 <= sc.mixed.size(); t += 2) {
                const int x = sc.mixed[t], z = sc.mixed[t + 1];
                V2 s = cp[x] * w0, u = cp[z] * w0;
                for (int k = R; k >= 1; --k) {
                    const V2 wv = {wk[k], wk[k]};
                    s += (cp[x - k] + cp[x + k]) * wv;
                    u += (cp[z - k] + cp[z + k]) * wv;
                }
                record(x, s);
                record(z, u);
            }
            if (t < sc.mixed.size()) {
                const int x = sc.mixed[t];
                V2 s = cp[x] * w0;
                for (int k = R; k >= 1; --k) {
                    const V2 wv = {wk[k], wk[k]};
                    s += (cp[x - k] + cp[x + k]) * wv;
                }
                record(x, s);
            }
        }
    });
    for (const VoteRows& b : blocks) out.insert(out.end(), b.changes.begin(), b.changes.end());
}

// _keep_drawn for the changes of one vote, in picture coordinates: the
// pieces (8-connected inside the box) of each ink that lost pixels are
// found by a flood from those pixels, which stops as soon as the piece is
// too large to have lost its share; the pieces given back have their
// changes cancelled in sc.changed.
void keep_drawn_changes(const LabelImage& lbl, const ImageF& rgb, const Box& box, std::int32_t i, std::int32_t j,
                        double de, double sigma, PairScratch& sc) {
    static_assert(DRAWN_SHARE < 1.0, "a piece that lost nothing is kept");
    const int W = lbl.width();
    const int near = detail::drawn_near(sigma);
    const long long grow = std::min<long long>(3LL * near, (long long)std::max(box.height(), box.width()) + 1);
    const double threshold = std::max(DRAWN_MIN_DE, DRAWN_DE * de);
    for (int side = 0; side < 2; ++side) {
        const std::int32_t k = side == 0 ? i : j, other = side == 0 ? j : i;
        long long lost_all = 0;
        for (const auto& [p, v] : sc.changes) lost_all += lbl[p] == k ? 1 : 0;
        if (lost_all == 0) continue;
        const std::int32_t side_base = sc.next_stamp + 1;
        // Changes of k the floods of this side have reached: a piece can
        // hold at most its own found ones plus those not reached yet.
        long long reached = 0;
        for (const auto& [p0, v0] : sc.changes) {
            if (lbl[p0] != k || sc.stamp[p0] >= side_base) continue;
            const std::int32_t cur = ++sc.next_stamp;
            sc.spans.clear();
            long long size = 0, lost = 0;
            bool large = false;
            // A piece this large keeps its share even if it holds every
            // change not reached elsewhere.
            auto too_large = [&] { return (double)(size - (lost + lost_all - reached)) >= DRAWN_SHARE * (double)size; };
            int r0 = (int)(p0 / (std::size_t)W), c0 = (int)(p0 % (std::size_t)W), r1 = r0, c1 = c0;
            // The row run of unmarked k pixels through (y, x), which is one:
            // marked and queued; a pixel of an earlier flood of this side
            // met on the way means the piece is that large one. Returns the
            // run's last column.
            auto take_run = [&](int y, int x) {
                const std::int32_t* row = lbl.row(y);
                std::int32_t* st = sc.stamp.data() + (std::size_t)y * (std::size_t)W;
                int x0 = x, x1 = x;
                while (x0 - 1 >= box.c0 && row[x0 - 1] == k && st[x0 - 1] != cur) {
                    if (st[x0 - 1] >= side_base) {
                        large = true;
                        return x;
                    }
                    --x0;
                }
                while (x1 + 1 < box.c1 && row[x1 + 1] == k && st[x1 + 1] != cur) {
                    if (st[x1 + 1] >= side_base) {
                        large = true;
                        return x;
                    }
                    ++x1;
                }
                const std::uint8_t* ch = sc.changed.data() + (std::size_t)y * (std::size_t)W;
                for (int t = x0; t <= x1; ++t) {
                    st[t] = cur;
                    if (ch[t]) {
                        ++lost;
                        ++reached;
                    }
                }
                size += x1 - x0 + 1;
                r0 = std::min(r0, y);
                r1 = std::max(r1, y);
                c0 = std::min(c0, x0);
                c1 = std::max(c1, x1);
                sc.spans.push_back(ComponentRun{y, x0, x1 + 1});
                if (too_large()) large = true;
                return x1;
            };
            take_run(r0, c0);
            // Runs of the rows above and below that touch a taken run (8
            // directions), until none is left.
            for (std::size_t q = 0; q < sc.spans.size() && !large; ++q) {
                const ComponentRun run = sc.spans[q];
                for (int yy = run.r - 1; yy <= run.r + 1 && !large; yy += 2) {
                    if (yy < box.r0 || yy >= box.r1) continue;
                    const std::int32_t* row = lbl.row(yy);
                    const std::int32_t* st = sc.stamp.data() + (std::size_t)yy * (std::size_t)W;
                    const int xe = std::min(run.c1, box.c1 - 1);
                    for (int xx = std::max(run.c0 - 1, box.c0); xx <= xe && !large; ++xx) {
                        if (row[xx] != k || st[xx] == cur) continue;
                        if (st[xx] >= side_base) {
                            large = true;
                            break;
                        }
                        xx = take_run(yy, xx);  // the rest of the run is marked now
                    }
                }
            }
            if (large) continue;
            const long long kept = size - lost;
            if (!((double)kept < DRAWN_SHARE * (double)size)) continue;
            const Box ob{r0, c0, r1 + 1, c1 + 1};
            if (detail::drawn_piece_differs(sc.stamp.data(), (std::size_t)W, cur, lbl, rgb, box, ob, other, near, grow, threshold,
                                            sc.to_piece, sc.to_out))
                for (const ComponentRun& run : sc.spans)
                    std::fill(sc.changed.data() + (std::size_t)run.r * (std::size_t)W + (std::size_t)run.c0,
                              sc.changed.data() + (std::size_t)run.r * (std::size_t)W + (std::size_t)run.c1, 0);
        }
    }
}

}  // namespace

namespace {

// The pass; `windowed`: pairs whose box is longer than the kernel's radius
// on both sides are voted only near both inks and their drawn pieces found
// by floods from the changes, else every pair takes the whole-box vote and
// _keep_drawn over the box.
bool shade_pairs(LabelImage& lbl, const ImageF& rgb, int n_ink, double sigma, double max_de, double flat_de,
                 double flat_radius, bool windowed) {
    if (!(sigma > 0.05) || n_ink < 2 || !(max_de > 0.0)) return false;
    if (rgb.height() != lbl.height() || rgb.width() != lbl.width() || rgb.channels() != 3)
        throw core::ValueError("colour picture must be H x W x 3 like the label image");
    const int H = lbl.height(), W = lbl.width();
    const std::size_t K = (std::size_t)n_ink;

    // Ink colours and boxes, from the input.
    const std::vector<RgbSum> sums = label_rgb_sums(lbl, rgb, n_ink);
    std::vector<std::optional<Lab64>> lab(K);
    for (std::size_t k = 0; k < K; ++k)
        if (sums[k].n > 0) lab[k] = to_lab64(sums[k].lab());
    const std::vector<Box> boxes = label_boxes(lbl, n_ink);
    // Where each ink's pixels are now: the input boxes, widened whenever a
    // pair hands an ink pixels outside its box.
    std::vector<Box> live = boxes;
    const double pad_d = std::ceil(3.0 * sigma) + 1.0;
    const int pad = (int)std::min(pad_d, (double)std::max(H, W) + 1.0);

    std::optional<Mask> flat;
    if (flat_de > max_de && flat_radius > 0.0) {
        const double half = std::min(std::ceil(flat_radius), (double)std::max(H, W));
        const int size = 2 * (int)half + 1;
        const ImageF range = local_range(rgb, size);
        flat.emplace(H, W);
        for (std::size_t p = 0; p < range.size(); ++p) (*flat)[p] = (double)range[p] < FLAT_RANGE ? 1 : 0;
    }

    const std::vector<double> kernel = raster::gaussian_kernel(sigma);
    const int R = (int)(kernel.size() / 2);
    // The inks of the pairs that may be voted, as bits, when they take no
    // more memory than the labels.
    // Whether the pair i < j is voted on, and its colour distance.
    auto voted = [&](std::size_t i, std::size_t j, double& de) {
        if (!lab[i] || boxes[i].empty() || !lab[j] || boxes[j].empty()) return false;
        de = delta_e(*lab[i], *lab[j]);
        return de < max_de || (flat && de < flat_de);
    };
    std::optional<InkBits> inks;
    {
        std::vector<bool> wanted(K, false);
        std::size_t n_wanted = 0;
        for (std::size_t i = 0; i < K; ++i) {
            for (std::size_t j = i + 1; j < K; ++j) {
                double de = 0.0;
                if (!voted(i, j, de)) continue;
                n_wanted += (wanted[i] ? 0 : 1) + (wanted[j] ? 0 : 1);
                wanted[i] = wanted[j] = true;
            }
        }
        if (n_wanted > 0 && n_wanted * (std::size_t)((W + 63) / 64) * 8 <= (std::size_t)W * 4) inks.emplace(lbl, wanted);
    }
    PairScratch sc;
    VoteBits vb;
    bool changed = false;
    for (std::size_t i = 0; i < K; ++i) {
        for (std::size_t j = i + 1; j < K; ++j) {
            double de = 0.0;
            if (!voted(i, j, de)) continue;
            core::check_interrupt();
            const bool only_flat = !(de < max_de);
            const Box box = join(boxes[i], boxes[j]).grown(pad, H, W);
            const std::int32_t ii = (std::int32_t)i, jj = (std::int32_t)j;
            // Fewer than 32 pixels of j touching i (none when either ink has
            // left the box) and the pair is passed over.
            if (shared_border(lbl, inks ? &*inks : nullptr, box, ii, jj, live[i], live[j], SHARED_MIN) < SHARED_MIN) continue;

            if (!windowed || R == 0 || box.height() <= R || box.width() <= R) {
                changed = pair_whole_box(lbl, inks ? &*inks : nullptr, rgb, flat ? &*flat : nullptr, only_flat, box, ii, jj, de, sigma, live) ||
                          changed;
                continue;
            }
            // Only pixels within the kernel's reach of both inks can change.
            const Box inner = box.intersect(live[i].grown(R, H, W)).intersect(live[j].grown(R, H, W));
            if (inner.empty()) continue;
            sc.changes.clear();
            vote_window(lbl, flat ? &*flat : nullptr, only_flat, box, inner, kernel, ii, jj, inks ? &*inks : nullptr, vb, sc.changes);
            if (sc.changes.empty()) continue;
            if (sc.stamp.empty()) {
                sc.stamp.allocate(lbl.size());
                sc.changed.allocate(lbl.size());
            }
            for (const auto& [p, v] : sc.changes) sc.changed[p] = 1;
            keep_drawn_changes(lbl, rgb, box, ii, jj, de, sigma, sc);
            for (const auto& [p, v] : sc.changes) {
                if (!sc.changed[p]) continue;
                sc.changed[p] = 0;
                const int y = (int)(p / (std::size_t)W), x = (int)(p % (std::size_t)W);
                if (inks) inks->move(y, x, lbl[p], v);
                lbl[p] = v;
                changed = true;
                Box& lb = live[(std::size_t)v];
                lb = join(lb, Box{y, x, y + 1, x + 1});
            }
        }
    }
    return changed;
}

}  // namespace

bool smooth_shading(LabelImage& lbl, const ImageF& rgb, int n_ink, double sigma, double max_de, double flat_de,
                    double flat_radius) {
    return shade_pairs(lbl, rgb, n_ink, sigma, max_de, flat_de, flat_radius, true);
}

bool detail::smooth_shading_whole_box(LabelImage& lbl, const ImageF& rgb, int n_ink, double sigma, double max_de,
                                      double flat_de, double flat_radius) {
    return shade_pairs(lbl, rgb, n_ink, sigma, max_de, flat_de, flat_radius, false);
}

}  // namespace velkin::tracing::cleanup
