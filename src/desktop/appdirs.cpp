#include "desktop/appdirs.h"

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <vector>

#include "core/errors.h"
#include "platform/system.h"

namespace velkin::desktop {

namespace fs = std::filesystem;

namespace {

// The variable's value when it is present at all (an empty value counts).
std::optional<fs::path> env_value(const char* name) { return platform::env_path(name); }

fs::path home_folder() {
    fs::path home = platform::home_folder();
    if (!home.empty()) return home;
    throw core::OSError("cannot find the home folder: HOME is not set and the password database has no entry for this user");
}

// An XDG base folder: the variable when it holds an absolute path (relative
// values are to be ignored), else the home folder's default.
fs::path xdg_base(const char* variable, const char* home_default) {
    if (auto v = env_value(variable); v && !v->empty() && v->is_absolute()) return *v;
    return home_folder() / home_default;
}

}  // namespace

fs::path app_dir(const std::string& name) {
    if (auto base = env_value("APPDATA")) return *base / name;
    return xdg_base("XDG_CONFIG_HOME", ".config") / name;
}

fs::path inbox_dir(const std::string& name) {
    if (auto base = env_value("LOCALAPPDATA")) return *base / name / "inbox";
    if (env_value("APPDATA")) return app_dir(name) / "inbox";
    return xdg_base("XDG_CACHE_HOME", ".cache") / name / "inbox";
}

}  // namespace velkin::desktop
