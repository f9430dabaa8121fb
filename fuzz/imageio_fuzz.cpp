// libFuzzer target for the picture decoders: every input goes through the
// public entries (format chosen by the magic bytes) and, bypassing the magic,
// through each format's decoder directly, header-only and in full.
//
// Build (from the repository root) and run:
//   clang++ -std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined \
//       -DFUZZING_BUILD_MODE_UNSAFE_FOR_PRODUCTION -Isrc \
//       fuzz/imageio_fuzz.cpp src/imageio/*.cpp src/core/errors.cpp src/raster/image.cpp \
//       -lpng -ljpeg -ltiff -lgif -lwebpdemux -lwebpmux -lwebp -llcms2 -lz -o /tmp/imageio_fuzz
//   /tmp/imageio_fuzz -max_len=65536 -timeout=10 CORPUS_DIR SEED_DIR
// Seeds: fuzz/imageio_seeds.cpp writes a small one per format and layout.
// FUZZING_BUILD_MODE_UNSAFE_FOR_PRODUCTION lowers the pixel ceiling so that
// declared sizes stay within the fuzzer's memory limit.
#include <cstddef>
#include <cstdint>
#include <new>
#include <string>

#include "core/errors.h"
#include "imageio/codec.h"
#include "imageio/formats.h"

namespace {

template <class F>
void quietly(F&& f) {
    try {
        f();
    } catch (const velkin::core::Error&) {
    } catch (const std::bad_alloc&) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace velkin::imageio;
    namespace raster = velkin::raster;
    static const std::string name = "fuzz";
    std::span<const std::uint8_t> bytes(data, size);
    quietly([&] { (void)read_header_bytes(bytes, name); });
    quietly([&] {
        DecodedPicture pic = decode_bytes(bytes, name);
        raster::Image<std::uint8_t> up = apply_orientation(pic.rgba, pic.orientation);
        if (up.pixels() != pic.rgba.pixels()) __builtin_trap();
    });
    using Decoder = void (*)(const detail::Source&, PictureHeader&, raster::Image<std::uint8_t>*);
    static const Decoder decoders[] = {detail::decode_png, detail::decode_jpeg, detail::decode_webp,
                                       detail::decode_tiff, detail::decode_gif, detail::decode_bmp};
    detail::Source src{data, size, &name};
    for (Decoder d : decoders) {
        quietly([&] {
            PictureHeader h;
            d(src, h, nullptr);
        });
        quietly([&] {
            PictureHeader h;
            raster::Image<std::uint8_t> px;
            d(src, h, &px);
            if (px.width() != h.width || px.height() != h.height || px.channels() != 4) __builtin_trap();
        });
    }
    return 0;
}
