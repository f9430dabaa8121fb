/*
 * Finds the pictures named by a list of inputs and decides which SVG each one is converted to.
 * find_images yields each picture with the root it was found under; plan_jobs uses that root to
 * mirror the subfolders in the output and to sort pictures into jobs and skipped ones. Paths are
 * compared without regard to case, in two ways: equality_key works on the text alone, while _key
 * first resolves the path against the disk. previews_refused can be asked before any search, and
 * plan_jobs checks the real destinations again.
 */
#include "batch/jobs.h"

#include <algorithm>
#include <set>
#include <system_error>

#include "core/errors.h"
#include "platform/paths.h"

namespace fs = std::filesystem;

namespace velkin::batch {

namespace detail {

namespace {

// Handles code points up to U+FFFF, three bytes at the most. U+00E9 becomes C3 A9: 0xC0 | 3, then
// 0x80 | 0x29.
void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// Maps one code point to one code point. U+0130 must not get here, as the even rule would turn it
// into U+0131; lower_text handles it first.
char32_t lower_cp(char32_t c) {
    if (c >= 'A' && c <= 'Z') return c + 32;
    if ((c >= 0xC0 && c <= 0xDE && c != 0xD7)) return c + 32;             // Latin-1
    // In these blocks capital and small letter are neighbours, and the capital is even in some
    // ranges and odd in others: U+0100 goes to U+0101, but U+0139 to U+013A.
    if (c >= 0x100 && c <= 0x137 && c % 2 == 0) return c + 1;              // Latin Extended-A
    if (c >= 0x139 && c <= 0x148 && c % 2 == 1) return c + 1;
    if (c >= 0x14A && c <= 0x177 && c % 2 == 0) return c + 1;
    if (c == 0x178) return 0xFF;
    if (c >= 0x179 && c <= 0x17E && c % 2 == 1) return c + 1;
    if (c >= 0x391 && c <= 0x3AB && c != 0x3A2) return c + 32;             // Greek
    if (c >= 0x410 && c <= 0x42F) return c + 32;                           // Cyrillic
    if (c >= 0x400 && c <= 0x40F) return c + 80;
    return c;
}

}  // namespace

std::string lower_text(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    std::size_t i = 0;
    while (i < s.size()) {
        unsigned char b = static_cast<unsigned char>(s[i]);
        if (b < 0x80) {
            out += static_cast<char>(b >= 'A' && b <= 'Z' ? b + 32 : b);
            ++i;
            continue;
        }
        // Two- and three-byte sequences hold every letter mapped here; anything
        // else (longer or malformed) passes through byte for byte.
        auto cont = [&](std::size_t k) {
            // The bounds test comes first, so a sequence cut off at the end of the text is never
            // read past.
            return k < s.size() && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80;
        };
        // Lead bytes C0 and C1 could only start overlong forms of ASCII, so they are left to the
        // byte-by-byte copy below.
        if ((b & 0xE0) == 0xC0 && b >= 0xC2 && cont(i + 1)) {
            char32_t cp = (char32_t(b & 0x1F) << 6) | (static_cast<unsigned char>(s[i + 1]) & 0x3F);
            if (cp == 0x130) {
                out += "i\xCC\x87";  // capital I with dot: i and a combining dot above
            } else {
                append_utf8(out, lower_cp(cp));
            }
            i += 2;
            continue;
        }
        if ((b & 0xF0) == 0xE0 && cont(i + 1) && cont(i + 2)) {
            char32_t cp = (char32_t(b & 0x0F) << 12) |
                          (char32_t(static_cast<unsigned char>(s[i + 1]) & 0x3F) << 6) |
                          (static_cast<unsigned char>(s[i + 2]) & 0x3F);
            // A smaller value means an overlong encoding; it falls through and its lead byte is
            // copied as it is.
            if (cp >= 0x800) {
                out.append(s.substr(i, 3));  // no letter above U+07FF is mapped
                i += 3;
                continue;
            }
        }
        out += static_cast<char>(b);
        ++i;
    }
    return out;
}

namespace {

// Components of a path, empty ones (trailing separators) left out.
std::vector<std::string> components(const fs::path& p) {
    std::vector<std::string> out;
    for (const auto& c : p) {
        std::string t = c.string();
        if (!t.empty()) out.push_back(std::move(t));
    }
    return out;
}

std::vector<std::string> lower_components(const fs::path& p) {
    auto out = components(p);
    for (auto& c : out) c = lower_text(c);
    return out;
}

}  // namespace

// Comparing component by component puts a folder's contents together: "a/x" sorts before "a.b/x",
// although '.' is less than '/' in a plain string comparison.
bool path_less(const fs::path& a, const fs::path& b) {
    // Lower-cased UTF-8 compared byte by byte is code-point order.
    return lower_components(a) < lower_components(b);
}

bool path_equal(const fs::path& a, const fs::path& b) { return lower_components(a) == lower_components(b); }

// The suffix keeps its dot and starts at the last one: "a.tar.gz" gives ".gz". A leading dot alone
// (".png") or a trailing one ("a.") gives an empty suffix.
std::string suffix_of(const std::string& name) {
    std::size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0 || dot + 1 == name.size()) return "";
    return name.substr(dot);
}

// The files one job may leave behind, dst first, then eps and jpg in that fixed order whatever the
// order in formats.
std::vector<fs::path> companion_paths(const fs::path& dst, const std::vector<std::string>& formats) {
    std::vector<fs::path> out{dst};
    auto has = [&](const char* f) { return std::find(formats.begin(), formats.end(), f) != formats.end(); };
    for (const char* f : {"eps", "jpg"}) {
        if (!has(f)) continue;
        fs::path p = dst;
        p.replace_extension(std::string(".") + f);
        out.push_back(std::move(p));
    }
    return out;
}

}  // namespace detail

using detail::lower_text;

namespace {

// Like the two helpers after it, this answers false when the path cannot be examined, rather than
// throwing.
bool is_file(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec);
}

bool is_dir(const fs::path& p) {
    std::error_code ec;
    return fs::is_directory(p, ec);
}

bool path_exists(const fs::path& p) {
    std::error_code ec;
    return fs::exists(p, ec);
}

fs::path folder_of(const fs::path& p) {
    fs::path f = p.parent_path();
    return f.empty() ? fs::path(".") : f;
}

// Every entry below `dir` (only its own with !recursive), as dir / entry.
std::vector<fs::path> list_folder(const fs::path& dir, bool recursive) {
    std::vector<fs::path> out;
    std::error_code ec;
    if (recursive) {
        fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec), end;
        for (; !ec && it != end; it.increment(ec)) out.push_back(it->path());
    } else {
        fs::directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec), end;
        for (; !ec && it != end; it.increment(ec)) out.push_back(it->path());
    }
    return out;
}

// The path of `src` below `root` when root's components (ignoring case) lead
// src's; nothing otherwise.
std::optional<fs::path> relative_below(const fs::path& src, const fs::path& root) {
    std::vector<std::string> s, r;
    for (const auto& c : src)
        if (!c.empty()) s.push_back(c.string());
    for (const auto& c : root)
        if (!c.empty()) r.push_back(c.string());
    // At least one component must remain below the root, otherwise there would be no file name to
    // return.
    if (r.size() >= s.size()) return std::nullopt;
    for (std::size_t i = 0; i < r.size(); ++i)
        if (lower_text(r[i]) != lower_text(s[i])) return std::nullopt;
    fs::path rel;
    for (std::size_t i = r.size(); i < s.size(); ++i) rel /= platform::path_from_text(s[i]);
    return rel;
}

std::string equality_key(const fs::path& p) {
    std::string k;
    for (const auto& c : p) {
        std::string t = c.string();
        if (t.empty()) continue;
        k += lower_text(t);
        // The terminator keeps component borders in the key; without it "ab/c" and "a/bc" would be
        // equal.
        k += '\0';
    }
    return k;
}

bool has_format(const std::vector<std::string>& formats, const char* f) {
    return std::find(formats.begin(), formats.end(), f) != formats.end();
}

}  // namespace

bool is_image_name(const fs::path& p) {
    std::string suffix = lower_text(detail::suffix_of(p.filename().string()));
    return std::find(IMAGE_EXTS.begin(), IMAGE_EXTS.end(), suffix) != IMAGE_EXTS.end();
}

// Inputs keep their given order and only the entries within one folder are sorted. Inputs that are
// neither file nor folder add nothing, and a picture reached through two inputs is listed twice.
std::vector<FoundImage> find_images(const std::vector<fs::path>& inputs, bool recursive) {
    std::vector<FoundImage> out;
    for (const fs::path& p : inputs) {
        if (is_file(p)) {
            if (is_image_name(p)) out.push_back({p, p.parent_path()});
        } else if (is_dir(p)) {
            std::vector<fs::path> entries = list_folder(p, recursive);
            std::vector<std::pair<std::vector<std::string>, fs::path>> keyed;
            keyed.reserve(entries.size());
            for (auto& e : entries) {
                std::vector<std::string> k;
                for (const auto& c : e)
                    if (!c.empty()) k.push_back(lower_text(c.string()));
                keyed.emplace_back(std::move(k), std::move(e));
            }
            // The keys are built once per entry instead of in each comparison. Names differing
            // only in case have equal keys and stay in listing order.
            std::stable_sort(keyed.begin(), keyed.end(),
                             [](const auto& a, const auto& b) { return a.first < b.first; });
            for (auto& [k, e] : keyed)
                if (is_image_name(e) && is_file(e)) out.push_back({std::move(e), p});
        }
    }
    return out;
}

// Names a folder the same way however it was spelled: relative, through a symbolic link or in
// other case. weakly_canonical is used because the output folder may not exist yet; if resolving
// fails, the path is only tidied as text.
std::string _key(const fs::path& p) {
    std::error_code ec;
    fs::path base = p.empty() ? fs::path(".") : p;
    fs::path abs = fs::absolute(base, ec);
    if (ec) abs = base;
    fs::path canon = fs::weakly_canonical(abs, ec);
    if (ec) canon = abs.lexically_normal();
    std::string text = platform::path_to_text(canon);
#ifdef _WIN32
    // Components are cut at '/' (Windows spells them with either slash).
    std::replace(text.begin(), text.end(), '\\', '/');
#endif
    // "/a/b/" and "/a/b" are one folder.
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    return lower_text(text);
}

// True for the same folder too. Whole components are compared, so "/a/bc" is not inside "/a/b", as
// a plain prefix test would claim.
bool _inside(const fs::path& child, const fs::path& parent) {
    auto split = [](const std::string& k) {
        std::vector<std::string> parts;
        std::size_t start = 0;
        while (start <= k.size()) {
            std::size_t slash = k.find('/', start);
            if (slash == std::string::npos) slash = k.size();
            if (slash > start) parts.push_back(k.substr(start, slash - start));
            else if (start == 0) parts.push_back("/");  // the root
            start = slash + 1;
        }
        return parts;
    };
    auto c = split(_key(child));
    auto p = split(_key(parent));
    if (p.size() > c.size()) return false;
    return std::equal(p.begin(), p.end(), c.begin());
}

std::string previews_refusal_text(const std::string& folder) {
    return "JPG pratinjau tidak bisa disimpan di folder gambar sumber (" + folder +
           "). Pilih folder output di luar folder gambar.";
}

// Takes no formats, so it is meaningful only when JPGs are wanted. Without recursive just the
// source folder itself is refused; with it, everything below is too, since a later search would
// pick the previews up as sources.
std::optional<std::string> previews_refused(const std::vector<fs::path>& inputs, const fs::path& output_dir,
                                            bool recursive) {
    const std::string out_key = _key(output_dir);
    for (const fs::path& in : inputs) {
        fs::path folder = is_dir(in) ? in : folder_of(in);
        if (out_key == _key(folder) || (recursive && _inside(output_dir, folder)))
            return previews_refusal_text(output_dir.string());
    }
    return std::nullopt;
}

Plan plan_jobs(const std::vector<FoundImage>& images, const fs::path& output_dir, bool overwrite,
               const std::vector<std::string>& formats) {
    const fs::path& out = output_dir;
    const bool jpg = has_format(formats, "jpg");
    std::set<std::string> folders;
    if (jpg)
        for (const auto& im : images) folders.insert(_key(folder_of(im.src)));

    Plan plan;
    std::set<std::string> taken;
    for (const auto& [src, root] : images) {
        // With root "photos", "photos/2020/a.png" becomes "2020/a.png" and so lands in the
        // output's own 2020 folder. A source not below its root goes directly into the output
        // folder.
        fs::path rel = relative_below(src, root).value_or(src.filename());
        const std::string name = rel.filename().string();
        fs::path dst = out / rel;
        dst.replace_filename(platform::path_from_text(name.substr(0, name.size() - detail::suffix_of(name).size()) + ".svg"));
        // For a.png, a.jpg and another a.jpg with the same destination folder, the names are
        // a.svg, a.jpg.svg and a.jpg_2.svg.
        if (taken.count(equality_key(dst))) {
            // The picture's full name keeps it apart; should that be taken too
            // (a third picture of the same name, or one named like this
            // second name), a count follows.
            dst.replace_filename(platform::path_from_text(name + ".svg"));
            for (int n = 2; taken.count(equality_key(dst)); ++n)
                dst.replace_filename(platform::path_from_text(name + "_" + std::to_string(n) + ".svg"));
        }
        // Tests the folder of this destination, not output_dir, since mirrored subfolders can lead
        // back to a source: output /p with root /p/a sends /p/a/a/x.png to /p/a/x.svg, beside any
        // picture in /p/a. The exception discards the whole plan.
        if (jpg && folders.count(_key(folder_of(dst))))
            throw core::ValueError(previews_refusal_text(folder_of(dst).string()));
        // Reserved before the skip test, so names don't depend on what already exists. If a.svg is
        // present, a.png is skipped and a.jpg still gets a.jpg.svg instead of being matched
        // against a.svg.
        taken.insert(equality_key(dst));
        if (!overwrite) {
            bool present = false;
            // One existing companion is enough to skip the picture: with eps requested, a leftover
            // a.eps counts even when a.svg is absent.
            for (const auto& p : detail::companion_paths(dst, formats)) present = present || path_exists(p);
            if (present) {
                plan.skipped.push_back(src);
                continue;
            }
        }
        plan.jobs.push_back({src, dst});
    }
    return plan;
}

}  // namespace velkin::batch
