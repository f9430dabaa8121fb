// Format identification, the decode entries and the tracer's load_rgba.
#include "imageio/codec.h"

#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <system_error>
#include <type_traits>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "core/errors.h"
#include "core/parallel.h"
#include "imageio/formats.h"
#include "platform/fileio.h"

namespace velkin::imageio {

namespace {

class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

[[noreturn]] void raise_errno(int err, const std::filesystem::path& path) {
    std::string text = "[Errno " + std::to_string(err) + "] " + std::generic_category().message(err) + ": " +
                       detail::repr_text(path.string());
    if (err == ENOENT) throw core::FileNotFoundError(text);
    if (err == EACCES || err == EPERM) throw core::PermissionError(text);
    throw core::OSError(text);
}

// The bytes of a file. A large regular file is mapped read-only, so that
// only the pages a decoder touches are read: a header read costs its header
// and a decode the picture's own data, whatever follows it in the file.
// Files up to MAP_FROM bytes are read in whole, as are other files (pipes,
// devices): that costs little, and a file another program cuts short while
// it is decoded then stays a truncated picture with its own error instead of
// a fault on a vanished page. The descriptor is closed before the
// constructor returns, whatever happens; the mapping lives as long as the
// object.
constexpr std::uint64_t MAP_FROM = std::uint64_t{64} << 20;

class FileBytes {
public:
    explicit FileBytes(const std::filesystem::path& path) {
        int fd = platform::open_read(path);
        if (fd < 0) raise_errno(errno, path);
        FileDescriptor file(fd);
        const std::optional<platform::OpenFileInfo> info = platform::open_file_info(fd);
        if (!info) raise_errno(errno, path);
        if (info->is_directory) raise_errno(EISDIR, path);
        if (info->is_regular && info->size > MAP_FROM && info->size <= SIZE_MAX) {
            if (const void* p = platform::map_view(fd, (std::size_t)info->size)) {
                map_ = p;
                size_ = (std::size_t)info->size;
                return;
            }
            // A file system that cannot map: read it in.
        }
        const bool known = info->is_regular && info->size > 0 && info->size < SIZE_MAX;
        read_in(fd, path, known ? (std::size_t)info->size + 1 : 1 << 16);
    }
    ~FileBytes() { platform::unmap_view(map_, size_); }
    FileBytes(const FileBytes&) = delete;
    FileBytes& operator=(const FileBytes&) = delete;

    std::span<const std::uint8_t> bytes() const {
        if (map_) return {static_cast<const std::uint8_t*>(map_), size_};
        return {copy_.data(), copy_.size()};
    }

private:
    // Everything up to the end (`cap`: the first buffer's size, one byte
    // spare for a regular file to see its end).
    void read_in(int fd, const std::filesystem::path& path, std::size_t cap) {
        copy_.resize(cap);
        std::size_t used = 0;
        for (;;) {
            if (used == copy_.size()) copy_.resize(copy_.size() * 2);
            const long n = platform::read_some(fd, copy_.data() + used, copy_.size() - used);
            if (n < 0) {
                if (errno == EINTR) continue;
                raise_errno(errno, path);
            }
            if (n == 0) break;
            used += (std::size_t)n;
        }
        copy_.resize(used);
    }

    const void* map_ = nullptr;
    std::size_t size_ = 0;
    std::vector<std::uint8_t> copy_;
};

// Reads the header (and the pixels when asked) with the decoder that the
// contents announce.
PictureHeader run_decoder(std::span<const std::uint8_t> bytes, const std::string& name,
                          raster::Image<std::uint8_t>* pixels) {
    detail::Source src{bytes.data(), bytes.size(), &name};
    std::optional<Format> format = detect_format(bytes);
    if (!format) detail::raise_unidentified(src);
    PictureHeader hdr;
    hdr.format = *format;
    switch (*format) {
        case Format::PNG: detail::decode_png(src, hdr, pixels); break;
        case Format::JPEG: detail::decode_jpeg(src, hdr, pixels); break;
        case Format::WEBP: detail::decode_webp(src, hdr, pixels); break;
        case Format::TIFF: detail::decode_tiff(src, hdr, pixels); break;
        case Format::GIF: detail::decode_gif(src, hdr, pixels); break;
        case Format::BMP: detail::decode_bmp(src, hdr, pixels); break;
    }
    if (hdr.orientation < 1 || hdr.orientation > 8) hdr.orientation = 1;
    if (pixels && (pixels->width() != hdr.width || pixels->height() != hdr.height || pixels->channels() != 4))
        detail::raise_broken("decoded size differs from the header");
    return hdr;
}

DecodedPicture decode(std::span<const std::uint8_t> bytes, const std::string& name) {
    DecodedPicture out;
    PictureHeader hdr = run_decoder(bytes, name, &out.rgba);
    out.format = hdr.format;
    out.has_alpha = hdr.has_alpha;
    out.orientation = hdr.orientation;
    return out;
}

// Row and column of the stored picture (h x w) that lands on (r, c) of the
// oriented one.
inline void source_of(int orientation, int h, int w, int r, int c, int& sr, int& sc) {
    switch (orientation) {
        case 2: sr = r; sc = w - 1 - c; break;
        case 3: sr = h - 1 - r; sc = w - 1 - c; break;
        case 4: sr = h - 1 - r; sc = c; break;
        case 5: sr = c; sc = r; break;
        case 6: sr = h - 1 - c; sc = r; break;
        case 7: sr = h - 1 - c; sc = w - 1 - r; break;
        case 8: sr = c; sc = w - 1 - r; break;
        default: sr = r; sc = c; break;
    }
}

template <class Out>
raster::Image<Out> oriented(const raster::Image<std::uint8_t>& img, int orientation) {
    int h = img.height(), w = img.width(), ch = img.channels();
    bool swap = orientation >= 5 && orientation <= 8;
    // Every value is written below, each row of the result by one block.
    raster::Image<Out> out(swap ? w : h, swap ? h : w, ch, raster::unfilled);
    const std::size_t row_values = (std::size_t)out.width() * ch;
    if (orientation < 2 || orientation > 8) {
        // Upright already: one straight, vectorisable conversion a block.
        core::parallel_blocks((std::size_t)out.height(), 32, [&](std::size_t r0, std::size_t r1) {
            const std::uint8_t* s = img.data() + r0 * row_values;
            Out* d = out.data() + r0 * row_values;
            const std::size_t n = (r1 - r0) * row_values;
            std::size_t i = 0;
#if defined(__SSE2__)
            if constexpr (std::is_same_v<Out, float>) {
                // Sixteen values a step: bytes to 32-bit integers to floats (exact).
                const __m128i zero = _mm_setzero_si128();
                for (; i + 16 <= n; i += 16) {
                    __m128i v = _mm_loadu_si128((const __m128i*)(s + i));
                    __m128i lo = _mm_unpacklo_epi8(v, zero), hi = _mm_unpackhi_epi8(v, zero);
                    _mm_storeu_ps(d + i, _mm_cvtepi32_ps(_mm_unpacklo_epi16(lo, zero)));
                    _mm_storeu_ps(d + i + 4, _mm_cvtepi32_ps(_mm_unpackhi_epi16(lo, zero)));
                    _mm_storeu_ps(d + i + 8, _mm_cvtepi32_ps(_mm_unpacklo_epi16(hi, zero)));
                    _mm_storeu_ps(d + i + 12, _mm_cvtepi32_ps(_mm_unpackhi_epi16(hi, zero)));
                }
            }
#endif
            for (; i < n; ++i) d[i] = (Out)s[i];
        });
        return out;
    }
    core::parallel_blocks((std::size_t)out.height(), 32, [&](std::size_t r0, std::size_t r1) {
        for (int r = (int)r0; r < (int)r1; ++r) {
            Out* dst = out.row(r);
            for (int c = 0; c < out.width(); ++c) {
                int sr, sc;
                source_of(orientation, h, w, r, c, sr, sc);
                const std::uint8_t* s = img.row(sr) + (std::size_t)sc * ch;
                for (int k = 0; k < ch; ++k) dst[(std::size_t)c * ch + k] = (Out)s[k];
            }
        }
    });
    return out;
}

}  // namespace

const char* format_name(Format f) {
    switch (f) {
        case Format::PNG: return "PNG";
        case Format::JPEG: return "JPEG";
        case Format::WEBP: return "WEBP";
        case Format::TIFF: return "TIFF";
        case Format::GIF: return "GIF";
        case Format::BMP: return "BMP";
    }
    return "?";
}

std::optional<Format> detect_format(std::span<const std::uint8_t> head) {
    auto starts = [&](const char* magic, std::size_t n, std::size_t at = 0) {
        return head.size() >= at + n && std::memcmp(head.data() + at, magic, n) == 0;
    };
    if (starts("\x89PNG\r\n\x1a\n", 8)) return Format::PNG;
    if (starts("\xff\xd8\xff", 3)) return Format::JPEG;
    if (starts("RIFF", 4) && starts("WEBP", 4, 8)) return Format::WEBP;
    if (starts("II*\0", 4) || starts("MM\0*", 4) || starts("II+\0", 4) || starts("MM\0+", 4)) return Format::TIFF;
    if (starts("GIF87a", 6) || starts("GIF89a", 6)) return Format::GIF;
    if (starts("BM", 2)) return Format::BMP;
    return std::nullopt;
}

void check_pixel_ceiling(std::uint64_t width, std::uint64_t height) {
    bool over = width != 0 && height > MAX_PIXELS / width;
    if (!over && width * height <= MAX_PIXELS) return;
    throw core::MemoryError("picture of " + std::to_string(width) + " x " + std::to_string(height) +
                            " pixels exceeds the limit of " + std::to_string(MAX_PIXELS) + " pixels");
}

DecodedPicture decode_bytes(std::span<const std::uint8_t> bytes, const std::string& name) {
    return decode(bytes, name);
}

DecodedPicture decode_file(const std::filesystem::path& path) {
    const FileBytes file(path);
    return decode(file.bytes(), path.string());
}

PictureHeader read_header_bytes(std::span<const std::uint8_t> bytes, const std::string& name) {
    return run_decoder(bytes, name, nullptr);
}

PictureHeader read_header(const std::filesystem::path& path) {
    const FileBytes file(path);
    return run_decoder(file.bytes(), path.string(), nullptr);
}

raster::Image<std::uint8_t> apply_orientation(const raster::Image<std::uint8_t>& img, int orientation) {
    return oriented<std::uint8_t>(img, orientation);
}

raster::Image<float> load_rgba(const std::filesystem::path& path) {
    DecodedPicture pic = decode_file(path);
    return oriented<float>(pic.rgba, pic.orientation);
}

}  // namespace velkin::imageio
