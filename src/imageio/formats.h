// Inside the codec layer: the per-format decoders, the metadata readers and
// the error helpers they share. Not for use outside src/imageio and its tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "imageio/codec.h"

namespace velkin::imageio::detail {

// The bytes being decoded and the name used in messages.
struct Source {
    const std::uint8_t* data = nullptr;
    std::size_t size = 0;
    const std::string* name = nullptr;
};

// Each decoder fills `hdr` from the header; when `pixels` is given it also
// decodes the picture into it (height x width x 4). The pixel ceiling is
// checked before any pixel memory is taken.
void decode_png(const Source& src, PictureHeader& hdr, raster::Image<std::uint8_t>* pixels);
void decode_jpeg(const Source& src, PictureHeader& hdr, raster::Image<std::uint8_t>* pixels);
void decode_webp(const Source& src, PictureHeader& hdr, raster::Image<std::uint8_t>* pixels);
void decode_tiff(const Source& src, PictureHeader& hdr, raster::Image<std::uint8_t>* pixels);
void decode_gif(const Source& src, PictureHeader& hdr, raster::Image<std::uint8_t>* pixels);
void decode_bmp(const Source& src, PictureHeader& hdr, raster::Image<std::uint8_t>* pixels);

// The text as Python's repr() shows a string: single quotes unless the text
// holds a single quote and no double quote, backslashes and the quote escaped.
std::string repr_text(std::string_view text);

[[noreturn]] void raise_unidentified(const Source& src);
[[noreturn]] void raise_truncated();
[[noreturn]] void raise_broken(const std::string& detail);
[[noreturn]] void raise_unsupported(const std::string& what);

// Zero width or height: the header is unusable.
void check_nonempty(const Source& src, std::uint64_t width, std::uint64_t height);

// The value of the Orientation tag (274) in IFD0 of an EXIF block (a TIFF
// structure, with or without the "Exif\0\0" prefix), as stored; none when the
// block or the tag is missing or unreadable.
std::optional<int> exif_orientation(const std::uint8_t* data, std::size_t size);

// The tiff:Orientation entry of an XMP packet (attribute or element form).
std::optional<int> xmp_orientation(std::string_view xmp);

// EXIF first (present with any value, it decides; values outside 1..8 mean 1),
// then XMP, then 1.
int resolve_orientation(std::optional<int> exif, std::optional<int> xmp);

// a * b / 255, rounded, for 8-bit a and b.
inline int mul_div255(int a, int b) {
    int t = a * b + 128;
    return ((t >> 8) + t) >> 8;
}

// Plain CMYK to RGB (ink amounts, 0 = no ink), no colour profile.
inline void cmyk_to_rgb(int c, int m, int y, int k, std::uint8_t* rgb) {
    int nk = 255 - k;
    rgb[0] = (std::uint8_t)(nk - mul_div255(c, nk));
    rgb[1] = (std::uint8_t)(nk - mul_div255(m, nk));
    rgb[2] = (std::uint8_t)(nk - mul_div255(y, nk));
}

}  // namespace velkin::imageio::detail
