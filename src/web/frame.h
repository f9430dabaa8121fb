// The frame of the web application: its per-user files and folders, the
// presets and extra outputs it offers, the saved settings file and its exact
// layout, the default output folder, the inbox sweep and quiet deletion.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace velkin::web {

inline constexpr const char* APP_NAME = "velkinSVG";
inline constexpr std::int64_t MAX_UPLOAD = 62914560;  // 60 MiB
inline constexpr std::array<std::string_view, 5> PRESETS_SHOWN = {"auto", "illustration", "illustration-medium",
                                                                  "illustration-simple", "icon"};
inline constexpr std::array<std::string_view, 2> EXTRA_FORMATS = {"eps", "jpg"};
inline constexpr const char* OUTPUT_DIRNAME = "svg_output";

bool is_shown_preset(std::string_view name);

// Where the web application keeps its files. The defaults come from the
// environment once (per-user folders, the page folder beside the executable);
// tests give their own.
struct WebPaths {
    std::filesystem::path app_dir;        // instance file and settings
    std::filesystem::path instance_file;  // app_dir / "webapp.json"
    std::filesystem::path settings_file;  // app_dir / "web-settings.json"
    std::filesystem::path inbox;          // uploaded copies
    std::filesystem::path ui_dir;         // index.html and favicon.svg
    static WebPaths from_app_dir(const std::filesystem::path& app_dir, const std::filesystem::path& inbox,
                                 const std::filesystem::path& ui_dir);
};
const WebPaths& default_paths();

// The saved settings.
struct WebSettings {
    std::string output;
    std::string preset;
    std::vector<std::string> formats;
    bool split = false;
    bool abut = false;
    bool remove_bg = false;
    std::string last_input;
};

// The file's text: one space of indent per level, ASCII only.
std::string settings_text(const WebSettings& s);

// The saved object; an empty object when the file is missing, unreadable,
// not UTF-8, not JSON or not an object.
nlohmann::ordered_json _load_settings(const std::filesystem::path& settings_file);

// ~/Documents/velkinSVG when ~/Documents exists, else ~/velkinSVG.
std::filesystem::path default_output();
// folder / "svg_output".
std::filesystem::path output_beside(const std::filesystem::path& folder);

// Deletes a file; every error is ignored.
void _unlink(const std::string& path);
// Deletes the inbox entries last changed more than a day ago; quietly stops
// at the first error of listing or reading a time.
void _clean_inbox(const std::filesystem::path& inbox);

// ASCII letters in lower case, other bytes as they are.
std::string lower_ascii(std::string s);
// The first `n` code points of a UTF-8 text.
std::string first_chars(const std::string& s, std::size_t n);

// JSON truth: present and neither null, false, 0, "", [] nor {}.
bool is_set(const nlohmann::ordered_json& obj, const char* member);

}  // namespace velkin::web
