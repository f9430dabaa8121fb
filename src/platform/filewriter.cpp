/*
 * Replaces a set of files in three passes: all contents go to ".part" files, existing targets move
 * to ".old", then the parts are renamed into place. Targets stay untouched until the whole set is
 * written, so a full disk or an interrupt up to then costs only temporaries. Two lists record
 * which renames succeeded, and the catch block uses them to undo those before rethrowing.
 */
#include "platform/filewriter.h"

#include <cerrno>
#include <unistd.h>

#include <cstdio>
#include <string_view>
#include <system_error>

#include "core/errors.h"
#include "core/interrupt.h"
#include "platform/fileio.h"

namespace velkin::platform {

namespace fs = std::filesystem;

namespace {

// Appends to the whole name, so "a.png" becomes "a.png.part". The result stays in the target's
// folder, which keeps the later renames within one file system.
fs::path with_suffix(const fs::path& p, const char* suffix) {
    fs::path q = p;
    q += suffix;
    return q;
}

std::string quoted(const fs::path& p) { return "'" + p.string() + "'"; }

// The OSError kind that matches errno, with "[Errno N] text: 'path'".
[[noreturn]] void raise_os_error(int err, const std::string& where) {
    const std::string text =
        "[Errno " + std::to_string(err) + "] " + std::error_code(err, std::generic_category()).message() + ": " + where;
    if (err == ENOENT) throw core::FileNotFoundError(text);
    if (err == EACCES || err == EPERM) throw core::PermissionError(text);
    throw core::OSError(text);
}

// A fresh "<path>.part" holding `bytes`.
void write_part(const fs::path& part, const std::vector<std::uint8_t>& bytes) {
    detail::unlink_quietly(part);
    const int fd = platform::open_new(part);
    if (fd < 0) raise_os_error(errno, quoted(part));
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            const int err = errno;
            ::close(fd);
            raise_os_error(err, quoted(part));
        }
        done += (std::size_t)n;
    }
    // close can report a write error that write itself did not; EINTR is not counted as one.
    if (::close(fd) != 0 && errno != EINTR) raise_os_error(errno, quoted(part));
}

void rename_or_raise(const fs::path& from, const fs::path& to) {
    if (platform::rename_replace(from, to) != 0) raise_os_error(errno, quoted(from) + " -> " + quoted(to));
}

bool entry_exists(const fs::path& p) {
    return platform::exists_no_follow(p);
}

}  // namespace

namespace detail {

// The second attempt's result is dropped: the rollback in write_all relies on a failed deletion
// never displacing the exception it is about to rethrow.
void unlink_quietly(const fs::path& p) noexcept {
    if (platform::remove_file(p) == 0 || errno == ENOENT) return;
    if (errno == EACCES || errno == EPERM) {
        // Owner read/write only; AT_SYMLINK_NOFOLLOW keeps a link's target untouched.
        (void)platform::make_owner_writable(p);
        (void)platform::remove_file(p);
    }
}

void write_all(const OutputFiles& files, const WriteFault& fault) {
    if (files.empty()) return;
    // For files {A, B, C} the order is B, C, A, so the main file A comes last in each pass. Taking
    // files[0] relies on the empty check above.
    std::vector<const OutputFiles::value_type*> order;
    order.reserve(files.size());
    for (std::size_t i = 1; i < files.size(); ++i) order.push_back(&files[i]);
    order.push_back(&files[0]);

    std::vector<fs::path> moved_aside, placed;
    try {
        for (const auto* f : order) {
            if (fault) fault(WriteStep::Write, f->first);
            write_part(with_suffix(f->first, ".part"), f->second);
        }
        // Ctrl+C while the new contents were written: nothing is replaced.
        core::check_interrupt();
        // A target that did not exist is not noted in moved_aside, so a rollback leaves its place
        // empty.
        for (const auto* f : order) {
            if (!entry_exists(f->first)) continue;
            const fs::path old = with_suffix(f->first, ".old");
            unlink_quietly(old);
            if (fault) fault(WriteStep::MoveAside, f->first);
            rename_or_raise(f->first, old);
            moved_aside.push_back(f->first);
        }
        for (const auto* f : order) {
            if (fault) fault(WriteStep::Place, f->first);
            rename_or_raise(with_suffix(f->first, ".part"), f->first);
            placed.push_back(f->first);
        }
    } catch (...) {
        // The new files go first, then the old ones return to the freed names. Parts already
        // placed no longer exist under their ".part" name, which unlink_quietly accepts.
        for (const fs::path& p : placed) unlink_quietly(p);
        for (const fs::path& p : moved_aside) (void)platform::rename_replace(with_suffix(p, ".old"), p);
        for (const auto* f : order) unlink_quietly(with_suffix(f->first, ".part"));
        throw;
    }
    for (const auto* f : order) unlink_quietly(with_suffix(f->first, ".part"));
    for (const fs::path& p : moved_aside) unlink_quietly(with_suffix(p, ".old"));
}

}  // namespace detail

void _write_all(const OutputFiles& files) { detail::write_all(files, {}); }

}  // namespace velkin::platform
