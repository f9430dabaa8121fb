#include "desktop/appdirs.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <vector>

#include "core/errors.h"

namespace velkin::desktop {

namespace fs = std::filesystem;

namespace {

// The variable's value when it is present at all (an empty value counts).
std::optional<std::string> env_value(const char* name) {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    return std::string(v);
}

fs::path home_folder() {
    if (auto home = env_value("HOME"); home && !home->empty()) return fs::path(*home);
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
    struct passwd entry {};
    struct passwd* found = nullptr;
    int rc;
    while ((rc = ::getpwuid_r(::geteuid(), &entry, buf.data(), buf.size(), &found)) == ERANGE &&
           buf.size() < (std::size_t{1} << 20))
        buf.resize(buf.size() * 2);
    if (rc == 0 && found && found->pw_dir && found->pw_dir[0] != '\0') return fs::path(found->pw_dir);
    throw core::OSError("cannot find the home folder: HOME is not set and the password database has no entry for user " +
                        std::to_string(::geteuid()));
}

// An XDG base folder: the variable when it holds an absolute path (relative
// values are to be ignored), else the home folder's default.
fs::path xdg_base(const char* variable, const char* home_default) {
    if (auto v = env_value(variable); v && !v->empty() && fs::path(*v).is_absolute()) return fs::path(*v);
    return home_folder() / home_default;
}

}  // namespace

fs::path app_dir(const std::string& name) {
    if (auto base = env_value("APPDATA")) return fs::path(*base) / name;
    return xdg_base("XDG_CONFIG_HOME", ".config") / name;
}

fs::path inbox_dir(const std::string& name) {
    if (auto base = env_value("LOCALAPPDATA")) return fs::path(*base) / name / "inbox";
    if (env_value("APPDATA")) return app_dir(name) / "inbox";
    return xdg_base("XDG_CACHE_HOME", ".cache") / name / "inbox";
}

}  // namespace velkin::desktop
