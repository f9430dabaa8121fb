/*
 * Builds the path set of the application, writes the settings as hand-laid JSON text, reads them
 * back as a loose JSON object, and supplies small text, file and JSON-truth helpers. The only
 * state kept here is the path set built once in default_paths. Settings that cannot be read become
 * an empty object, and failed deletions are dropped.
 */
#include "web/frame.h"


#include <cerrno>
#include <algorithm>
#include <ctime>

#include "desktop/appdirs.h"
#include "desktop/jsontext.h"
#include "desktop/statefile.h"
#include "platform/fileio.h"
#include "platform/paths.h"
#include "platform/system.h"

namespace velkin::web {

namespace fs = std::filesystem;

bool is_shown_preset(std::string_view name) {
    for (const auto p : PRESETS_SHOWN)
        if (p == name) return true;
    return false;
}

WebPaths WebPaths::from_app_dir(const fs::path& app_dir, const fs::path& inbox, const fs::path& ui_dir) {
    WebPaths p;
    p.app_dir = app_dir;
    p.instance_file = app_dir / "webapp.json";
    p.settings_file = app_dir / "web-settings.json";
    p.inbox = inbox;
    p.ui_dir = ui_dir;
    return p;
}

const WebPaths& default_paths() {
    // The set is built on the first call, under the language's guard for static locals. It is
    // never deleted, so the reference stays valid even while other statics are destroyed at exit.
    static const WebPaths* paths = [] {
        const fs::path exe = platform::executable_path();
        return new WebPaths(WebPaths::from_app_dir(desktop::app_dir(APP_NAME), desktop::inbox_dir(APP_NAME),
                                                   exe.parent_path() / "webui"));
    }();
    return *paths;
}

std::string settings_text(const WebSettings& s) {
    using desktop::json_line;
    using J = nlohmann::ordered_json;
    std::string out = "{\n";
    out += " \"output\": " + json_line(J(s.output)) + ",\n";
    out += " \"preset\": " + json_line(J(s.preset)) + ",\n";
    if (s.formats.empty()) {
        out += " \"formats\": [],\n";
    } else {
        out += " \"formats\": [\n";
        // The last entry goes without a comma, as JSON allows none there: for eps and jpg, eps
        // gets one and jpg does not.
        for (std::size_t i = 0; i < s.formats.size(); ++i)
            out += "  " + json_line(J(s.formats[i])) + (i + 1 < s.formats.size() ? ",\n" : "\n");
        out += " ],\n";
    }
    out += std::string(" \"split\": ") + (s.split ? "true" : "false") + ",\n";
    out += std::string(" \"abut\": ") + (s.abut ? "true" : "false") + ",\n";
    out += std::string(" \"remove_bg\": ") + (s.remove_bg ? "true" : "false") + ",\n";
    out += " \"last_input\": " + json_line(J(s.last_input)) + "\n}";
    return out;
}

nlohmann::ordered_json _load_settings(const fs::path& settings_file) {
    const auto text = desktop::read_bytes(settings_file);
    if (!text) return nlohmann::ordered_json::object();
    auto v = desktop::parse_json(*text);
    // Just the outer type is checked. Members can be absent or of another type, so a caller has to
    // test each one before using it.
    if (!v || !v->is_object()) return nlohmann::ordered_json::object();
    return std::move(*v);
}

fs::path default_output() {
    const fs::path home = platform::home_folder();
    std::error_code ec;
    const fs::path docs = home / "Documents";
    // The error_code form does not throw: a lookup that fails counts as no folder, and the home
    // folder is taken.
    if (fs::is_directory(docs, ec)) return docs / APP_NAME;
    return home / APP_NAME;
}

fs::path output_beside(const fs::path& folder) { return folder / OUTPUT_DIRNAME; }

void _unlink(const std::string& path) { (void)platform::remove_file(platform::path_from_text(path)); }

void _clean_inbox(const fs::path& inbox) {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    // 86400 seconds make one day, so a file changed at second 1000000 is removed once the clock
    // has passed 1086400.
    const double cutoff = static_cast<double>(now.tv_sec) + now.tv_nsec / 1e9 - 86400.0;
    std::error_code ec;
    fs::directory_iterator it(inbox, ec);
    if (ec) return;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return;
        const auto info = platform::file_info(it->path());
        if (!info) return;
        if (info->modified < cutoff) (void)platform::remove_file(it->path());
    }
}

std::string lower_ascii(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

std::string first_chars(const std::string& s, std::size_t n) {
    std::size_t i = 0, count = 0;
    while (i < s.size() && count < n) {
        const auto c = static_cast<unsigned char>(s[i]);
        // The lead byte gives the length of the code point, and a stray continuation byte counts
        // as one. The minimum keeps a cut-off last sequence inside the text. With "aéb" and n = 2,
        // i goes from 0 to 1 to 3, so "aé" is returned.
        i = std::min(s.size(), i + (c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1));
        ++count;
    }
    return s.substr(0, i);
}

bool is_set(const nlohmann::ordered_json& obj, const char* member) {
    if (!obj.is_object()) return false;
    const auto it = obj.find(member);
    if (it == obj.end()) return false;
    const auto& v = *it;
    // Strings, arrays and objects count by their size, so the texts "0" and "false" are set while
    // the number 0 is not.
    switch (v.type()) {
        case nlohmann::ordered_json::value_t::null: return false;
        case nlohmann::ordered_json::value_t::boolean: return v.get<bool>();
        case nlohmann::ordered_json::value_t::number_integer: return v.get<std::int64_t>() != 0;
        case nlohmann::ordered_json::value_t::number_unsigned: return v.get<std::uint64_t>() != 0;
        case nlohmann::ordered_json::value_t::number_float: return v.get<double>() != 0.0;
        case nlohmann::ordered_json::value_t::string: return !v.get_ref<const std::string&>().empty();
        case nlohmann::ordered_json::value_t::array:
        case nlohmann::ordered_json::value_t::object: return !v.empty();
        default: return false;
    }
}

}  // namespace velkin::web
