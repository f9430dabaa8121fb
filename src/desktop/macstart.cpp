/*
 * Settles whether a process started on macOS goes on or gives way to a freshly installed copy, and
 * builds the AppleScript dialogs and pickers. The path of the running executable leads to its
 * bundle, and the bundle's location decides whether an installation is offered. The instance file
 * supplies the port, token and process id needed to ask an earlier instance to quit, which happens
 * before its bundle is replaced. Helper programs, file times and pauses go through the MacSystem
 * passed in, while folder checks and renames use std::filesystem directly. Dialog and picker texts
 * pass through one quoting function before they reach osascript.
 */
#include "desktop/macstart.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <system_error>

#include "core/errors.h"
#include "core/format.h"
#include "desktop/httpclient.h"
#include "desktop/jsontext.h"
#include "desktop/serve.h"
#include "desktop/statefile.h"

namespace velkin::desktop {

namespace fs = std::filesystem;

namespace {

constexpr const char* OSASCRIPT = "/usr/bin/osascript";
// With the pause below, the wait for a stopping instance sleeps 40 x 0.25 = 10 seconds at most,
// plus the time the checks themselves take.
constexpr int QUIT_CHECKS = 40;
constexpr double QUIT_CHECK_PAUSE = 0.25;
constexpr double QUIT_TIMEOUT = 3.0;

bool ends_with(std::string_view s, std::string_view tail) {
    return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

std::string strip(std::string_view s) {
    // The characters are compared directly because isspace is undefined for negative char values,
    // which the bytes of a non-ASCII path can be.
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (!s.empty() && blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && blank(s.back())) s.remove_suffix(1);
    return std::string(s);
}

// X.app for an executable at X.app/Contents/MacOS/<name>.
std::optional<fs::path> bundle_holding(const fs::path& exe) {
    // The test looks only at the path's text, never at the disk. A path that ends in a slash has
    // no file name and is turned down here.
    if (exe.empty() || !exe.has_filename()) return std::nullopt;
    const fs::path macos = exe.parent_path();
    if (macos.filename() != "MacOS") return std::nullopt;
    const fs::path contents = macos.parent_path();
    if (contents.filename() != "Contents") return std::nullopt;
    const fs::path bundle = contents.parent_path();
    const std::string name = bundle.filename().string();
    // At least one character must stand before the extension: "X.app" has five and passes, a
    // folder named just ".app" has four and does not.
    if (name.size() <= 4 || !ends_with(name, ".app")) return std::nullopt;
    return bundle;
}

// Whether anything (a symbolic link too) stands at `p`; OSError when that
// cannot be told.
bool present(const fs::path& p) {
    std::error_code ec;
    // The link itself is examined, not what it points to, so a dangling link at the target still
    // counts and is moved aside like a bundle.
    const auto st = fs::symlink_status(p, ec);
    if (ec && ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory)
        throw core::OSError("cannot read the status of " + p.string() + ": " + ec.message());
    return fs::exists(st);
}

// A status that cannot be read counts as nothing there. The clean-up after a failed installation
// uses this so that the check itself raises no OSError.
bool present_quiet(const fs::path& p) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(p, ec));
}

void remove_tree_quiet(const fs::path& p) {
    std::error_code ec;
    fs::remove_all(p, ec);
}

// The error code becomes core::OSError, the type the installation catches to start its clean-up.
void rename_path(const fs::path& from, const fs::path& to) {
    std::error_code ec;
    fs::rename(from, to, ec);
    if (ec) throw core::OSError("cannot rename " + from.string() + " to " + to.string() + ": " + ec.message());
}

// The volumes under `root` that hold a folder named `name`, in listing order;
// none when `root` cannot be listed.
std::vector<std::string> volumes_holding(const fs::path& root, const fs::path& name) {
    std::vector<std::string> found;
    std::error_code ec;
    fs::directory_iterator it(root, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        // A separate error code keeps one unreadable volume from ending the whole listing; that
        // volume is just skipped.
        std::error_code dec;
        if (fs::is_directory(it->path() / name, dec)) found.push_back(it->path().string());
    }
    // An error halfway through the listing drops the volumes already found too, so the caller gets
    // a complete list or an empty one.
    if (ec) found.clear();
    return found;
}

// The two -e arguments become consecutive lines of one script; activating first brings the dialog
// to the front instead of leaving it behind other windows.
std::vector<std::string> osascript(const std::string& script) { return {OSASCRIPT, "-e", "activate", "-e", script}; }

// "png" for "*.png"; nothing for a pattern of another form.
std::optional<std::string> suffix_of_pattern(const std::string& pattern) {
    // "*." alone is turned down because no suffix follows it. "*.tar.gz" gives "tar.gz", while
    // "*.*" fails the wildcard test below.
    if (pattern.size() <= 2 || pattern.compare(0, 2, "*.") != 0) return std::nullopt;
    const std::string suffix = pattern.substr(2);
    if (suffix.find_first_of("*?[") != std::string::npos) return std::nullopt;
    return suffix;
}

}  // namespace

// --- Entry points ----------------------------------------------------------

bool mac_start(const fs::path& instance_file) {
#ifdef __APPLE__
    return mac_start(instance_file, mac_system());
#else
    (void)instance_file;
    return false;
#endif
}

std::optional<fs::path> _mac_app() {
#ifdef __APPLE__
    return _mac_app(mac_system());
#else
    return std::nullopt;
#endif
}

bool _detach_on_mac(bool open_browser) {
    // The server runs in the process that was started; nothing is handed on.
    (void)open_browser;
    return false;
}

// --- The macOS logic ---------------------------------------------------------

bool mac_start(const fs::path& instance_file, MacSystem& sys) {
    const auto app = _mac_app(sys);
    if (!app) return false;
    const auto detached = sys.environment(DETACHED);
    if (detached && !detached->empty()) return false;
    if (_install_from_disk_image(*app, instance_file, sys)) return true;
    // A declined or failed installation arrives here as well, so the start goes on from the disk
    // image after the older instance has been asked to quit.
    _stop_running(instance_file, sys.executable(), sys);
    return false;
}

std::optional<fs::path> _mac_app(const MacSystem& sys) {
    const fs::path exe = sys.executable();
    if (auto bundle = bundle_holding(exe)) return bundle;
    if (exe.empty()) return std::nullopt;
    try {
        // Covers a start through a symbolic link outside the bundle, whose own path shows no
        // Contents/MacOS.
        return bundle_holding(sys.resolve(exe));
    } catch (const core::OSError&) {
        return std::nullopt;
    }
}

bool _install_from_disk_image(const fs::path& app, const fs::path& instance_file, MacSystem& sys) {
    const std::string text = app.string();
    // Appending an empty component adds the trailing slash, giving "/Volumes/", so a folder such
    // as "/VolumesOld" does not match the prefix.
    const std::string mounted = (sys.volumes() / "").string();
    if (text.rfind(mounted, 0) != 0 && text.find("/AppTranslocation/") == std::string::npos) return false;

    const std::string name = app.filename().string();
    const std::string stem = ends_with(name, ".app") ? name.substr(0, name.size() - 4) : name;
    const std::string offer = stem +
                              " sedang dibuka langsung dari file .dmg. Pasang ke folder Applications sekarang? "
                              "Versi lama di Applications akan diganti.";
    // An empty answer, as from an osascript that could not be started, counts as declining.
    if (_mac_dialog(offer, {"Nanti", "Pasang"}, sys) != "Pasang") return false;

    // Whatever runs there now goes first, before its files are replaced.
    _stop_running(instance_file, std::nullopt, sys);

    const fs::path target = sys.applications() / name;
    // Both siblings lie in the same folder as the target, so the swap needs only renames and no
    // copying between file systems. For "X.app" they are ".X.app.new" and ".X.app.old".
    const fs::path staging = sys.applications() / ("." + name + ".new");
    const fs::path previous = sys.applications() / ("." + name + ".old");

    bool installed = false;
    try {
        // Leftovers of an interrupted attempt must go first: ditto would merge the new bundle into
        // an existing staging folder.
        remove_tree_quiet(staging);
        remove_tree_quiet(previous);
        const RunResult copy = sys.run({"/usr/bin/ditto", text, staging.string()});
        if (copy.status != 0) throw core::OSError("ditto ended with status " + std::to_string(copy.status));
        // The earlier version has to move away first, because a folder cannot be renamed onto one
        // that is not empty.
        if (present(target)) rename_path(target, previous);
        rename_path(staging, target);
        remove_tree_quiet(previous);
        installed = true;
    } catch (const core::OSError&) {
    }
    if (!installed) {
        remove_tree_quiet(staging);
        // True when the target was moved aside but the new copy did not take its place. After a
        // failed copy the target was never touched, and nothing is moved.
        if (present_quiet(previous) && !present_quiet(target)) rename_path(previous, target);
        _mac_dialog(stem + " tidak bisa dipasang ke Applications. Seret " + stem +
                        " dari jendela .dmg ke folder Applications, lalu buka dari sana.",
                    {"OK"}, sys);
        return false;
    }

    // Without -n, open could bring this still running process to the front instead of starting the
    // installed copy.
    sys.start({"/usr/bin/open", "-n", target.string()}, false);

    // The search goes by bundle name because a translocated path does not tell which volume it
    // came from.
    const std::vector<std::string> volumes = volumes_holding(sys.volumes(), name);
    if (!volumes.empty()) {
        // The final "sh" fills $0, so the first volume becomes $1 and "$@" covers them all, names
        // with spaces included.
        std::vector<std::string> argv = {"/bin/sh", "-c", DETACH_SCRIPT, "sh"};
        argv.insert(argv.end(), volumes.begin(), volumes.end());
        sys.start(argv, true);
    }
    return true;
}

void _stop_running(const fs::path& instance_file, const std::optional<fs::path>& keep, MacSystem& sys) {
    const auto text = read_bytes(instance_file);
    if (!text) return;
    const auto record = parse_json(*text);
    if (!record || !record->is_object()) return;
    const auto port_it = record->find("port");
    const auto token_it = record->find("token");
    const auto pid_it = record->find("pid");
    if (port_it == record->end() || token_it == record->end() || pid_it == record->end()) return;
    if (!token_it->is_string()) return;
    const auto port = json_whole_number(*port_it);
    const auto pid = json_whole_number(*pid_it);
    if (!port || !pid) return;
    const std::string token = token_it->get<std::string>();
    double started = 0;
    try {
        // The file's modification time stands for the moment the recorded instance started.
        started = sys.modified_time(instance_file);
    } catch (const core::OSError&) {
        return;
    }

    // The installation passes no path to keep, so there the recorded instance is asked to quit
    // whatever executable it runs.
    if (keep) {
        try {
            // The empty title after "comm=" suppresses the heading, leaving just the path and a
            // line break, or nothing for a process that is gone.
            const RunResult ps = sys.run({"/bin/ps", "-o", "comm=", "-p", std::to_string(*pid)});
            const std::string exe = strip(ps.out);
            if (exe.empty()) return;  // no such process: nothing to stop
            // The same executable, started after it last changed: it stays.
            if (sys.resolve(exe) == sys.resolve(*keep) && sys.changed_time(*keep) < started) return;
        } catch (const core::OSError&) {
            return;
        }
    }

    // A port no server can have would refuse the request all the same.
    if (*port <= 0 || *port > 65535) return;
    const auto status = http_status(static_cast<int>(*port), "POST", "/api/quit", {{"X-Velkin-Token", token}}, "{}",
                                    QUIT_TIMEOUT);
    // Without a success status the instance has not agreed to stop, so waiting for it would be
    // pointless.
    if (!status || *status < 200 || *status >= 300) return;

    for (int i = 0; i < QUIT_CHECKS; ++i) {
        // Checking before sleeping means an instance that is already gone costs no pause. When the
        // checks run out, the caller carries on regardless.
        if (!running_instance(instance_file)) return;
        sys.sleep(QUIT_CHECK_PAUSE);
    }
}

std::string _mac_dialog(const std::string& message, const std::vector<std::string>& buttons, MacSystem& sys) {
    // Must come before the script is built, since back() on an empty list is undefined.
    if (buttons.empty()) throw core::ValueError("a dialog needs at least one button");
    std::string names;
    for (const auto& b : buttons) {
        if (!names.empty()) names += ", ";
        names += _applescript_text(b);
    }
    const std::string script = "display dialog " + _applescript_text(message) + " buttons {" + names +
                               "} default button " + _applescript_text(buttons.back()) + " with icon note";
    RunResult r;
    try {
        r = sys.run(osascript(script));
    } catch (const core::OSError&) {
        return "";
    }
    // Removes the line break osascript prints last, so that "button returned:Pasang" yields
    // exactly "Pasang" for the caller's comparison.
    const std::string out = strip(r.out);
    constexpr std::string_view marker = "button returned:";
    const std::size_t at = out.find(marker);
    if (at == std::string::npos) return "";
    return out.substr(at + marker.size());
}

std::optional<std::vector<std::string>> _mac_choose(const std::string& script, MacSystem& sys) {
    RunResult r;
    try {
        r = sys.run(osascript(script));
    } catch (const core::OSError&) {
        return std::nullopt;
    }
    if (r.status != 0) {
        // The exit status alone does not separate a cancelled chooser from a broken one, so the
        // error number is looked for in the message.
        if (r.err.find("-128") != std::string::npos) return std::vector<std::string>{};
        return std::nullopt;
    }
    std::vector<std::string> lines;
    std::size_t start = 0;
    // For "a\nb\n" the passes yield "a" and "b", then an empty rest at position 4, which is
    // dropped; start becomes 5 and the loop ends.
    while (start <= r.out.size()) {
        std::size_t nl = r.out.find('\n', start);
        if (nl == std::string::npos) nl = r.out.size();
        if (nl > start) lines.push_back(r.out.substr(start, nl - start));
        start = nl + 1;
    }
    return lines;
}

std::string _mac_location(const std::string& initial) {
    if (initial.empty()) return "";
    std::error_code ec;
    if (!fs::is_directory(initial, ec)) return "";
    // The leading space lets the clause follow the prompt's closing quote directly.
    return " default location (POSIX file " + _applescript_text(initial) + ")";
}

std::string _applescript_text(std::string_view s) {
    // Backslashes are doubled in a pass of their own, before any are added for quotes; otherwise
    // the added ones would be doubled too. The text a\b"c becomes "a\\b\"c".
    std::string doubled;
    for (char c : s) {
        if (c == '\\') doubled += '\\';
        doubled += c;
    }
    std::string quoted = "\"";
    for (char c : doubled) {
        if (c == '"') quoted += '\\';
        quoted += c;
    }
    quoted += '"';
    return quoted;
}

// --- The pickers -------------------------------------------------------------

namespace detail {

std::string folder_chooser_script(const std::string& title, const std::string& initial) {
    return "POSIX path of (choose folder with prompt " + _applescript_text(title) + _mac_location(initial) + ")";
}

std::string files_chooser_script(const std::string& title, const std::string& initial,
                                 const std::vector<std::string>& patterns) {
    std::vector<std::string> suffixes;
    for (const auto& p : patterns)
        if (const auto s = suffix_of_pattern(p); s && std::find(suffixes.begin(), suffixes.end(), *s) == suffixes.end())
            suffixes.push_back(*s);
    std::string types;
    // One usable pattern is enough to restrict the choice: "*.png", "*" and "*.png" again give
    // only {"png"}, as the others add nothing.
    if (!suffixes.empty()) {
        types = " of type {";
        for (std::size_t i = 0; i < suffixes.size(); ++i) types += (i ? ", " : "") + _applescript_text(suffixes[i]);
        types += "}";
    }
    // One chosen file a line.
    return "set chosen to choose file with prompt " + _applescript_text(title) + _mac_location(initial) + types +
           " with multiple selections allowed\n"
           "set out to \"\"\n"
           "repeat with i from 1 to count of chosen\n"
           "set out to out & POSIX path of (item i of chosen) & linefeed\n"
           "end repeat\n"
           "return out";
}

}  // namespace detail

std::string MacDialogs::ask_directory(const std::string& title, const std::string& initial) {
    const auto chosen = _mac_choose(detail::folder_chooser_script(title, initial), sys_);
    // Cancelling and a failed chooser look the same to the caller here, unlike in ask_open_files,
    // which passes the difference on.
    if (!chosen || chosen->empty()) return "";
    std::string folder = chosen->front();
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    return folder;
}

std::optional<std::vector<std::string>> MacDialogs::ask_open_files(const std::string& title,
                                                                   const std::string& initial,
                                                                   const std::vector<std::string>& patterns) {
    return _mac_choose(detail::files_chooser_script(title, initial, patterns), sys_);
}

Dialogs& mac_dialogs() {
    // Built on the first call. The system object is created before the dialogs that refer to it,
    // and is therefore destroyed after them.
    static MacDialogs dialogs(mac_system());
    return dialogs;
}

}  // namespace velkin::desktop
