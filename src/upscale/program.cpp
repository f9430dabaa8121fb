// The external upscaler run: the input copy, the child's command line, the
// outcome tests and the result read back.
#include "upscale/program.h"

#include <string>
#include <system_error>
#include <vector>

#include "core/errors.h"
#include "imageio/codec.h"
#include "imageio/encode.h"
#include "platform/paths.h"
#include "upscale/child.h"
#include "upscale/workfiles.h"

namespace velkin::upscale {
namespace {

namespace fs = std::filesystem;

// Removes the input copy on every way out of the run.
struct RemoveOnExit {
    fs::path path;
    ~RemoveOnExit() { detail::remove_quietly(path); }
};

}  // namespace

raster::Image<std::uint8_t> _with_program(const fs::path& exe, const raster::Image<std::uint8_t>& rgb,
                                          const fs::path& work, std::chrono::milliseconds limit) {
    if (rgb.channels() != 3) throw core::ValueError("the upscaler takes an RGB picture");
    fs::path input = work.parent_path() / work.stem();
    input += "_in.png";
    const std::vector<std::uint8_t> png = imageio::encode_png(rgb);
    detail::write_new_file(input, png);
    RemoveOnExit cleanup{input};

    // The paths as UTF-8 text (on Windows path::string() would give the
    // ANSI code page, which cannot spell every name).
    const std::vector<std::string> argv{
        platform::path_to_text(exe), "-i", platform::path_to_text(input), "-o", platform::path_to_text(work),
        "-n", MODEL, "-s", "2", "-m", platform::path_to_text(exe.parent_path() / "models"),
    };
    const ChildExit done = run_child(argv, limit);
    if (!done.ok()) throw core::RuntimeError("upscale failed");
    std::error_code ec;
    if (!fs::is_regular_file(work, ec)) throw core::RuntimeError("upscale failed");
    const std::uintmax_t size = fs::file_size(work, ec);
    if (ec || size == 0) throw core::RuntimeError("upscale failed");

    const imageio::DecodedPicture pic = imageio::decode_file(work);
    raster::Image<std::uint8_t> out(pic.height(), pic.width(), 3);
    const std::size_t n = out.pixels();
    for (std::size_t i = 0; i < n; ++i)
        for (int c = 0; c < 3; ++c) out[i * 3 + c] = pic.rgba[i * 4 + c];
    return out;
}

}  // namespace velkin::upscale
