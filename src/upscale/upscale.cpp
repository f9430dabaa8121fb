// The upscale of one picture: engine choice, flattening on white, the size
// check, colour repair and the alpha channel put back.
#include "upscale/upscale.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <system_error>
#include <vector>

#include "core/errors.h"
#include "core/interrupt.h"
#include "imageio/codec.h"
#include "imageio/encode.h"
#include "raster/resample.h"
#include "upscale/program.h"
#include "upscale/workfiles.h"

namespace velkin::upscale {
namespace {

namespace fs = std::filesystem;

using Image8 = raster::Image<std::uint8_t>;

void remove_folder(const fs::path& folder) noexcept {
    if (folder.empty()) return;
    std::error_code ec;
    fs::remove_all(folder, ec);
}

// (out * (255 - m) + in * m) / 255, rounded, for 8-bit values: the
// colour `in` pasted over `out` through the mask value m.
std::uint8_t blend(int out, int in, int m) {
    const int t = out * (255 - m) + in * m + 128;
    return (std::uint8_t)(((t >> 8) + t) >> 8);
}

}  // namespace

UpscaledPicture& UpscaledPicture::operator=(UpscaledPicture&& o) noexcept {
    if (this != &o) {
        remove();
        folder_ = std::move(o.folder_);
        file_ = std::move(o.file_);
        o.folder_.clear();
        o.file_.clear();
    }
    return *this;
}

void UpscaledPicture::remove() noexcept {
    if (!file_.empty()) detail::remove_quietly(file_);
    remove_folder(folder_);
    file_.clear();
    folder_.clear();
}

Image8 _true_colours(const Image8& big, const Image8& small) {
    const int h = small.height(), w = small.width();
    if (big.channels() != 3 || small.channels() != 3 || big.height() != 2 * h || big.width() != 2 * w)
        throw core::ValueError("the enlarged picture must be RGB and twice the size of the reference");
    Image8 out(2 * h, 2 * w, 3);
    for (int r = 0; r < h; ++r)
        for (int c = 0; c < w; ++c) {
            float diff[3];
            float worst = 0.0f;
            for (int k = 0; k < 3; ++k) {
                // Every value is a multiple of 0.25: single precision is exact.
                const float sum = (float)big(2 * r, 2 * c, k) + (float)big(2 * r, 2 * c + 1, k) +
                                  (float)big(2 * r + 1, 2 * c, k) + (float)big(2 * r + 1, 2 * c + 1, k);
                diff[k] = (float)small(r, c, k) - sum / 4.0f;
                worst = std::max(worst, std::fabs(diff[k]));
            }
            if (worst > (float)DRIFT) diff[0] = diff[1] = diff[2] = 0.0f;
            for (int dr = 0; dr < 2; ++dr)
                for (int dc = 0; dc < 2; ++dc)
                    for (int k = 0; k < 3; ++k) {
                        const float v = (float)big(2 * r + dr, 2 * c + dc, k) + diff[k] + 0.5f;
                        out(2 * r + dr, 2 * c + dc, k) = (std::uint8_t)std::clamp(v, 0.0f, 255.0f);
                    }
        }
    return out;
}

std::optional<UpscaledPicture> upscale(const fs::path& src, std::chrono::milliseconds limit) {
    const std::optional<fs::path> exe = _program();
    if (!exe && !_has_ncnn()) return std::nullopt;

    // Folders left by processes killed in the middle of an upscale go first.
    {
        std::error_code ec;
        const fs::path tmp = fs::temp_directory_path(ec);
        if (!ec) detail::sweep_stale_folders(tmp);
    }

    // The work file lives in a private folder of its own, created exclusively;
    // the program's input copy goes beside it.
    const fs::path folder = detail::make_private_folder();
    const fs::path out = folder / (folder.filename().string() + ".png");
    try {
        detail::write_new_file(out, {});
    } catch (...) {
        remove_folder(folder);
        throw;
    }

    try {
        const imageio::DecodedPicture pic = imageio::decode_file(src);
        const Image8& rgba = pic.rgba;
        const int h = rgba.height(), w = rgba.width();
        const std::size_t n = rgba.pixels();

        std::optional<Image8> alpha;
        std::uint8_t lowest = 255;
        for (std::size_t i = 0; i < n; ++i) lowest = std::min(lowest, rgba[i * 4 + 3]);
        if (lowest < 255) {
            alpha.emplace(h, w, 1);
            for (std::size_t i = 0; i < n; ++i) (*alpha)[i] = rgba[i * 4 + 3];
        }

        // Flattened on white, each channel blended by the pixel's alpha.
        Image8 rgb(h, w, 3);
        for (std::size_t i = 0; i < n; ++i)
            for (int c = 0; c < 3; ++c) rgb[i * 3 + c] = blend(255, rgba[i * 4 + c], rgba[i * 4 + 3]);

        std::optional<Image8> big;
        if (exe) {
            try {
                big = _with_program(*exe, rgb, out, limit);
            } catch (const std::exception&) {
                big.reset();  // the CPU path would be next; this build has none
            }
            // An interruption is no failure of the program: it passes on,
            // through the handler below that removes the work folder.
        }
        if (!big || big->width() != 2 * w || big->height() != 2 * h) throw core::RuntimeError("no upscale");

        Image8 fixed = _true_colours(*big, rgb);
        Image8 final_picture;
        if (alpha) {
            const Image8 a = raster::resample(*alpha, 2 * w, 2 * h, raster::ResampleFilter::Lanczos3);
            final_picture = Image8(2 * h, 2 * w, 4);
            const std::size_t m = final_picture.pixels();
            for (std::size_t i = 0; i < m; ++i) {
                for (int c = 0; c < 3; ++c) final_picture[i * 4 + c] = fixed[i * 3 + c];
                final_picture[i * 4 + 3] = a[i];
            }
        } else {
            final_picture = std::move(fixed);
        }

        // Replaces whatever the program left in the work file.
        const std::vector<std::uint8_t> png = imageio::encode_png(final_picture);
        detail::remove_quietly(out);
        detail::write_new_file(out, png);
        return UpscaledPicture(folder, out);
    } catch (const std::exception&) {
        remove_folder(folder);
        return std::nullopt;
    } catch (...) {
        // Ctrl+C (core::Interrupted) is not one of the errors that end in
        // "no upscale": the conversion stops, without its work files.
        remove_folder(folder);
        throw;
    }
}

}  // namespace velkin::upscale
