/*
 * Moves a file by trying up to three ways in turn, each refusing an existing target in the very
 * call that would create it, so there is no gap between a check and the move. renameat2 comes
 * first; where it is unsupported, a hard link followed by unlink; across file systems, or where
 * links are refused, an exclusive copy. A taken target gives false at whichever step meets it, and
 * other errors leave through fail as exceptions.
 */
#include "platform/files.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/errors.h"

namespace velkin::platform {

namespace {

[[noreturn]] void fail(const std::string& what, const std::filesystem::path& p, int err) {
    if (err == ENOENT) throw core::FileNotFoundError(what + " '" + p.string() + "': " + std::strerror(err));
    if (err == EACCES || err == EPERM)
        throw core::PermissionError(what + " '" + p.string() + "': " + std::strerror(err));
    throw core::OSError(what + " '" + p.string() + "': " + std::strerror(err));
}

// Closes its descriptor on every exit, the throws from fail included; -1 means nothing is left to
// close.
struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

// Copies into a target created exclusively; false when the target exists.
bool copy_exclusive(const std::filesystem::path& from, const std::filesystem::path& to) {
    Fd in;
    in.fd = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in.fd < 0) fail("cannot open", from, errno);
    struct stat st;
    if (::fstat(in.fd, &st) != 0) fail("cannot read", from, errno);
    Fd out;
    out.fd = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, st.st_mode & 07777);
    if (out.fd < 0) {
        if (errno == EEXIST) return false;
        fail("cannot create", to, errno);
    }
    // The descriptor is closed and reset before fail throws, or out's destructor would close the
    // same number twice. The errno value comes in as an argument, so close and unlink cannot
    // overwrite it.
    auto abandon = [&](const char* what, const std::filesystem::path& p, int err) {
        ::close(out.fd);
        out.fd = -1;
        ::unlink(to.c_str());
        fail(what, p, err);
    };
    char buf[1 << 16];
    for (;;) {
        ssize_t n = ::read(in.fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) abandon("cannot read", from, errno);
        if (n == 0) break;
        ssize_t off = 0;
        // write may take less than asked: with n = 65536 and 40000 written, the next call gets the
        // remaining 25536 bytes.
        while (off < n) {
            ssize_t w = ::write(out.fd, buf + off, static_cast<std::size_t>(n - off));
            if (w < 0 && errno == EINTR) continue;
            if (w < 0) abandon("cannot write", to, errno);
            off += w;
        }
    }
    struct timespec times[2] = {st.st_atim, st.st_mtim};
    ::futimens(out.fd, times);  // keeping the times is a courtesy, not a must
    // Closed by hand because some file systems report a failed write only here, and the destructor
    // would drop that error.
    int rc = ::close(out.fd);
    out.fd = -1;
    if (rc != 0) {
        int err = errno;
        ::unlink(to.c_str());
        fail("cannot write", to, err);
    }
    return true;
}

}  // namespace

bool move_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
    int err = errno;
    if (err == EEXIST) return false;
    if (err != EINVAL && err != ENOSYS && err != EXDEV && err != ENOTSUP) fail("cannot move", from, err);
    if (err != EXDEV) {
        // No atomic no-replace rename here: a hard link refuses an existing target.
        if (::link(from.c_str(), to.c_str()) == 0) {
            if (::unlink(from.c_str()) != 0) fail("cannot remove", from, errno);
            return true;
        }
        err = errno;
        if (err == EEXIST) return false;
        if (err != EXDEV && err != EPERM && err != ENOTSUP && err != EOPNOTSUPP) fail("cannot move", from, err);
    }
    if (!copy_exclusive(from, to)) return false;
    if (::unlink(from.c_str()) != 0) fail("cannot remove", from, errno);
    return true;
}

}  // namespace velkin::platform
