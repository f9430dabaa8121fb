// GIF through giflib (errors come back as codes): the first frame, with the
// Graphic Control transparency that precedes it, on a canvas of the logical
// screen (grown to hold the frame when it reaches beyond). Outside the frame
// the canvas is the transparent colour when the frame has one, otherwise the
// screen's background colour.
#include <gif_lib.h>

#include <cstring>
#include <vector>

#include "core/errors.h"
#include "imageio/formats.h"

namespace velkin::imageio::detail {

namespace {

// Read cursor over the source bytes. pos never passes size, so size - pos cannot wrap; short_read
// stays set once giflib has asked for more than was left.
struct GifInput {
    const std::uint8_t* data;
    std::size_t size, pos;
    bool short_read;
};

// giflib's read callback: UserData is the GifInput handed to DGifOpen, and a return below n tells
// giflib the data ran out. With 10 bytes left and n = 255 it copies 10, moves pos to size and sets
// short_read.
int gif_read(GifFileType* gif, GifByteType* out, int n) {
    auto* in = (GifInput*)gif->UserData;
    if (n <= 0) return 0;
    std::size_t k = std::min<std::size_t>((std::size_t)n, in->size - in->pos);
    std::memcpy(out, in->data + in->pos, k);
    in->pos += k;
    if (k < (std::size_t)n) in->short_read = true;
    return (int)k;
}

// Closes the handle on every way out of decode_gif, thrown errors included. It is declared after
// the GifInput there, so it is destroyed first, while the input giflib points to still exists.
struct GifCloser {
    GifFileType* gif = nullptr;
    ~GifCloser() {
        int err = 0;
        if (gif) DGifCloseFile(gif, &err);
    }
};

// short_read is tested first, so running out of bytes is reported as truncation whatever code
// giflib gives. GifErrorString returns null for a code it doesn't know; the number is shown then.
[[noreturn]] void raise_gif(const GifInput& in, int code) {
    if (in.short_read || code == D_GIF_ERR_READ_FAILED || code == D_GIF_ERR_EOF_TOO_SOON) raise_truncated();
    const char* text = GifErrorString(code);
    raise_broken(text ? text : "GIF error " + std::to_string(code));
}

}  // namespace

void decode_gif(const Source& src, PictureHeader& hdr, raster::Image<std::uint8_t>* pixels) {
    GifInput in{src.data, src.size, 0, false};
    int err = 0;
    GifCloser closer;
    closer.gif = DGifOpen(&in, gif_read, &err);
    if (!closer.gif) {
        if (err == D_GIF_ERR_NOT_ENOUGH_MEM) throw core::MemoryError("out of memory reading GIF");
        raise_unidentified(src);
    }
    GifFileType* gif = closer.gif;

    // Up to the first image descriptor: the header part of the file.
    int transparent = -1;
    // Until the first image descriptor has been read, any failure means the file is not
    // identified; broken or truncated data is reported only from the pixel rows on. A later
    // Graphic Control block replaces an earlier one, and one without the transparency flag sets
    // transparent back to -1.
    for (bool found = false; !found;) {
        GifRecordType type;
        if (DGifGetRecordType(gif, &type) == GIF_ERROR) raise_unidentified(src);
        switch (type) {
            case IMAGE_DESC_RECORD_TYPE:
                if (DGifGetImageDesc(gif) == GIF_ERROR) raise_unidentified(src);
                found = true;
                break;
            case EXTENSION_RECORD_TYPE: {
                int code = 0;
                GifByteType* ext = nullptr;
                if (DGifGetExtension(gif, &code, &ext) == GIF_ERROR) raise_unidentified(src);
                // ext[0] is the length of the sub-block and its data starts at ext + 1.
                if (code == GRAPHICS_EXT_FUNC_CODE && ext && ext[0] >= 4) {
                    GraphicsControlBlock gcb;
                    if (DGifExtensionToGCB(ext[0], ext + 1, &gcb) == GIF_OK) transparent = gcb.TransparentColor;
                }
                // The remaining sub-blocks must be read until ext is null, or the next record type
                // would be taken from inside this extension.
                while (ext) {
                    if (DGifGetExtensionNext(gif, &ext) == GIF_ERROR) raise_unidentified(src);
                }
                break;
            }
            // A trailer before any image leaves no picture to decode.
            case TERMINATE_RECORD_TYPE:
            default: raise_unidentified(src);
        }
    }

    const GifImageDesc& desc = gif->Image;
    // giflib's fields are signed, so negative values are refused before the casts to unsigned
    // below.
    if (desc.Left < 0 || desc.Top < 0 || desc.Width <= 0 || desc.Height <= 0) raise_unidentified(src);
    // A screen 100 wide with a frame 20 wide at Left 90 gives max(100, 110) = 110.
    std::uint64_t width = std::max<std::uint64_t>((std::uint64_t)std::max(gif->SWidth, 0),
                                                  (std::uint64_t)desc.Left + (std::uint64_t)desc.Width);
    std::uint64_t height = std::max<std::uint64_t>((std::uint64_t)std::max(gif->SHeight, 0),
                                                   (std::uint64_t)desc.Top + (std::uint64_t)desc.Height);
    check_nonempty(src, width, height);
    hdr.width = (std::int64_t)width;
    hdr.height = (std::int64_t)height;
    hdr.has_alpha = transparent >= 0;
    hdr.orientation = 1;
    if (!pixels) return;
    check_pixel_ceiling(width, height);

    // Palette: the frame's own, the global one, or a grey ramp.
    std::uint8_t palette[256][4];
    // All 256 entries get a colour, black beyond the map's end, so every 8-bit pixel value can be
    // looked up without a range check.
    const ColorMapObject* map = desc.ColorMap ? desc.ColorMap : gif->SColorMap;
    for (int i = 0; i < 256; ++i) {
        if (map && map->Colors) {
            if (i < map->ColorCount) {
                palette[i][0] = map->Colors[i].Red;
                palette[i][1] = map->Colors[i].Green;
                palette[i][2] = map->Colors[i].Blue;
            } else {
                palette[i][0] = palette[i][1] = palette[i][2] = 0;
            }
        } else {
            palette[i][0] = palette[i][1] = palette[i][2] = (std::uint8_t)i;
        }
        palette[i][3] = i == transparent ? 0 : 255;
    }
    std::uint8_t fill[4] = {0, 0, 0, 255};
    // The fill takes the transparent entry's RGB along with its alpha 0. With no usable
    // transparent index or background index it stays opaque black.
    if (transparent >= 0 && transparent < 256) {
        std::memcpy(fill, palette[transparent], 4);
    } else if (gif->SColorMap && gif->SColorMap->Colors && gif->SBackGroundColor >= 0 &&
               gif->SBackGroundColor < gif->SColorMap->ColorCount) {
        const GifColorType& bg = gif->SColorMap->Colors[gif->SBackGroundColor];
        fill[0] = bg.Red;
        fill[1] = bg.Green;
        fill[2] = bg.Blue;
    }

    raster::Image<std::uint8_t> img((int)height, (int)width, 4);
    // The whole canvas is filled first; the frame's rows then overwrite their part of it.
    for (std::size_t i = 0, n = img.pixels(); i < n; ++i) std::memcpy(img.data() + i * 4, fill, 4);

    std::vector<GifPixelType> line((std::size_t)desc.Width);
    // Maps row y of the frame to the canvas through Top and Left. The canvas reaches at least Left
    // + Width and Top + Height, so the row fits.
    auto put_row = [&](int y) {
        std::uint8_t* dst = img.row(desc.Top + y) + (std::size_t)desc.Left * 4;
        for (int x = 0; x < desc.Width; ++x) std::memcpy(dst + (std::size_t)x * 4, palette[line[x]], 4);
    };
    // Interlaced rows arrive in four passes: for a height of 10 they are 0, 8, then 4, then 2, 6,
    // then 1, 3, 5, 7, 9.
    if (desc.Interlace) {
        static constexpr int start[4] = {0, 4, 2, 1}, step[4] = {8, 8, 4, 2};
        for (int pass = 0; pass < 4; ++pass) {
            for (int y = start[pass]; y < desc.Height; y += step[pass]) {
                // Throwing here leaves *pixels untouched, as it is assigned only after the last
                // row, though hdr is already filled.
                if (DGifGetLine(gif, line.data(), desc.Width) == GIF_ERROR) raise_gif(in, gif->Error);
                put_row(y);
            }
        }
    } else {
        for (int y = 0; y < desc.Height; ++y) {
            if (DGifGetLine(gif, line.data(), desc.Width) == GIF_ERROR) raise_gif(in, gif->Error);
            put_row(y);
        }
    }
    *pixels = std::move(img);
}

}  // namespace velkin::imageio::detail
