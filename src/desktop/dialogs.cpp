#include "desktop/dialogs.h"

#include "desktop/macstart.h"
#include "platform/library.h"
#include "platform/system.h"

#include <tcl.h>
#include <tk.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstring>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>

namespace velkin::desktop {

namespace {

constexpr const char* IMAGE_TYPE_NAME = "Gambar";
constexpr const char* ALL_FILES_NAME = "Semua file";

// Set up once per process, before the first interpreter.
//
// Tcl takes its system encoding from the locale, which makes every non-ASCII
// path unreachable when the program runs under the C locale; file names here
// are UTF-8 bytes, so the encoding is UTF-8 whatever the locale says.
//
// Tcl's event notifier runs a helper thread that it stops when the last
// thread using it finishes, that is after every dialog here. Tcl 8.6 stops it
// by writing to a pipe and closing the pipe, reading the pipe's descriptor
// again, without a lock, for the close; when the helper thread has already
// cleared it, the close goes nowhere and the pipe stays open, one descriptor
// lost per such dialog. One registration with the notifier that is never
// given back keeps the helper thread running for the life of the process,
// as in any program with a lasting interpreter.
void start_tcl() {
    static std::once_flag once;
    std::call_once(once, [] {
        // Script libraries carried beside the program (the Windows zip's
        // lib/tcl8.6 and lib/tk8.6) are the ones its Tcl and Tk DLLs belong to.
        const std::filesystem::path own = platform::executable_path().parent_path() / "lib";
        std::error_code ec;
        for (const auto& [variable, folder] : {std::pair{"TCL_LIBRARY", "tcl8.6"}, std::pair{"TK_LIBRARY", "tk8.6"}})
            if (!platform::env_path(variable) && std::filesystem::is_directory(own / folder, ec))
                platform::set_env_path(variable, own / folder);
        Tcl_FindExecutable(nullptr);
        Tcl_SetSystemEncoding(nullptr, "utf-8");
        Tcl_InitNotifier();
    });
}

void no_exit_work(ClientData) {}

// Runs `body` on a new thread, the only one that touches Tcl for it, and waits
// for it; an exception from `body` is rethrown here. The thread releases all
// of Tcl's and Tk's per-thread state (the display connection among it) before
// it ends.
//
// Tcl_FinalizeThread shuts the thread's event notifier down only when the
// thread has an exit handler; without one it frees the notifier's record but
// leaves it in Tcl's process-wide list of notifiers, and a later thread that
// walks the list reads freed memory. Every Tcl thread here therefore
// registers one that does nothing.
void on_tcl_thread(const std::function<void()>& body) {
    std::exception_ptr error;
    std::thread worker([&body, &error] {
        start_tcl();
        Tcl_CreateThreadExitHandler(no_exit_work, nullptr);
        try {
            body();
        } catch (...) {
            error = std::current_exception();
        }
        Tcl_FinalizeThread();
    });
    worker.join();
    if (error) std::rethrow_exception(error);
}

std::string ascii_upper(std::string s) {
    for (char& c : s)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return s;
}

// Texts cross into Tcl in its internal form and come back as plain UTF-8
// (Tcl keeps characters outside the Basic Multilingual Plane as surrogate
// pairs, which Tcl_GetStringFromObj hands out as they are).
class Utf8 {
public:
    Utf8() : encoding_(Tcl_GetEncoding(nullptr, "utf-8")) {
        if (encoding_ == nullptr) throw std::runtime_error("Tcl has no utf-8 encoding");
    }
    ~Utf8() { Tcl_FreeEncoding(encoding_); }
    Utf8(const Utf8&) = delete;
    Utf8& operator=(const Utf8&) = delete;

    Tcl_Obj* obj(const std::string& text) const {
        Tcl_DString ds;
        Tcl_ExternalToUtfDString(encoding_, text.data(), tcl_length(text.size()), &ds);
        Tcl_Obj* o = Tcl_NewStringObj(Tcl_DStringValue(&ds), Tcl_DStringLength(&ds));
        Tcl_DStringFree(&ds);
        return o;
    }

    std::string text(const char* tcl_text, std::size_t length) const {
        Tcl_DString ds;
        Tcl_UtfToExternalDString(encoding_, tcl_text, tcl_length(length), &ds);
        std::string out(Tcl_DStringValue(&ds), static_cast<std::size_t>(Tcl_DStringLength(&ds)));
        Tcl_DStringFree(&ds);
        return out;
    }

    std::string text(Tcl_Obj* o) const {
        int length = 0;
        const char* s = Tcl_GetStringFromObj(o, &length);
        return text(s, static_cast<std::size_t>(length));
    }

private:
    static int tcl_length(std::size_t n) {
        if (n > static_cast<std::size_t>(INT_MAX / 4)) throw std::length_error("text too long for Tcl");
        return static_cast<int>(n);
    }

    Tcl_Encoding encoding_;
};

// A held reference to a Tcl object.
class Ref {
public:
    explicit Ref(Tcl_Obj* o) : obj_(o) { Tcl_IncrRefCount(obj_); }
    ~Ref() {
        if (obj_ != nullptr) Tcl_DecrRefCount(obj_);
    }
    Ref(Ref&& other) noexcept : obj_(std::exchange(other.obj_, nullptr)) {}
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    Ref& operator=(Ref&&) = delete;
    Tcl_Obj* get() const { return obj_; }

private:
    Tcl_Obj* obj_;
};

Tcl_Obj* file_types_obj(const Utf8& utf8, const std::vector<detail::FileType>& types) {
    Tcl_Obj* list = Tcl_NewListObj(0, nullptr);
    for (const auto& type : types) {
        Tcl_Obj* patterns = Tcl_NewListObj(0, nullptr);
        for (const auto& p : type.patterns) Tcl_ListObjAppendElement(nullptr, patterns, utf8.obj(p));
        Tcl_Obj* entry[2] = {utf8.obj(type.name), patterns};
        Tcl_ListObjAppendElement(nullptr, list, Tcl_NewListObj(2, entry));
    }
    return list;
}

// Xft (Tk's font renderer) frees its cached glyph sets from its own close hook
// inside XCloseDisplay, after the Render extension's hook has already dropped
// its record of the display; releasing them makes libXrender record the
// closing display again. The next connection that gets the same Display
// address (often the next dialog's) finds that stale record, and its Render
// requests go out with a wrong opcode: X errors, which without the handler
// below end the process, and fonts without Render. Emptying Xft's cache of
// unused fonts while the display is still open leaves nothing for the close
// hook. Xft has no call for that as such: a cache limit of 0 is set and one
// font opened and closed, which makes Xft drop every unused font at once.
// Looked up at run time because Tk, not this program, links Xft; a Tk without
// Xft needs none of it.
void drop_unused_xft_fonts(Display* display) {
    using PatternCreate = void* (*)();
    using PatternAddInteger = int (*)(void*, const char*, int);
    using PatternDestroy = void (*)(void*);
    using DefaultSet = int (*)(Display*, void*);
    using FontOpenName = void* (*)(Display*, int, const char*);
    using FontClose = void (*)(Display*, void*);
    auto create = reinterpret_cast<PatternCreate>(platform::loaded_symbol("FcPatternCreate"));
    auto add_integer = reinterpret_cast<PatternAddInteger>(platform::loaded_symbol("FcPatternAddInteger"));
    auto destroy = reinterpret_cast<PatternDestroy>(platform::loaded_symbol("FcPatternDestroy"));
    auto set_defaults = reinterpret_cast<DefaultSet>(platform::loaded_symbol("XftDefaultSet"));
    auto open_font = reinterpret_cast<FontOpenName>(platform::loaded_symbol("XftFontOpenName"));
    auto close_font = reinterpret_cast<FontClose>(platform::loaded_symbol("XftFontClose"));
    if (!create || !add_integer || !destroy || !set_defaults || !open_font || !close_font) return;
    void* defaults = create();
    if (defaults == nullptr) return;
    if (!add_integer(defaults, "maxunreffonts", 0) || !set_defaults(display, defaults)) {
        destroy(defaults);  // XftDefaultSet keeps the pattern only when it succeeds
        return;
    }
    if (void* font = open_font(display, DefaultScreen(display), "sans")) close_font(display, font);
}

std::atomic<long> dropped_x_errors{0};

// Tk passes an X error that none of its own handlers claims to Xlib's default
// handler, which prints it and ends the process. While a dialog is up, any
// such error on its display is dropped instead (and counted).
int drop_x_error(ClientData, XErrorEvent*) {
    dropped_x_errors.fetch_add(1, std::memory_order_relaxed);
    return 0;
}

// Set up on the dialog's own interpreter before the dialog opens. No text of
// the caller's is in it.
constexpr const char* ROOT_SETUP = R"tcl(
interp bgerror {} [list ::apply {{message options} {}}]
wm withdraw .
wm attributes . -topmost 1
namespace eval ::velkin {
    # Tk builds its dialogs as toplevels under the root (.__tk_choosedir,
    # .__tk_filedialog, message boxes under those). Each one is made top-most
    # as soon as it exists: the first pass runs in the dialog's own
    # "update idletasks", before the window is first shown.
    proc keep_on_top {} {
        set todo [winfo children .]
        while {[llength $todo] > 0} {
            set todo [lassign $todo w]
            catch {
                if {[winfo toplevel $w] eq $w && [winfo class $w] ne "Menu"
                        && ![wm attributes $w -topmost]} {
                    wm attributes $w -topmost 1
                }
            }
            lappend todo {*}[winfo children $w]
        }
        after 100 ::velkin::keep_on_top
    }
}
after idle ::velkin::keep_on_top
)tcl";

// One dialog command: its words, the -filetypes value when there is one, and
// whether its result is a list.
struct DialogCall {
    std::vector<std::string> words;
    std::vector<detail::FileType> file_types;
    bool list_result = false;
    std::string driver;
};

// What the dialog thread leaves for its caller.
struct Outcome {
    bool failed = true;
    std::string text;
    std::vector<std::string> items;
};

// One interpreter with Tk on the current thread; the root window is destroyed
// and the interpreter deleted whatever happened.
class TkSession {
public:
    TkSession() : interp_(Tcl_CreateInterp()) {}
    ~TkSession() {
        if (tk_loaded_) Tcl_EvalEx(interp_, "catch {destroy .}", -1, TCL_EVAL_GLOBAL);
        Tcl_DeleteInterp(interp_);
        if (display_ != nullptr) drop_unused_xft_fonts(display_);
    }
    TkSession(const TkSession&) = delete;
    TkSession& operator=(const TkSession&) = delete;

    bool load() {
        if (Tcl_Init(interp_) != TCL_OK) return false;
        if (Tk_Init(interp_) != TCL_OK) return false;
        tk_loaded_ = true;
        Tk_Window root = Tk_MainWindow(interp_);
        if (root == nullptr) return false;
        display_ = Tk_Display(root);
        Tk_CreateErrorHandler(display_, -1, -1, -1, drop_x_error, nullptr);
        return Tcl_EvalEx(interp_, ROOT_SETUP, -1, TCL_EVAL_GLOBAL) == TCL_OK;
    }

    Tcl_Interp* interp() const { return interp_; }

private:
    Tcl_Interp* interp_;
    bool tk_loaded_ = false;
    Display* display_ = nullptr;
};

void show_dialog(const DialogCall& call, Outcome& out) {
    const Utf8 utf8;
    TkSession session;
    if (!session.load()) return;
    Tcl_Interp* interp = session.interp();

    if (!call.driver.empty()) {
        Ref after[3] = {Ref(Tcl_NewStringObj("after", -1)), Ref(Tcl_NewStringObj("0", -1)),
                        Ref(utf8.obj(call.driver))};
        Tcl_Obj* objv[3] = {after[0].get(), after[1].get(), after[2].get()};
        if (Tcl_EvalObjv(interp, 3, objv, TCL_EVAL_GLOBAL) != TCL_OK) return;
    }

    std::vector<Ref> words;
    for (const auto& w : call.words) words.emplace_back(utf8.obj(w));
    if (!call.file_types.empty()) {
        words.emplace_back(Tcl_NewStringObj("-filetypes", -1));
        words.emplace_back(file_types_obj(utf8, call.file_types));
    }
    std::vector<Tcl_Obj*> objv;
    for (const auto& w : words) objv.push_back(w.get());
    if (Tcl_EvalObjv(interp, static_cast<int>(objv.size()), objv.data(), TCL_EVAL_GLOBAL) != TCL_OK) return;

    Ref result(Tcl_GetObjResult(interp));
    int length = 0;
    const char* text = Tcl_GetStringFromObj(result.get(), &length);
    if (call.list_result) {
        int count = 0;
        const char** items = nullptr;
        if (Tcl_SplitList(interp, text, &count, &items) != TCL_OK) return;
        const std::unique_ptr<const char*, void (*)(const char**)> hold(
            items, [](const char** p) { Tcl_Free(reinterpret_cast<char*>(p)); });
        for (int i = 0; i < count; ++i) out.items.push_back(utf8.text(items[i], std::strlen(items[i])));
    } else {
        out.text = utf8.text(text, static_cast<std::size_t>(length));
    }
    out.failed = false;
}

// The dialog on a thread of its own; the record is read only after the join.
Outcome run_dialog(const DialogCall& call) {
    Outcome out;
    try {
        on_tcl_thread([&] { show_dialog(call, out); });
    } catch (...) {  // no thread, or no memory: a failed dialog
        return Outcome{};
    }
    return out;
}

DialogCall directory_call(const std::string& title, const std::string& initial, const std::string& driver) {
    DialogCall call;
    call.words = {"tk_chooseDirectory", "-title", title, "-mustexist", "1", "-parent", "."};
    if (!initial.empty()) {
        call.words.emplace_back("-initialdir");
        call.words.push_back(initial);
    }
    call.driver = driver;
    return call;
}

DialogCall open_files_call(const std::string& title, const std::string& initial,
                           const std::vector<std::string>& patterns, const std::string& driver) {
    DialogCall call;
    call.words = {"tk_getOpenFile", "-multiple", "1", "-title", title, "-parent", "."};
    if (!initial.empty()) {
        call.words.emplace_back("-initialdir");
        call.words.push_back(initial);
    }
    call.file_types = detail::file_types(patterns);
    call.list_result = true;
    call.driver = driver;
    return call;
}

class NativeDialogs final : public Dialogs {
public:
    std::string ask_directory(const std::string& title, const std::string& initial) override {
        return desktop::ask_directory(title, initial);
    }
    std::optional<std::vector<std::string>> ask_open_files(const std::string& title, const std::string& initial,
                                                           const std::vector<std::string>& patterns) override {
        return desktop::ask_open_files(title, initial, patterns);
    }
};

}  // namespace

namespace detail {

std::vector<FileType> file_types(const std::vector<std::string>& patterns) {
    std::vector<std::string> images;
    auto add = [&images](std::string p) {
        if (std::find(images.begin(), images.end(), p) == images.end()) images.push_back(std::move(p));
    };
    for (const auto& p : patterns) {
        add(p);
        add(ascii_upper(p));
    }
    return {{IMAGE_TYPE_NAME, std::move(images)}, {ALL_FILES_NAME, {"*"}}};
}

std::string file_types_text(const std::vector<std::string>& patterns) {
    const auto types = file_types(patterns);
    std::string text;
    on_tcl_thread([&] {
        const Utf8 utf8;
        const Ref list(file_types_obj(utf8, types));
        text = utf8.text(list.get());
    });
    return text;
}

long x_errors_dropped() { return dropped_x_errors.load(std::memory_order_relaxed); }

std::string ask_directory(const std::string& title, const std::string& initial, const std::string& driver) {
    const Outcome out = run_dialog(directory_call(title, initial, driver));
    return out.failed ? std::string() : out.text;
}

std::optional<std::vector<std::string>> ask_open_files(const std::string& title, const std::string& initial,
                                                       const std::vector<std::string>& patterns,
                                                       const std::string& driver) {
    Outcome out = run_dialog(open_files_call(title, initial, patterns, driver));
    if (out.failed) return std::nullopt;
    return std::move(out.items);
}

}  // namespace detail

std::string ask_directory(const std::string& title, const std::string& initial) {
    return detail::ask_directory(title, initial, {});
}

std::optional<std::vector<std::string>> ask_open_files(const std::string& title, const std::string& initial,
                                                       const std::vector<std::string>& patterns) {
    return detail::ask_open_files(title, initial, patterns, {});
}

Dialogs& native_dialogs() {
#ifdef __APPLE__
    return mac_dialogs();  // AppleScript choosers in place of Tk's
#else
    static NativeDialogs dialogs;
    return dialogs;
#endif
}

}  // namespace velkin::desktop
