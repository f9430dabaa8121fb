// Shared pieces of the label-image cleanup passes: nearest-label refill, the
// box-confined opening, stable size ordering, mean colours of inks and
// pieces, piece thickness and rings, and whole-picture analyses that serve
// every ink at once (components of all inks in one component-id image, the
// solid body of every ink in one map).
//
// Label images follow the trace: int32 H x W, inks 0 .. n_ink - 1, the
// transparent label n_ink. Every helper that indexes a per-label array
// checks the label first; labels outside the range it is given are never
// counted and never indexed.
//
// The passes edit the caller's label image in place and say whether they
// changed it (a `bool` result). Where a pass would hand back "the same
// array, unchanged", it returns false and has not touched a pixel.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "core/interrupt.h"
#include "raster/image.h"
#include "tracing/palette/lab_image.h"

namespace velkin::tracing::cleanup {

using LabelImage = raster::ImageI;
using BodyMap = raster::Image<std::int16_t>;

// ---- refill and opening -----------------------------------------------------

// Gives every marked pixel of `unassigned` (same shape as lbl) the label of
// the nearest unmarked pixel (Euclidean distance between pixel centres; of
// equally near pixels the leftmost column, then the upper row, as the exact
// feature transform settles them). Unmarked pixels keep their labels. Works
// in place: a marked pixel only ever reads unmarked ones, so the result
// equals the one built in a fresh image. Small marked pieces are served by a
// search of a few square rings around each pixel; the whole-picture
// transform runs only when some marked pixel lies deeper.
// Returns false, leaving lbl untouched, when no pixel or every pixel is
// marked. A shape mismatch: ValueError.
bool _refill(LabelImage& lbl, const raster::Mask& unassigned);
// The same, told that every marked pixel lies inside `marked_box`: only
// that box is scanned for them.
bool _refill(LabelImage& lbl, const raster::Mask& unassigned, const raster::Box& marked_box);

namespace detail {
// The ring search of _refill: every marked pixel whose nearest unmarked
// pixel lies within max_reach pixels (Chebyshev) takes its label, blocks of
// rows side by side. Returns false when a marked pixel has none that near
// (other marked pixels may have taken their labels meanwhile).
bool refill_nearby(LabelImage& lbl, const raster::Mask& unassigned, int max_reach);
// The same over the marked pixels inside `marked` only.
bool refill_nearby(LabelImage& lbl, const raster::Mask& unassigned, int max_reach, const raster::Box& marked);

// The 4-neighbour pixel pairs of rows [r0, r1) of ids (width W, H rows) in
// one scan's order: per row across(p, p + 1), then down(p, p + W). Runs of
// 16 pairs of one value are passed over whole, so a visitor may be called
// for some pairs of equal values but is called for every differing one.
template <class Across, class Down>
void differing_pairs(const std::int32_t* ids, int H, int W, int r0, int r1, Across&& across, Down&& down) {
    auto differs16 = [](const std::int32_t* a, const std::int32_t* b) {
        std::int32_t d = 0;
        for (int t = 0; t < 16; ++t) d |= a[t] ^ b[t];
        return d != 0;
    };
    for (int r = r0; r < r1; ++r) {
        core::check_interrupt();
        const std::size_t row = (std::size_t)r * (std::size_t)W;
        int c = 0;
        for (; c + 16 < W; c += 16)
            if (differs16(ids + row + c, ids + row + c + 1))
                for (int x = c; x < c + 16; ++x) across(row + (std::size_t)x, row + (std::size_t)x + 1);
        for (; c + 1 < W; ++c) across(row + (std::size_t)c, row + (std::size_t)c + 1);
        if (r + 1 < H) {
            c = 0;
            for (; c + 16 <= W; c += 16)
                if (differs16(ids + row + c, ids + row + W + c))
                    for (int x = c; x < c + 16; ++x) down(row + (std::size_t)x, row + (std::size_t)W + (std::size_t)x);
            for (; c < W; ++c) down(row + (std::size_t)c, row + (std::size_t)W + (std::size_t)c);
        }
    }
}
}  // namespace detail

// The binary opening of `mask` by `structure` (origin at its centre),
// computed inside the mask's bounding box only, positions outside that box
// counting as unset; false everywhere else. A new mask of the input's shape.
raster::Mask _open(const raster::Mask& mask, const raster::Mask& structure);

// Sorts entries ascending by their `size` member with a stable sort: equal
// sizes keep the order in which they were appended.
template <class Entry>
void sort_by_size(std::vector<Entry>& entries) {
    std::stable_sort(entries.begin(), entries.end(),
                     [](const Entry& a, const Entry& b) { return a.size < b.size; });
}

// ---- colours ----------------------------------------------------------------

// A running per-channel sum of RGB values in double precision and its count.
struct RgbSum {
    double r = 0.0, g = 0.0, b = 0.0;
    long long n = 0;

    void add(const float* px) {
        r += px[0];
        g += px[1];
        b += px[2];
        ++n;
    }
    void add(const RgbSum& o) {
        r += o.r;
        g += o.g;
        b += o.b;
        n += o.n;
    }
    void sub(const RgbSum& o) {
        r -= o.r;
        g -= o.g;
        b -= o.b;
        n -= o.n;
    }
    // The mean, converted to float32 (0, 0, 0 for an empty sum).
    Rgb mean() const;
    // srgb_to_lab of mean(); (0, 0, 0) for an empty sum.
    Lab lab() const;
};

// Per-label sums of rgb (H x W x 3, same height and width as lbl) over the
// pixels of each label 0 .. n_labels - 1; other labels are left out.
std::vector<RgbSum> label_rgb_sums(const LabelImage& lbl, const raster::ImageF& rgb, int n_labels);

// Label colour sums of one colour picture kept while a scope lasts (the
// clean-up of one trace; the picture must not change meanwhile): while a
// Use is alive on this thread, label_rgb_sums of that picture remembers its
// last answer with the label image's runs (value and end of every run of
// equal values in raster order, which spell out the whole image) and hands
// it out again when the label count and every run are the same. Checking
// the runs reads the labels only, not the colours.
// When every colour value of the picture is a whole number in [0, 2^24)
// (those of 8-bit pictures are), every sum is exact whatever the order of
// its additions, so a later call only moves the colours of the stretches
// whose labels changed from one sum to another: the very sums a fresh scan
// would make.
class LabelSumCache {
public:
    class Use {
    public:
        Use(LabelSumCache& cache, const raster::ImageF& rgb);
        ~Use();
        Use(const Use&) = delete;
        Use& operator=(const Use&) = delete;

    private:
        LabelSumCache* outer_;
    };

    struct Run {
        std::int32_t v;
        std::size_t end;
    };
    const float* rgb = nullptr;
    int height = 0, width = 0, n_labels = 0;
    bool made = false;
    signed char whole = -1;  // the picture's values whole (1) or not (0); -1: not known yet
    std::vector<Run> runs;
    std::vector<RgbSum> sums;
};

// The sum of rgb over the set pixels of `own`, a mask over `box`.
RgbSum masked_rgb_sum(const raster::ImageF& rgb, const raster::Box& box, const raster::Mask& own);

// CIE76 distance of two float32 L*a*b* colours, computed in float32 (as an
// array norm of float32 values is) and widened to double.
double lab_distance_f32(const Lab& a, const Lab& b);

// ---- geometry of one piece --------------------------------------------------

// 2.0 x the largest Euclidean distance from a set pixel of `own` to the
// nearest unset pixel, with one unset pixel added on every side (the
// picture's edge counts as outside): 2.0 for a single pixel or a line one or
// two pixels wide, 4.0 for three pixels wide. 0.0 for an empty mask.
double thickness(const raster::Mask& own);

// The 3 x 3 dilation of `own` inside its own extent, minus `own`: the
// 8-neighbours of the set pixels that lie inside the mask's box.
raster::Mask ring_of(const raster::Mask& own);

// The dilation of `own` by `structure` inside its own extent, minus `own`.
raster::Mask band_of(const raster::Mask& own, const raster::Mask& structure);

// ---- analyses of the whole label image ---------------------------------------

// The end of the run of equal values that starts at x: the first index
// after x, below n, whose value differs from row[x], or n. Eight values at
// a time while the run lasts.
inline int same_run_end(const std::int32_t* row, int x, int n) {
    typedef std::int32_t I4 __attribute__((vector_size(16)));
    const std::int32_t v = row[x];
    const I4 want = {v, v, v, v};
    int e = x + 1;
    for (; e + 8 <= n; e += 8) {
        I4 a, b;
        std::memcpy(&a, row + e, sizeof a);
        std::memcpy(&b, row + e + 4, sizeof b);
        const I4 d = (a ^ want) | (b ^ want);
        std::uint64_t w[2];
        std::memcpy(w, &d, sizeof w);
        if ((w[0] | w[1]) != 0) break;
    }
    while (e < n && row[e] == v) ++e;
    return e;
}

// The bounding box of every label 0 .. n_labels - 1 (an empty Box{} for a
// label without pixels); other labels are left out. One scan.
std::vector<raster::Box> label_boxes(const LabelImage& lbl, int n_labels);
// Takes the run [c, e) of row r into `box`, rows coming in increasing order;
// `seen` says whether the box has had its first run yet.
inline void take_run(raster::Box& box, char& seen, int r, int c, int e) {
    if (!seen) {
        seen = 1;
        box = raster::Box{r, c, r + 1, e};
        return;
    }
    box.r1 = r + 1;
    box.c0 = std::min(box.c0, c);
    box.c1 = std::max(box.c1, e);
}

// The 8-connected components of every label 0 .. n_labels - 1 at once, in
// one component-id image (neighbours join only when their labels are equal,
// so components of different labels never share a number).
// Components are numbered 1 .. count in raster order of their first pixel,
// so within one label the numbers follow that label's own raster order.
// Pixels of other labels get 0.
struct Components {
    raster::ImageI id;                 // H x W, 0 = no component
    int count = 0;
    std::vector<std::int32_t> label;   // label[c - 1]: the label of component c
    std::vector<long long> size;       // size[c - 1]: its pixel count
    std::vector<raster::Box> box;      // box[c - 1]: its bounding box
};
Components label_components(const LabelImage& lbl, int n_labels);
// The same into `out`, reusing its id image when it has lbl's shape.
void label_components(const LabelImage& lbl, int n_labels, Components& out);
// out(p) = 1 where p lies in a component (as label_components finds them)
// of at most max_size pixels, else 0; out is reused when it has lbl's shape.
void mark_small_components(const LabelImage& lbl, int n_labels, double max_size, raster::Mask& out);
// label_components of the image that keeps lbl(p) where it is a label
// 0 .. n_labels - 1 and body(p) < 0 or island(p) is set (island may be
// null), and -1 elsewhere, without building that image. Shapes must match
// (ValueError otherwise).
void label_loose_components(const LabelImage& lbl, int n_labels, const BodyMap& body, const raster::Mask* island,
                            Components& out);

// The components (as label_components finds them) of fewer than `below`
// pixels, in the order of components_by_label, each with its row runs in
// raster order.
struct ComponentRun {
    int r, c0, c1;  // row, columns [c0, c1)
};
struct SmallComponent {
    std::int32_t label = 0;
    long long size = 0;
    raster::Box box;
    std::vector<ComponentRun> runs;
};
void small_components(const LabelImage& lbl, int n_labels, long long below, std::vector<SmallComponent>& out);

// The components of label_loose_components (any size), in the order of
// components_by_label, each with its row runs in raster order; no id image.
void loose_components(const LabelImage& lbl, int n_labels, const BodyMap& body, const raster::Mask* island,
                      std::vector<SmallComponent>& out);

// Component numbers ordered by (label ascending, component number
// ascending): the collection order of the passes.
std::vector<int> components_by_label(const Components& comps);

// The solid body of every label 0 .. n_labels - 1 at once: body(p) = lbl(p)
// where p lies in the opening of that label's mask by `structure` (pixels
// outside the picture counting as unset), -1 elsewhere. The opening of a
// mask is a subset of it, so one map holds all of them. n_labels must fit
// int16 (ValueError otherwise).
BodyMap solid_bodies(const LabelImage& lbl, int n_labels, const raster::Mask& structure);

// Recomputes `body` (solid_bodies of lbl by the same structure) inside
// `region` only, after labels changed. A pixel's entry depends on the labels
// within twice the element's reach of it, so a region holding every changed
// pixel grown by that much leaves the map exactly as a full recomputation
// would. A map of another shape: ValueError.
void refresh_solid_bodies(const LabelImage& lbl, int n_labels, const raster::Mask& structure, BodyMap& body,
                          const raster::Box& region);

// The tiles of the picture where labels changed, to refresh a solid-body
// map only where it can have changed: touch() every changed pixel, then
// refresh() recomputes the map on every tile within `reach` pixels of a
// touched one (pass twice the element's reach) and forgets the marks.
class DirtyTiles {
public:
    DirtyTiles(int height, int width, int reach);
    // (r, c) must lie inside the picture.
    void touch(int r, int c) { mark_[(std::size_t)(r / tile_) * gw_ + (std::size_t)(c / tile_)] = 1; }
    bool any() const;
    void refresh(const LabelImage& lbl, int n_labels, const raster::Mask& structure, BodyMap& body);
    // A refresh changes the map only within this many rows (and columns) of
    // a touched pixel.
    int margin() const { return ((reach_ + tile_ - 1) / tile_ + 1) * tile_; }

private:
    int h_, w_, tile_, reach_, gh_, gw_;
    std::vector<char> mark_;
};

}  // namespace velkin::tracing::cleanup
