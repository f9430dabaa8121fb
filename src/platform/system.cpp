/*
 * Scans meminfo text line by line for the available-memory entry and converts its kB figure to
 * gibibytes, working on views of the caller's text without copying it.
 */
#include "platform/system.h"

#include <charconv>
#include <system_error>

namespace velkin::platform {

namespace detail {

std::optional<double> meminfo_available_gb(std::string_view text) {
    constexpr std::string_view key = "MemAvailable:";
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t end = text.find('\n', pos);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(pos, end - pos);
        // On a last line without a newline this passes the end of the text, which ends the loop.
        pos = end + 1;
        if (line.substr(0, key.size()) != key) continue;
        line.remove_prefix(key.size());
        while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
        unsigned long long kib = 0;
        auto [p, ec] = std::from_chars(line.data(), line.data() + line.size(), kib);
        // from_chars skips no blanks and takes no sign, hence the trimming above; a missing or
        // overflowing number gives nothing.
        if (ec != std::errc() || p == line.data()) return std::nullopt;
        std::string_view unit(p, static_cast<std::size_t>(line.data() + line.size() - p));
        while (!unit.empty() && (unit.front() == ' ' || unit.front() == '\t')) unit.remove_prefix(1);
        while (!unit.empty() && (unit.back() == ' ' || unit.back() == '\t' || unit.back() == '\r'))
            unit.remove_suffix(1);
        if (unit != "kB") return std::nullopt;
        // The kB here are units of 1024 bytes: 8388608 kB * 1024 / 2^30 gives 8.0.
        return static_cast<double>(kib) * 1024.0 / 1073741824.0;
    }
    return std::nullopt;
}

}  // namespace detail

}  // namespace velkin::platform
