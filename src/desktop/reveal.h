// Showing a file or a folder in the desktop's file manager on the browser
// page's behalf.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace velkin::desktop {

// Shows `path` (made absolute first) in the file manager and returns at once,
// never waiting for the file manager.
//
// An existing regular file is shown selected in its folder through the
// freedesktop file-manager interface (gdbus call ... FileManager1.ShowItems).
// When that call cannot be made or fails, the file's folder is opened with
// xdg-open instead; a failing call is noticed on the reaper thread, after
// reveal has returned.
//
// Anything else (an existing folder, a path that does not exist) is created
// as a folder with its missing parents and opened with xdg-open.
//
// Throws OSError when the folder cannot be created (for example when a file
// stands where a folder is needed; PermissionError when access is refused) or
// when no helper program can be started.
void reveal(const std::filesystem::path& path);

namespace detail {
// The file:// URI of an absolute path, every byte outside A-Z a-z 0-9 - . _ ~
// and '/' percent-encoded (upper-case hex), so that it can be put between
// single quotes in GVariant text as it is.
std::string file_uri(const std::filesystem::path& absolute);
// Every byte but the unreserved ones and '/' as %XX (upper-case hex): the
// path part of a file URI.
std::string percent_encoded(std::string_view bytes);
}  // namespace detail

}  // namespace velkin::desktop
