// Linear and rank filters: Gaussian (2-D separable and 1-D along chains),
// square minimum / maximum filters and the 1-D moving average.
//
// The semantics follow scipy.ndimage (gaussian_filter, gaussian_filter1d,
// minimum_filter, maximum_filter, uniform_filter1d) exactly, because the
// tracer's decisions hang on strict comparisons of their results:
// - Gaussian: radius R = int(4 sigma + 0.5), weights exp(-x^2 / (2 sigma^2))
//   at the integer offsets -R..R, normalised to sum 1; each output value is
//   computed in double as w0 x[i] + sum over k = R..1 of (x[i-k] + x[i+k]) w_k
//   (the order scipy uses) and stored in the output type. The 2-D filter runs
//   along the columns first, stores that intermediate in the output type,
//   then along the rows.
// - Borders: Constant (0 beyond the ends), Nearest (the end sample repeats),
//   Wrap (the line is periodic, also when the kernel is longer than the
//   line: a sample counts once for every tap that lands on it). Where a
//   kernel much longer than its line would cost more than 65536 taps per
//   line, the taps are folded onto the line first (Wrap: the weights of all
//   taps that land on the same sample are summed; Nearest: the tails are
//   summed onto the end samples; Constant: the taps beyond the ends drop
//   out), so the cost stays at about n x min(n, 2R + 1); only then the sums
//   may differ from scipy's in the last bits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/shapes.h"
#include "raster/image.h"

namespace velkin::raster {

enum class BorderMode {
    Constant,  // samples beyond the ends are 0 (or the given cval)
    Nearest,   // the end sample repeats: a a a | a b c d | d d d
    Wrap,      // periodic: b c d | a b c d | a b c
};

// ---------------------------------------------------------------- Gaussian

// int(4 sigma + 0.5). Throws ValueError for a negative or non-finite sigma
// and MemoryError for a radius beyond 2^27 taps.
int gaussian_radius(double sigma);

// The 2R + 1 normalised weights for the offsets -R..R (index k + R for
// offset k). sigma must be > 0.
std::vector<double> gaussian_kernel(double sigma);

// 1-D Gaussian of n samples read at in[i * in_stride], written to
// out[i * out_stride]. in and out may be the same array (same stride).
// sigma <= 1e-15 copies the samples (scipy skips such an axis).
void gaussian_filter1d(const double* in, std::ptrdiff_t in_stride, double* out, std::ptrdiff_t out_stride,
                       int n, double sigma, BorderMode mode);

std::vector<double> gaussian_filter1d(const std::vector<double>& x, double sigma, BorderMode mode);

// A point chain (N x 2): the x column and the y column filtered on their own.
std::vector<Point> gaussian_filter1d(const std::vector<Point>& chain, double sigma, BorderMode mode);

// 2-D Gaussian of every channel with the same sigma on both axes (columns
// first, then rows; channels are not mixed). `out` is resized to the input's
// shape; it may be the input itself. To filter a region, crop its box first.
void gaussian_filter(const ImageF& in, ImageF& out, double sigma, BorderMode mode);
void gaussian_filter(const ImageD& in, ImageD& out, double sigma, BorderMode mode);
// A 0/1 mask taken as 0.0 / 1.0 samples, filtered into float32 or float64.
void gaussian_filter(const Mask& in, ImageF& out, double sigma, BorderMode mode);
void gaussian_filter(const Mask& in, ImageD& out, double sigma, BorderMode mode);
// float32 samples, computed and kept in float64 (intermediate included).
void gaussian_filter(const ImageF& in, ImageD& out, double sigma, BorderMode mode);

ImageF gaussian_filter(const ImageF& in, double sigma, BorderMode mode);
ImageD gaussian_filter(const ImageD& in, double sigma, BorderMode mode);

// ------------------------------------------------- minimum / maximum filters

// Minimum (maximum) over the size x size window of every pixel, the window
// cut to the picture (scipy's mode 'nearest' gives the same). An odd window
// is centred; an even one spans size / 2 pixels before the pixel (up, left)
// and size / 2 - 1 after it (down, right), scipy's default origin. Channels
// are filtered on their own. Linear time in the pixels whatever the size.
// Throws ValueError for size < 1. Samples must not be NaN.
// Instantiated for std::uint8_t, std::int32_t, float and double.
template <class T>
Image<T> minimum_filter(const Image<T>& in, int size);
template <class T>
Image<T> maximum_filter(const Image<T>& in, int size);

// The same over a size-long window along one line of n samples (strides in
// elements); in and out may be the same array (same stride).
template <class T>
void minimum_filter1d(const T* in, std::ptrdiff_t in_stride, T* out, std::ptrdiff_t out_stride, int n, int size);
template <class T>
void maximum_filter1d(const T* in, std::ptrdiff_t in_stride, T* out, std::ptrdiff_t out_stride, int n, int size);

// ---------------------------------------------------------- moving average

// scipy.ndimage.uniform_filter1d: out[i] = the mean of the `size` samples at
// i - size / 2 .. i - size / 2 + size - 1 (an even window reaches one further
// back than forward), the samples beyond the ends given by `mode` (cval for
// Constant). Wrap is periodic also for windows longer than the line: a sample
// counts once for every time the window passes over it. Computed as scipy
// does: a running sum in double, divided by size for each output. in and out
// may be the same array (same stride). Throws ValueError for size < 1.
void uniform_filter1d(const double* in, std::ptrdiff_t in_stride, double* out, std::ptrdiff_t out_stride,
                      int n, int size, BorderMode mode, double cval = 0.0);

std::vector<double> uniform_filter1d(const std::vector<double>& x, int size, BorderMode mode, double cval = 0.0);

}  // namespace velkin::raster
