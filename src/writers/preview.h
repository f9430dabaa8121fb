// Raster previews of a drawing: the anti-aliased renderer, its coverage
// rasteriser and outline flattening, the preview scale and the JPEG and TIFF
// encoders.
//
// The renderer draws exactly the geometry of the SVG file: every subpath goes
// through the quantised commands of pathdata.h, the subpaths that draw
// nothing are left out, and a shape with more than one drawing subpath is
// filled even-odd (nonzero otherwise). Coverage is sampled on SUBROWS lines
// per pixel row and measured exactly along each line; compositing is
// source-over on the 8-bit sRGB values.
//
// Everything here is pure; any thread may call it.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/shapes.h"
#include "raster/image.h"

namespace velkin::writers {

inline constexpr int SUBROWS = 8;                  // sample lines per pixel row
inline constexpr double FLAT_TOL = 0.1;            // curve flatness, preview pixels
inline constexpr int BAND = 64;                    // rows per rasterising band
inline constexpr double PREVIEW_MP = 16.0;         // JPEG preview budget, megapixels
inline constexpr int MAX_SIDE = 8000;              // JPEG preview longest side
inline constexpr double EPS_PREVIEW_MP = 1.0;      // EPS TIFF preview budget
inline constexpr int EPS_PREVIEW_SIDE = 16384;     // EPS TIFF preview longest side
inline constexpr int QUALITY = 95;                 // JPEG quality

// One directed polygon edge in preview pixels (y downwards).
struct Edge {
    double x0 = 0.0, y0 = 0.0, x1 = 0.0, y1 = 0.0;
    friend bool operator==(const Edge&, const Edge&) = default;
};
using EdgeList = std::vector<Edge>;

// Preview pixels per artboard unit: the smaller of sqrt(mp * 1e6 / (w h))
// and max_side / max(w, h). A zero width or height: ZeroDivisionError.
double preview_scale(double width, double height, double mp = PREVIEW_MP, int max_side = MAX_SIDE);

// The closed rings of the drawing subpaths in preview pixels: the quantised
// commands walked in exact integer hundredths, times scale / 100, cubics
// flattened into n = min(512, max(1, ceil(sqrt(0.75 dd / FLAT_TOL)))) pieces
// (Wang's bound). Every ring ends with the edge back to its first vertex
// (of zero length when the path returns to its start); rings and edges keep
// the path's order and direction.
EdgeList _polylines(std::span<const Subpath> subpaths, double scale);

// Coverage (0..1) of the w x h pixel box at image column x0, row y0 by the
// polygons of `edges` under the even-odd or the nonzero rule, row-major
// h x w. Callers pass every edge that overlaps the box's rows.
std::vector<float> _coverage(std::span<const Edge> edges, bool evenodd, int x0, int y0, int w, int h);

// The shapes painted in order over `background` into an 8-bit RGB image of
// max(1, round(width scale)) x max(1, round(height scale)) pixels (halves to
// even). A shape that paints nothing never has its fill read; any other
// fill must be "#" and six hexadecimal digits (ValueError).
raster::Image<std::uint8_t> render(std::span<const SvgShape> shapes, double width, double height, double scale,
                                   std::array<std::uint8_t, 3> background = {255, 255, 255});

// An sRGB ICC profile, or none when it cannot be built. Never raises.
std::optional<std::vector<std::uint8_t>> _srgb_icc();

// JPEG at `quality`, 4:4:4, optimised Huffman tables, 300 dpi, with the sRGB
// profile when there is one.
std::vector<std::uint8_t> jpeg_bytes(const raster::Image<std::uint8_t>& img, int quality = QUALITY);

// Uncompressed 8-bit RGB TIFF at 72 dpi.
std::vector<std::uint8_t> tiff_bytes(const raster::Image<std::uint8_t>& img);

}  // namespace velkin::writers
