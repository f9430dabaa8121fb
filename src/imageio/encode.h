// Picture encoders, writing to memory, and the sRGB colour profile.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "raster/image.h"

namespace velkin::imageio {

// 8-bit PNG of a grey (1), grey+alpha (2), RGB (3) or RGBA (4) channel
// picture (alpha straight). Raises core::ValueError for another channel count
// or an empty picture.
std::vector<std::uint8_t> encode_png(const raster::Image<std::uint8_t>& img);

struct JpegOptions {
    int quality = 75;                        // 1..100 (clamped)
    std::optional<double> dpi = {};          // JFIF density in dots per inch (unit 1)
    std::vector<std::uint8_t> icc_profile = {};  // embedded in APP2 markers when not empty
};

// Baseline JPEG of a grey (1) or RGB (3) channel picture: no chroma
// subsampling (4:4:4) and optimised Huffman tables. The density, rounded
// half to even and clamped to 1..65535, is written when dpi is above 0.
std::vector<std::uint8_t> encode_jpeg(const raster::Image<std::uint8_t>& img, const JpegOptions& options = {});

// Uncompressed 8-bit RGB TIFF (3 channels) at 72 dpi, resolution unit inch.
std::vector<std::uint8_t> encode_tiff_rgb(const raster::Image<std::uint8_t>& img);

// The bytes of lcms2's built-in sRGB profile (its header carries the time it
// was made, so two calls may differ there).
std::vector<std::uint8_t> srgb_icc_profile();

}  // namespace velkin::imageio
