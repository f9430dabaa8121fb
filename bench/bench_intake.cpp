// Picture intake: decoding a large PNG, enlarging a picture for hi-res
// tracing, and the edge-preserving denoise.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>

#include "imageio/codec.h"
#include "imageio/encode.h"
#include "tracing/intake.h"

using namespace velkin;

namespace {

// Builds an opaque RGBA picture with smooth ramps, a sharp disc edge and fine texture, all
// computed from the pixel position, so every run gets the same input.
raster::Image<std::uint8_t> test_picture(int size) {
    raster::Image<std::uint8_t> img(size, size, 4);
    for (int r = 0; r < size; ++r)
        for (int c = 0; c < size; ++c) {
            const bool disc = std::hypot(r - size / 2.0, c - size / 2.0) < size / 3.0;
            std::uint8_t* p = &img(r, c, 0);
            // Integer arithmetic keeps the ramp within a byte: at size 4096 the last column gives
            // 4095 * 255 / 4096 = 254.
            p[0] = disc ? 220 : (std::uint8_t)(c * 255 / size);
            p[1] = disc ? 40 : (std::uint8_t)(r * 255 / size);
            // This runs from 0 to 63 and also covers the disc, so no large area is perfectly flat.
            p[2] = (std::uint8_t)((r ^ c) & 0x3f);
            p[3] = 255;
        }
    return img;
}

// Values keep their 0 to 255 range. The flat index copy requires a four-channel source.
raster::ImageF to_float(const raster::Image<std::uint8_t>& img) {
    raster::ImageF out(img.height(), img.width(), 4);
    for (std::size_t i = 0; i < img.size(); ++i) out[i] = img[i];
    return out;
}

void BM_DecodePng4096(benchmark::State& state) {
    const auto bytes = imageio::encode_png(test_picture(4096));
    for (auto _ : state) {
        auto pic = imageio::decode_bytes(bytes);
        benchmark::DoNotOptimize(pic.rgba.data());
    }
}
BENCHMARK(BM_DecodePng4096)->Unit(benchmark::kMillisecond);

void BM_LoadRgbaPng4096(benchmark::State& state) {
    const auto path = std::filesystem::temp_directory_path() / "velkin_bench_4096.png";
    {
        const auto bytes = imageio::encode_png(test_picture(4096));
        // The temporary stream is destroyed at the end of this statement, which closes the file
        // before the loop reads it.
        std::ofstream(path, std::ios::binary).write((const char*)bytes.data(), (std::streamsize)bytes.size());
    }
    for (auto _ : state) {
        auto img = imageio::load_rgba(path);
        benchmark::DoNotOptimize(img.data());
    }
    std::filesystem::remove(path);
}
BENCHMARK(BM_LoadRgbaPng4096)->Unit(benchmark::kMillisecond);

void BM_Upscale1024x2(benchmark::State& state) {
    const auto img = to_float(test_picture(1024));
    for (auto _ : state) {
        // The benchmark argument, 0 or 1, is passed on as the third parameter, so both settings
        // are timed on the same picture.
        auto out = tracing::upscale(img, 2, state.range(0) != 0);
        benchmark::DoNotOptimize(out.data());
    }
}
BENCHMARK(BM_Upscale1024x2)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_Denoise1024(benchmark::State& state) {
    const auto img = to_float(test_picture(1024));
    for (auto _ : state) {
        auto out = tracing::denoise(img, 12.0);
        benchmark::DoNotOptimize(out.data());
    }
}
BENCHMARK(BM_Denoise1024)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
