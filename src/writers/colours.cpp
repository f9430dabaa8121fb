/*
 * Counts the shapes of an SVG per fill and derives from that count which fills could merge into
 * others. similar_map walks the list that colours returns, so its order, most shapes first,
 * decides which colour survives. Neither function keeps state between calls.
 */
#include "writers/colours.h"

#include <algorithm>
#include <cmath>
#include <unordered_map>

#include "core/lab.h"
#include "writers/svgread.h"

namespace velkin::writers {

namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return 0;  // the reader only yields hexadecimal digits here
}

// "#RRGGBB" to L*a*b*.
core::Lab fill_lab(const std::string& fill) {
    float rgb[3] = {0.0f, 0.0f, 0.0f};
    for (int k = 0; k < 3 && fill.size() >= 7; ++k) {
        rgb[k] = static_cast<float>(hex_value(fill[1 + 2 * k]) * 16 + hex_value(fill[2 + 2 * k]));
    }
    return core::srgb_to_lab(rgb[0], rgb[1], rgb[2]);
}

// Euclidean norm of the difference, in single precision.
float distance32(const core::Lab& a, const core::Lab& b) {
    const float d0 = a[0] - b[0];
    const float d1 = a[1] - b[1];
    const float d2 = a[2] - b[2];
    return std::sqrt(d0 * d0 + d1 * d1 + d2 * d2);
}

}  // namespace

std::vector<ColourCount> colours(const std::filesystem::path& svg_path) {
    const SvgDocument doc = read_svg(read_text_utf8(svg_path));
    std::vector<ColourCount> list;  // first-met order
    std::unordered_map<std::string, std::size_t> index;
    for (const SvgShape& shape : doc.shapes) {
        // list.size() is the slot a new fill is about to take; for a known fill try_emplace
        // ignores it and yields the slot stored earlier.
        auto [it, fresh] = index.try_emplace(shape.fill, list.size());
        if (fresh) list.push_back(ColourCount{shape.fill, 0});
        ++list[it->second].paths;
    }
    std::stable_sort(list.begin(), list.end(),
                     [](const ColourCount& a, const ColourCount& b) { return a.paths > b.paths; });
    return list;
}

ColourMap similar_map(const std::filesystem::path& svg_path, double de) {
    const std::vector<ColourCount> list = colours(svg_path);
    std::vector<core::Lab> kept_lab;
    // Points into list, which is const and outlives the loop, so the addresses stay valid.
    std::vector<const std::string*> kept;
    ColourMap mapping;
    for (const ColourCount& entry : list) {
        const core::Lab lab = fill_lab(entry.fill);
        // kept.size() stands for "no match". Comparison runs against kept colours only, so a merge
        // target is never itself a key and the map has no chains.
        std::size_t first = kept.size();
        for (std::size_t k = 0; k < kept.size(); ++k) {
            // The test is strict, so a threshold of 0 merges nothing.
            if (static_cast<double>(distance32(lab, kept_lab[k])) < de) {
                first = k;
                break;
            }
        }
        if (first < kept.size()) {
            mapping.emplace_back(entry.fill, *kept[first]);
        } else {
            kept.push_back(&entry.fill);
            kept_lab.push_back(lab);
        }
    }
    return mapping;
}

}  // namespace velkin::writers
