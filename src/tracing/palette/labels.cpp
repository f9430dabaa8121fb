#include "tracing/palette/labels.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <immintrin.h>
#include <optional>
#include <vector>

#include "core/cpu.h"
#include "core/interrupt.h"
#include "core/parallel.h"
#include "raster/filters.h"

namespace velkin::tracing {

// ---------------------------------------------------------- edge mask

raster::Mask edge_mask(const raster::ImageF& rgb, double threshold) {
    return local_range_at_least(rgb, 3, (float)threshold);
}

// ---------------------------------------------------------- anti-alias resolution

namespace {

// The new labels of the edge pixels, one for each, every one written by the
// resolution before it is read (so a new buffer is left unset).
using EdgeLabels = std::vector<std::int32_t, raster::DefaultInitAllocator<std::int32_t>>;

void check_same_shape(const LabelImage& lbl, const raster::ImageF& rgb) {
    if (rgb.channels() != 3) throw core::ValueError("the colour array needs three channels");
    if (lbl.channels() != 1 || lbl.height() != rgb.height() || lbl.width() != rgb.width())
        throw core::ValueError("label image and colour array differ in size");
}


using Word = std::uint64_t;

// dst[i] = a[i] | b[i] for i < n, four words at a time where the processor
// has AVX2. dst may be a, and b may lie after a in the same array (each
// group is read whole before it is written).
__attribute__((target("avx2"))) void or_into_avx2(Word* dst, const Word* a, const Word* b, std::size_t n) {
    typedef Word W4 __attribute__((vector_size(32)));
    std::size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        W4 x, y;
        std::memcpy(&x, a + i, sizeof x);
        std::memcpy(&y, b + i, sizeof y);
        x |= y;
        std::memcpy(dst + i, &x, sizeof x);
    }
    for (; i < n; ++i) dst[i] = a[i] | b[i];
}

// The one-word label bits of a row (see resolve_pixels): bits[c] = 1 << l
// for an ink label l (kept, with keep), else 0; four pixels at a time.
__attribute__((target("avx2"))) void label_bits1_avx2(const std::int32_t* row, const std::uint8_t* keep, int w,
                                                      int n_ink, Word* bits) {
    const __m128i zero = _mm_setzero_si128(), inks = _mm_set1_epi32(n_ink);
    const __m256i one = _mm256_set1_epi64x(1), low6 = _mm256_set1_epi64x(63);
    int c = 0;
    for (; c + 4 <= w; c += 4) {
        const __m128i l = _mm_loadu_si128((const __m128i*)(row + c));
        __m128i on = _mm_andnot_si128(_mm_cmpgt_epi32(zero, l), _mm_cmpgt_epi32(inks, l));
        if (keep) {
            int k4;
            std::memcpy(&k4, keep + c, sizeof k4);
            on = _mm_andnot_si128(_mm_cmpeq_epi32(_mm_cvtepu8_epi32(_mm_cvtsi32_si128(k4)), zero), on);
        }
        const __m256i shift = _mm256_and_si256(_mm256_cvtepi32_epi64(l), low6);
        const __m256i b = _mm256_and_si256(_mm256_sllv_epi64(one, shift), _mm256_cvtepi32_epi64(on));
        _mm256_storeu_si256((__m256i*)(bits + c), b);
    }
    for (; c < w; ++c) {
        const std::int32_t l = row[c];
        const Word on = ((std::uint32_t)l < (std::uint32_t)n_ink && (!keep || keep[c])) ? 1 : 0;
        bits[c] = on << (l & 63);
    }
}

void or_into(Word* dst, const Word* a, const Word* b, std::size_t n) {
    if (core::avx2_enabled()) {
        or_into_avx2(dst, a, b, n);
        return;
    }
    for (std::size_t i = 0; i < n; ++i) dst[i] = a[i] | b[i];
}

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
        // By doubling in g: after the step of length len, g[c] is the OR of
        // in[c .. c + len - 1] (for the c where that lies in the row). A
        // window wholly inside the row is two such runs; the few windows cut
        // by the row's ends are ORed element by element.
        std::size_t valid = n;
        int len = 1;
        const Word* from = in;  // the first step reads the row itself
        for (; 2 * len <= size; len *= 2) {
            const std::size_t off = (std::size_t)len * nw;
            if (off >= valid) break;
            or_into(g, from, from + off, valid - off);
            from = g;
            valid -= off;
        }
        if (from == in) std::copy(in, in + n, g);
        const int c_lo = before, c_hi = w - 1 - after;  // columns whose window lies inside the row
        if (2 * len > size && c_lo <= c_hi) {
            const std::size_t second = (std::size_t)(size - len) * nw;
            const Word* a = g;
            Word* dst = out + (std::size_t)c_lo * nw;
            or_into(dst, a, a + second, (std::size_t)(c_hi - c_lo + 1) * nw);
        }
        auto direct = [&](int c) {
            const int lo = std::max(0, c - before), hi = std::min(w - 1, c + after);
            Word* dst = out + (std::size_t)c * nw;
            for (int k = 0; k < nw; ++k) dst[k] = 0;
            for (int t = lo; t <= hi; ++t)
                for (int k = 0; k < nw; ++k) dst[k] |= in[(std::size_t)t * nw + k];
        };
        if (!(2 * len > size && c_lo <= c_hi)) {
            for (int c = 0; c < w; ++c) direct(c);
            return;
        }
        for (int c = 0; c < c_lo; ++c) direct(c);
        for (int c = c_hi + 1; c < w; ++c) direct(c);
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

    // The same with `windowed(t, row)` writing row t's words with the
    // horizontal window OR applied already.
    template <class Windowed>
    void advance_windowed(int y, Windowed&& windowed) {
        const int lo = std::max(0, y - before_), hi = std::min(h_ - 1, y + after_);
        if (next_ < lo) next_ = lo;
        for (; next_ <= hi; ++next_) windowed(next_, row(next_));
    }

    // The vertical OR over rows [y - before, y + after] at column x.
    void column_or(int y, int x, Word* out) const {
        const int nw = NW ? NW : nw_;
        const int lo = std::max(0, y - before_), hi = std::min(h_ - 1, y + after_);
        for (int k = 0; k < nw; ++k) out[k] = 0;
        // The rows' slots in turn, from row lo's (one division per call).
        int slot = lo % slots_;
        const std::size_t stride = (std::size_t)w_ * nw_;
        for (int t = lo; t <= hi; ++t) {
            const Word* src = data_.data() + (std::size_t)slot * stride + (std::size_t)x * nw;
            for (int k = 0; k < nw; ++k) out[k] |= src[k];
            if (++slot == slots_) slot = 0;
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
    raster::Mask full(H, W, 1, raster::unfilled);  // every row is finalised below, in full
    // Bands of output rows side by side. up[c] counts the rows of c's run
    // down to the current one; a band starts counting at row b0 - bt, from
    // where every count its rows compare (at most s) is already whole.
    core::parallel_blocks((std::size_t)H, (std::size_t)std::max(32, 2 * s), [&](std::size_t b0, std::size_t b1) {
        const int r_lo = (int)b0, r_hi = (int)b1;  // output rows [r_lo, r_hi)
        // Four columns at a time below (int lanes: a true comparison is -1).
        typedef std::int32_t I4 __attribute__((vector_size(16)));
        typedef std::uint8_t B4 __attribute__((vector_size(4)));
        auto load4 = [](const std::int32_t* p) {
            I4 v;
            std::memcpy(&v, p, sizeof v);
            return v;
        };
        std::vector<std::int32_t> up(W, 0);
        std::vector<std::int32_t> hr(W), prev_hr(W, 0);
        const std::int32_t* prev = nullptr;
        auto finalise = [&](int r, int t) {
            if (r < r_lo || r >= r_hi) return;
            const int need = t - std::max(0, r - bt) + 1;
            std::uint8_t* dst = full.row(r);
            int c = 0;
            const I4 nv = {need, need, need, need};
            for (; c + 4 <= W; c += 4) {
                const B4 b = __builtin_convertvector((load4(up.data() + c) >= nv) & 1, B4);
                std::memcpy(dst + c, &b, sizeof b);
            }
            for (; c < W; ++c) dst[c] = up[c] >= need ? 1 : 0;
        };
        const int t_end = std::min(H - 1, r_hi - 1 + at);
        for (int t = std::max(0, r_lo - bt); t <= t_end; ++t) {
            const std::int32_t* row = lbl.row(t);
            // hr[c]: the row's part of the window of c, [c - bt, c + at] cut
            // to the row, lies inside c's run of equal labels [s, e], which
            // holds for c in [s + bt, e - at], the bounds relaxed at the
            // row's ends.
            std::fill(hr.begin(), hr.end(), 0);
            for (int s0 = 0; s0 < W;) {
                // The run's last column e: four labels compared at a time.
                const std::int32_t v = row[s0];
                const I4 want = {v, v, v, v};
                int e = s0 + 1;
                for (; e + 4 <= W; e += 4) {
                    const I4 same = load4(row + e) == want;
                    if (!(same[0] & same[1] & same[2] & same[3])) break;
                }
                while (e < W && row[e] == v) ++e;
                --e;
                if (v >= 0 && v < n_ink) {
                    const int lo = s0 == 0 ? 0 : s0 + bt;
                    const int hi = e == W - 1 ? W - 1 : e - at;
                    int c = lo;
                    const I4 ones = {1, 1, 1, 1};
                    for (; c + 4 <= hi + 1; c += 4) std::memcpy(hr.data() + c, &ones, sizeof ones);
                    for (; c <= hi; ++c) hr[c] = 1;
                }
                s0 = e + 1;
            }
            int c0 = 0;
            if (prev) {
                for (; c0 + 4 <= W; c0 += 4) {
                    const I4 cont = (load4(prev_hr.data() + c0) != 0) & (load4(prev + c0) == load4(row + c0));
                    const I4 next = (cont & (load4(up.data() + c0) + 1)) | (~cont & 1);
                    const I4 v = (load4(hr.data() + c0) != 0) & next;
                    std::memcpy(up.data() + c0, &v, sizeof v);
                }
            }
            for (int c = c0; c < W; ++c) {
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
    });
    return full;
}

// full_windows as one bit per pixel (bit c % 64 of word c / 64 of a row of
// `words` words), for windows of at most 64 pixels a side: a pixel's window
// is wholly its ink when its ink label runs unbroken across the window in
// each of the window's rows (the equalities of horizontal neighbours) and
// down the window's column through the pixel (those of vertical ones); the
// parts of a window past the picture's sides count as equal.
// Kept with them, bit c of row t's `same`: label (t, c) equals (t, c + 1)
// (1 from column W - 1 on), where the runs of equal labels end.
struct FullBits {
    int words = 0;
    std::vector<Word> bits, same;  // H x words each
    // Bit (y, x) of `near`: some pixel of (y, x)'s window has its bit set.
    std::vector<Word> near;
    const Word* row(int r) const { return bits.data() + (std::size_t)r * words; }
    const Word* same_row(int r) const { return same.data() + (std::size_t)r * words; }
    bool near_at(int y, int x) const { return (near[(std::size_t)y * words + (x >> 6)] >> (x & 63)) & 1; }
};

// 1 bits where a[c] == b[c], four columns at a time; bits from n on are 1.
void equal_bits(const std::int32_t* a, const std::int32_t* b, int n, int words, Word* out) {
    for (int w = 0; w < words; ++w) {
        const int c0 = w * 64, c1 = std::min(n, c0 + 64);
        Word v = 0;
        int c = c0;
        auto eq4 = [&](int k) {
            return _mm_cmpeq_epi32(_mm_loadu_si128((const __m128i*)(a + k)), _mm_loadu_si128((const __m128i*)(b + k)));
        };
        // Sixteen columns at a time: the four comparisons packed to bytes.
        for (; c + 16 <= c1; c += 16) {
            const __m128i lo = _mm_packs_epi32(eq4(c), eq4(c + 4)), hi = _mm_packs_epi32(eq4(c + 8), eq4(c + 12));
            v |= (Word)(std::uint32_t)_mm_movemask_epi8(_mm_packs_epi16(lo, hi)) << (c - c0);
        }
        for (; c + 4 <= c1; c += 4) v |= (Word)_mm_movemask_ps(_mm_castsi128_ps(eq4(c))) << (c - c0);
        for (; c < c1; ++c) v |= (Word)(a[c] == b[c]) << (c - c0);
        if (c1 - c0 < 64) v |= ~Word{0} << (std::max(0, c1 - c0));
        out[w] = v;
    }
}

FullBits full_window_bits(const LabelImage& lbl, int n_ink, int s) {
    const int H = lbl.height(), W = lbl.width();
    const int bt = s / 2, at = s - 1 - s / 2;
    FullBits f;
    f.words = (W + 63) / 64;
    const int nwb = f.words;
    // hr[t]: row t's window at c lies in c's run of one ink; vs[t]: the
    // label at (t, c) equals the one below it (1 on the last row).
    std::vector<Word> hr((std::size_t)H * nwb), vs((std::size_t)H * nwb);
    f.same.resize((std::size_t)H * nwb);
    core::parallel_blocks((std::size_t)H, 64, [&](std::size_t y0, std::size_t y1) {
        std::vector<Word> same(nwb + 2, ~Word{0});  // one padding word of 1 bits on either side
        const __m128i zero = _mm_setzero_si128(), inks = _mm_set1_epi32(n_ink);
        for (int t = (int)y0; t < (int)y1; ++t) {
            const std::int32_t* row = lbl.row(t);
            // Bit c: row[c] == row[c + 1]; from W - 1 on, 1.
            equal_bits(row, row + 1, W - 1, nwb, same.data() + 1);
            std::copy(same.begin() + 1, same.end() - 1, f.same.begin() + (std::ptrdiff_t)t * nwb);
            Word* h = hr.data() + (std::size_t)t * nwb;
            for (int w = 0; w < nwb; ++w) {
                const int c0 = w * 64, c1 = std::min(W, c0 + 64);
                Word ink = 0;
                int c = c0;
                auto ink4 = [&](int k) {
                    const __m128i l = _mm_loadu_si128((const __m128i*)(row + k));
                    return _mm_andnot_si128(_mm_cmpgt_epi32(zero, l), _mm_cmpgt_epi32(inks, l));
                };
                for (; c + 16 <= c1; c += 16) {
                    const __m128i lo = _mm_packs_epi32(ink4(c), ink4(c + 4));
                    const __m128i hi = _mm_packs_epi32(ink4(c + 8), ink4(c + 12));
                    ink |= (Word)(std::uint32_t)_mm_movemask_epi8(_mm_packs_epi16(lo, hi)) << (c - c0);
                }
                for (; c + 4 <= c1; c += 4) ink |= (Word)_mm_movemask_ps(_mm_castsi128_ps(ink4(c))) << (c - c0);
                for (; c < c1; ++c) ink |= (Word)(row[c] >= 0 && row[c] < n_ink) << (c - c0);
                // The equalities [c - bt, c + at - 1] around c.
                const Word* sw = same.data() + 1 + w;
                Word v = ink;
                for (int d = -bt; d < at; ++d) {
                    if (d == 0)
                        v &= sw[0];
                    else if (d > 0)
                        v &= (sw[0] >> d) | (sw[1] << (64 - d));
                    else
                        v &= (sw[0] << -d) | (sw[-1] >> (64 + d));
                }
                h[w] = v;
            }
            Word* v = vs.data() + (std::size_t)t * nwb;
            if (t + 1 < H)
                equal_bits(row, lbl.row(t + 1), W, nwb, v);
            else
                std::fill(v, v + nwb, ~Word{0});
        }
    });
    f.bits.resize((std::size_t)H * nwb);
    core::parallel_blocks((std::size_t)H, 64, [&](std::size_t y0, std::size_t y1) {
        for (int r = (int)y0; r < (int)y1; ++r) {
            const int t0 = std::max(0, r - bt), t1 = std::min(H - 1, r + at);
            Word* out = f.bits.data() + (std::size_t)r * nwb;
            std::copy(hr.data() + (std::size_t)t0 * nwb, hr.data() + (std::size_t)(t0 + 1) * nwb, out);
            for (int t = t0; t < t1; ++t) {
                const Word* a = hr.data() + (std::size_t)(t + 1) * nwb;
                const Word* b = vs.data() + (std::size_t)t * nwb;
                for (int w = 0; w < nwb; ++w) out[w] &= a[w] & b[w];
            }
        }
    });
    // near: the bits ORed over [c - bt, c + at] along the rows (past the
    // sides, none), then over rows [r - bt, r + at].
    std::vector<Word> along((std::size_t)H * nwb);
    core::parallel_blocks((std::size_t)H, 64, [&](std::size_t y0, std::size_t y1) {
        std::vector<Word> pad(nwb + 2, 0);
        for (int r = (int)y0; r < (int)y1; ++r) {
            std::copy(f.row(r), f.row(r) + nwb, pad.begin() + 1);
            Word* out = along.data() + (std::size_t)r * nwb;
            for (int w = 0; w < nwb; ++w) {
                const Word* sw = pad.data() + 1 + w;
                Word v = 0;
                for (int d = -bt; d <= at; ++d) {
                    if (d == 0)
                        v |= sw[0];
                    else if (d > 0)
                        v |= (sw[0] >> d) | (sw[1] << (64 - d));
                    else
                        v |= (sw[0] << -d) | (sw[-1] >> (64 + d));
                }
                out[w] = v;
            }
        }
    });
    f.near.resize((std::size_t)H * nwb);
    core::parallel_blocks((std::size_t)H, 64, [&](std::size_t y0, std::size_t y1) {
        for (int r = (int)y0; r < (int)y1; ++r) {
            const int t0 = std::max(0, r - bt), t1 = std::min(H - 1, r + at);
            Word* out = f.near.data() + (std::size_t)r * nwb;
            std::copy(along.data() + (std::size_t)t0 * nwb, along.data() + (std::size_t)(t0 + 1) * nwb, out);
            for (int t = t0 + 1; t <= t1; ++t) {
                const Word* a = along.data() + (std::size_t)t * nwb;
                for (int w = 0; w < nwb; ++w) out[w] |= a[w];
            }
        }
    });
    return f;
}

// The one-word label bits of a row (n_ink <= 64) ORed over the window
// [c - r, c + r] cut to the row, written for columns [lo, hi] only, from the
// row's runs of equal labels (`same` as in FullBits): a run [s, e) of ink l
// sets bit l over [s - r, e + r). Every run is written whole first, then its
// bit spread over the r columns on either side. `runs` is scratch.
void window_label_bits1(const std::int32_t* row, const Word* same, int w, int n_ink, int r, int lo, int hi,
                        Word* out, std::vector<int>& runs) {
    runs.clear();
    const int end = hi + 1;
    int s0 = 0;
    auto run = [&](int e) {
        const std::int32_t v = row[s0];
        const Word bit = (std::uint32_t)v < (std::uint32_t)n_ink ? Word{1} << v : Word{0};
        const int a = std::max(s0, lo), b = std::min(e, end);
        if (a < b) std::fill(out + a, out + b, bit);
        if (bit && r > 0 && s0 - r < end && e + r > lo) {
            runs.push_back(s0);
            runs.push_back(e);
        }
        s0 = e;
    };
    for (int k = 0, words = (w + 63) / 64; k < words; ++k)
        for (Word m = ~same[k]; m; m &= m - 1) run(k * 64 + std::countr_zero(m) + 1);
    run(w);
    for (std::size_t k = 0; k < runs.size(); k += 2) {
        const int a = runs[k], e = runs[k + 1];
        const Word bit = Word{1} << row[a];
        for (int c = std::max({0, a - r, lo}), c1 = std::min(a, end); c < c1; ++c) out[c] |= bit;
        for (int c = std::max(e, lo), c1 = std::min({w, e + r, end}); c < c1; ++c) out[c] |= bit;
    }
}

// Whether row `bits` has a 1 bit in columns [lo, hi].
inline bool any_bit(const Word* bits, int lo, int hi) {
    const int w0 = lo >> 6, w1 = hi >> 6;
    const Word first = ~Word{0} << (lo & 63), last = ~Word{0} >> (63 - (hi & 63));
    if (w0 == w1) return (bits[w0] & first & last) != 0;
    if (bits[w0] & first) return true;
    for (int w = w0 + 1; w < w1; ++w)
        if (bits[w]) return true;
    return (bits[w1] & last) != 0;
}

// The edge pixels' new labels. Every ink is one bit (NW 64-bit words per
// pixel, NW = 0: counted at run time), so all inks' square-window maximum
// filters are one OR filter: along rows for each row near an edge pixel,
// then down the column at the edge pixels only. Presence ORs the label bits
// over the (2 radius + 1)-square; thinness ORs, over the (radius + 1)-square,
// the bits of the pixels whose own square is wholly their ink (full_windows),
// the minimum filter of every ink at once. With squares of up to 64 pixels a
// side the rows come from the runs of equal labels instead (full_window_bits):
// a run's bit spread over the row window, thinness read from the bits of
// whole windows, and with more than one word per pixel each square's inks
// gathered at the runs' ends. Pairs are then tried per pixel in (i, j)
// order, which gives each pixel what the pair-by-pair order gives it.
template <int NW>
void resolve_pixels(const LabelImage& lbl, int n_ink, int radius, const std::vector<std::size_t>& edge_px,
                    const std::vector<Rgb>& edge_rgb, const std::vector<Rgb>& ink, float margin,
                    EdgeLabels& result) {
    const int H = lbl.height(), W = lbl.width();
    const int nw = NW ? NW : (n_ink + 63) / 64;
    const int s = radius + 1;
    // Windows up to 64 pixels a side: the pixels whose window is whole as
    // bits, and the thinness of an edge pixel read from them directly.
    const bool packed = s <= 64;
    const int sbt = s / 2, sat = s - 1 - s / 2;
    const raster::Mask full = packed ? raster::Mask() : full_windows(lbl, n_ink, s);
    const FullBits fbits = packed ? full_window_bits(lbl, n_ink, s) : FullBits{};
    // Some pixel of e's window whose own window is wholly ink cur: with odd
    // s, e lies in that pixel's window and so has its ink.
    auto solid_at = [&](int y, int x, std::int32_t cur) {
        if (!fbits.near_at(y, x)) return false;
        if (sbt == sat) return true;
        const int x0 = std::max(0, x - sbt), x1 = std::min(W - 1, x + sat);
        for (int t = std::max(0, y - sbt), t1 = std::min(H - 1, y + sat); t <= t1; ++t) {
            const Word* b = fbits.row(t);
            if (!any_bit(b, x0, x1)) continue;
            const std::int32_t* row = lbl.row(t);
            for (int c = x0; c <= x1; ++c)
                if (((b[c >> 6] >> (c & 63)) & 1) && row[c] == cur) return true;
        }
        return false;
    };

    // With them, the inks of e's (2 radius + 1)-square: in each of its rows
    // the label at its first column and those after each end of a run.
    auto present_at = [&](int y, int x, Word* pres) {
        for (int k = 0; k < nw; ++k) pres[k] = 0;
        auto add = [&](std::int32_t l) {
            if ((std::uint32_t)l < (std::uint32_t)n_ink) pres[l >> 6] |= Word{1} << (l & 63);
        };
        const int x0 = std::max(0, x - radius), x1 = std::min(W - 1, x + radius);
        const int w0 = x0 >> 6, w1 = (x1 - 1) >> 6;  // the words of run ends c in [x0, x1 - 1]
        const Word first = ~Word{0} << (x0 & 63), last = ~Word{0} >> (63 - ((x1 - 1) & 63));
        for (int t = std::max(0, y - radius), t1 = std::min(H - 1, y + radius); t <= t1; ++t) {
            const std::int32_t* row = lbl.row(t);
            add(row[x0]);
            if (x1 == x0) continue;
            const Word* sb = fbits.same_row(t);
            for (int w = w0; w <= w1; ++w) {
                Word m = ~sb[w];
                if (w == w0) m &= first;
                if (w == w1) m &= last;
                for (; m; m &= m - 1) add(row[w * 64 + std::countr_zero(m) + 1]);
            }
        }
    };
    // One bit per ink label of a row (transparent pixels and, with `keep`,
    // pixels outside it set none).
    const bool avx2 = core::avx2_enabled();
    auto label_bits = [&](const std::int32_t* row, const std::uint8_t* keep, Word* bits) {
        if (nw == 1) {
            if (avx2) {
                label_bits1_avx2(row, keep, W, n_ink, bits);
                return;
            }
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
    // Each row's first and last edge pixel column (W and -1 with none).
    std::vector<int> edge_lo, edge_hi;
    if (packed && nw == 1) {
        edge_lo.assign(H, W);
        edge_hi.assign(H, -1);
        for (const std::size_t e : edge_px) {
            const int y = (int)(e / (std::size_t)W), x = (int)(e % (std::size_t)W);
            edge_lo[y] = std::min(edge_lo[y], x);
            edge_hi[y] = std::max(edge_hi[y], x);
        }
    }
    // Every edge pixel's answer depends on lbl alone: bands of rows run side
    // by side, each with its own rings (which start at the band's first
    // edge row).
    auto band = [&](std::size_t q_begin, std::size_t q_end) {
        // With one word per pixel, the rows of the ring from their runs;
        // else, with the bits of runs' ends, each square's inks directly.
        std::optional<RowWindowRing<NW>> present;
        if (!packed || nw == 1) present.emplace(H, W, nw, radius, radius);
        std::vector<int> runs;
        std::optional<RowWindowRing<NW>> solid;
        if (!packed) solid.emplace(H, W, nw, s / 2, s - 1 - s / 2);

        std::vector<Word> pres(nw), sol(nw);
        std::vector<int> inks;
        inks.reserve(n_ink);
        int current_row = -1;
        for (std::size_t q = q_begin; q < q_end; ++q) {
            const std::size_t e = edge_px[q];
            const int y = (int)(e / (std::size_t)W), x = (int)(e % (std::size_t)W);
            if (y != current_row) {
                current_row = y;
                if (packed && present)
                    present->advance_windowed(y, [&](int t, Word* bits) {
                        // Only the columns of the edge pixels of rows [t - radius, t + radius] are read.
                        int lo = W, hi = -1;
                        for (int u = std::max(0, t - radius), u1 = std::min(H - 1, t + radius); u <= u1; ++u) {
                            lo = std::min(lo, edge_lo[u]);
                            hi = std::max(hi, edge_hi[u]);
                        }
                        if (lo <= hi)
                            window_label_bits1(lbl.row(t), fbits.same_row(t), W, n_ink, radius, lo, hi, bits, runs);
                    });
                else if (present)
                    present->advance(y, [&](int t, Word* bits) { label_bits(lbl.row(t), nullptr, bits); });
                if (solid) solid->advance(y, [&](int t, Word* bits) { label_bits(lbl.row(t), full.row(t), bits); });
            }
            const std::int32_t cur = lbl[e];
            if (present)
                present->column_or(y, x, pres.data());
            else
                present_at(y, x, pres.data());
            bool thin;
            if (solid) {
                solid->column_or(y, x, sol.data());
                thin = !((sol[(std::size_t)cur >> 6] >> (cur & 63)) & 1);
            } else {
                thin = !solid_at(y, x, cur);
            }
            const float pm = thin ? 0.0f : margin;

            inks.clear();
            for (int k = 0; k < nw; ++k)
                for (Word b = pres[k]; b; b &= b - 1) inks.push_back(k * 64 + std::countr_zero(b));
            if (inks.size() < 2) {
                result[q] = cur;
                continue;
            }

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
            result[q] = best_lbl;
        }
    };
    const std::size_t grain = (std::size_t)std::max(64, 4 * (2 * radius + 1));
    core::parallel_blocks((std::size_t)H, grain, [&](std::size_t y0, std::size_t y1) {
        const auto first = std::lower_bound(edge_px.begin(), edge_px.end(), y0 * (std::size_t)W);
        const auto last = std::lower_bound(first, edge_px.end(), y1 * (std::size_t)W);
        if (first != last) band((std::size_t)(first - edge_px.begin()), (std::size_t)(last - edge_px.begin()));
    });
}

// One ink's colour sum over one kind of pixel (off or on the edge) and what
// tells whether the sum comes out the same in any order: a float32 value is
// a whole multiple of its quantum 2^q (q from its exponent), the smallest
// nonzero magnitude has the smallest quantum, and when count x the largest
// magnitude stays below 2^(52 + q) of that one, every partial sum is such a
// multiple below 2^53 of them, so every double addition is exact. A NaN or
// an infinity leaves the sum non-finite, and such a sum is not trusted.
struct InkSum {
    double sum[3] = {0.0, 0.0, 0.0};
    float max_abs[3] = {0.0f, 0.0f, 0.0f};
    float min_abs[3] = {INFINITY, INFINITY, INFINITY};  // of the nonzero values
    std::size_t count = 0;

    void add(const float* p) {
        ++count;
        for (int k = 0; k < 3; ++k) {
            sum[k] += (double)p[k];
            const float a = std::fabs(p[k]);
            max_abs[k] = std::max(max_abs[k], a);
            min_abs[k] = std::min(min_abs[k], a == 0.0f ? INFINITY : a);
        }
    }
    void merge(const InkSum& o) {
        count += o.count;
        for (int k = 0; k < 3; ++k) {
            sum[k] += o.sum[k];
            max_abs[k] = std::max(max_abs[k], o.max_abs[k]);
            min_abs[k] = std::min(min_abs[k], o.min_abs[k]);
        }
    }
    bool order_free() const {
        for (int k = 0; k < 3; ++k) {
            if (!std::isfinite(sum[k]) || !std::isfinite(max_abs[k])) return false;
            if (min_abs[k] == INFINITY) continue;  // zeros only
            std::uint32_t bits;
            std::memcpy(&bits, &min_abs[k], sizeof bits);
            const int q = std::max((int)(bits >> 23), 1) - 150;
            if (!((double)count * (double)max_abs[k] < std::ldexp(1.0, 52 + q))) return false;
        }
        return true;
    }
};

// The edge pixels with ink labels (row-major) and their colours, and every
// ink's colour sums off the edge (sums[l]) and on it (sums[n_ink + l]), each
// sum as the pixel-order loop adds it up. With more than one thread, pieces
// of the picture run side by side, and a sum that could depend on the order
// of its additions is added up again in pixel order.
void edge_pixels_and_sums(const LabelImage& lbl, const raster::ImageF& rgb, int n_ink, const raster::Mask& edges,
                          std::vector<std::size_t>& edge_px, std::vector<Rgb>& edge_rgb, std::vector<InkSum>& sums) {
    const std::size_t n = lbl.pixels();
    const std::size_t n_acc = 2 * (std::size_t)n_ink;
    sums.assign(n_acc, InkSum{});
    // With two threads the pieces side by side (each value's magnitudes
    // kept, an uncertain sum added up again) cost more processor time than
    // they save.
    if (core::thread_budget() <= 2 || n < 2 * 65536) {
        // One thread: the pixel-order loop, a run of pixels of one label on
        // one side of the edge summed in registers from its sum as it stands
        // (the very additions of a pixel by pixel scan).
        std::size_t next_check = 0;
        for (std::size_t i = 0; i < n;) {
            if (i >= next_check) {
                core::check_interrupt();
                next_check = i + 65536;
            }
            const std::int32_t l = lbl[i];
            if (l < 0 || l >= n_ink) {
                ++i;
                continue;
            }
            const bool on = edges[i] != 0;
            InkSum& acc = sums[on ? (std::size_t)n_ink + l : (std::size_t)l];
            double s0 = acc.sum[0], s1 = acc.sum[1], s2 = acc.sum[2];
            std::size_t j = i;
            for (; j < n && lbl[j] == l && (edges[j] != 0) == on; ++j) {
                const float* p = &rgb[3 * j];
                if (on) {
                    edge_px.push_back(j);
                    edge_rgb.push_back({p[0], p[1], p[2]});
                }
                s0 += (double)p[0];
                s1 += (double)p[1];
                s2 += (double)p[2];
            }
            acc.sum[0] = s0;
            acc.sum[1] = s1;
            acc.sum[2] = s2;
            acc.count += j - i;
            i = j;
        }
        return;
    }
    const std::size_t pieces = std::min<std::size_t>(64, n / 65536);
    struct Piece {
        std::vector<std::size_t> px;
        std::vector<Rgb> cols;
        std::vector<InkSum> acc;
    };
    std::vector<Piece> part(pieces);
    core::parallel_for(pieces, [&](std::size_t b) {
        Piece& pc = part[b];
        pc.acc.assign(n_acc, InkSum{});
        // A run of pixels of one label on one side of the edge is added up
        // in a copy of its sum kept in registers, pixel after pixel.
        for (std::size_t i = n * b / pieces, e = n * (b + 1) / pieces; i < e;) {
            const std::int32_t l = lbl[i];
            if (l < 0 || l >= n_ink) {
                ++i;
                continue;
            }
            const bool on = edges[i] != 0;
            InkSum& acc = pc.acc[on ? (std::size_t)n_ink + l : (std::size_t)l];
            InkSum run = acc;
            std::size_t j = i;
            for (; j < e && lbl[j] == l && (edges[j] != 0) == on; ++j) {
                const float* p = &rgb[3 * j];
                if (on) {
                    pc.px.push_back(j);
                    pc.cols.push_back({p[0], p[1], p[2]});
                }
                if (j > i && p[0] == p[-3] && p[1] == p[-2] && p[2] == p[-1]) {
                    // The colour of the pixel before: its magnitudes are
                    // folded in already.
                    ++run.count;
                    for (int k = 0; k < 3; ++k) run.sum[k] += (double)p[k];
                } else {
                    run.add(p);
                }
            }
            acc = run;
            i = j;
        }
    });
    std::size_t n_edge = 0;
    for (const Piece& pc : part) {
        core::check_interrupt();
        n_edge += pc.px.size();
        for (std::size_t a = 0; a < n_acc; ++a) sums[a].merge(pc.acc[a]);
    }
    edge_px.reserve(n_edge);
    edge_rgb.reserve(n_edge);
    for (Piece& pc : part) {
        core::check_interrupt();
        edge_px.insert(edge_px.end(), pc.px.begin(), pc.px.end());
        edge_rgb.insert(edge_rgb.end(), pc.cols.begin(), pc.cols.end());
        pc = Piece{};
    }
    std::vector<std::uint8_t> again(n_acc, 0);
    bool any = false;
    for (std::size_t a = 0; a < n_acc; ++a) {
        if (sums[a].order_free()) continue;
        again[a] = 1;
        any = true;
        for (double& v : sums[a].sum) v = 0.0;
    }
    if (!any) return;
    for (std::size_t i0 = 0; i0 < n; i0 += 65536) {
        core::check_interrupt();
        for (std::size_t i = i0, e = std::min(n, i0 + 65536); i < e; ++i) {
            const std::int32_t l = lbl[i];
            if (l < 0 || l >= n_ink) continue;
            const std::size_t a = edges[i] ? (std::size_t)n_ink + l : (std::size_t)l;
            if (!again[a]) continue;
            const float* p = &rgb[3 * i];
            for (int k = 0; k < 3; ++k) sums[a].sum[k] += (double)p[k];
        }
    }
}

}  // namespace

namespace detail {
InkColourSums ink_colour_sums(const LabelImage& lbl, const raster::ImageF& rgb, int n_ink,
                              const raster::Mask& edges) {
    check_same_shape(lbl, rgb);
    if (n_ink < 0) throw core::ValueError("negative ink count");
    if (edges.height() != lbl.height() || edges.width() != lbl.width())
        throw core::ValueError("edge mask and label image differ in size");
    std::vector<std::size_t> edge_px;
    std::vector<Rgb> edge_rgb;
    std::vector<InkSum> sums;
    edge_pixels_and_sums(lbl, rgb, n_ink, edges, edge_px, edge_rgb, sums);
    InkColourSums out;
    for (const InkSum& s : sums) {
        out.sum.push_back({s.sum[0], s.sum[1], s.sum[2]});
        out.count.push_back(s.count);
    }
    return out;
}
}  // namespace detail

namespace {

// The new labels of the edge pixels with ink labels: edge_px (row-major) and
// result (the same length) are filled; false when there is nothing to do.
bool resolve_edges(const LabelImage& lbl, const raster::ImageF& rgb, int n_ink, int radius,
                   const raster::Mask* edges, double margin, std::vector<std::size_t>& edge_px,
                   EdgeLabels& result) {
    check_same_shape(lbl, rgb);
    if (radius < 0) throw core::ValueError("radius must not be negative");
    if (n_ink < 2) return false;
    raster::Mask own_edges;
    if (!edges) {
        own_edges = edge_mask(rgb);
        edges = &own_edges;
    } else if (edges->height() != lbl.height() || edges->width() != lbl.width()) {
        throw core::ValueError("edge mask and label image differ in size");
    }
    std::vector<Rgb> edge_rgb;
    std::vector<InkSum> sums;
    edge_pixels_and_sums(lbl, rgb, n_ink, *edges, edge_px, edge_rgb, sums);
    if (edge_px.empty()) return false;

    std::vector<Rgb> ink(n_ink, Rgb{0.0f, 0.0f, 0.0f});
    for (int k = 0; k < n_ink; ++k) {
        // With no pixel off the edge, all its pixels are edge pixels.
        const InkSum& off = sums[(std::size_t)k];
        const InkSum& s = off.count > 0 ? off : sums[(std::size_t)n_ink + k];
        if (s.count == 0) continue;
        for (int j = 0; j < 3; ++j) ink[k][j] = (float)(s.sum[j] / (double)s.count);
    }

    // Windows reaching past the picture on every side all cover the whole
    // picture, whatever their exact size: keep the sizes in range.
    radius = std::min(radius, 2 * std::max(lbl.height(), lbl.width()) + 2);
    result.resize(edge_px.size());
    const int nw = (n_ink + 63) / 64;
    const float pm = (float)margin;
    switch (nw) {
        case 1: resolve_pixels<1>(lbl, n_ink, radius, edge_px, edge_rgb, ink, pm, result); break;
        case 2: resolve_pixels<2>(lbl, n_ink, radius, edge_px, edge_rgb, ink, pm, result); break;
        case 3: resolve_pixels<3>(lbl, n_ink, radius, edge_px, edge_rgb, ink, pm, result); break;
        default: resolve_pixels<0>(lbl, n_ink, radius, edge_px, edge_rgb, ink, pm, result); break;
    }
    return true;
}

void write_edges(LabelImage& lbl, const std::vector<std::size_t>& edge_px, const EdgeLabels& result) {
    core::parallel_blocks(edge_px.size(), 65536, [&](std::size_t q0, std::size_t q1) {
        for (std::size_t q = q0; q < q1; ++q) lbl[edge_px[q]] = result[q];
    });
}

}  // namespace

LabelImage resolve_antialias(const LabelImage& lbl, const raster::ImageF& rgb, int n_ink, int radius,
                             const raster::Mask* edges, double margin, bool* changed) {
    std::vector<std::size_t> edge_px;
    EdgeLabels result;
    const bool did = resolve_edges(lbl, rgb, n_ink, radius, edges, margin, edge_px, result);
    if (changed) *changed = did;
    if (!did) return lbl;
    LabelImage out = lbl;
    write_edges(out, edge_px, result);
    return out;
}

bool resolve_antialias_in_place(LabelImage& lbl, const raster::ImageF& rgb, int n_ink, int radius,
                                const raster::Mask* edges, double margin) {
    std::vector<std::size_t> edge_px;
    EdgeLabels result;
    if (!resolve_edges(lbl, rgb, n_ink, radius, edges, margin, edge_px, result)) return false;
    write_edges(lbl, edge_px, result);
    return true;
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
        core::check_interrupt();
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
