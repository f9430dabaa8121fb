#include "desktop/reveal.h"

#include <system_error>

#include "core/errors.h"
#include "platform/shell_windows.h"
#include "platform/windows_text.h"

namespace velkin::desktop {

namespace fs = std::filesystem;

namespace detail {

// file:///C:/... with the path's UTF-8 bytes outside A-Z a-z 0-9 - . _ ~
// and '/' percent-encoded; backslashes become slashes.
std::string file_uri(const fs::path& absolute) { return "file:///" + percent_encoded(platform::narrow(absolute.generic_wstring())); }

}  // namespace detail

// A file is shown selected in Explorer; anything else is made a folder (with
// its missing parents) and opened.
void reveal(const fs::path& path) {
    fs::path target;
    try {
        target = fs::absolute(path);
    } catch (const fs::filesystem_error& e) {
        throw core::OSError("cannot make " + platform::narrow(path.native()) + " absolute: " + e.code().message());
    }
    std::error_code ec;
    if (fs::is_regular_file(target, ec)) {
        if (!platform::shell_select(target)) throw core::OSError("cannot start explorer.exe");
        return;
    }
    try {
        fs::create_directories(target);
    } catch (const fs::filesystem_error& e) {
        const std::string text =
            "cannot create the folder " + platform::narrow(target.native()) + ": " + e.code().message();
        if (e.code() == std::errc::permission_denied || e.code() == std::errc::operation_not_permitted)
            throw core::PermissionError(text);
        throw core::OSError(text);
    }
    if (!platform::shell_open(platform::narrow(target.native()))) throw core::OSError("cannot open the folder");
}

}  // namespace velkin::desktop
