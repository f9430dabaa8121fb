// The conversion of one picture file into its output files: the output paths,
// the protection of the source picture, the automatic preset, the AI
// enlargement of small pictures, the trace, the extra outputs and icon files
// rendered in memory, one all-or-nothing write, and the advice texts.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/shapes.h"
#include "platform/filewriter.h"
#include "raster/image.h"
#include "tracing/options.h"
#include "tracing/result.h"
#include "tracing/split.h"
#include "writers/extras.h"

namespace velkin::conversion {

// Format name -> output path for `dst`: always "svg" (dst itself), then "eps"
// and "jpg" when `formats` names them, in FORMATS order whatever the order of
// the request; the others are dst with its last suffix replaced (a name
// without suffix gets it appended). Unknown names are ignored. Touches no
// file.
writers::OutputPaths output_paths(const std::filesystem::path& dst, std::span<const std::string> formats = {});

// An enlarged temporary copy of the source picture. `discard` removes it
// (and whatever its maker made around it); it must not throw. Without
// `discard` the file alone is removed.
struct Enlargement {
    std::filesystem::path file;
    std::function<void()> discard;
};

// The services a conversion calls, replaceable for tests; the defaults are
// the real ones (automatic preset choice, upscaler bridge, picture loader,
// trace, icon finding and placement, the all-or-nothing writer).
struct ConvertHooks {
    std::function<std::string(const std::filesystem::path&)> choose;
    std::function<bool(const std::filesystem::path&)> upscale_needed;
    // Nothing when no enlargement could be made.
    std::function<std::optional<Enlargement>(const std::filesystem::path&)> upscale;
    std::function<raster::ImageF(const std::filesystem::path&)> load;
    std::function<tracing::TraceResult(raster::ImageF&&, tracing::TraceOptions&)> trace;  // takes the picture over
    std::function<std::vector<tracing::split::IconGroup>(std::span<const SvgShape>, double, double)> find_icons;
    std::function<tracing::split::IconArtboard(std::span<const SvgShape>, const tracing::split::Bounds&,
                                      std::span<const std::size_t>, double)>
        icon_shapes;
    std::function<void(const platform::OutputFiles&)> write_all;

    ConvertHooks();  // the real services
};

// Converts the picture `src` into the SVG `dst` and, as `formats` asks ("eps",
// "jpg"), its EPS and JPEG beside it; for an icon sheet (options given with
// split_icons) also one SVG per icon, with the same extras, in the folder
// "<dst stem>_ikon" beside dst, named "<dst stem>_NN.svg" from 01. Without
// `dst` it only traces; without `options` the trace's defaults are used and
// there is no automatic preset, enlargement, icon splitting or advice.
//
// Refuses, with ValueError "the SVG would overwrite the picture itself:
// choose another output folder" (the format in capitals), any output that
// resolves to the source picture or, when both exist, is the same file (a
// hard link, a case-insensitive or bind-mounted folder): the main outputs
// before anything is read, the icon outputs after the trace and before any
// folder is made. Refuses as well, before anything is read, a destination
// that is one of its own extras (out/pic.eps with "eps"): ValueError "the EPS
// would overwrite the SVG: choose an SVG name that does not end in .eps".
// Every output exists in memory before the first folder is made; the files
// are written as one set (a failure keeps the previous ones). The result's
// stats gain "ai_upscale", "preset" (null unless chosen automatically),
// "icons" and, with options, "tips". Everything else that fails propagates
// unchanged; an enlarged temporary copy is always removed.
tracing::TraceResult trace_file(const std::filesystem::path& src,
                                const std::optional<std::filesystem::path>& dst = {},
                                std::optional<tracing::TraceOptions> options = {},
                                std::span<const std::string> formats = {});
tracing::TraceResult trace_file(const std::filesystem::path& src, const std::optional<std::filesystem::path>& dst,
                                std::optional<tracing::TraceOptions> options, std::span<const std::string> formats,
                                const ConvertHooks& hooks);

namespace detail {

// Whether writing `out` could overwrite `src`: equal once both are made
// absolute with links followed (a missing file is no error), or both exist
// and are the same file.
bool same_file(const std::filesystem::path& out, const std::filesystem::path& src);

// The path's last suffix ("" for "a", ".hidden" or "a.") and the name
// without it, as the output naming uses them.
std::string name_suffix(const std::filesystem::path& p);
std::string name_stem(const std::filesystem::path& p);

}  // namespace detail

}  // namespace velkin::conversion
