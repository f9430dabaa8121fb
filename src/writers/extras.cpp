/*
 * Renders the JPEG and EPS companions of a drawing in memory and returns each as a path with its
 * bytes. Both start from the same shapes but are rendered separately, each at its own scale.
 */
#include "writers/extras.h"

#include <cstdint>

#include "core/interrupt.h"
#include "core/version.h"
#include "writers/epswriter.h"
#include "writers/preview.h"

namespace velkin::writers {

namespace fs = std::filesystem;

platform::OutputFiles _extras(std::span<const SvgShape> shapes, double w, double h, const std::string& title,
                              const OutputPaths& paths) {
    platform::OutputFiles out;
    if (paths.size() < 2) return out;
    const fs::path* jpg = nullptr;
    const fs::path* eps = nullptr;
    // Names other than these two are ignored, and on a repeated name the last path wins.
    for (const auto& [name, p] : paths) {
        if (name == "jpg") jpg = &p;
        else if (name == "eps") eps = &p;
    }
    if (jpg) {
        const double scale = writers::preview_scale(w, h);
        out.emplace_back(*jpg, writers::jpeg_bytes(writers::render(shapes, w, h, scale)));
    }
    // Gives an interrupt a chance to act between the two costly parts.
    core::check_interrupt();
    if (eps) {
        const double scale = writers::preview_scale(w, h, writers::EPS_PREVIEW_MP, writers::EPS_PREVIEW_SIDE);
        const auto thumb = writers::render(shapes, w, h, scale);
        const std::string creator = std::string(PROGRAM_NAME) + " " + VERSION;
        const std::string ps = writers::build_eps(shapes, w, h, title, creator);
        // A view into ps, not a copy; with_preview copies the bytes while ps is still alive.
        const std::span<const std::uint8_t> ps_bytes(reinterpret_cast<const std::uint8_t*>(ps.data()), ps.size());
        out.emplace_back(*eps, writers::with_preview(ps_bytes, writers::tiff_bytes(thumb)));
    }
    return out;
}

}  // namespace velkin::writers
