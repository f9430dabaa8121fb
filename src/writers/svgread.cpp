/*
 * Turns the text of an SVG document into shapes with fills and an artboard size by scanning it for
 * fixed patterns. Loading a file and validating it is one step and interpreting the text another,
 * so the interpretation also works on text that never was a file. It looks for the viewBox first,
 * then gathers the class fills of the entire text, and only then walks the path elements, whose
 * data is cut into tokens and assembled into subpaths. The scanning helpers report "no match"
 * through a sentinel (npos, -1 or length 0), and the document scans then resume just past the
 * failed start. Tokens and matches are views into the caller's text, which must outlive them; the
 * returned shapes own their data.
 */
#include "writers/svgread.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <optional>
#include <system_error>
#include <unordered_map>

#include "core/format.h"
#include "platform/fileio.h"

namespace velkin::writers {

namespace {

// ---- UTF-8 ------------------------------------------------------------------

bool is_cont(unsigned char b) { return (b & 0xC0) == 0x80; }

// The continuation bytes a lead byte needs (0: not a lead byte) and the
// allowed range of the byte after it, which excludes overlong forms,
// surrogates and code points above U+10FFFF.
struct Lead {
    int need;
    unsigned char lo;
    unsigned char hi;
};

// The narrowed second-byte ranges carry the strictness. E0 9F BF would spell U+07FF, which fits in
// two bytes, so E0 demands at least A0. C0, C1 and everything from F5 up fall through to the last
// line and count as no lead byte.
Lead lead_of(unsigned char b) {
    if (b >= 0xC2 && b <= 0xDF) return {1, 0x80, 0xBF};
    if (b == 0xE0) return {2, 0xA0, 0xBF};
    // Must come before the E1 to EF test, which includes ED: with the general range, ED A0 80
    // would pass as the surrogate U+D800.
    if (b == 0xED) return {2, 0x80, 0x9F};
    if (b >= 0xE1 && b <= 0xEF) return {2, 0x80, 0xBF};
    if (b == 0xF0) return {3, 0x90, 0xBF};
    if (b >= 0xF1 && b <= 0xF3) return {3, 0x80, 0xBF};
    if (b == 0xF4) return {3, 0x80, 0x8F};
    return {0, 0, 0};
}

// The code point of the valid sequence at `pos` and its length, or length 0
// for an invalid one (so scanning text that was never validated stays safe).
struct Decoded {
    char32_t cp;
    std::size_t len;
};

Decoded decode_at(std::string_view s, std::size_t pos) {
    const auto b = static_cast<unsigned char>(s[pos]);
    if (b < 0x80) return {b, 1};
    const Lead lead = lead_of(b);
    // The last byte needed has to lie inside the text, so a sequence cut off by the end gives
    // length 0 and is not read past.
    if (lead.need == 0 || pos + static_cast<std::size_t>(lead.need) >= s.size()) return {0, 0};
    const auto b1 = static_cast<unsigned char>(s[pos + 1]);
    if (b1 < lead.lo || b1 > lead.hi) return {0, 0};
    // The shift leaves just the payload bits of the lead byte: 0x1F, 0x0F or 0x07 for one, two or
    // three continuation bytes. D9 A3 gives 0x19, then 0x19 * 64 + 0x23 = 0x663.
    char32_t cp = b & (0x3F >> lead.need);
    cp = (cp << 6) | (b1 & 0x3F);
    for (int k = 2; k <= lead.need; ++k) {
        const auto bk = static_cast<unsigned char>(s[pos + k]);
        if (!is_cont(bk)) return {0, 0};
        cp = (cp << 6) | (bk & 0x3F);
    }
    return {cp, static_cast<std::size_t>(lead.need) + 1};
}

// The first code point of every run of ten decimal digits (Unicode category
// Nd, as Python's \d and float() know them).
constexpr std::array<char32_t, 66> DIGIT_ZEROS = {
    0x30,    0x660,   0x6F0,   0x7C0,   0x966,   0x9E6,   0xA66,   0xAE6,   0xB66,   0xBE6,   0xC66,
    0xCE6,   0xD66,   0xDE6,   0xE50,   0xED0,   0xF20,   0x1040,  0x1090,  0x17E0,  0x1810,  0x1946,
    0x19D0,  0x1A80,  0x1A90,  0x1B50,  0x1BB0,  0x1C40,  0x1C50,  0xA620,  0xA8D0,  0xA900,  0xA9D0,
    0xA9F0,  0xAA50,  0xABF0,  0xFF10,  0x104A0, 0x10D30, 0x11066, 0x110F0, 0x11136, 0x111D0, 0x112F0,
    0x11450, 0x114D0, 0x11650, 0x116C0, 0x11730, 0x118E0, 0x11950, 0x11C50, 0x11D50, 0x11DA0, 0x16A60,
    0x16AC0, 0x16B50, 0x1D7CE, 0x1D7D8, 0x1D7E2, 0x1D7EC, 0x1D7F6, 0x1E140, 0x1E2F0, 0x1E950, 0x1FBF0,
};

// Relies on DIGIT_ZEROS being in ascending order: the entry before the first greater one is the
// only run that can hold `cp`. For 0x663 that is 0x660, giving 3; 0x66A is ten past it and gives
// -1.
int digit_value(char32_t cp) {
    auto it = std::upper_bound(DIGIT_ZEROS.begin(), DIGIT_ZEROS.end(), cp);
    // A code point below "0" has no run before it, and stepping back would leave the array.
    if (it == DIGIT_ZEROS.begin()) return -1;
    const char32_t zero = *(it - 1);
    return cp - zero < 10 ? static_cast<int>(cp - zero) : -1;
}

// The decimal digit at `pos` (its value, and its byte length in `len`), or -1.
int digit_at(std::string_view s, std::size_t pos, std::size_t& len) {
    // Callers pass positions one past a character they just matched, so the end of the text is an
    // ordinary "no digit" here.
    if (pos >= s.size()) return -1;
    const auto b = static_cast<unsigned char>(s[pos]);
    if (b < 0x80) {
        len = 1;
        return (b >= '0' && b <= '9') ? b - '0' : -1;
    }
    const Decoded d = decode_at(s, pos);
    if (d.len == 0) return -1;
    len = d.len;
    return digit_value(d.cp);
}

// Follows Python's \s on text, which also counts the separators 0x1C to 0x1F; C's isspace does
// not. The zero-width space U+200B is outside the range on purpose of the same rule.
bool is_space_cp(char32_t cp) {
    if (cp <= 0x20) return (cp >= 0x09 && cp <= 0x0D) || (cp >= 0x1C && cp <= 0x1F) || cp == 0x20;
    return cp == 0x85 || cp == 0xA0 || cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 ||
           cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

// Skips \s* from `pos`.
std::size_t skip_spaces(std::string_view s, std::size_t pos) {
    while (pos < s.size()) {
        const auto b = static_cast<unsigned char>(s[pos]);
        if (b < 0x80) {
            if (!is_space_cp(b)) break;
            ++pos;
            continue;
        }
        const Decoded d = decode_at(s, pos);
        if (d.len == 0 || !is_space_cp(d.cp)) break;
        pos += d.len;
    }
    return pos;
}

// Skips \d* from `pos`.
std::size_t skip_digits(std::string_view s, std::size_t pos) {
    // Returns `pos` unchanged when no digit is there; callers that need at least one digit compare
    // the result with where they began.
    std::size_t len = 0;
    for (;;) {
        while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') ++pos;
        // Decoding is reached only for a byte of 0x80 or more, so plain ASCII numbers never pay
        // for it. ASCII and other digits may alternate within one run.
        if (pos >= s.size() || static_cast<unsigned char>(s[pos]) < 0x80 || digit_at(s, pos, len) < 0) return pos;
        pos += len;
    }
}

// The text with every non-ASCII decimal digit replaced by its ASCII digit.
std::string ascii_digits(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        std::size_t len = 1;
        // Bytes that are not part of a digit are copied one by one, so signs, points and exponents
        // keep their places and the result is never longer than the input.
        const int dv = static_cast<unsigned char>(s[i]) >= 0x80 ? digit_at(s, i, len) : -1;
        if (dv >= 0) {
            out += static_cast<char>('0' + dv);
            i += len;
        } else {
            out += s[i];
            ++i;
        }
    }
    return out;
}

bool has_non_ascii(std::string_view s) {
    return std::any_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
}

[[noreturn]] void not_a_float(std::string_view text) {
    throw core::ValueError("could not convert string to float: " + core::repr_str(text));
}

// Python's float() of a number token (always of the token pattern's form).
double token_to_double(std::string_view tok) {
    // Declared outside the branch because `s` may point into it until the conversion is done.
    std::string buf;
    std::string_view s = tok;
    if (has_non_ascii(tok)) {
        buf = ascii_digits(tok);
        s = buf;
    }
    double v = 0.0;
    const auto res = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::general);
    // Tested before the error code because from_chars moves `ptr` past the number even when the
    // value is out of range: 1e999 passes here and reaches the fallback below.
    if (res.ptr != s.data() + s.size()) not_a_float(tok);
    if (res.ec == std::errc()) return v;
    // from_chars leaves `v` untouched in this case and does not say whether the number was too
    // large or too small, so the value has to come from another parser.
    if (res.ec == std::errc::result_out_of_range) return core::parse_double(s);  // +-inf or +-0.0
    not_a_float(tok);
}

// Python's float() of a viewBox number text ([-\d.]+, so "1.2.3" or "-" too).
double view_number(std::string_view text) {
    // The error is raised anew so that its message quotes the text as the document has it, not the
    // copy with replaced digits.
    try {
        return core::parse_double(has_non_ascii(text) ? ascii_digits(text) : std::string(text));
    } catch (const core::ValueError&) {
        not_a_float(text);
    }
}

// ---- path data ----------------------------------------------------------------

bool is_command(char c) {
    switch (c) {
        case 'M': case 'm': case 'C': case 'c': case 'L': case 'l':
        case 'H': case 'h': case 'V': case 'v': case 'Z': case 'z':
            return true;
        default:
            return false;
    }
}

// Zero means the command takes no numbers. It covers Z and z as well as the "no command yet" value
// 0, and _subpaths turns both into the same kind of error.
int arg_count(char cmd) {
    switch (cmd) {
        case 'M': case 'm': case 'L': case 'l': return 2;
        case 'C': case 'c': return 6;
        case 'H': case 'h': case 'V': case 'v': return 1;
        default: return 0;
    }
}

struct Token {
    enum Kind { End, Letter, Number } kind = End;
    std::string_view text;
};

// The tokens of a d text, left to right, one at a time; everything that is
// neither a command letter nor a number is skipped.
class Tokenizer {
public:
    explicit Tokenizer(std::string_view s) : s_(s) {}

    // Numbers need no separator: "M10-5.5.5" yields M, 10, -5.5 and .5, because a minus sign or a
    // second point ends the number before it. Each round moves `pos_` forward, which bounds the
    // work by the text's length.
    Token next() {
        while (pos_ < s_.size()) {
            const char c = s_[pos_];
            if (is_command(c)) return {Token::Letter, s_.substr(pos_++, 1)};
            const std::size_t end = number_end(pos_);
            if (end != std::string_view::npos) {
                Token t{Token::Number, s_.substr(pos_, end - pos_)};
                pos_ = end;
                return t;
            }
            const auto b = static_cast<unsigned char>(c);
            std::size_t step = 1;
            // Steps over a whole character where one can be decoded; an invalid byte still
            // advances by one, so the loop cannot stall.
            if (b >= 0x80) {
                const Decoded d = decode_at(s_, pos_);
                if (d.len > 0) step = d.len;
            }
            pos_ += step;
        }
        return {Token::End, {}};
    }

private:
    // The end of a number token starting at `p`, or npos when none starts there:
    // -?(?:\d+\.?\d*|\.\d+)(?:[eE][-+]?\d+)?
    std::size_t number_end(std::size_t p) const {
        std::size_t len = 0;
        // The sign may be the last character, leaving `p` at the end; the tests below all allow
        // for that.
        if (s_[p] == '-') ++p;
        if (digit_at(s_, p, len) >= 0) {
            p = skip_digits(s_, p);
            // A point after digits belongs to the number even with nothing behind it, so "5." is
            // one token.
            if (p < s_.size() && s_[p] == '.') p = skip_digits(s_, p + 1);
        } else if (p < s_.size() && s_[p] == '.' && digit_at(s_, p + 1, len) >= 0) {
            p = skip_digits(s_, p + 1);
        } else {
            return std::string_view::npos;
        }
        // An exponent counts only if a digit follows. In "2em" the number ends after 2, the e is
        // skipped and m becomes a command.
        if (p < s_.size() && (s_[p] == 'e' || s_[p] == 'E')) {
            std::size_t q = p + 1;
            if (q < s_.size() && (s_[q] == '+' || s_[q] == '-')) ++q;
            if (digit_at(s_, q, len) >= 0) p = skip_digits(s_, q);
        }
        return p;
    }

    std::string_view s_;
    std::size_t pos_ = 0;
};

// ---- document scanners --------------------------------------------------------

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'); }

// Needs `pos` inside the text. `len` is meaningful only when the result is true.
bool is_view_char(std::string_view s, std::size_t pos, std::size_t& len) {
    if (s[pos] == '-' || s[pos] == '.') {
        len = 1;
        return true;
    }
    return digit_at(s, pos, len) >= 0;
}

// [-\d.]+ from `pos`: its end, or npos when empty.
std::size_t view_group_end(std::string_view s, std::size_t pos) {
    // Takes the longest run, with minus signs and points anywhere in it: "1-2" is one group, not
    // two numbers. Whether a group is a number is decided later by view_number.
    const std::size_t begin = pos;
    std::size_t len = 0;
    while (pos < s.size() && is_view_char(s, pos, len)) pos += len;
    return pos == begin ? std::string_view::npos : pos;
}

// The four number texts of the first viewBox match.
std::optional<std::array<std::string_view, 4>> find_viewbox(std::string_view text) {
    static constexpr std::string_view head = "viewBox=\"";
    std::size_t from = 0;
    for (std::size_t p; (p = text.find(head, from)) != std::string_view::npos; from = p + 1) {
        std::size_t i = skip_spaces(text, p + head.size());
        std::array<std::string_view, 4> groups;
        bool ok = true;
        for (int g = 0; g < 4 && ok; ++g) {
            if (g > 0) {
                // Only spaces and commas separate the numbers, while any white space may surround
                // the four. No separator character can be part of a number group, so a single
                // greedy pass is enough and nothing has to be retried.
                const std::size_t sep = i;
                while (i < text.size() && (text[i] == ' ' || text[i] == ',')) ++i;
                if (i == sep) ok = false;
            }
            if (!ok || i >= text.size()) {
                ok = false;
                break;
            }
            const std::size_t end = view_group_end(text, i);
            if (end == std::string_view::npos) {
                ok = false;
                break;
            }
            groups[g] = text.substr(i, end - i);
            i = end;
        }
        if (!ok) continue;
        i = skip_spaces(text, i);
        // A fifth number or other text before the quote rejects this occurrence, and the search
        // goes on to the next one.
        if (i < text.size() && text[i] == '"') return groups;
    }
    return std::nullopt;
}

// The first fill:\s*(#[0-9A-Fa-f]{6}) of a rule body.
std::optional<std::string_view> find_fill(std::string_view body) {
    // The colon is part of the searched text, so "fill-rule:evenodd;" ahead of the colour is
    // passed over.
    static constexpr std::string_view head = "fill:";
    std::size_t from = 0;
    for (std::size_t q; (q = body.find(head, from)) != std::string_view::npos; from = q + 1) {
        const std::size_t j = skip_spaces(body, q + head.size());
        // Makes room for "#" and six digits before any of them is read. What follows the sixth
        // digit is not looked at: "#11223344" gives "#112233".
        if (j + 7 > body.size() || body[j] != '#') continue;
        bool ok = true;
        for (std::size_t k = 1; k <= 6; ++k) ok &= is_hex(body[j + k]);
        if (ok) return body.substr(j, 7);
    }
    return std::nullopt;
}

std::string upper_ascii(std::string_view s) {
    std::string out(s);
    for (char& ch : out)
        if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
    return out;
}

// Every \.(st\d+)\s*\{([^}]*)\} with a fill: class name -> upper-case fill;
// a later rule for a class replaces an earlier one.
std::unordered_map<std::string, std::string> class_fills(std::string_view text) {
    std::unordered_map<std::string, std::string> fills;
    static constexpr std::string_view head = ".st";
    std::size_t from = 0;
    for (std::size_t p; (p = text.find(head, from)) != std::string_view::npos;) {
        const std::size_t name_end = skip_digits(text, p + head.size());
        // No digit after ".st", as in ".style": not one of the numbered classes.
        if (name_end == p + head.size()) {
            from = p + 1;
            continue;
        }
        const std::size_t brace = skip_spaces(text, name_end);
        if (brace >= text.size() || text[brace] != '{') {
            from = p + 1;
            continue;
        }
        const std::size_t close = text.find('}', brace + 1);
        if (close == std::string_view::npos) break;  // no later rule can close either
        // A rule without a six-digit fill changes nothing, so a fill from an earlier rule for the
        // same class stays in force.
        if (auto fill = find_fill(text.substr(brace + 1, close - brace - 1))) {
            // The key leaves out the point ("st0"), which is the form read_svg cuts from the class
            // attribute.
            fills[std::string(text.substr(p + 1, name_end - p - 1))] = upper_ascii(*fill);
        }
        from = close + 1;
    }
    return fills;
}

// ---- files ----------------------------------------------------------------------

class IsADirectoryError : public core::OSError {
public:
    using OSError::OSError;
    const char* kind() const noexcept override { return "IsADirectoryError"; }
};

// Like the class above, local to these functions: callers can catch it only as core::OSError or a
// base of that, and tell it apart by kind().
class NotADirectoryError : public core::OSError {
public:
    using OSError::OSError;
    const char* kind() const noexcept override { return "NotADirectoryError"; }
};

// Takes the error number by value, since building the message may itself change errno.
[[noreturn]] void raise_os_error(int err, const std::filesystem::path& path) {
    const std::string what = platform::errno_text(err);
    const std::string text = "[Errno " + std::to_string(err) + "] " + what + ": " + core::repr_str(path.string());
    switch (err) {
        case ENOENT: throw core::FileNotFoundError(text);
        case EACCES:
        case EPERM: throw core::PermissionError(text);
        case EISDIR: throw IsADirectoryError(text);
        case ENOTDIR: throw NotADirectoryError(text);
        default: throw core::OSError(text);
    }
}

}  // namespace

// Applies the same rules as decode_at, but keeps the reason and the extent of the failure for the
// message. Positions are byte offsets, not characters.
void check_utf8(std::string_view s) {
    const std::size_t n = s.size();
    for (std::size_t i = 0; i < n;) {
        const auto b = static_cast<unsigned char>(s[i]);
        if (b < 0x80) {
            ++i;
            continue;
        }
        const Lead lead = lead_of(b);
        const char* reason = nullptr;
        std::size_t last = i;  // the last byte of the failing range
        if (lead.need == 0) {
            reason = "invalid start byte";
        } else {
            for (int k = 1; k <= lead.need; ++k) {
                if (i + k >= n) {
                    reason = "unexpected end of data";
                    // If the lead byte is itself the last byte, this equals `i` and the message
                    // takes its single-byte form.
                    last = n - 1;
                    break;
                }
                const auto bk = static_cast<unsigned char>(s[i + k]);
                const bool ok = k == 1 ? (bk >= lead.lo && bk <= lead.hi) : is_cont(bk);
                if (!ok) {
                    reason = "invalid continuation byte";
                    // The range ends before the offending byte. For E2 82 41 at offset 5 the third
                    // byte fails, `last` is 6 and the message says "bytes in position 5-6"; had
                    // the second byte failed, only byte 5 would be named.
                    last = i + k - 1;
                    break;
                }
            }
        }
        if (reason == nullptr) {
            i += static_cast<std::size_t>(lead.need) + 1;
            continue;
        }
        std::string text = "'utf-8' codec can't decode ";
        if (last == i) {
            static constexpr char hex[] = "0123456789abcdef";
            text += "byte 0x";
            text += hex[b >> 4];
            text += hex[b & 15];
            text += " in position " + std::to_string(i);
        } else {
            text += "bytes in position " + std::to_string(i) + "-" + std::to_string(last);
        }
        text += ": ";
        text += reason;
        throw UnicodeDecodeError(text);
    }
}

std::string read_text_utf8(const std::filesystem::path& path) {
    const int fd = platform::open_read(path);
    if (fd < 0) raise_os_error(errno, path);
    // Closes the descriptor on every way out, including the exceptions below. It is set up only
    // after the open succeeded, so it never holds a negative value.
    struct FdGuard {
        int fd;
        ~FdGuard() { ::close(fd); }
    } guard{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0) raise_os_error(errno, path);
    // On POSIX a directory can be opened for reading and fails only at the read, so it is
    // recognised here.
    if (S_ISDIR(st.st_mode)) raise_os_error(EISDIR, path);
    std::string data;
    // The size is just a hint for the allocation. The loop reads until the end, so a file that
    // grows or reports size 0 is still read whole.
    if (st.st_size > 0) data.reserve(static_cast<std::size_t>(st.st_size));
    char buf[65536];
    for (;;) {
        const ssize_t got = ::read(fd, buf, sizeof buf);
        if (got < 0) {
            // A signal arriving before any data was read is no failure; the read is repeated.
            if (errno == EINTR) continue;
            raise_os_error(errno, path);
        }
        if (got == 0) break;
        data.append(buf, static_cast<std::size_t>(got));
    }
    check_utf8(data);
    return data;
}

// Letters only set `cmd`; each full group of numbers then performs one step. In "M0 0 10 0v10z"
// the pair 0 0 sets the start, 10 0 is a line because M has become L, v10 leads to (10,10), and z
// adds the line back to (0,0): one subpath with three lines.
std::vector<Subpath> _subpaths(std::string_view d) {
    std::vector<Subpath> subs;
    std::vector<Segment> segs;
    bool open = false;
    Point start{0.0, 0.0};
    Point cur{0.0, 0.0};
    char cmd = 0;  // none yet

    Tokenizer tokens(d);
    Token t = tokens.next();
    while (t.kind != Token::End) {
        if (t.kind == Token::Letter) {
            cmd = t.text[0];
            if (cmd == 'Z' || cmd == 'z') {
                if (open) {
                    if (cur.x != start.x || cur.y != start.y) segs.push_back(Segment::line(start));
                    subs.push_back(Subpath{start, std::move(segs)});
                    // A moved-from vector has no guaranteed content, so it is reset before the
                    // next subpath uses it.
                    segs = {};
                    open = false;
                }
                // The point returns to the start even if nothing was open, and a following m is
                // relative to it. `cmd` remains Z, which is why a number coming next is an error.
                cur = start;
            }
            t = tokens.next();
            continue;
        }

        // A number: one group of the current command's arguments.
        const int n = arg_count(cmd);
        if (n == 0) {
            throw core::KeyError(cmd == 0 ? std::string("None") : std::string("'") + cmd + "'");
        }
        double a[6] = {};
        int got = 0;
        for (int k = 0; k < n && t.kind != Token::End; ++k) {
            // A letter inside a group is reported like a failed conversion: "L10z" fails on z,
            // while "L10" at the end of the text runs out of numbers and fails below.
            if (t.kind == Token::Letter) not_a_float(t.text);
            a[got++] = token_to_double(t.text);
            t = tokens.next();
        }
        if (got < n) throw core::IndexError("list index out of range");

        // Kept from before the step because all three points of a relative curve are measured from
        // the segment's start, not from one another.
        const double x = cur.x, y = cur.y;
        if (cmd == 'M' || cmd == 'm') {
            if (open) {
                subs.push_back(Subpath{start, std::move(segs)});
                segs = {};
            }
            start = cmd == 'M' ? Point{a[0], a[1]} : Point{x + a[0], y + a[1]};
            cur = start;
            open = true;
            // Further pairs after a move are lines of the same kind: "m5 5 10 0" starts at (5,5)
            // and draws to (15,5).
            cmd = cmd == 'M' ? 'L' : 'l';
            continue;
        }
        // Drawing without a move, after Z or at the very beginning, opens a subpath at the current
        // point, which is then the last start or (0,0).
        if (!open) {
            open = true;
            start = cur;
        }
        switch (cmd) {
            case 'C':
                segs.push_back(Segment::cubic({a[0], a[1]}, {a[2], a[3]}, {a[4], a[5]}));
                cur = {a[4], a[5]};
                break;
            case 'c':
                segs.push_back(Segment::cubic({x + a[0], y + a[1]}, {x + a[2], y + a[3]}, {x + a[4], y + a[5]}));
                cur = {x + a[4], y + a[5]};
                break;
            case 'L': cur = {a[0], a[1]}; break;
            case 'l': cur = {x + a[0], y + a[1]}; break;
            case 'H': cur = {a[0], y}; break;
            case 'h': cur = {x + a[0], y}; break;
            case 'V': cur = {x, a[0]}; break;
            case 'v': cur = {x, y + a[0]}; break;
            default: break;
        }
        // The straight commands have only moved `cur`; their shared line is added here, so H and V
        // end up as ordinary lines with both coordinates.
        if (cmd != 'C' && cmd != 'c') segs.push_back(Segment::line(cur));
    }
    // An unclosed subpath at the end is kept only if it has segments, so a trailing lone move
    // leaves nothing. One ended by Z or by another move is stored even when empty.
    if (open && !segs.empty()) subs.push_back(Subpath{start, std::move(segs)});
    return subs;
}

SvgDocument read_svg(std::string_view text) {
    // Repeated here because the text need not have come through read_text_utf8.
    check_utf8(text);
    const auto view = find_viewbox(text);
    if (!view) throw core::ValueError("no viewBox");
    SvgDocument doc;
    // Only the size is converted. The first two numbers must fit the pattern but are otherwise
    // ignored, so shapes are not shifted by a viewBox origin.
    doc.width = view_number((*view)[2]);
    doc.height = view_number((*view)[3]);

    // Collected from the entire text up front, so a style rule may also stand after the paths that
    // use it.
    const auto fills = class_fills(text);

    static constexpr std::string_view head = "<path class=\"st";
    static constexpr std::string_view mid = "\" d=\"";
    std::size_t from = 0;
    for (std::size_t p; (p = text.find(head, from)) != std::string_view::npos;) {
        const std::size_t name_end = skip_digits(text, p + head.size());
        // The d attribute must follow the class directly, with exactly this spacing; an element
        // with anything in between is passed over.
        if (name_end == p + head.size() || text.compare(name_end, mid.size(), mid) != 0) {
            from = p + 1;
            continue;
        }
        const std::size_t data = name_end + mid.size();
        const std::size_t close = text.find('"', data);
        if (close == std::string_view::npos) break;  // no later element can close either
        std::vector<Subpath> subs = _subpaths(text.substr(data, close - data));
        if (!subs.empty()) {
            // Starts two characters before the end of `head` to take in its "st". With `p` at 0
            // the name begins at 13, and for "st12" it ends at 17.
            const std::string_view name = text.substr(p + head.size() - 2, name_end - (p + head.size() - 2));
            auto it = fills.find(std::string(name));
            if (it != fills.end()) doc.shapes.push_back(SvgShape{it->second, std::move(subs)});
        }
        from = close + 1;
    }
    return doc;
}

}  // namespace velkin::writers
