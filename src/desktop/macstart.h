// The macOS start-up of the browser interface and the macOS dialogs.
//
// On macOS the program is an application bundle, which may be opened straight
// from a mounted disk image (or from the translocated copy macOS makes of
// one). The start-up then offers to install the bundle into /Applications;
// when the user accepts and the copy succeeds, the installed copy is started,
// the disk image is detached a few seconds later, and this process ends.
// Otherwise an older instance recorded in the instance file is asked to quit,
// unless it runs this very executable and started after the executable last
// changed, and the start goes on as usual. The dialogs and choosers are
// AppleScript run through /usr/bin/osascript.
//
// The logic takes a MacSystem (macsystem.h) for everything it does outside
// the process, so it compiles and is tested on every platform. Only the entry
// points without a MacSystem argument look at the platform: on anything but
// macOS they do nothing (mac_start false, _mac_app none, _detach_on_mac false).
//
// Everything here runs on the main thread at start-up, before the server and
// its threads exist; the choosers run on a request thread under the web
// application's dialog lock.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/dialogs.h"
#include "desktop/macsystem.h"

namespace velkin::desktop {

// When this environment variable has a non-empty value, mac_start steps aside.
inline constexpr const char* DETACHED = "VELKIN_DETACHED";
// Where the bundle is installed, and where disk images are mounted (the real
// MacSystem's roots).
inline constexpr const char* APPLICATIONS = "/Applications";
inline constexpr const char* VOLUMES = "/Volumes";
// The detaching shell's script; the volumes are its arguments ($1 onwards),
// never part of the text.
inline constexpr const char* DETACH_SCRIPT =
    "sleep 5; for v in \"$@\"; do /usr/bin/hdiutil detach \"$v\" -quiet; done";

// --- Entry points ----------------------------------------------------------

// The start-up step of the web command, asked only when the browser is to be
// opened: true when this process must end now with status 0 (the installed
// copy has been started), false to go on with the normal start. On macOS it
// runs mac_start(instance_file, mac_system()); elsewhere it is false at once.
bool mac_start(const std::filesystem::path& instance_file);

// The bundle that holds the running executable; none outside macOS.
std::optional<std::filesystem::path> _mac_app();

// Whether another, detached process now serves (serve must then return at
// once). The server always runs in the current process, on macOS too: false.
bool _detach_on_mac(bool open_browser);

// --- The macOS logic, through a MacSystem ------------------------------------

// 1. no bundle: false; 2. DETACHED set and not empty: false; 3. installed
// from the disk image: true; 4. otherwise the older instance is stopped
// (keeping one that runs this executable, as the process reports its path)
// and the answer is false.
bool mac_start(const std::filesystem::path& instance_file, MacSystem& sys);

// The application bundle folder X.app whose Contents/MacOS holds the
// executable the process reports; when that path is not inside a bundle, the
// same test on the path with its symbolic links resolved. None otherwise.
std::optional<std::filesystem::path> _mac_app(const MacSystem& sys);

// For a bundle under sys.volumes() or in a translocated copy (its path holds
// "/AppTranslocation/"): offers to install it into sys.applications(). On
// "Pasang": any recorded instance is asked to quit, the bundle is copied with
// ditto to a hidden staging sibling and swapped in place of the target (the
// earlier version moved to a hidden sibling meanwhile and removed after), the
// installed copy is started with `open -n`, and the volumes that hold the
// bundle are handed to a detached shell that detaches them 5 seconds later;
// true. A failed copy or swap removes the staging copy, puts the earlier
// version back, tells the user how to install by hand and gives false, as do
// any other bundle and a declined offer. An error while putting the earlier
// version back, or while starting open or the shell, reaches the caller.
bool _install_from_disk_image(const std::filesystem::path& app, const std::filesystem::path& instance_file,
                              MacSystem& sys);

// Asks the instance recorded in `instance_file` to quit (POST /api/quit with
// its token, 3 seconds at most) and waits until it no longer answers: at most
// 40 checks, sys.sleep(0.25) after each one that still finds it. With `keep`,
// first finds the recorded process's executable with ps; nothing is sent when
// the process is gone, or when that executable resolves to `keep` and `keep`
// last changed (ctime) before the instance file was written (mtime). Never
// reports anything: an unusable record (unreadable, not a JSON object, a
// member missing, port or pid not a whole number, a token that is not text),
// a failing ps or resolution, a refused quit or an error status all just end it.
void _stop_running(const std::filesystem::path& instance_file, const std::optional<std::filesystem::path>& keep,
                   MacSystem& sys);

// A dialog with `message` and the buttons in display order, the last one the
// default; the title of the button pressed, or "" (also when osascript
// cannot be started). `buttons` must not be empty.
std::string _mac_dialog(const std::string& message, const std::vector<std::string>& buttons, MacSystem& sys);

// Runs a chooser script: the lines it printed, empty lines dropped; an empty
// list when the user cancelled (error -128); none when the chooser failed.
std::optional<std::vector<std::string>> _mac_choose(const std::string& script, MacSystem& sys);

// " default location (POSIX file \"...\")" for an existing folder, to append to
// a chooser command; "" for empty text or anything that is not a folder.
std::string _mac_location(const std::string& initial);

// `s` as an AppleScript string literal: backslashes doubled, then a backslash
// before each double quote, inside double quotes.
std::string _applescript_text(std::string_view s);

// --- The pickers -------------------------------------------------------------

// The folder and file pickers as AppleScript choosers, in place of Tk's on
// macOS. A chosen folder comes without its trailing slash ("/" stays "/").
// The file chooser lets only files with the patterns' suffixes ("*.png" ->
// "png") be chosen, and any file when no pattern has the "*.suffix" form.
class MacDialogs final : public Dialogs {
public:
    explicit MacDialogs(MacSystem& sys) : sys_(sys) {}
    std::string ask_directory(const std::string& title, const std::string& initial) override;
    std::optional<std::vector<std::string>> ask_open_files(const std::string& title, const std::string& initial,
                                                           const std::vector<std::string>& patterns) override;

private:
    MacSystem& sys_;
};

// The pickers over the real system (one static object).
Dialogs& mac_dialogs();

namespace detail {
// The chooser scripts the pickers hand to _mac_choose.
std::string folder_chooser_script(const std::string& title, const std::string& initial);
std::string files_chooser_script(const std::string& title, const std::string& initial,
                                 const std::vector<std::string>& patterns);
}  // namespace detail

}  // namespace velkin::desktop
