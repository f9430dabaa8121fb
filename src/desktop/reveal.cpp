/*
 * Turns raw path bytes into the path part of a URI, one byte at a time, so a multi-byte UTF-8
 * character becomes several %XX groups.
 */
#include "desktop/reveal.h"

namespace velkin::desktop::detail {

std::string percent_encoded(std::string_view bytes) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    // Unsigned bytes keep both hex indices within 0..15: 0xC3 gives 12 and 3, hence %C3.
    for (unsigned char c : bytes) {
        const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                          c == '.' || c == '_' || c == '~' || c == '/';
        if (keep) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 0xF];
        }
    }
    return out;
}

}  // namespace velkin::desktop::detail
