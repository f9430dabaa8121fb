// Picture decoding: PNG, JPEG, WebP, TIFF, GIF and BMP, identified by their
// contents (never by the file name), delivered as 8-bit straight RGBA plus the
// EXIF orientation, and the tracer's entry load_rgba, which returns the
// upright picture as floats.
//
// Sample layouts, whatever the format:
// - 16-bit colour and 16-bit grey-with-alpha samples give their upper byte;
// - single-channel grey with 16-bit unsigned samples or signed 16/32-bit
//   samples (and unsigned 32-bit) is mapped by v / 256 truncated toward zero
//   and clamped to 0..255 (for unsigned 16-bit this is the upper byte);
// - 1-, 2- and 4-bit grey spread over 0..255 (one bit gives 0 or 255);
// - palette entries and palette transparency (GIF's transparent index, PNG's
//   tRNS alpha per entry) give colour and alpha; a colour key (PNG tRNS grey
//   value or RGB triple) gives A = 0 exactly on the pixels of that value;
// - no colour profile, gamma or colour-space conversion is applied; CMYK
//   (JPEG, TIFF) is converted plainly: R = (255 - C) * (255 - K) / 255, and
//   likewise for G and B (JPEG CMYK/YCCK carrying Adobe's APP14 marker is
//   stored inverted, as Adobe writes it);
// - TIFF's associated (premultiplied) alpha comes out straight;
// - of animated or multi-page files only the first frame or page is decoded.
//
// Failures: contents that no decoder recognises, or whose header cannot be
// read, raise core::UnidentifiedImageError "cannot identify image file
// '<name>'"; truncated data raises core::OSError "image file is truncated";
// other damage raises core::OSError "broken data stream when reading image
// file: <detail>"; a recognised but unsupported sample layout raises
// core::OSError "unsupported ..."; a picture above MAX_PIXELS raises
// core::MemoryError before any pixel memory is allocated. No partial picture
// is ever returned and every file is closed on every way out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

#include "raster/image.h"

namespace velkin::imageio {

// The largest picture a full decode accepts, in pixels (width x height, as
// stored): 100 megapixels, 10000 x 10000. The float RGBA picture takes 16
// bytes a pixel, the colour array 12 and the label image 4, so one
// conversion at the limit needs about 3.5 GB plus the passes' cropped
// working copies: a few GB, which a worker can hold. The check is made from the header, so a
// tiny file declaring an enormous picture fails at once.
#ifdef FUZZING_BUILD_MODE_UNSAFE_FOR_PRODUCTION
inline constexpr std::uint64_t MAX_PIXELS = 4'000'000;  // keeps fuzzing runs small
#else
inline constexpr std::uint64_t MAX_PIXELS = 100'000'000;
#endif

enum class Format { PNG, JPEG, WEBP, TIFF, GIF, BMP };

// "PNG", "JPEG", "WEBP", "TIFF", "GIF", "BMP".
const char* format_name(Format f);

// The format announced by the first bytes of a file (its magic number), or
// none. Twelve bytes are enough for every format.
std::optional<Format> detect_format(std::span<const std::uint8_t> head);

// What the header says, without decoding pixels.
struct PictureHeader {
    Format format = Format::PNG;
    std::int64_t width = 0;   // as stored, before the orientation is applied
    std::int64_t height = 0;
    int orientation = 1;      // EXIF orientation 1..8; missing or invalid = 1
    bool has_alpha = false;   // an alpha channel, palette or colour-key transparency
};

// A fully decoded picture, as stored (the orientation is not applied).
struct DecodedPicture {
    Format format = Format::PNG;
    raster::Image<std::uint8_t> rgba;  // height x width x 4, straight alpha
    bool has_alpha = false;            // as in PictureHeader
    int orientation = 1;               // EXIF orientation 1..8, missing = 1

    int width() const { return rgba.width(); }
    int height() const { return rgba.height(); }
};

// Full decodes. `name` only appears in error messages. A file is mapped, not
// read in: a decode or a header read costs the bytes its decoder reads, not
// the file's size (a small picture followed by gigabytes is read as small).
// There is no limit on the file's size, only the pixel ceiling.
DecodedPicture decode_file(const std::filesystem::path& path);
DecodedPicture decode_bytes(std::span<const std::uint8_t> bytes, const std::string& name = "<bytes>");

// Header-only reads: stored size, orientation and alpha, no pixel decoding and
// no pixel ceiling (the size is reported, whatever it is).
PictureHeader read_header(const std::filesystem::path& path);
PictureHeader read_header_bytes(std::span<const std::uint8_t> bytes, const std::string& name = "<bytes>");

// The tracer's picture: float H x W x 4 on 0..255 (whole numbers), rows top to
// bottom, straight alpha, with the EXIF orientation applied (orientations 5..8
// exchange width and height). Newly allocated, owned by the caller.
raster::Image<float> load_rgba(const std::filesystem::path& path);

// The picture as it is meant to be seen: mirrored and rotated as the EXIF
// orientation says (1 or any value outside 2..8 returns a copy).
raster::Image<std::uint8_t> apply_orientation(const raster::Image<std::uint8_t>& img, int orientation);

// Raises core::MemoryError "picture of W x H pixels exceeds the limit of
// MAX_PIXELS pixels" when width x height is above MAX_PIXELS.
void check_pixel_ceiling(std::uint64_t width, std::uint64_t height);

}  // namespace velkin::imageio
