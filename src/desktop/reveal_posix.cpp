/*
 * Shows a path by starting desktop helper programs: reveal makes the path absolute, then either
 * asks the file manager over D-Bus to select a regular file, or creates the folder and opens it
 * with xdg-open. Command lines are built as argument lists, and the file's URI is percent-encoded
 * before it is quoted inside the D-Bus argument. The folder is the fallback at two points, when
 * gdbus does not start and when it starts but reports failure.
 */
#include "desktop/reveal.h"

#include <system_error>
#include <vector>

#include "core/errors.h"
#include "desktop/launch.h"

namespace velkin::desktop {

namespace fs = std::filesystem;

namespace detail {

std::string file_uri(const fs::path& absolute) { return "file://" + percent_encoded(absolute.native()); }

}  // namespace detail

namespace {

std::vector<std::string> open_folder_command(const fs::path& folder) { return {"xdg-open", folder.string()}; }

void open_folder(const fs::path& folder) { spawn_detached(open_folder_command(folder)); }

void show_file(const fs::path& file) {
    // Both arguments are GVariant text: an array of URIs and an empty
    // startup-notification id.
    const std::vector<std::string> call = {"gdbus",
                                           "call",
                                           "--session",
                                           "--dest",
                                           "org.freedesktop.FileManager1",
                                           "--object-path",
                                           "/org/freedesktop/FileManager1",
                                           "--method",
                                           "org.freedesktop.FileManager1.ShowItems",
                                           "['" + detail::file_uri(file) + "']",
                                           "\"\""};
    // The callback can run after this function has returned, so it holds its own copy of the
    // folder.
    const fs::path folder = file.parent_path();
    // No file manager answering (no session bus, no FileManager1 service):
    // at least its folder opens. Nobody is left to tell when that fails too.
    const bool started = start_detached(call, [folder](bool ok) {
        if (!ok) (void)start_detached(open_folder_command(folder));
    });
    // Here the caller is still waiting, so this uses spawn_detached, whose failure can reach it,
    // unlike the ignored result in the callback.
    if (!started) open_folder(folder);
}

}  // namespace

void reveal(const fs::path& path) {
    fs::path target;
    try {
        target = fs::absolute(path);
    } catch (const fs::filesystem_error& e) {
        throw core::OSError("cannot make " + path.string() + " absolute: " + e.code().message());
    }
    std::error_code ec;
    // With the error_code form, a path that cannot be examined counts as no regular file and goes
    // on to folder creation, which reports the actual error.
    if (fs::is_regular_file(target, ec)) {
        show_file(target);
        return;
    }
    try {
        // A folder that already exists is no error here, so existing and new folders take the same
        // way to open_folder.
        fs::create_directories(target);
    } catch (const fs::filesystem_error& e) {
        const std::string text = "cannot create the folder " + target.string() + ": " + e.code().message();
        if (e.code() == std::errc::permission_denied || e.code() == std::errc::operation_not_permitted)
            throw core::PermissionError(text);
        throw core::OSError(text);
    }
    open_folder(target);
}

}  // namespace velkin::desktop
