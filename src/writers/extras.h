// The extra output files of one drawing (JPEG preview, EPS with TIFF
// preview), rendered in memory, and the names the file conversion and the
// recolouring share for a result's files.
#pragma once

#include <filesystem>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/shapes.h"
#include "platform/filewriter.h"

namespace velkin::writers {

// Format name ("svg", "eps", "jpg") -> output path, in format order.
using OutputPaths = std::vector<std::pair<std::string, std::filesystem::path>>;

// The folder beside a result that holds its icon files: "<stem>_ikon".
inline constexpr const char* ICON_FOLDER = "_ikon";

// The extra files of one drawing, keyed by the "jpg" and "eps" entries of
// `paths`: the JPEG preview first (when "jpg" is there), then the EPS with
// its TIFF thumbnail (when "eps" is there). Fewer than two entries in
// `paths` (only the SVG) give nothing and render nothing. `title` goes into
// the EPS header (made printable ASCII there). Rendering and encoding errors
// propagate; no file is touched.
platform::OutputFiles _extras(std::span<const SvgShape> shapes, double w, double h, const std::string& title,
                              const OutputPaths& paths);

}  // namespace velkin::writers
