// Binary erosion, dilation and opening by row runs of the structuring element.
//
// Every row of the element is cut into runs of consecutive cells. A run
// (dy, a..b) is wholly set under pixel (r, c) when the set run starting at
// column c + a of row r + dy is at least b - a + 1 long (one look-up in the
// row's right-run lengths), and it meets a set pixel when the next set pixel
// at or after column c + a comes no later than c + b (one look-up in the
// row's next-set table). So each step costs (runs of the element) x (box
// area), whatever the element's size.
#include "raster/morphology.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

namespace velkin::raster {

std::vector<ElementRun> element_runs(const Mask& se, bool reflect) {
    std::vector<ElementRun> runs;
    const int cy = se.height() / 2, cx = se.width() / 2;
    for (int y = 0; y < se.height(); ++y) {
        int x = 0;
        while (x < se.width()) {
            if (!se(y, x)) {
                ++x;
                continue;
            }
            int x1 = x;
            while (x1 + 1 < se.width() && se(y, x1 + 1)) ++x1;
            ElementRun run{y - cy, x - cx, x1 - cx};
            if (reflect) run = ElementRun{-run.dy, -run.b, -run.a};
            runs.push_back(run);
            x = x1 + 1;
        }
    }
    if (runs.empty()) throw core::ValueError("structuring element has no cell");
    return runs;
}

namespace {

using Run = ElementRun;

void check_structure(const Mask& se) {
    if (se.channels() != 1) throw core::ValueError("structuring element must have one channel");
    if (se.height() % 2 == 0 || se.width() % 2 == 0)
        throw core::ValueError("structuring element must have odd sides");
}


int reach_of(const Mask& se) { return std::max(se.height(), se.width()) / 2; }

// One erosion of x (outside x counts as unset) into out.
void erode_once(const Mask& x, Mask& out, const std::vector<Run>& runs, std::vector<int>& len_right) {
    const int h = x.height(), w = x.width();
    len_right.assign((std::size_t)h * w, 0);
    for (int r = 0; r < h; ++r) {
        const std::uint8_t* src = x.row(r);
        int* rl = len_right.data() + (std::size_t)r * w;
        int run = 0;
        for (int c = w - 1; c >= 0; --c) {
            run = src[c] ? run + 1 : 0;
            rl[c] = run;
        }
    }
    for (int r = 0; r < h; ++r) {
        std::uint8_t* o = out.row(r);
        std::memset(o, 1, (std::size_t)w);
        for (const Run& run : runs) {
            const int rr = r + run.dy;
            if (rr < 0 || rr >= h) {
                std::memset(o, 0, (std::size_t)w);
                break;
            }
            const int need = run.b - run.a + 1;
            const int* rl = len_right.data() + (std::size_t)rr * w;
            // Columns whose run start c + a lies inside the row.
            const int lo = std::clamp(-run.a, 0, w), hi = std::clamp(w - run.a, 0, w);
            std::memset(o, 0, (std::size_t)lo);
            if (hi < w) std::memset(o + hi, 0, (std::size_t)(w - hi));
            for (int c = lo; c < hi; ++c) o[c] &= (std::uint8_t)(rl[c + run.a] >= need);
        }
    }
}

// One dilation of x (outside x counts as unset) into out; runs reflected.
void dilate_once(const Mask& x, Mask& out, const std::vector<Run>& runs, std::vector<int>& next_set) {
    const int h = x.height(), w = x.width();
    constexpr int NONE = std::numeric_limits<int>::max() / 2;  // beyond every c + b
    next_set.assign((std::size_t)h * (w + 1), NONE);
    for (int r = 0; r < h; ++r) {
        const std::uint8_t* src = x.row(r);
        int* ns = next_set.data() + (std::size_t)r * (w + 1);
        for (int c = w - 1; c >= 0; --c) ns[c] = src[c] ? c : ns[c + 1];
    }
    for (int r = 0; r < h; ++r) {
        std::uint8_t* o = out.row(r);
        std::memset(o, 0, (std::size_t)w);
        for (const Run& run : runs) {
            const int rr = r + run.dy;
            if (rr < 0 || rr >= h) continue;
            const int* ns = next_set.data() + (std::size_t)rr * (w + 1);
            // Columns c with c + a < 0 start looking at column 0; columns
            // with c + a >= w see nothing.
            const int first_inside = std::clamp(-run.a, 0, w), end = std::clamp(w - run.a, 0, w);
            for (int c = 0; c < first_inside && c < end; ++c) o[c] |= (std::uint8_t)(ns[0] <= c + run.b);
            for (int c = first_inside; c < end; ++c) o[c] |= (std::uint8_t)(ns[c + run.a] <= c + run.b);
        }
    }
}

enum class Op { Erode, Dilate, Open };

Mask morph(const Mask& m, const Mask& se, int iterations, Op op) {
    check_structure(se);
    if (m.channels() != 1) throw core::ValueError("mask must have one channel");
    if (iterations < 1) throw core::ValueError("iterations must be at least 1");
    const std::vector<Run> erode_runs = element_runs(se, false);
    const std::vector<Run> dilate_runs = element_runs(se, true);
    Mask result(m.height(), m.width());
    const Box set = bounding_box(m);
    if (set.empty()) return result;
    // Nothing is set, and nothing gets set, farther than `iterations` reaches
    // of the element from the set pixels' box: work inside that box only.
    const long long margin = std::min<long long>((long long)iterations * reach_of(se),
                                                 std::max(m.height(), m.width()));
    const Box work = set.grown((int)margin, m.height(), m.width());
    Mask a = m.crop(work);
    Mask b(a.height(), a.width());
    std::vector<int> scratch;
    if (op == Op::Erode || op == Op::Open) {
        for (int i = 0; i < iterations; ++i) {
            erode_once(a, b, erode_runs, scratch);
            std::swap(a, b);
        }
    }
    if (op == Op::Dilate || op == Op::Open) {
        for (int i = 0; i < iterations; ++i) {
            dilate_once(a, b, dilate_runs, scratch);
            std::swap(a, b);
        }
    }
    for (int r = 0; r < a.height(); ++r)
        std::memcpy(result.row(work.r0 + r) + work.c0, a.row(r), (std::size_t)a.width());
    return result;
}

}  // namespace

Mask structure_cross() {
    return structure_from(1, [](int dy, int dx) { return dy == 0 || dx == 0; });
}

Mask structure_square3() {
    return structure_from(1, [](int, int) { return true; });
}

Mask structure_disc(int span, double limit) {
    return structure_from(span, [limit](int dy, int dx) { return (double)(dy * dy + dx * dx) <= limit; });
}

Mask structure_disk(double r) {
    if (!std::isfinite(r) || r < 0.0) throw core::ValueError("disk radius must be a finite number >= 0");
    if (r > 1e4) throw core::ValueError("disk radius too large");
    const int span = (int)std::ceil(r);
    return structure_disc(span, r * r + 0.5);
}

Box bounding_box(const Mask& m) {
    const std::size_t len = (std::size_t)m.width() * m.channels();
    int r0 = -1, r1 = -1, c0 = m.width(), c1 = -1;
    for (int r = 0; r < m.height(); ++r) {
        const std::uint8_t* row = m.row(r);
        std::size_t first = 0;
        while (first < len && !row[first]) ++first;
        if (first == len) continue;
        std::size_t last = len - 1;
        while (!row[last]) --last;
        if (r0 < 0) r0 = r;
        r1 = r;
        c0 = std::min(c0, (int)(first / m.channels()));
        c1 = std::max(c1, (int)(last / m.channels()));
    }
    if (r0 < 0) return Box{};
    return Box{r0, c0, r1 + 1, c1 + 1};
}

long long count_set(const Mask& m) {
    // Eight bytes at a time; zero words, the common case, cost one test.
    long long n = 0;
    const std::uint8_t* p = m.data();
    const std::size_t len = m.size();
    std::size_t i = 0;
    for (; i + 8 <= len; i += 8) {
        std::uint64_t word;
        std::memcpy(&word, p + i, 8);
        if (word == 0) continue;
        for (std::size_t k = 0; k < 8; ++k) n += p[i + k] != 0;
    }
    for (; i < len; ++i) n += p[i] != 0;
    return n;
}

Mask binary_erosion(const Mask& m, const Mask& se, int iterations) { return morph(m, se, iterations, Op::Erode); }
Mask binary_dilation(const Mask& m, const Mask& se, int iterations) { return morph(m, se, iterations, Op::Dilate); }
Mask binary_opening(const Mask& m, const Mask& se, int iterations) { return morph(m, se, iterations, Op::Open); }

}  // namespace velkin::raster
