// Exact Euclidean feature transform (Maurer, Qi and Raghavan), 2-D.
//
// Pass 1, along the columns: the nearest zero pixel of each pixel's own
// column (the upper one on a tie), found by one sweep down and one sweep up
// over whole rows. Pass 2, along each row: among those column candidates the
// nearest one, through the lower envelope of the candidates' distance
// parabolas; a candidate leaves the envelope only when it is strictly hidden,
// and on the scan the earlier (left) candidate is kept on equal distances.
// All arithmetic is on whole numbers (exact in 64 bits).
#include "raster/distance.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "core/parallel.h"

namespace velkin::raster {

namespace {

void check_mask(const Mask& m) {
    if (m.channels() != 1) throw core::ValueError("distance transform needs a one-channel mask");
}

// A picture this small is not worth sharing out among threads.
bool small(const Mask& m) { return (std::size_t)m.height() * (std::size_t)m.width() < ((std::size_t)1 << 17); }

// rows(r, c) = row of the nearest zero pixel in column c, or -1 when the
// column has none. Columns are independent: strips of them run side by side,
// each sweeping down and up over its own columns of every row.
void column_pass(const Mask& m, ImageI& rows) {
    const int h = m.height(), w = m.width();
    rows = ImageI(h, w, 1, unfilled);  // every entry is written by the sweep down
    core::parallel_blocks((std::size_t)w, small(m) ? (std::size_t)w : 64, [&](std::size_t b0, std::size_t b1) {
        const int c0 = (int)b0, c1 = (int)b1;
        std::vector<std::int32_t> last((std::size_t)(c1 - c0), -1);
        std::int32_t* lt = last.data() - c0;
        for (int r = 0; r < h; ++r) {
            const std::uint8_t* src = m.row(r);
            std::int32_t* dst = rows.row(r);
            for (int c = c0; c < c1; ++c) {
                if (!src[c]) lt[c] = r;
                dst[c] = lt[c];
            }
        }
        std::fill(last.begin(), last.end(), -1);
        for (int r = h - 1; r >= 0; --r) {
            const std::uint8_t* src = m.row(r);
            std::int32_t* dst = rows.row(r);
            for (int c = c0; c < c1; ++c) {
                if (!src[c]) lt[c] = r;
                const std::int32_t up = dst[c], down = lt[c];
                if (up < 0 || (down >= 0 && down - r < r - up)) dst[c] = down;
            }
        }
    });
}

void transform(const Mask& m, ImageD* dist, ImageI* rows_out, ImageI* cols_out) {
    check_mask(m);
    const int h = m.height(), w = m.width();
    ImageI rows;
    column_pass(m, rows);
    // Every entry of both is written by the row passes below.
    if (dist) *dist = ImageD(h, w, 1, unfilled);
    if (cols_out) *cols_out = ImageI(h, w, 1, unfilled);
    const double inf = std::numeric_limits<double>::infinity();
    // Rows are independent once the column pass is done.
    core::parallel_blocks((std::size_t)h, small(m) ? (std::size_t)h : 8, [&](std::size_t b0, std::size_t b1) {
        std::vector<std::int32_t> fr(w), g(w), best(w);
        for (int r = (int)b0; r < (int)b1; ++r) {
            std::int32_t* row = rows.row(r);
            std::copy(row, row + w, fr.begin());
            const bool any = detail::nearest_in_row(r, fr.data(), w, g.data(), best.data());
            if (!any) {  // no zero pixel anywhere
                for (int c = 0; c < w; ++c) {
                    row[c] = -1;
                    if (cols_out) (*cols_out)(r, c) = -1;
                    if (dist) (*dist)(r, c) = inf;
                }
                continue;
            }
            for (int c = 0; c < w; ++c) {
                const std::int32_t fc = best[c], f_r = fr[fc];
                row[c] = f_r;
                if (cols_out) (*cols_out)(r, c) = fc;
                if (dist) {
                    const double dr = (double)(f_r - r), dc = (double)(fc - c);
                    (*dist)(r, c) = std::sqrt(dr * dr + dc * dc);
                }
            }
        }
    });
    if (rows_out) *rows_out = std::move(rows);
}

}  // namespace

ImageD distance_transform_edt(const Mask& m) {
    ImageD dist;
    transform(m, &dist, nullptr, nullptr);
    return dist;
}

FeatureTransform distance_transform_edt_indices(const Mask& m, bool with_distance) {
    FeatureTransform ft;
    transform(m, with_distance ? &ft.distance : nullptr, &ft.rows, &ft.cols);
    return ft;
}

bool detail::nearest_in_row(int r, const std::int32_t* fr, int w, std::int32_t* g, std::int32_t* best) {
    auto sq = [](long long v) { return v * v; };
    int l = -1;
    for (int i = 0; i < w; ++i) {
        if (fr[i] < 0) continue;
        const long long w_r = sq((long long)fr[i] - r);
        while (l >= 1) {
            const int i1 = g[l], i2 = g[l - 1];
            const long long a = i1 - i2, b = (long long)i - i1, c = a + b;
            const long long u_r = sq((long long)fr[i2] - r), v_r = sq((long long)fr[i1] - r);
            if (c * v_r - b * u_r - a * w_r - a * b * c <= 0) break;
            --l;
        }
        g[++l] = i;
    }
    const int max_l = l;
    if (max_l < 0) return false;
    l = 0;
    for (int i = 0; i < w; ++i) {
        long long d1 = sq((long long)fr[g[l]] - r) + sq((long long)g[l] - i);
        while (l < max_l) {
            const long long d2 = sq((long long)fr[g[l + 1]] - r) + sq((long long)g[l + 1] - i);
            if (d1 <= d2) break;
            d1 = d2;
            ++l;
        }
        best[i] = g[l];
    }
    return true;
}

}  // namespace velkin::raster
