/*
 * Folds inks of similar mean colour together by working on a small table of counts and means, not
 * on the picture. One scan fills the table, then each round converts the means of the remaining
 * inks to L*a*b*, finds the closest pair and joins it, until no pair is below max_de. The joins
 * are recorded in target, and the labels are rewritten from it in one sweep at the end.
 */
#include "tracing/cleanup/near_inks.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "core/parallel.h"
#include "tracing/palette/lab_image.h"

namespace velkin::tracing::cleanup {

bool merge_near_inks(LabelImage& lbl, const raster::ImageF& rgb, int n_ink, double max_de) {
    if (!(max_de > 0.0)) return false;
    if (n_ink < 2) return false;
    if (rgb.height() != lbl.height() || rgb.width() != lbl.width() || rgb.channels() != 3)
        throw core::ValueError("colour picture must be H x W x 3 like the label image");

    const std::size_t k = (std::size_t)n_ink;
    std::vector<double> count(k, 0.0);
    std::vector<double> mean(3 * k, 0.0);
    {
        // Each ink's sum runs over its pixels in raster order.
        const std::vector<RgbSum> sums = label_rgb_sums(lbl, rgb, n_ink);
        for (std::size_t j = 0; j < k; ++j) {
            count[j] = (double)sums[j].n;
            mean[3 * j] = sums[j].r;
            mean[3 * j + 1] = sums[j].g;
            mean[3 * j + 2] = sums[j].b;
            // An ink without pixels divides by 1 instead of 0; it starts out not alive, so its
            // zero mean is never compared.
            const double div = std::max(count[j], 1.0);
            for (int c = 0; c < 3; ++c) mean[3 * j + (std::size_t)c] /= div;
        }
    }

    std::vector<std::int32_t> target(k);
    std::vector<char> alive(k);
    for (std::size_t j = 0; j < k; ++j) {
        target[j] = (std::int32_t)j;
        alive[j] = count[j] > 0.0;
    }
    bool merged = false;

    std::vector<std::size_t> idx;
    std::vector<float> rgbf, lab;
    // Each round either stops or retires one ink, so there are at most k - 1 joins.
    for (;;) {
        idx.clear();
        for (std::size_t j = 0; j < k; ++j)
            if (alive[j]) idx.push_back(j);
        const std::size_t m = idx.size();
        if (m < 2) break;
        rgbf.resize(3 * m);
        lab.resize(3 * m);
        for (std::size_t a = 0; a < m; ++a)
            for (int c = 0; c < 3; ++c) rgbf[3 * a + (std::size_t)c] = (float)mean[3 * idx[a] + (std::size_t)c];
        srgb_to_lab(rgbf.data(), lab.data(), m);

        // The first smallest distance in row-major order lies in the upper
        // triangle: its mirror image comes later.
        double best = std::numeric_limits<double>::infinity();
        std::size_t ba = 0, bb = 0;
        bool found = false;
        for (std::size_t a = 0; a < m; ++a) {
            for (std::size_t b = a + 1; b < m; ++b) {
                const double d0 = (double)lab[3 * a] - (double)lab[3 * b];
                const double d1 = (double)lab[3 * a + 1] - (double)lab[3 * b + 1];
                const double d2 = (double)lab[3 * a + 2] - (double)lab[3 * b + 2];
                const double d = std::sqrt(d0 * d0 + d1 * d1 + d2 * d2);
                // The strict comparison keeps the first of equally close pairs, and idx is
                // ascending, so lower indices win.
                if (!found || d < best) {
                    best = d;
                    ba = a;
                    bb = b;
                    found = true;
                }
            }
        }
        if (!found || !(best < max_de)) break;

        std::size_t keep = idx[ba], gone = idx[bb];
        // On equal counts nothing is swapped and the lower index survives.
        if (!(count[keep] >= count[gone])) std::swap(keep, gone);
        const double both = count[keep] + count[gone];
        for (int c = 0; c < 3; ++c) {
            double& mk = mean[3 * keep + (std::size_t)c];
            // Weighting by pixel count gives the mean of all pixels together: 30 pixels at 100 and
            // 10 at 140 make 110. count[keep] must still hold the old count here.
            mk = (mk * count[keep] + mean[3 * gone + (std::size_t)c] * count[gone]) / both;
        }
        count[keep] = both;
        alive[gone] = 0;
        // Redirecting earlier joins too keeps target one step deep: after 2 goes to 1 and 1 to 0,
        // both entries read 0.
        for (std::size_t j = 0; j < k; ++j)
            if (target[j] == (std::int32_t)gone) target[j] = (std::int32_t)keep;
        merged = true;
    }
    if (!merged) return false;

    core::parallel_blocks(lbl.size(), (std::size_t)1 << 16, [&](std::size_t i0, std::size_t i1) {
        for (std::size_t i = i0; i < i1; ++i) {
            const std::int32_t v = lbl[i];
            // The range test keeps transparent and other outside labels from indexing target.
            if (v >= 0 && v < n_ink) lbl[i] = target[(std::size_t)v];
        }
    });
    return true;
}

}  // namespace velkin::tracing::cleanup
