// Soft-border merge: touching regions of near colours whose common border is
// a soft gradient in the picture, not an edge, become one group that takes
// the ink of its largest region.
#pragma once

#include "raster/image.h"
#include "tracing/cleanup/common.h"
#include "tracing/constants.h"

namespace velkin::tracing::cleanup {

// Regions are the 8-connected pieces of every ink 0 .. n_ink - 1. Along the
// border of two touching regions (4-neighbour pixel pairs) the local colour
// range over a win x win square (win = max(3, round-half-even(window) | 1))
// is taken at both pixels of a pair, the larger kept; the border's median
// (the upper middle value of an even count) divided by the larger per-channel
// difference of the two regions' mean colours (at least 1.0) is its share.
// Borders of at least max(1, min_border) pairs with share >= soft are crisp;
// shorter ones are never judged. Pairs with share < soft whose mean colours
// lie closer than max_de in L*a*b* join, softest first (equal shares in
// order of the smaller, then the larger region number), unless the two
// groups already meet along a crisp border. Each group then takes the ink of
// its largest region (of equal sizes, the one numbered last).
// Pixels of other labels (the transparent label) never change.
// Edits lbl in place; returns false, with lbl untouched, when soft <= 0,
// n_ink < 2 or no region changes ink. rgb: H x W x 3, else ValueError.
bool merge_soft_borders(LabelImage& lbl, const raster::ImageF& rgb, int n_ink, double window, double soft,
                        double max_de = SOFT_MERGE_DE, double min_border = 8.0);

// The local colour range of one picture over one window, made when first
// asked for and handed out again after, so that the passes run one after
// another over the same unchanged picture (the soft-border merge and the
// outline evening) make it once. Asked for another picture or window, it is
// made anew. While a Use of it lives, those passes on that thread take their
// range from it; without one each makes its own.
class RangeCache {
public:
    class Use {
    public:
        explicit Use(RangeCache& cache);
        ~Use();
        Use(const Use&) = delete;
        Use& operator=(const Use&) = delete;

    private:
        RangeCache* outer_;
    };

    const raster::ImageF& get(const raster::ImageF& rgb, int win);

private:
    const float* data_ = nullptr;
    int height_ = 0, width_ = 0, win_ = 0;
    bool made_ = false;
    raster::ImageF range_;
};

namespace detail {
// The odd window side: max(3, m | 1), m = window rounded half to even
// (values beyond the picture-sized range are clamped, NaN gives 3).
int odd_window(double window);

// local_range(rgb, win), from the cache in use on this thread if there is
// one, else made into `own`.
const raster::ImageF& shared_local_range(const raster::ImageF& rgb, int win, raster::ImageF& own);
}  // namespace detail

}  // namespace velkin::tracing::cleanup
