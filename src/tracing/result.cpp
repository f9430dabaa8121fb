/*
 * Builds a record's text by appending name=value pieces to one string; the SVG source and the
 * stats go through JSON dumping, so quotes and line breaks inside them come out escaped.
 */
#include "tracing/result.h"

#include "core/format.h"

namespace velkin::tracing {

std::string TraceResult::repr() const {
    std::string out = "TraceResult(svg=" + nlohmann::ordered_json(svg).dump();
    out += ", width=" + core::format_repr(width);
    out += ", height=" + core::format_repr(height);
    out += ", paths=" + std::to_string(paths);
    out += ", anchors=" + std::to_string(anchors);
    out += ", colors=" + std::to_string(colors);
    out += ", palette_size=" + std::to_string(palette_size);
    out += ", seconds=" + core::format_repr(seconds);
    out += ", stats=" + stats.dump();
    return out + ")";
}

}  // namespace velkin::tracing
