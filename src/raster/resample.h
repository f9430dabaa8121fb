// Separable resampling of 8-bit pictures (any channel count): bicubic
// (a = -0.5, two source pixels to each side) and Lanczos with three lobes.
// Output pixel centres map to (i + 0.5) / scale in source pixel units; when
// reducing, the filter's support widens by the reduction factor; taps beyond
// the border are dropped and the remaining weights rescaled to sum to 1.
// Results are rounded (halves to even) and limited to 0..255.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "raster/image.h"

namespace velkin::raster {

enum class ResampleFilter { Bicubic, Lanczos3 };

Image<std::uint8_t> resample(const Image<std::uint8_t>& src, int out_width, int out_height,
                             ResampleFilter filter);

namespace detail {
// For each output coordinate along one axis: the first source index, the
// number of taps and their weights (`stride` slots per coordinate).
struct ResampleTaps {
    std::vector<int> first;
    std::vector<int> count;
    std::vector<double> weights;
    int stride = 0;
    // keeps[i]: coordinate i's sum is exactly v for taps that all read the
    // same whole value v in 0..255 (tried on all of them); such taps need no
    // sum then.
    std::vector<std::uint8_t> keeps;
    // How the wide horizontal pass makes coordinate i, in its order: 0 over
    // other than four taps; 1 alone (2 keeping whole values); 3 with i + 1
    // over the same four taps (4 both keeping whole values), i + 1 then
    // skipped.
    std::vector<std::uint8_t> kind;
};
}  // namespace detail

// resample() a block of output rows at a time, keeping only the few source
// rows their taps reach: rows(i0, i1, out) writes output rows [i0, i1)
// (out_width x channels bytes each, back to back) with the very values
// resample() gives them. It only reads the source, which must outlive it, so
// blocks may be made side by side. Arguments as resample() (ValueError);
// rows outside [0, height) or i0 > i1: ValueError.
class RowResampler {
public:
    RowResampler(const Image<std::uint8_t>& src, int out_width, int out_height, ResampleFilter filter);
    RowResampler(Image<std::uint8_t>&& src, int out_width, int out_height, ResampleFilter filter) = delete;
    // The same over a source held elsewhere: `height` rows of width x
    // channels bytes each, back to back at `data`.
    RowResampler(const std::uint8_t* data, int height, int width, int channels, int out_width, int out_height,
                 ResampleFilter filter);

    int width() const { return out_w_; }
    int height() const { return out_h_; }
    int channels() const { return ch_; }
    void rows(int i0, int i1, std::uint8_t* out) const;
    // The same rows in increasing order, each handed to emit(i, row) as soon
    // as it is made (the row is valid only during the call).
    void rows(int i0, int i1, const std::function<void(int, const std::uint8_t*)>& emit) const;

private:
    template <class Emit>
    void stream(int i0, int i1, Emit&& emit) const;

    const std::uint8_t* src_;
    int in_h_, in_w_, ch_;
    int out_w_, out_h_;
    detail::ResampleTaps tx_, ty_;
};

}  // namespace velkin::raster
