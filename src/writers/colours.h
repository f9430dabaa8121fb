// The colours of a finished result: the distinct fills of an SVG of our own
// format with their shape counts, and a proposed merge of near-identical
// colours in the form the recolouring takes. Read-only, stateless; any
// thread may call them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace velkin::writers {

// Default merge threshold of similar_map, a CIE76 L*a*b* distance.
inline constexpr double SIMILAR_DE = 6.0;

// One entry of the colour list (sent to the browser as {"fill", "paths"}).
struct ColourCount {
    std::string fill;         // "#RRGGBB", upper case, as the reader gives it
    std::int64_t paths = 0;   // shapes with this fill, at least 1
    friend bool operator==(const ColourCount&, const ColourCount&) = default;
};

// Colour -> colour it merges into, in the order the keys were visited.
using ColourMap = std::vector<std::pair<std::string, std::string>>;

// The distinct fills of the SVG file, most used first, equal counts in the
// order of their first shape. A shape counts once whatever its subpaths.
// Errors of reading (OSError kinds, UnicodeDecodeError) and of read_svg
// ("no viewBox", ...) propagate unchanged.
std::vector<ColourCount> colours(const std::filesystem::path& svg_path);

// Every listed colour that lies strictly less than `de` from a colour kept
// before it (in list order) maps onto the first such kept colour (the most
// used one, not necessarily the nearest); other colours are kept and never
// appear. The distance is taken in single precision. The file is read only
// through colours().
ColourMap similar_map(const std::filesystem::path& svg_path, double de = SIMILAR_DE);

}  // namespace velkin::writers
