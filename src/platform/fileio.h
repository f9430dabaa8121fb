// File calls that take a std::filesystem::path as the system wants it (bytes
// on POSIX, UTF-16 on Windows). They return -1 (nullptr) and set errno on a
// failure, as the POSIX calls do, so callers keep one way of reporting.
// Every descriptor and stream made here is kept from child processes; on
// Windows they are in binary mode.
#pragma once

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>

namespace velkin::platform {

int open_read(const std::filesystem::path& p);
// Created only when absent, never through a symbolic link, mode 0666 less the umask.
int open_new(const std::filesystem::path& p, unsigned mode = 0666);
// chmod of an open file (Windows has no modes: nothing happens there).
int set_mode(int fd, unsigned mode);
int make_dir(const std::filesystem::path& p, unsigned mode);

// What stat(2) (lstat(2) when !follow) tells of a path; nothing, with errno
// set, when it fails.
struct FileInfo {
    bool is_directory = false;
    bool is_regular = false;
    double modified = 0.0;  // seconds since 1970, with the fraction
};
std::optional<FileInfo> file_info(const std::filesystem::path& p, bool follow = true);
// rename(2): replaces what is at `to`. On Windows MoveFileExW, retried for
// about two seconds while another program holds either file.
int rename_replace(const std::filesystem::path& from, const std::filesystem::path& to);
int remove_file(const std::filesystem::path& p);
// Read and write for the owner, not through a symbolic link.
int make_owner_writable(const std::filesystem::path& p);
// Whether anything, a dangling symbolic link too, is at `p`.
bool exists_no_follow(const std::filesystem::path& p);
// fopen with a POSIX mode string; 'e' (close-on-exec) is implied.
std::FILE* open_stream(const std::filesystem::path& p, const char* mode);

}  // namespace velkin::platform

namespace velkin::platform {

// strerror's text for an errno value, safe on any thread.
std::string errno_text(int err);

}  // namespace velkin::platform
