#include "tracing/cleanup/keep_drawn.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "core/numeric.h"
#include "raster/label.h"
#include "tracing/constants.h"
#include "tracing/palette/lab_image.h"

namespace velkin::tracing::cleanup {

namespace detail {

int drawn_near(double sigma) {
    const double q = sigma / 3.5;
    if (!(q == q)) return 1;
    const double r = core::round_half_even(std::clamp(q, 0.0, 1.0e6));
    return std::max(1, (int)r);
}

}  // namespace detail

namespace {

using raster::Box;
using raster::ImageF;
using raster::Mask;

// Chessboard distance (8 directions, unit steps) to the nearest seed (value
// 0), by the exact two-pass sweep, over a frame stored with one extra cell on
// every side (stride w + 2); the caller fills that border as seeds or as far
// cells. A chessboard path never needs to leave a rectangle, so n dilations
// by the 3 x 3 square inside the frame are the pixels at distance <= n.
void chessboard(std::vector<int>& d, int h, int w) {
    const std::ptrdiff_t s = w + 2;
    for (int y = 1; y <= h; ++y) {
        int* row = d.data() + y * s;
        const int* up = row - s;
        for (int x = 1; x <= w; ++x) {
            int v = row[x];
            v = std::min(v, row[x - 1] + 1);
            v = std::min(v, std::min(std::min(up[x - 1], up[x]), up[x + 1]) + 1);
            row[x] = v;
        }
    }
    for (int y = h; y >= 1; --y) {
        int* row = d.data() + y * s;
        const int* down = row + s;
        for (int x = w; x >= 1; --x) {
            int v = row[x];
            v = std::min(v, row[x + 1] + 1);
            v = std::min(v, std::min(std::min(down[x - 1], down[x]), down[x + 1]) + 1);
            row[x] = v;
        }
    }
}

}  // namespace

namespace detail {

bool drawn_piece_differs(const std::int32_t* ids, std::size_t ids_stride, std::int32_t c, const LabelImage& before,
                         const ImageF& rgb,
                         const Box& frame, const Box& ob, std::int32_t other, int near, long long grow,
                         double threshold, std::vector<int>& to_piece, std::vector<int>& to_out) {
    const Box sl = ob.grown((int)grow, frame.r1, frame.c1).intersect(frame);
    // to_piece: chessboard distance to the piece over sl.
    const int sh = sl.height(), sw = sl.width();
    const std::size_t stride = (std::size_t)sw + 2;
    const int far = sh + sw + 4;
    to_piece.assign(((std::size_t)sh + 2) * stride, far);  // the frame's border holds no piece
    for (int y = 0; y < sh; ++y) {
        const std::int32_t* cr = ids + (std::size_t)(sl.r0 + y) * ids_stride + (std::size_t)sl.c0;
        int* tp = to_piece.data() + (std::size_t)(y + 1) * stride + 1;
        for (int x = 0; x < sw; ++x) tp[x] = cr[x] == c ? 0 : far;
    }
    chessboard(to_piece, sh, sw);
    // The interior (near erosions, outside the piece counting as unset):
    // pixels farther than near from every pixel outside the piece. Only a
    // piece at least 2 near + 1 long both ways can have one; it is measured
    // over the piece's own box and a frame of outside pixels.
    const int oh = ob.height(), ow = ob.width();
    const std::size_t ostride = (std::size_t)ow + 2;
    bool any_inner = false;
    if (oh >= 2 * near + 1 && ow >= 2 * near + 1) {
        to_out.assign(((std::size_t)oh + 2) * ostride, 0);
        for (int y = 0; y < oh; ++y) {
            const std::int32_t* cr = ids + (std::size_t)(ob.r0 + y) * ids_stride + (std::size_t)ob.c0;
            int* to = to_out.data() + (std::size_t)(y + 1) * ostride + 1;
            for (int x = 0; x < ow; ++x) to[x] = cr[x] == c ? oh + ow + 4 : 0;
        }
        chessboard(to_out, oh, ow);
        for (std::size_t q = 0; q < to_out.size() && !any_inner; ++q) any_inner = to_out[q] > near;
    }
    RgbSum in_sum, ring_sum;
    for (int y = 0; y < sh; ++y) {
        const int py = sl.r0 + y;
        const std::int32_t* bf = before.row(py) + sl.c0;
        const float* px = rgb.row(py) + (std::size_t)sl.c0 * 3;
        const int* tp = to_piece.data() + (std::size_t)(y + 1) * stride + 1;
        const bool in_rows = py >= ob.r0 && py < ob.r1;
        const int* to = any_inner && in_rows ? to_out.data() + (std::size_t)(py - ob.r0 + 1) * ostride + 1 : nullptr;
        for (int x = 0; x < sw; ++x) {
            const int d = tp[x];
            if (d == 0) {
                const int px_c = sl.c0 + x - ob.c0;  // inside the piece's box
                if (!any_inner || (to && to[px_c] > near)) in_sum.add(px + 3 * x);
            } else if (d > near && d <= 3 * near && bf[x] == other) {
                ring_sum.add(px + 3 * x);
            }
        }
    }
    if (ring_sum.n == 0) return false;
    const double contrast = lab_distance_f32(in_sum.lab(), ring_sum.lab());
    return contrast >= threshold;
}

}  // namespace detail

void _keep_drawn(LabelImage& voted, const LabelImage& before, const ImageF& rgb, std::array<std::int32_t, 2> pair,
                 const std::array<const Mask*, 2>& masks, double de, double sigma) {
    const int h = voted.height(), w = voted.width();
    if (before.height() != h || before.width() != w || rgb.height() != h || rgb.width() != w || rgb.channels() != 3)
        throw core::ValueError("voted, before and rgb must cover the same box");
    const int near = detail::drawn_near(sigma);
    // The piece's box is grown by 4 near; everything the tests read lies
    // within 3 near of the piece (the ring's outer radius; the erosion only
    // reaches near), so growing by 3 near decides the same.
    const long long grow = std::min<long long>(3LL * near, (long long)std::max(h, w) + 1);
    const double threshold = std::max(DRAWN_MIN_DE, DRAWN_DE * de);

    for (int side = 0; side < 2; ++side) {
        const std::int32_t k = pair[(std::size_t)side], other = pair[(std::size_t)(1 - side)];
        const Mask& m = *masks[(std::size_t)side];
        if (m.height() != h || m.width() != w) throw core::ValueError("masks must cover the same box");
        const raster::Labels comp = raster::label(m, raster::Connectivity::Eight);
        const int n = comp.count;
        if (n == 0) continue;
        std::vector<long long> sizes((std::size_t)n + 1, 0), kept((std::size_t)n + 1, 0);
        for (std::size_t i = 0; i < comp.labels.size(); ++i) {
            const std::size_t c = (std::size_t)comp.labels[i];
            ++sizes[c];
            if (voted[i] == k) ++kept[c];
        }
        std::vector<int> lost;
        for (int c = 1; c <= n; ++c)
            if ((double)kept[(std::size_t)c] < DRAWN_SHARE * (double)sizes[(std::size_t)c]) lost.push_back(c);
        if (lost.empty()) continue;
        const std::vector<Box> objs = raster::find_objects(comp.labels, n);

        // Pieces to restore are collected first: every test reads `before`
        // and counts made before any restore.
        std::vector<std::pair<int, Box>> restore;
        std::vector<int> to_piece, to_out;
        for (int c : lost) {
            const Box& ob = objs[(std::size_t)c - 1];
            const Box sl = ob.grown((int)grow, h, w);
            if (detail::drawn_piece_differs(comp.labels.data(), (std::size_t)w, c, before, rgb, voted.box(), ob, other, near, grow, threshold,
                                            to_piece, to_out))
                restore.emplace_back(c, sl);
        }
        for (const auto& [c, sl] : restore)
            for (int y = sl.r0; y < sl.r1; ++y) {
                const std::int32_t* cr = comp.labels.row(y);
                std::int32_t* o = voted.row(y);
                for (int x = sl.c0; x < sl.c1; ++x)
                    if (cr[x] == c) o[x] = k;
            }
    }
}

}  // namespace velkin::tracing::cleanup
