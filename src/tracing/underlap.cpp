/*
 * Extends each region beneath the regions that come after it in the list, so that neighbours
 * overlap instead of merely touching. The list is walked from last to first while one
 * picture-sized mask collects the original pixels of the regions already passed; a region may grow
 * only into that mask, by at most the disc of radius r. With a positive margin, growth also keeps
 * its distance from pixels that belong neither to the region nor to a later one. Each processed
 * region gets a wider box and a mask to match.
 */
#include "tracing/underlap.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "core/errors.h"
#include "core/numeric.h"
#include "raster/distance.h"
#include "raster/morphology.h"

namespace velkin::tracing {

namespace {

// Box ends are exclusive, so r1 == H is allowed and an empty box passes. The copy and crop loops
// index without further checks and rely on this.
void check_region(const InkRegion& reg, int H, int W) {
    const raster::Box& b = reg.sl;
    if (b.r0 < 0 || b.c0 < 0 || b.r1 > H || b.c1 > W || b.r1 < b.r0 || b.c1 < b.c0)
        throw core::ValueError("region box lies outside the picture");
    if (reg.filled.height() != b.height() || reg.filled.width() != b.width() || reg.filled.channels() != 1)
        throw core::ValueError("region mask does not have its box's size");
}

bool any_set(const raster::Mask& m) {
    return std::any_of(m.vec().begin(), m.vec().end(), [](std::uint8_t v) { return v != 0; });
}

}  // namespace

std::vector<InkRegion> underlap_regions(std::vector<InkRegion> regions, std::array<int, 2> shape, int r,
                                        double margin) {
    // The last region has nothing after it to grow under, so a single region comes back as it is,
    // box included.
    if (r <= 0 || regions.size() < 2) return regions;
    const int H = shape[0], W = shape[1];
    if (H < 0 || W < 0) throw core::ValueError("negative picture size");
    for (const InkRegion& reg : regions) check_region(reg, H, W);

    const raster::Mask disk = raster::structure_disk(static_cast<double>(r));
    long long grow = r;
    if (margin > 0) {
        if (!std::isfinite(margin)) throw core::ValueError("underlap margin must be finite");
        // The frame must also show foreign pixels within the margin of the grown rim: r = 2 and
        // margin = 1.5 give 2 + 2 + 1 = 5.
        grow += core::to_int64_checked(std::ceil(margin)) + 1;
    }
    // Beyond the picture's size a wider frame changes nothing: every box is cut.
    grow = std::min<long long>(grow, (long long)H + (long long)W + 1);
    const int g = static_cast<int>(grow);

    raster::Mask covered_after(H, W);
    for (std::size_t idx = regions.size(); idx-- > 0;) {
        InkRegion& reg = regions[idx];
        const raster::Box& sl = reg.sl;
        const raster::Box wide{std::max(sl.r0 - g, 0), std::max(sl.c0 - g, 0), std::min(sl.r1 + g, H),
                               std::min(sl.c1 + g, W)};
        const int bh = wide.height(), bw = wide.width();
        // Offset of the old box in the wide one, smaller than g where the picture cut it: r0 = 2
        // with g = 5 gives oy = 2.
        const int oy = sl.r0 - wide.r0, ox = sl.c0 - wide.c0;

        raster::Mask big(bh, bw);
        for (int y = 0; y < sl.height(); ++y)
            for (int x = 0; x < sl.width(); ++x) big(oy + y, ox + x) = reg.filled(y, x) ? 1 : 0;
        const raster::Mask later = covered_after.crop(wide);

        raster::Mask mask = big;
        if (any_set(later)) {
            raster::Mask reach = raster::binary_dilation(big, disk);
            for (std::size_t i = 0; i < reach.size(); ++i) reach[i] = (reach[i] && later[i]) ? 1 : 0;
            if (margin > 0) {
                // `other`: neither this region nor a later one. Grown pixels keep
                // more than `margin` of clearance from it.
                raster::Mask not_other(bh, bw);
                bool has_other = false;
                for (std::size_t i = 0; i < not_other.size(); ++i) {
                    const bool other = !(big[i] || later[i]);
                    not_other[i] = other ? 0 : 1;
                    has_other = has_other || other;
                }
                // The distance is measured to the nearest zero pixel, so it means something only
                // if there is one.
                if (has_other) {
                    const raster::ImageD dist = raster::distance_transform_edt(not_other);
                    for (std::size_t i = 0; i < reach.size(); ++i)
                        if (reach[i] && !(dist[i] > margin)) reach[i] = 0;
                }
            }
            for (std::size_t i = 0; i < mask.size(); ++i) mask[i] = (mask[i] || reach[i]) ? 1 : 0;
        }

        // Later regions are counted with their own pixels, never their growth.
        for (int y = 0; y < bh; ++y) {
            std::uint8_t* dst = covered_after.row(wide.r0 + y) + wide.c0;
            const std::uint8_t* src = big.row(y);
            for (int x = 0; x < bw; ++x) dst[x] = (dst[x] || src[x]) ? 1 : 0;
        }
        // sl refers to this same box, so it is replaced only after its last use.
        reg.sl = wide;
        reg.filled = std::move(mask);
    }
    return regions;
}

}  // namespace velkin::tracing
