// Native folder and file pickers that the local server shows on the page's
// behalf (a browser page cannot open the desktop's own dialogs). They are Tk's
// standard dialogs, owned by a hidden top-most root window so that they come
// up above the browser.
//
// Each call runs its dialog on a new thread of its own, with its own Tcl
// interpreter and Tk root window, and blocks the caller until the user closes
// the dialog (there is no time limit). Nothing is printed or logged; a dialog
// that cannot be shown (no display, Tk fails to load, the dialog command
// fails) is a failed dialog, never an exception.
//
// Calls must not overlap: Xlib keeps some state shared between connections
// without locking it, so the web application holds its dialog lock around
// every call.
//
// Process-wide effects of Tk that the rest of the program should know:
// - Tk's file dialogs change the process's working folder for short moments
//   while they list a folder; nothing else may rely on relative paths while a
//   dialog is open.
// - Tcl, when it first starts, sets LC_CTYPE from the environment
//   (setlocale(LC_CTYPE, "")); LC_NUMERIC stays "C".
// - After the first dialog one idle Tcl helper thread stays for the life of
//   the process.
// - If the X server itself goes away while a dialog is open, Xlib ends the
//   process, as in any Tk program (Tk cannot go on without its connection).
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace velkin::desktop {

// The web application takes a Dialogs& so that its tests can stand in a fake;
// native_dialogs() is the real one.
class Dialogs {
public:
    virtual ~Dialogs() = default;
    // The chosen folder; "" when the user cancelled or the dialog failed.
    virtual std::string ask_directory(const std::string& title, const std::string& initial) = 0;
    // The chosen files in the dialog's order; empty when cancelled; nullopt
    // when the dialog failed.
    virtual std::optional<std::vector<std::string>> ask_open_files(
        const std::string& title, const std::string& initial, const std::vector<std::string>& patterns) = 0;
};

// The folder picker: only an existing folder can be chosen. `initial` is the
// folder to start in; "" starts in the dialog's own default (the working
// folder). Returns the chosen folder as the dialog gives it, or "" when the
// user cancelled or the dialog failed.
std::string ask_directory(const std::string& title, const std::string& initial);

// The multi-file open dialog. `patterns` are file-name patterns such as
// "*.png"; they make the first file type, "Gambar" (each pattern also in upper
// case, as names are case-sensitive here); the second, "Semua file", shows
// every file. Returns the chosen files in the dialog's order, an empty list
// when the user cancelled, nullopt when the dialog failed.
std::optional<std::vector<std::string>> ask_open_files(const std::string& title, const std::string& initial,
                                                       const std::vector<std::string>& patterns);

// The Tk implementation of Dialogs (one static object).
Dialogs& native_dialogs();

namespace detail {

// One entry of the open-files dialog's -filetypes option.
struct FileType {
    std::string name;
    std::vector<std::string> patterns;
};

// The file types for the given patterns: "Gambar" with each pattern followed
// by its ASCII upper-case twin (in the given order, each text once), then
// "Semua file" with "*".
std::vector<FileType> file_types(const std::vector<std::string>& patterns);

// The -filetypes value for `patterns` as the text of the Tcl list that the
// dialog receives.
std::string file_types_text(const std::vector<std::string>& patterns);

// The number of X errors dropped on the dialogs' displays so far in this
// process (Xlib's default handler would have ended the process on each).
long x_errors_dropped();

// The dialogs as above, with `driver`, a Tcl script, scheduled with `after 0`
// in the dialog's interpreter before the dialog opens (it runs from the
// dialog's event loop). Tests use it to work the dialog's widgets.
std::string ask_directory(const std::string& title, const std::string& initial, const std::string& driver);
std::optional<std::vector<std::string>> ask_open_files(const std::string& title, const std::string& initial,
                                                       const std::vector<std::string>& patterns,
                                                       const std::string& driver);

}  // namespace detail
}  // namespace velkin::desktop
