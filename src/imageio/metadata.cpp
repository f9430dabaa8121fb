// EXIF and XMP orientation, and the error helpers of the decoders.
#include <cstring>

#include "core/errors.h"
#include "imageio/formats.h"

namespace velkin::imageio::detail {

namespace {

// The bytes 01 12 give 274 when big is true and 4609 when it is false.
std::uint32_t get16(const std::uint8_t* p, bool big) {
    return big ? (std::uint32_t)(p[0] << 8 | p[1]) : (std::uint32_t)(p[1] << 8 | p[0]);
}

// Each byte is widened to unsigned before the shift, as a byte of 128 or more shifted by 24 would
// not fit a signed int.
std::uint32_t get32(const std::uint8_t* p, bool big) {
    return big ? ((std::uint32_t)p[0] << 24 | (std::uint32_t)p[1] << 16 | (std::uint32_t)p[2] << 8 | p[3])
               : ((std::uint32_t)p[3] << 24 | (std::uint32_t)p[2] << 16 | (std::uint32_t)p[1] << 8 | p[0]);
}

}  // namespace

std::optional<int> exif_orientation(const std::uint8_t* data, std::size_t size) {
    if (data == nullptr) return std::nullopt;
    // Offsets in the block count from the TIFF header, so the prefix has to go before any is used.
    if (size >= 6 && std::memcmp(data, "Exif\0\0", 6) == 0) {
        data += 6;
        size -= 6;
    }
    if (size < 8) return std::nullopt;
    bool big;
    if (std::memcmp(data, "II*\0", 4) == 0) {
        big = false;
    } else if (std::memcmp(data, "MM\0*", 4) == 0) {
        big = true;
    } else {
        return std::nullopt;
    }
    // Kept in 64 bits so that ifd + 2 cannot wrap for an offset near 2^32. An offset below 8 would
    // point into the header itself.
    std::uint64_t ifd = get32(data + 4, big);
    if (ifd < 8 || ifd + 2 > size) return std::nullopt;
    std::uint32_t count = get16(data + ifd, big);
    for (std::uint32_t i = 0; i < count; ++i) {
        // Entries are 12 bytes each after the 2-byte count: with ifd = 8, entry 2 starts at 34. An
        // entry that runs past the end stops the search, whatever count says.
        std::uint64_t at = ifd + 2 + 12ull * i;
        if (at + 12 > size) break;
        const std::uint8_t* e = data + at;
        if (get16(e, big) != 274) continue;
        // The first entry with the tag decides. Its type is at byte 2 and its value at byte 8,
        // where short values are left-aligned in both byte orders.
        switch (get16(e + 2, big)) {
            case 1: return (int)e[8];                          // BYTE
            case 3: return (int)get16(e + 8, big);             // SHORT
            case 4: {                                          // LONG
                std::uint32_t v = get32(e + 8, big);
                // 0 still counts as present, so resolve_orientation turns it into 1 and does not
                // turn to XMP.
                return v > 65535 ? 0 : (int)v;
            }
            case 8: return (int)(std::int16_t)get16(e + 8, big);  // SSHORT
            default: return std::nullopt;
        }
    }
    return std::nullopt;
}

std::optional<int> xmp_orientation(std::string_view xmp) {
    static constexpr std::string_view key = "tiff:Orientation";
    std::size_t at = 0;
    while ((at = xmp.find(key, at)) != std::string_view::npos) {
        std::size_t p = at + key.size();
        // Moving past the key before any continue makes each search start further on, so the loop
        // ends.
        at = p;
        if (p < xmp.size() && xmp[p] == '=') {
            ++p;
            if (p >= xmp.size() || (xmp[p] != '"' && xmp[p] != '\'')) continue;
            ++p;
        } else if (p < xmp.size() && xmp[p] == '>') {
            ++p;
        } else {
            continue;
        }
        // Both tiff:Orientation="6" and <tiff:Orientation>6 give 6. A key not followed by a digit,
        // such as the one in a closing tag, is skipped.
        if (p < xmp.size() && xmp[p] >= '0' && xmp[p] <= '9') return xmp[p] - '0';
    }
    return std::nullopt;
}

int resolve_orientation(std::optional<int> exif, std::optional<int> xmp) {
    // An EXIF value of 0 gives 1 even when XMP says 6; XMP counts only when EXIF has no value.
    std::optional<int> v = exif ? exif : xmp;
    if (!v || *v < 1 || *v > 8) return 1;
    return *v;
}

std::string repr_text(std::string_view text) {
    bool has_single = text.find('\'') != std::string_view::npos;
    bool has_double = text.find('"') != std::string_view::npos;
    // it's is shown in double quotes; text holding both kinds stays in single quotes with its
    // single quotes escaped.
    char q = (has_single && !has_double) ? '"' : '\'';
    static const char* hex = "0123456789abcdef";
    std::string out(1, q);
    for (char ch : text) {
        // Unsigned, so bytes from 0x80 up are not negative: they miss the control test and pass
        // through unchanged, while 0x1b becomes \x1b.
        auto c = (unsigned char)ch;
        if (ch == q || ch == '\\') {
            out += '\\';
            out += ch;
        } else if (ch == '\n') {
            out += "\\n";
        } else if (ch == '\r') {
            out += "\\r";
        } else if (ch == '\t') {
            out += "\\t";
        } else if (c < 0x20 || c == 0x7f) {
            out += "\\x";
            out += hex[c >> 4];
            out += hex[c & 15];
        } else {
            out += ch;
        }
    }
    out += q;
    return out;
}

// Without a name the message shows '<bytes>', quoted like a real name.
void raise_unidentified(const Source& src) {
    throw core::UnidentifiedImageError("cannot identify image file " +
                                       repr_text(src.name ? *src.name : std::string("<bytes>")));
}

void raise_truncated() { throw core::OSError("image file is truncated"); }

void raise_broken(const std::string& detail) {
    std::string text = "broken data stream when reading image file";
    if (!detail.empty()) text += ": " + detail;
    throw core::OSError(text);
}

void raise_unsupported(const std::string& what) { throw core::OSError("unsupported " + what); }

void check_nonempty(const Source& src, std::uint64_t width, std::uint64_t height) {
    if (width == 0 || height == 0) raise_unidentified(src);
}

}  // namespace velkin::imageio::detail
