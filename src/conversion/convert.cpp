#include "conversion/convert.h"

#include <algorithm>
#include <memory>
#include <system_error>
#include <utility>

#include "conversion/autopreset.h"
#include "conversion/tips.h"
#include "core/errors.h"
#include "core/interrupt.h"
#include "core/value.h"
#include "imageio/codec.h"
#include "tracing/constants.h"
#include "tracing/tracer.h"
#include "upscale/discovery.h"
#include "upscale/upscale.h"
#include "writers/svgwriter.h"

namespace velkin::conversion {

namespace fs = std::filesystem;
namespace split = tracing::split;
using platform::_write_all;
using platform::OutputFiles;
using tracing::AUTO_KEEP;
using tracing::FORMATS;
using tracing::trace_image;
using tracing::TraceOptions;
using tracing::TraceResult;
using writers::_extras;
using writers::ICON_FOLDER;
using writers::OutputPaths;

namespace {

std::vector<std::uint8_t> utf8_bytes(const std::string& text) { return {text.begin(), text.end()}; }

bool requested(std::span<const std::string> formats, std::string_view name) {
    return std::find(formats.begin(), formats.end(), name) != formats.end();
}

// `p` with its last suffix replaced by ".<format>" (appended when it has none).
fs::path with_format(const fs::path& p, const std::string& format) {
    const std::string name = p.filename().string();
    const std::string suffix = detail::name_suffix(p);
    fs::path out = p;
    out.replace_filename(name.substr(0, name.size() - suffix.size()) + "." + format);
    return out;
}

// A destination written with a trailing separator ("out/pic.svg/") names the
// file before it, as a path object would.
fs::path as_file(const fs::path& p) {
    fs::path q = p;
    while (!q.has_filename() && q.has_parent_path() && q.parent_path() != q) q = q.parent_path();
    return q;
}

std::string upper(std::string s) {
    for (char& c : s)
        if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
    return s;
}

// Refuses the first output of `paths` that could overwrite the source.
void protect_source(const OutputPaths& paths, const fs::path& src) {
    for (const auto& [format, path] : paths)
        if (detail::same_file(path, src))
            throw core::ValueError("the " + upper(format) +
                                   " would overwrite the picture itself: choose another output folder");
}

// Refuses a destination that is also one of its own extras (out/pic.eps
// with "eps" asked): the set would name one file twice and the two writes
// would go over each other. Icon files end in ".svg", so only the main
// outputs can meet this.
void refuse_shared_names(const OutputPaths& paths) {
    if (paths.empty()) return;
    const fs::path& svg = paths.front().second;
    for (std::size_t i = 1; i < paths.size(); ++i)
        if (detail::same_file(paths[i].second, svg))
            throw core::ValueError("the " + upper(paths[i].first) +
                                   " would overwrite the SVG: choose an SVG name that does not end in ." +
                                   paths[i].first);
}

// The folder (with any missing parents), OSError kinds on failure.
void make_folder(const fs::path& dir) {
    if (dir.empty()) return;
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (!ec) return;
    const std::string text =
        "[Errno " + std::to_string(ec.value()) + "] " + ec.message() + ": '" + dir.string() + "'";
    if (ec == std::errc::no_such_file_or_directory) throw core::FileNotFoundError(text);
    if (ec == std::errc::permission_denied || ec == std::errc::operation_not_permitted)
        throw core::PermissionError(text);
    throw core::OSError(text);
}

// The picture's stored size for the advice (its own orientation ignored).
std::pair<std::int64_t, std::int64_t> stored_size(const fs::path& src) {
    const imageio::PictureHeader h = imageio::read_header(src);
    return {h.width, h.height};
}

std::string icon_number(std::size_t n) {
    std::string s = std::to_string(n);
    if (s.size() < 2) s.insert(0, 2 - s.size(), '0');
    return s;
}

void discard(const std::optional<Enlargement>& e) noexcept {
    if (!e) return;
    if (e->discard) {
        e->discard();
        return;
    }
    std::error_code ec;
    fs::remove(e->file, ec);
}

// The real upscaler: the enlarged picture object owns its private folder and
// removes it when the last copy of the discard hook goes.
std::optional<Enlargement> real_upscale(const fs::path& src) {
    std::optional<upscale::UpscaledPicture> up = upscale::upscale(src);
    if (!up) return std::nullopt;
    auto owned = std::make_shared<upscale::UpscaledPicture>(std::move(*up));
    Enlargement e;
    e.file = owned->path();
    e.discard = [owned]() noexcept { owned->remove(); };
    return e;
}

}  // namespace

namespace detail {

std::string name_suffix(const fs::path& p) {
    const std::string name = p.filename().string();
    const std::size_t i = name.rfind('.');
    if (i == std::string::npos || i == 0 || i + 1 >= name.size()) return "";
    return name.substr(i);
}

std::string name_stem(const fs::path& p) {
    const std::string name = p.filename().string();
    return name.substr(0, name.size() - name_suffix(p).size());
}

bool same_file(const fs::path& out, const fs::path& src) {
    auto resolved = [](const fs::path& p) {
        std::error_code ec;
        fs::path r = fs::weakly_canonical(p, ec);
        if (ec) {
            r = fs::absolute(p, ec);
            if (ec) r = p;
            r = r.lexically_normal();
        }
        return r;
    };
    if (resolved(out) == resolved(src)) return true;
    // The same file under another name: a hard link, or a folder that is
    // reached twice (bind mounts, letter case on case-insensitive volumes).
    std::error_code ec;
    const bool same = fs::equivalent(out, src, ec);
    return !ec && same;
}

}  // namespace detail

ConvertHooks::ConvertHooks()
    : choose([](const fs::path& src) { return conversion::choose(src); }),
      upscale_needed([](const fs::path& src) { return upscale::needed(src); }),
      upscale(real_upscale),
      load([](const fs::path& p) { return imageio::load_rgba(p); }),
      trace([](raster::ImageF&& rgba, TraceOptions& opt) { return trace_image(std::move(rgba), opt); }),
      find_icons([](std::span<const SvgShape> shapes, double w, double h) { return split::find_icons(shapes, w, h); }),
      icon_shapes([](std::span<const SvgShape> shapes, const split::Bounds& box, std::span<const std::size_t> idx,
                     double area) { return split::icon_shapes(shapes, box, idx, area); }),
      write_all([](const OutputFiles& files) { _write_all(files); }) {}

OutputPaths output_paths(const fs::path& dst_given, std::span<const std::string> formats) {
    const fs::path dst = as_file(dst_given);
    OutputPaths out;
    for (const char* f : FORMATS) {
        const std::string name = f;
        if (name == "svg")
            out.emplace_back(name, dst);
        else if (requested(formats, name))
            out.emplace_back(name, with_format(dst, name));
    }
    return out;
}

TraceResult trace_file(const fs::path& src, const std::optional<fs::path>& dst, std::optional<TraceOptions> options,
                       std::span<const std::string> formats) {
    static const ConvertHooks real;
    return trace_file(src, dst, std::move(options), formats, real);
}

TraceResult trace_file(const fs::path& src, const std::optional<fs::path>& dst_given,
                       std::optional<TraceOptions> options, std::span<const std::string> formats,
                       const ConvertHooks& hooks) {
    // Ctrl+C ends the conversion wherever it is, before anything is written.
    const core::InterruptibleScope interruptible;
    const std::optional<fs::path> dst = dst_given ? std::optional<fs::path>(as_file(*dst_given)) : std::nullopt;
    const OutputPaths paths = dst ? output_paths(*dst, formats) : OutputPaths{};
    protect_source(paths, src);
    refuse_shared_names(paths);

    std::optional<std::string> preset;
    if (options && options->auto_preset) {
        preset = hooks.choose(src);
        TraceOptions chosen = TraceOptions::for_preset(*preset);
        const core::ValueMap mine = options->to_dict();
        for (const char* name : AUTO_KEEP)
            for (const auto& [key, value] : mine)
                if (key == name) chosen.set(name, value);
        chosen.validate();
        options = std::move(chosen);
    }

    std::optional<Enlargement> enlarged;
    if (options && options->ai_upscale && hooks.upscale_needed(src)) enlarged = hooks.upscale(src);

    TraceResult result;
    try {
        raster::ImageF rgba = hooks.load(enlarged ? enlarged->file : src);
        TraceOptions used = options ? *options : TraceOptions{};
        result = hooks.trace(std::move(rgba), used);
        if (options) options = std::move(used);  // the trace's clamped values, as the advice sees them
    } catch (...) {
        discard(enlarged);
        throw;
    }
    discard(enlarged);

    result.stats["ai_upscale"] = enlarged.has_value();
    result.stats["preset"] = preset ? nlohmann::ordered_json(*preset) : nlohmann::ordered_json(nullptr);
    result.stats["icons"] = 0;

    if (dst) {
        core::check_interrupt();
        OutputFiles files;
        files.emplace_back(*dst, utf8_bytes(result.svg));
        for (auto& entry : _extras(result.shapes, result.width, result.height, detail::name_stem(*dst), paths))
            files.push_back(std::move(entry));
        core::check_interrupt();

        std::optional<fs::path> icon_folder;
        std::size_t icons = 0;
        if (options && options->split_icons) {
            const std::vector<split::IconGroup> groups = hooks.find_icons(result.shapes, result.width, result.height);
            if (!groups.empty()) {
                const std::string stem = detail::name_stem(*dst);
                icon_folder = dst->parent_path() / (stem + ICON_FOLDER);
                // Every icon output is checked against the source before
                // anything is rendered for them.
                std::vector<OutputPaths> icon_paths;
                for (std::size_t i = 1; i <= groups.size(); ++i) {
                    icon_paths.push_back(output_paths(*icon_folder / (stem + "_" + icon_number(i) + ".svg"), formats));
                    protect_source(icon_paths.back(), src);
                }
                const double area = result.width * result.height;
                for (const split::IconGroup& g : groups) {
                    core::check_interrupt();
                    const OutputPaths& own = icon_paths[icons++];
                    const fs::path& icon_path = own.front().second;
                    const split::IconArtboard art = hooks.icon_shapes(result.shapes, g.box, g.indices, area);
                    files.emplace_back(icon_path, utf8_bytes(writers::build_svg(art.shapes, art.width, art.height)));
                    for (auto& entry : _extras(art.shapes, art.width, art.height, detail::name_stem(icon_path), own))
                        files.push_back(std::move(entry));
                }
            }
        }
        result.stats["icons"] = static_cast<std::int64_t>(icons);

        core::check_interrupt();
        make_folder(dst->parent_path());
        std::error_code ec;
        const bool new_icon_folder = icon_folder && !fs::exists(fs::symlink_status(*icon_folder, ec));
        if (icon_folder) make_folder(*icon_folder);
        try {
            hooks.write_all(files);
        } catch (...) {
            // The writer put everything back; an icon folder made for it
            // goes as well (only while it is empty).
            if (new_icon_folder) fs::remove(*icon_folder, ec);
            throw;
        }
    }

    if (options) {
        const std::vector<std::string> advice =
            tips(result.stats, stored_size(src), *options, result.paths, result.anchors, result.colors);
        result.stats["tips"] = advice;
    }
    return result;
}

}  // namespace velkin::conversion
