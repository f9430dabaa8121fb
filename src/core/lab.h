// Colour conversion to CIE L*a*b* (D65, sRGB primaries) and the small colour
// helpers the palette, the labels, the cleanup passes, the colour listing and
// the recolouring share. The same work on whole pictures is
// tracing/palette/lab_image.h.
//
// All L*a*b* work is single precision: the input is taken as float32, every
// step of the conversion is float32 arithmetic with float32 constants, and the
// result is float32. Colour difference is the Euclidean (CIE76) distance.
#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <vector>

namespace velkin::core {

// One colour as (L*, a*, b*), float32.
using Lab = std::array<float, 3>;
// One colour as (L*, a*, b*) in double precision (working values of the
// clustering; they always start as float32 values).
using Lab64 = std::array<double, 3>;
// One RGB colour on the 0..255 scale.
using Rgb = std::array<float, 3>;

// sRGB components on the 0..255 scale to L*a*b*:
//   c / 255, the sRGB transfer function (strict > 0.04045 takes the power
//   segment), the four-decimal IEC 61966-2-1 matrix, the D65 white
//   (0.95047, 1, 1.08883), f(t) = cbrt(t) for t > 0.008856 (strict), else
//   7.787 t + 16/116; L* = 116 f(Y) - 16, a* = 500 (f(X) - f(Y)),
//   b* = 200 (f(Y) - f(Z)).
// Values outside 0..255 are neither clipped nor rejected. White comes out as
// (100, ~0.005, ~-0.010), not exactly neutral: the matrix rows sum to
// 0.9505 / 1 / 1.089 against the white point 0.95047 / 1 / 1.08883.
Lab srgb_to_lab(float r, float g, float b);
inline Lab srgb_to_lab(const Rgb& rgb) { return srgb_to_lab(rgb[0], rgb[1], rgb[2]); }

// The two halves of that conversion: the transfer function of one component
// (c / 255, then the power or the linear segment) and the rest from the
// three linear components. linear_to_lab(srgb_linearise(r), srgb_linearise(g),
// srgb_linearise(b)) is srgb_to_lab(r, g, b) to the bit.
float srgb_linearise(float v);
Lab linear_to_lab(float r, float g, float b);

// n interleaved colours (3n floats) into 3n floats; `lab` may be `rgb`.
// Large batches are converted in pieces side by side.
void srgb_to_lab(const float* rgb, float* lab, std::size_t n);

// Every colour of a list.
std::vector<Lab> srgb_to_lab(std::span<const Rgb> rgb);

// Colour difference (CIE76), in double precision.
double delta_e(const Lab& a, const Lab& b);
double delta_e(const Lab64& a, const Lab64& b);

inline Lab64 to_lab64(const Lab& c) { return {(double)c[0], (double)c[1], (double)c[2]}; }
inline Lab to_lab32(const Lab64& c) { return {(float)c[0], (float)c[1], (float)c[2]}; }

}  // namespace velkin::core
