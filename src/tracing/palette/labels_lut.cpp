// The colour lookup table of the labels (filled block by block as pictures
// need it) and the labelling by one look-up per pixel.
#include "tracing/palette/labels.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <vector>

#include <immintrin.h>

#include "core/parallel.h"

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
constexpr std::size_t COARSE_SIDE = std::size_t(1) << COARSE_BITS;
constexpr std::size_t COARSE_PER_AXIS = (std::size_t)LUT_LEVELS >> COARSE_BITS;
constexpr std::size_t COARSE_BLOCKS = COARSE_PER_AXIS * COARSE_PER_AXIS * COARSE_PER_AXIS;
static_assert(FINE_SIDE == 4 && COARSE_BITS > FINE_BITS && LUT_BITS >= COARSE_BITS);

constexpr std::size_t BLOCK_ROWS = COARSE_SIDE * COARSE_SIDE * COARSE_SIDE;
constexpr std::size_t CELL_MASK = COARSE_SIDE - 1;

// The coarse block of grid cell (r, g, b), and the cell's place in it (red
// slowest, blue fastest). The store keeps its rows block by block in this
// order, so the rows of one block lie together.
inline std::size_t block_of(std::size_t r, std::size_t g, std::size_t b) {
    return ((r >> COARSE_BITS) * COARSE_PER_AXIS + (g >> COARSE_BITS)) * COARSE_PER_AXIS + (b >> COARSE_BITS);
}
inline std::size_t place_in_block(std::size_t r, std::size_t g, std::size_t b) {
    return ((r & CELL_MASK) << (2 * COARSE_BITS)) | ((g & CELL_MASK) << COARSE_BITS) | (b & CELL_MASK);
}

// The first red, green and blue cell of a coarse block.
struct BlockOrigin {
    std::size_t r, g, b;
};
inline BlockOrigin block_origin(std::size_t blk) {
    return {blk / (COARSE_PER_AXIS * COARSE_PER_AXIS) * COARSE_SIDE,
            blk / COARSE_PER_AXIS % COARSE_PER_AXIS * COARSE_SIDE, blk % COARSE_PER_AXIS * COARSE_SIDE};
}

// The table and its boxes are filled one coarse block at a time, when a
// picture first needs one of its rows (lut_lab() fills them all); a filled
// block never changes again. All filling happens under the mutex, and every
// reader has asked for its blocks through it first.
struct LutStore {
    std::mutex m;
    std::unique_ptr<float[]> blocks;  // BLOCK_ROWS x 3 per block; a block's rows are set once it is built
    BoxLevel coarse, fine;
    std::vector<std::uint8_t> built;  // per coarse block
    float linear[LUT_LEVELS] = {};    // the transfer function at the cube centres
    std::once_flag rows_once;
    std::unique_ptr<float[]> rows;    // the whole table in row order, made for lut_lab()

    const float* block(std::size_t blk) const { return blocks.get() + 3 * BLOCK_ROWS * blk; }
};

LutStore& lut_store() {
    static LutStore store;
    return store;
}

std::atomic<int> lut_build_count{0};

// Rows of one coarse block, red slowest, blue fastest (rising row order, the
// order in which its boxes take their rows' values).
void build_block(LutStore& st, std::size_t blk) {
    const BlockOrigin o = block_origin(blk);
    LabBox& cbox = st.coarse.box[blk];
    auto reset = [](LabBox& box) {
        for (int k = 0; k < 3; ++k) {
            box.lo[k] = std::numeric_limits<float>::infinity();
            box.hi[k] = -std::numeric_limits<float>::infinity();
        }
    };
    reset(cbox);
    for (std::size_t r = o.r; r < o.r + COARSE_SIDE; r += FINE_SIDE)
        for (std::size_t g = o.g; g < o.g + COARSE_SIDE; g += FINE_SIDE)
            for (std::size_t b = o.b; b < o.b + COARSE_SIDE; b += FINE_SIDE) reset(st.fine.box[st.fine.index(r, g, b)]);
    float* x = st.blocks.get() + 3 * BLOCK_ROWS * blk;
    for (std::size_t r = o.r; r < o.r + COARSE_SIDE; ++r)
        for (std::size_t g = o.g; g < o.g + COARSE_SIDE; ++g)
            for (std::size_t b = o.b; b < o.b + COARSE_SIDE; ++b, x += 3) {
                const Lab v = linear_to_lab(st.linear[r], st.linear[g], st.linear[b]);
                x[0] = v[0];
                x[1] = v[1];
                x[2] = v[2];
                for (LabBox* box : {&cbox, &st.fine.box[st.fine.index(r, g, b)]})
                    for (int k = 0; k < 3; ++k) {
                        box->lo[k] = std::min(box->lo[k], x[k]);
                        box->hi[k] = std::max(box->hi[k], x[k]);
                    }
            }
}

// Makes sure the blocks flagged in `want` (COARSE_BLOCKS flags; null: all)
// are built, side by side; returns the store.
const LutStore& ensure_blocks(const std::uint8_t* want) {
    LutStore& st = lut_store();
    std::lock_guard<std::mutex> lock(st.m);
    if (!st.blocks) {
        st.blocks.reset(new float[LUT_ROWS * 3]);
        st.coarse = BoxLevel(COARSE_BITS);
        st.fine = BoxLevel(FINE_BITS);
        st.built.assign(COARSE_BLOCKS, 0);
        const float half = (float)((1 << LUT_SHIFT) - 1) / 2.0f;
        for (int i = 0; i < LUT_LEVELS; ++i) st.linear[i] = srgb_linearise((float)(i << LUT_SHIFT) + half);
        lut_build_count.fetch_add(1);
    }
    std::vector<std::size_t> todo;
    for (std::size_t blk = 0; blk < COARSE_BLOCKS; ++blk)
        if ((!want || want[blk]) && !st.built[blk]) todo.push_back(blk);
    core::parallel_blocks(todo.size(), 4, [&](std::size_t q0, std::size_t q1) {
        for (std::size_t q = q0; q < q1; ++q) build_block(st, todo[q]);
    });
    for (std::size_t blk : todo) st.built[blk] = 1;
    return st;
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

// The palette as the block search uses it.
struct InkSet {
    std::span<const Lab> inks;
    std::vector<float> cc;  // each ink's float32 |c|^2, as _nearest computes it
    double max_c2 = 0.0;    // the largest squared length of an ink
    bool finite = true;
};

InkSet ink_set(std::span<const Lab> inks) {
    InkSet s;
    s.inks = inks;
    s.cc.resize(inks.size());
    for (std::size_t j = 0; j < inks.size(); ++j) {
        const Lab& c = inks[j];
        for (float v : c) s.finite = s.finite && std::isfinite(v);
        s.cc[j] = (c[0] * c[0] + c[1] * c[1]) + c[2] * c[2];
        s.max_c2 = std::max(s.max_c2, (double)c[0] * c[0] + (double)c[1] * c[1] + (double)c[2] * c[2]);
    }
    return s;
}

// Whether the block search applies: finite inks, few enough for int32
// labels. Otherwise the rows go through _nearest.
bool block_search_fits(const InkSet& s) {
    return s.finite && s.inks.size() <= (std::size_t)std::numeric_limits<std::int32_t>::max();
}

// Scratch of one thread of the block search.
struct BlockScratch {
    std::vector<std::uint32_t> all, coarse_cand, fine_cand;
    std::vector<double> dmin;
};

// The inks of one coarse block's rows (see table_inks), in the block's own
// row order.
void block_inks(const LutStore& st, const InkSet& s, std::size_t blk, BlockScratch& sc, std::int32_t* lut) {
    const std::span<const Lab> inks = s.inks;
    const LabBox& cbox = st.coarse.box[blk];
    const float* table = st.block(blk);
    // Inks are ruled out only with a slack far above the float32 error of
    // the scores (a few units in the last place of |c|^2 + |x|^2, |x|^2
    // bounded through the block's box).
    double box_norm2 = 0.0;
    for (int k = 0; k < 3; ++k) {
        const double l = cbox.lo[k], h = cbox.hi[k];
        box_norm2 += std::max(l * l, h * h);
    }
    const double slack = 1e-4 * (s.max_c2 + box_norm2 + 1.0);
    if (sc.all.size() != inks.size()) {
        sc.all.resize(inks.size());
        for (std::size_t j = 0; j < inks.size(); ++j) sc.all[j] = (std::uint32_t)j;
    }
    const f4 two = {2.0f, 2.0f, 2.0f, 2.0f};
    const BlockOrigin o = block_origin(blk);
    box_candidates(cbox, inks, sc.all, slack, sc.dmin, sc.coarse_cand);
    for (std::size_t r1 = o.r; r1 < o.r + COARSE_SIDE; r1 += FINE_SIDE)
        for (std::size_t g1 = o.g; g1 < o.g + COARSE_SIDE; g1 += FINE_SIDE)
            for (std::size_t b1 = o.b; b1 < o.b + COARSE_SIDE; b1 += FINE_SIDE) {
                const std::vector<std::uint32_t>* cand = &sc.coarse_cand;
                if (sc.coarse_cand.size() != 1) {
                    box_candidates(st.fine.box[st.fine.index(r1, g1, b1)], inks, sc.coarse_cand, slack, sc.dmin,
                                   sc.fine_cand);
                    cand = &sc.fine_cand;
                }
                const std::vector<std::uint32_t>& fc = *cand;
                for (std::size_t r = r1; r < r1 + FINE_SIDE; ++r)
                    for (std::size_t g = g1; g < g1 + FINE_SIDE; ++g) {
                        const std::size_t first = place_in_block(r, g, b1);
                        std::int32_t* dst = lut + first;
                        if (fc.size() == 1) {
                            std::fill(dst, dst + FINE_SIDE, (std::int32_t)fc[0]);
                            continue;
                        }
                        // Four rows side by side, one per lane.
                        const float* x = table + 3 * first;
                        const f4 x0 = {x[0], x[3], x[6], x[9]};
                        const f4 x1 = {x[1], x[4], x[7], x[10]};
                        const f4 x2 = {x[2], x[5], x[8], x[11]};
                        f4 best = {0, 0, 0, 0};
                        i4 bi = {0, 0, 0, 0};
                        for (std::size_t q = 0; q < fc.size(); ++q) {
                            const std::uint32_t j = fc[q];
                            const Lab& c = inks[j];
                            const f4 c0 = {c[0], c[0], c[0], c[0]}, c1 = {c[1], c[1], c[1], c[1]},
                                     c2 = {c[2], c[2], c[2], c[2]}, cq = {s.cc[j], s.cc[j], s.cc[j], s.cc[j]};
                            const f4 score = cq - two * ((x0 * c0 + x1 * c1) + x2 * c2);
                            const std::int32_t jj = (std::int32_t)j;
                            const i4 jv = {jj, jj, jj, jj};
                            if (q == 0) {
                                best = score;
                                bi = jv;
                                continue;
                            }
                            const i4 lower = score < best;
                            best = lower ? score : best;
                            bi = lower ? jv : bi;
                        }
                        for (int l = 0; l < FINE_SIDE; ++l) dst[l] = bi[l];
                    }
            }
}

// The inks of the rows of the coarse blocks `blocks` (built already), block
// q's in its own row order at lut[q x BLOCK_ROWS ..]: the same result as
// _nearest over those rows (its float32 score |c|^2 - 2 x . c, lowest index
// on equal scores). With block_search_fits, found block by block: inks are
// ruled out of a block only where they cannot have the lowest score, the
// remaining candidates are scored in index order, four rows at a time, with
// the very operations of _nearest, and a sub-block with one candidate takes
// it; otherwise by _nearest itself (its rows do not depend on their chunk).
// Blocks run side by side.
void table_inks(const LutStore& st, const InkSet& s, const std::vector<std::size_t>& blocks, std::int32_t* lut) {
    const bool search = block_search_fits(s);
    core::parallel_blocks(blocks.size(), 8, [&](std::size_t q0, std::size_t q1) {
        BlockScratch sc;
        for (std::size_t q = q0; q < q1; ++q) {
            std::int32_t* dst = lut + q * BLOCK_ROWS;
            if (search)
                block_inks(st, s, blocks[q], sc, dst);
            else
                _nearest(st.block(blocks[q]), BLOCK_ROWS, s.inks.data()->data(), s.inks.size(), dst);
        }
    });
}

inline std::uint32_t lut_channel(float v) {
    // Clip to [0, 255] (NaN to 0), truncate to 8 bits, keep the top LUT_BITS.
    const float c = v > 0.0f ? (v < 255.0f ? v : 255.0f) : 0.0f;
    return (std::uint32_t)c >> LUT_SHIFT;
}

}  // namespace

namespace {

std::vector<std::size_t> every_block() {
    std::vector<std::size_t> all(COARSE_BLOCKS);
    for (std::size_t blk = 0; blk < COARSE_BLOCKS; ++blk) all[blk] = blk;
    return all;
}

// Values kept block by block (BLOCK_ROWS x `width` per block, every block)
// to table row order.
template <class T>
void to_row_order(const T* by_block, int width, T* rows) {
    core::parallel_blocks(COARSE_BLOCKS, 16, [&](std::size_t q0, std::size_t q1) {
        for (std::size_t blk = q0; blk < q1; ++blk) {
            const BlockOrigin o = block_origin(blk);
            const T* src = by_block + (std::size_t)width * BLOCK_ROWS * blk;
            for (std::size_t r = o.r; r < o.r + COARSE_SIDE; ++r)
                for (std::size_t g = o.g; g < o.g + COARSE_SIDE; ++g)
                    for (std::size_t b = o.b; b < o.b + COARSE_SIDE; ++b, src += width) {
                        const std::size_t row = (r << (2 * LUT_BITS)) | (g << LUT_BITS) | b;
                        std::copy(src, src + width, rows + (std::size_t)width * row);
                    }
        }
    });
}

}  // namespace

const float* lut_lab() {
    LutStore& st = lut_store();
    ensure_blocks(nullptr);
    std::call_once(st.rows_once, [&] {
        st.rows.reset(new float[LUT_ROWS * 3]);
        to_row_order(st.blocks.get(), 3, st.rows.get());
    });
    return st.rows.get();
}

namespace detail {
int lut_builds() { return lut_build_count.load(); }
std::vector<std::int32_t> lut_inks(std::span<const Lab> palette_lab) {
    if (palette_lab.empty()) throw core::ValueError("the palette needs at least one ink");
    const LutStore& st = ensure_blocks(nullptr);
    std::vector<std::int32_t> lut(LUT_ROWS, 0);
    if (palette_lab.size() == 1) return lut;
    std::vector<std::int32_t> by_block(LUT_ROWS);
    table_inks(st, ink_set(palette_lab), every_block(), by_block.data());
    to_row_order(by_block.data(), 1, lut.data());
    return lut;
}
}  // namespace detail

LabelImage assign_labels(const raster::ImageF& rgb, std::span<const Lab> palette_lab) {
    if (rgb.channels() != 3) throw core::ValueError("the colour array needs three channels");
    if (palette_lab.empty()) throw core::ValueError("the palette needs at least one ink");
    if (palette_lab.size() == 1) return LabelImage(rgb.height(), rgb.width());  // every pixel takes ink 0
    // Every pixel's cell is written below before anything reads it.
    LabelImage out(rgb.height(), rgb.width(), 1, raster::unfilled);
    const float* p = rgb.data();
    std::int32_t* o = out.data();
    const std::size_t n = rgb.pixels();
    constexpr std::size_t GRAIN = 16384;

    // Each pixel's table cell as block x BLOCK_ROWS + place, and the blocks
    // that hold them.
    std::vector<std::uint8_t> want(COARSE_BLOCKS, 0);
    core::parallel_blocks(n, GRAIN, [&](std::size_t i0, std::size_t i1) {
        // Four pixels (twelve channels) at a time. A group equal to the last
        // pixel before it (as floats: the same values, or zeros of either
        // sign, which fall in one cell) takes its cell; the others work out
        // lut_channel in every lane and their cells without a jump. Only a
        // block not yet marked takes one.
        std::size_t i = i0;
        f4 same[3] = {};
        std::int32_t same_cell = -1;
        for (; i + 4 <= i1; i += 4) {
            f4 v[3];
            std::memcpy(v, p + 3 * i, sizeof v);
            if (same_cell >= 0) {
                const i4 eq = (v[0] == same[0]) & (v[1] == same[1]) & (v[2] == same[2]);
                if (_mm_movemask_ps((__m128)eq) == 0xF) {
                    const i4 cell = {same_cell, same_cell, same_cell, same_cell};
                    std::memcpy(o + i, &cell, sizeof cell);
                    continue;
                }
            }
            i4 q[3];
            for (int k = 0; k < 3; ++k) {
                const f4 zero = {}, top = {255.0f, 255.0f, 255.0f, 255.0f};
                f4 c = v[k] > zero ? v[k] : zero;
                c = c < top ? c : top;
                q[k] = __builtin_convertvector(c, i4) >> LUT_SHIFT;
            }
            // The channels of the four pixels side by side, then their cells
            // as block_of x BLOCK_ROWS + place_in_block.
            const i4 r = __builtin_shuffle(__builtin_shuffle(q[0], q[1], i4{0, 3, 6, 6}), q[2], i4{0, 1, 2, 5});
            const i4 g = __builtin_shuffle(__builtin_shuffle(q[0], q[1], i4{1, 4, 7, 7}), q[2], i4{0, 1, 2, 6});
            const i4 b = __builtin_shuffle(__builtin_shuffle(q[0], q[1], i4{2, 5, 5, 5}), q[2], i4{0, 1, 4, 7});
            constexpr int CB = COARSE_BITS, PER = std::countr_zero(COARSE_PER_AXIS), ROWS = std::countr_zero(BLOCK_ROWS);
            static_assert((std::size_t(1) << PER) == COARSE_PER_AXIS && (std::size_t(1) << ROWS) == BLOCK_ROWS);
            const i4 cm = {(int)CELL_MASK, (int)CELL_MASK, (int)CELL_MASK, (int)CELL_MASK};
            const i4 blk4 = ((r >> CB) << (2 * PER)) | ((g >> CB) << PER) | (b >> CB);
            const i4 cell4 = (blk4 << ROWS) | ((r & cm) << (2 * CB)) | ((g & cm) << CB) | (b & cm);
            std::memcpy(o + i, &cell4, sizeof cell4);
            for (int j = 0; j < 4; ++j) {
                std::atomic_ref<std::uint8_t> flag(want[(std::size_t)blk4[j]]);
                if (!flag.load(std::memory_order_relaxed)) flag.store(1, std::memory_order_relaxed);
            }
            const float* last = p + 3 * (i + 3);
            same[0] = f4{last[0], last[1], last[2], last[0]};
            same[1] = f4{last[1], last[2], last[0], last[1]};
            same[2] = f4{last[2], last[0], last[1], last[2]};
            same_cell = o[i + 3];
        }
        for (; i < i1; ++i) {
            const float* px = p + 3 * i;
            const std::size_t r = lut_channel(px[0]), g = lut_channel(px[1]), b = lut_channel(px[2]);
            const std::size_t blk = block_of(r, g, b);
            o[i] = (std::int32_t)(blk * BLOCK_ROWS + place_in_block(r, g, b));
            std::atomic_ref<std::uint8_t> flag(want[blk]);
            if (!flag.load(std::memory_order_relaxed)) flag.store(1, std::memory_order_relaxed);
        }
    });
    const LutStore& st = ensure_blocks(want.data());

    // The inks of those blocks' rows only, block after block.
    std::vector<std::size_t> blocks;
    std::vector<std::int32_t> slot(COARSE_BLOCKS, 0);
    for (std::size_t blk = 0; blk < COARSE_BLOCKS; ++blk)
        if (want[blk]) {
            slot[blk] = (std::int32_t)(blocks.size() * BLOCK_ROWS);
            blocks.push_back(blk);
        }
    std::vector<std::int32_t> inks(blocks.size() * BLOCK_ROWS);
    table_inks(st, ink_set(palette_lab), blocks, inks.data());
    core::parallel_blocks(n, GRAIN, [&](std::size_t i0, std::size_t i1) {
        for (std::size_t i = i0; i < i1; ++i) {
            const std::size_t cell = (std::size_t)o[i];
            o[i] = inks[(std::size_t)slot[cell / BLOCK_ROWS] + cell % BLOCK_ROWS];
        }
    });
    return out;
}

}  // namespace velkin::tracing
