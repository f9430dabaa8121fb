/*
 * Builds an EPS document as a list of text lines and can pack it with a TIFF behind a binary
 * header. For each shape, build_eps prunes the subpaths, writes the fill as a colour line, turns
 * the subpaths into operator tokens and wraps these into lines. The tokens use one-letter
 * operators that the prolog in build_eps defines, so the two must change together. Coordinates
 * stay integer hundredths until they are printed.
 */
#include "writers/epswriter.h"

#include <cmath>
#include <ctime>
#include <limits>

#include "core/errors.h"
#include "core/interrupt.h"
#include "core/numeric.h"
#include "writers/pathdata.h"
#include "writers/svgwriter.h"

namespace velkin::writers {

namespace {

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// One channel level 0..255 as the shortest fraction that reads back as it.
std::string level_text(int v) {
    static constexpr std::int64_t POW10[] = {1, 10, 100, 1000, 10000};
    // Tries 2, 3, then 4 decimals. Level 128 gives 51 of 100, which reads back as 130.05 and is
    // too far off; 502 of 1000 reads back as 128.01, so the text is "0.502".
    for (int d = 2; d <= 4; ++d) {
        const double scale = (double)POW10[d];
        // Rounds up so the fraction never reads back below the level; the 1e-9 keeps
        // floating-point noise just above a whole number from adding a step.
        const double n = std::ceil((double)v / 255.0 * scale - 1e-9);
        if (n * 255.0 / scale - (double)v < 0.25 || d == 4) {
            const auto ni = (std::int64_t)n;  // 0 .. 10^d
            std::string digits = std::to_string(ni % POW10[d]);
            // Restores leading zeros lost in the integer: level 1 gives 4 of 1000, padded to
            // "004". Level 255 gives "00", which is stripped to nothing and leaves "1".
            std::string frac = std::string((std::size_t)d - digits.size(), '0') + digits;
            while (!frac.empty() && frac.back() == '0') frac.pop_back();
            std::string text = std::to_string(ni / POW10[d]);
            if (!frac.empty()) text += "." + frac;
            return text;
        }
    }
    return "0";  // not reached: d = 4 always passes
}

// The local time as "%Y-%m-%d %H:%M:%S".
std::string local_timestamp() {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    if (!localtime_r(&now, &tm)) return "1970-01-01 00:00:00";
    char buf[64];
    const std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    return std::string(buf, n);
}

// The length of the UTF-8 sequence starting at s[i] when it is well formed
// (shortest form, no surrogates, at most U+10FFFF), else 0.
std::size_t utf8_length(std::string_view s, std::size_t i) {
    const auto b0 = (unsigned char)s[i];
    std::size_t n = 0;
    std::uint32_t cp = 0;
    if (b0 < 0x80) return 1;
    // C0 and C1 could only start overlong two-byte forms, so leaving them out here spares n == 2 a
    // check further down.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        n = 2;
        cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        n = 3;
        cp = b0 & 0x0F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        n = 4;
        cp = b0 & 0x07;
    } else {
        return 0;
    }
    // A sequence cut off by the end of the text is malformed; this also keeps the loop below
    // inside the string.
    if (i + n > s.size()) return 0;
    for (std::size_t k = 1; k < n; ++k) {
        const auto b = (unsigned char)s[i + k];
        if ((b & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (b & 0x3F);
    }
    // The lead byte alone does not rule these out: E0 80 80 has a valid pattern but decodes to 0,
    // which belongs in one byte.
    if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF))
        return 0;
    return n;
}

// Lowest byte first whatever the host's byte order: 30 becomes 1E 00 00 00. Callers check the
// range, as higher bits are dropped.
void put_u32(std::vector<std::uint8_t>& out, std::uint64_t v) {
    for (int k = 0; k < 4; ++k) out.push_back((std::uint8_t)((v >> (8 * k)) & 0xFF));
}

}  // namespace

std::string _colour(std::string_view fill) {
    int levels[3] = {0, 0, 0};
    bool ok = fill.size() >= 7;
    // Channel ch takes its digits from positions 1 + 2 * ch and 2 + 2 * ch; "#FF8000" gives the
    // levels 255, 128 and 0 and the text "1 0.502 0".
    for (int ch = 0; ok && ch < 3; ++ch) {
        const int hi = hex_digit(fill[1 + 2 * ch]), lo = hex_digit(fill[2 + 2 * ch]);
        if (hi < 0 || lo < 0) ok = false;
        else levels[ch] = hi * 16 + lo;
    }
    if (!ok) throw core::ValueError("fill is not a #RRGGBB colour: '" + std::string(fill) + "'");
    return level_text(levels[0]) + " " + level_text(levels[1]) + " " + level_text(levels[2]);
}

std::vector<std::string> _path_tokens(std::span<const Subpath> subpaths, std::int64_t height_q) {
    std::vector<std::string> tokens;
    CommandList cmds;
    for (const Subpath& sp : subpaths) {
        // Clears cmds before filling it, so one buffer serves all subpaths.
        _commands(sp.start, sp.segs, cmds);
        if (!_draws(cmds)) continue;
        for (const PathCommand& c : cmds) {
            const auto v = c.vals();
            switch (c.letter) {
                case 'M':
                    // Only the start point is absolute and needs the height: with height_q 10000,
                    // a y of 2500 becomes 7500. The relative commands below just change the sign
                    // of their y parts.
                    tokens.push_back(_num(v[0]) + " " + _num(height_q - v[1]) + " m");
                    break;
                case 'h':
                    tokens.push_back(_num(v[0]) + " 0 l");
                    break;
                case 'v':
                    tokens.push_back("0 " + _num(-v[0]) + " l");
                    break;
                case 'l':
                    tokens.push_back(_num(v[0]) + " " + _num(-v[1]) + " l");
                    break;
                case 'c': {
                    std::string t;
                    for (std::size_t k = 0; k < 6; ++k) {
                        // Values alternate x, y, so the odd positions are the y offsets to negate.
                        t += _num(k % 2 == 1 ? -v[k] : v[k]);
                        t += ' ';
                    }
                    tokens.push_back(t + "c");
                    break;
                }
                default:
                    // _commands emits only one other letter, the closing 'z'.
                    tokens.push_back("h");
                    break;
            }
        }
    }
    return tokens;
}

std::vector<std::string> _wrap(std::span<const std::string> tokens) {
    std::vector<std::string> lines;
    std::string cur;
    for (const std::string& t : tokens) {
        // The extra 1 is the joining blank: after 95 characters a token of 4 still fits at exactly
        // 100, one of 5 starts a new line.
        if (!cur.empty() && cur.size() + 1 + t.size() > WRAP) {
            lines.push_back(std::move(cur));
            // cur has been moved from and holds no defined text until this assignment.
            cur = t;
        } else if (cur.empty()) {
            cur = t;
        } else {
            cur += ' ';
            cur += t;
        }
    }
    if (!cur.empty()) lines.push_back(std::move(cur));
    return lines;
}

std::string _ps_text(std::string_view s) {
    std::string out;
    std::size_t i = 0;
    // Each pass appends exactly one character, so the limit counts code points and never cuts
    // through a sequence.
    while (i < s.size() && out.size() < 200) {
        const std::size_t n = utf8_length(s, i);
        const auto b = (unsigned char)s[i];
        // Control characters fall to the underscore too, so a line break in a title cannot begin a
        // new header line.
        if (n == 1 && b >= 32 && b <= 126) out += (char)b;
        else out += '_';
        // A malformed byte advances by one, so reading resumes at the very next byte: C3 followed
        // by "a" gives "_a", while the valid pair C3 A9 gives a single "_".
        i += n == 0 ? 1 : n;
    }
    if (out.empty()) out = "untitled";
    return out;
}

std::string build_eps(std::span<const SvgShape> shapes, double width, double height, std::string_view title,
                      std::string_view creator) {
    const std::int64_t w_q = _q(width), h_q = _q(height);
    const std::string w_pt = _num(w_q), h_pt = _num(h_q);
    // Floor division between two negations rounds up, as the integer box must enclose the whole
    // page: 10050 hundredths become 101.
    const std::int64_t w_bb = -core::floordiv(-w_q, 100), h_bb = -core::floordiv(-h_q, 100);

    std::vector<std::string> lines = {
        "%!PS-Adobe-3.0 EPSF-3.0",
        "%%Creator: " + _ps_text(creator),
        "%%Title: " + _ps_text(title),
        "%%CreationDate: " + local_timestamp(),
        "%%BoundingBox: 0 0 " + std::to_string(w_bb) + " " + std::to_string(h_bb),
        "%%HiResBoundingBox: 0 0 " + w_pt + " " + h_pt,
        "%%LanguageLevel: 2",
        "%%DocumentData: Clean7Bit",
        "%%Pages: 1",
        "%%EndComments",
        "%%BeginProlog",
        "/velkinSVG_dict 12 dict def velkinSVG_dict begin",
        "/m {moveto} bind def /l {rlineto} bind def /c {rcurveto} bind def /h {closepath} bind def",
        "/f {fill} bind def /e {eofill} bind def /k {setrgbcolor} bind def",
        "end",
        "%%EndProlog",
        "%%BeginSetup",
        "%%EndSetup",
        "%%Page: 1 1",
        "%%BeginPageSetup",
        "%%EndPageSetup",
        "save velkinSVG_dict begin",
        "0 setlinejoin 0 setlinecap 4 setmiterlimit newpath",
    };

    std::vector<Subpath> drawn;
    for (const SvgShape& shape : shapes) {
        core::check_interrupt();  // an EPS of a trace stops with it
        drawn = prune_subpaths(shape.subpaths);
        // Skipped before the colour line is written, so a shape with nothing to draw leaves no
        // trace in the document.
        if (drawn.empty()) continue;
        std::string fill = shape.fill;
        for (char& ch : fill)
            if (ch >= 'a' && ch <= 'z') ch = (char)(ch - 'a' + 'A');
        lines.push_back(_colour(fill) + " k");
        std::vector<std::string> tokens = _path_tokens(drawn, h_q);
        // Even-odd filling lets an inner subpath cut a hole whichever way it runs. Both operators
        // also clear the current path, so the next shape starts empty.
        tokens.push_back(drawn.size() > 1 ? "e" : "f");
        for (std::string& line : _wrap(tokens)) lines.push_back(std::move(line));
    }
    // Undoes the page's opening line in reverse: "end" pops the dictionary, "restore" returns to
    // the state of "save".
    for (const char* t : {"end restore", "showpage", "%%PageTrailer", "%%Trailer", "%%EOF"}) lines.emplace_back(t);

    // Counts one line feed per line so the document is allocated once.
    std::size_t total = 0;
    for (const std::string& l : lines) total += l.size() + 1;
    std::string doc;
    doc.reserve(total);
    for (const std::string& l : lines) {
        doc += l;
        doc += '\n';
    }
    return doc;
}

std::vector<std::uint8_t> with_preview(std::span<const std::uint8_t> ps, std::span<const std::uint8_t> tiff) {
    constexpr std::uint64_t LIMIT = std::numeric_limits<std::uint32_t>::max();
    const std::uint64_t ps_len = ps.size(), tiff_len = tiff.size();
    // The sum is tested as well because it is the TIFF offset; the PostScript can therefore hold
    // at most 4294967265 bytes.
    if (ps_len > LIMIT || tiff_len > LIMIT || 30 + ps_len > LIMIT)
        throw core::OverflowError("EPS sections do not fit the 32-bit binary header");
    std::vector<std::uint8_t> out;
    out.reserve(30 + ps.size() + tiff.size());
    for (std::uint8_t b : {0xC5, 0xD0, 0xD3, 0xC6}) out.push_back(b);
    // Three pairs of offset and length: PostScript, metafile, TIFF. With 4 magic bytes before and
    // 2 checksum bytes after, they make up the 30 bytes. For 1000 bytes of PostScript the TIFF
    // offset is 1030.
    put_u32(out, 30);
    put_u32(out, ps_len);
    put_u32(out, 0);
    put_u32(out, 0);
    put_u32(out, 30 + ps_len);
    put_u32(out, tiff_len);
    out.push_back(0xFF);
    out.push_back(0xFF);
    out.insert(out.end(), ps.begin(), ps.end());
    out.insert(out.end(), tiff.begin(), tiff.end());
    return out;
}

}  // namespace velkin::writers
