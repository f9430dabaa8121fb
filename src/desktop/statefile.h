// The web interface's own small files (instance record, settings, the page
// that sends the browser on): folders made private to the user, files written
// whole through a temporary name and a rename, so a reader never sees a torn
// file and a file meant for the user alone is never readable by others.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <sys/types.h>

namespace velkin::desktop {

// Creates `dir` and its missing parents, each new one with mode 0700; folders
// that exist keep their mode. Throws OSError.
void make_private_dirs(const std::filesystem::path& dir);

// Writes `bytes` to `path`: a new temporary file of `mode` beside it, then a
// rename over `path`. The temporary file is removed on failure. Throws
// OSError; the folder must exist.
void write_file_atomic(const std::filesystem::path& path, std::string_view bytes, mode_t mode = 0600);

// The whole file; nothing when it is not a regular file that can be read.
std::optional<std::string> read_bytes(const std::filesystem::path& path);

}  // namespace velkin::desktop
