/*
 * Creates private folders and reads and replaces small files through the platform layer. A write
 * goes to a uniquely named temporary file, gets its final mode and is closed before the rename, so
 * the target name changes only when everything before has succeeded. Write errors leave as
 * exceptions, while an unreadable file is simply an empty optional.
 */
#include "desktop/statefile.h"

#include <unistd.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <cerrno>
#include <cstring>
#include <string>

#include "core/errors.h"
#include "platform/fileio.h"
#include "platform/process.h"

namespace velkin::desktop {

namespace {

// The error number is passed in because errno may change while the message is built.
[[noreturn]] void fail(const std::string& what, const std::filesystem::path& p, int err) {
    const std::string text = what + " " + p.string() + ": " + platform::errno_text(err);
    if (err == EACCES || err == EPERM) throw core::PermissionError(text);
    if (err == ENOENT) throw core::FileNotFoundError(text);
    throw core::OSError(text);
}

}  // namespace

void make_private_dirs(const std::filesystem::path& dir) {
    if (dir.empty()) return;
    std::filesystem::path at;
    // Walks down from the root: /a/b tries /, then /a, then /a/b.
    for (const auto& part : dir) {
        at /= part;
        // Creating first and examining afterwards copes with another process making the same
        // folder at the same moment.
        if (platform::make_dir(at, 0700) == 0) continue;
        if (errno == EEXIST) {
            if (const auto info = platform::file_info(at); info && info->is_directory) continue;
            fail("cannot create folder", at, ENOTDIR);
        }
        fail("cannot create folder", at, errno);
    }
}

void write_file_atomic(const std::filesystem::path& path, std::string_view bytes, mode_t mode) {
    static std::atomic<unsigned> serial{0};
    std::filesystem::path tmp = path;
    // The process id separates processes and the atomic counter separates calls within one, so two
    // writers never share a temporary name.
    tmp += ".tmp-" + std::to_string(platform::current_process_id()) + "-" + std::to_string(serial++);
    const int fd = platform::open_new(tmp, mode);
    if (fd < 0) fail("cannot write", path, errno);
    std::string_view rest = bytes;
    while (!rest.empty()) {
        const ssize_t n = ::write(fd, rest.data(), rest.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            // Saved before closing and removing, either of which may overwrite errno.
            const int err = errno;
            ::close(fd);
            (void)platform::remove_file(tmp);
            fail("cannot write", path, err);
        }
        // write may take only part: after 4 of 10 bytes, the loop goes on with the remaining 6.
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
    // The mode is the one asked for, whatever the umask made of it.
    const int chmod_err = platform::set_mode(fd, mode) == 0 ? 0 : errno;
    // The file is closed even when setting the mode failed, so the descriptor does not leak; the
    // mode's error is then the one reported.
    const int close_err = ::close(fd) == 0 ? 0 : errno;
    if (chmod_err || close_err) {
        const int err = chmod_err ? chmod_err : close_err;
        (void)platform::remove_file(tmp);
        fail("cannot write", path, err);
    }
    if (platform::rename_replace(tmp, path) != 0) {
        const int err = errno;
        (void)platform::remove_file(tmp);
        fail("cannot write", path, err);
    }
}

std::optional<std::string> read_bytes(const std::filesystem::path& path) {
    const auto info = platform::file_info(path);
    if (!info || !info->is_regular) return std::nullopt;
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream ss;
    ss << in.rdbuf();
    // An empty file sets the fail state on ss, not on in, so it comes back as an empty string and
    // not as nothing.
    if (in.bad()) return std::nullopt;
    return ss.str();
}

}  // namespace velkin::desktop
