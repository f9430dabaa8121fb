// File calls that take a std::filesystem::path as the system wants it (bytes
// on POSIX, UTF-16 on Windows). They return -1 (nullptr) and set errno on a
// failure, as the POSIX calls do, so callers keep one way of reporting.
// Every descriptor and stream made here is kept from child processes; on
// Windows they are in binary mode.
#pragma once

#include <cstddef>
#include <cstdint>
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

// What fstat(2) tells of an open file (sizes beyond 2 GiB too); nothing,
// with errno set, when it fails.
struct OpenFileInfo {
    bool is_directory = false;
    bool is_regular = false;
    std::uint64_t size = 0;
};
std::optional<OpenFileInfo> open_file_info(int fd);
// A read-only, private view of the first `size` bytes of an open regular
// file; nullptr where the file system cannot map it. Ended by unmap_view.
const void* map_view(int fd, std::size_t size);
void unmap_view(const void* view, std::size_t size) noexcept;
// read(2) of at most `size` bytes (Windows reads at most 1 GiB a call).
long read_some(int fd, void* buf, std::size_t size);

}  // namespace velkin::platform

namespace velkin::platform {

// strerror's text for an errno value, safe on any thread.
std::string errno_text(int err);

}  // namespace velkin::platform
