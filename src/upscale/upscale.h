// The AI doubling of one small picture, with colour repair and the
// picture's transparency put back.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <utility>

#include "raster/image.h"
#include "upscale/discovery.h"

namespace velkin::upscale {

class UpscaledPicture;

// Doubles the picture at `src` (decoded as stored, first frame; its
// orientation is not applied, which is why needed() admits only upright
// pictures). The picture is flattened on white for the engine, the
// engine's result must be exactly twice as wide and high, its colours are
// repaired by _true_colours, and the source's alpha (when any pixel is not
// fully opaque) is enlarged with the three-lobe Lanczos filter and put back.
//
// Nothing comes back, and no file is made, when no engine is usable.
// Errors before the work file exists (making the private folder, creating
// the file) reach the caller; every later failure (an unreadable source, a
// failed, crashed, timed-out or flooding program, a missing, empty, garbled
// or wrongly sized result, a failure to save) gives nothing, and the private
// folder is gone again. `limit` bounds the program's run.
std::optional<UpscaledPicture> upscale(const std::filesystem::path& src,
                                       std::chrono::milliseconds limit = std::chrono::seconds(TIMEOUT));

// The enlarged copy of a picture: a PNG file in a private folder of the
// system's temporary folder, owned by this object. Destroying it (or
// remove()) deletes the file and its folder with everything in it. Only
// upscale() makes one.
class UpscaledPicture {
public:
    UpscaledPicture(const UpscaledPicture&) = delete;
    UpscaledPicture& operator=(const UpscaledPicture&) = delete;
    UpscaledPicture(UpscaledPicture&& o) noexcept : folder_(std::move(o.folder_)), file_(std::move(o.file_)) {
        o.folder_.clear();
        o.file_.clear();
    }
    UpscaledPicture& operator=(UpscaledPicture&& o) noexcept;
    ~UpscaledPicture() { remove(); }

    // The PNG: twice the source's width and height, RGBA when the source
    // had any pixel that is not fully opaque, RGB otherwise.
    const std::filesystem::path& path() const { return file_; }
    const std::filesystem::path& folder() const { return folder_; }
    // Deletes the file and its folder now; never throws.
    void remove() noexcept;

private:
    friend std::optional<UpscaledPicture> upscale(const std::filesystem::path&, std::chrono::milliseconds);
    UpscaledPicture(std::filesystem::path folder, std::filesystem::path file)
        : folder_(std::move(folder)), file_(std::move(file)) {}

    std::filesystem::path folder_;
    std::filesystem::path file_;
};

// Sets each 2 x 2 block of `big` back on the colour of the `small` pixel it
// grew from, as long as the block's mean moved by at most DRIFT in every
// channel (the largest channel decides for all three); other blocks stay as
// the engine made them. Per pixel big + (small - block mean), rounded half
// up and saturated to 0..255. Both are 8-bit RGB; `big` must measure exactly
// twice `small` (ValueError otherwise). The inputs are not changed.
raster::Image<std::uint8_t> _true_colours(const raster::Image<std::uint8_t>& big,
                                          const raster::Image<std::uint8_t>& small);

}  // namespace velkin::upscale
