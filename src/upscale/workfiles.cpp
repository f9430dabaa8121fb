// Private work folders and exclusive file creation for the upscaler bridge.
#include "upscale/workfiles.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <vector>

#include "core/errors.h"

namespace velkin::upscale::detail {
namespace {

[[noreturn]] void raise_errno(int err, const std::filesystem::path& what) {
    const std::string text = "[Errno " + std::to_string(err) + "] " +
                             std::error_code(err, std::generic_category()).message() + ": '" + what.string() + "'";
    // The error class tells the caller the kind: a missing folder, a refusal, or plain OSError for
    // the rest, such as EEXIST.
    if (err == ENOENT || err == ENOTDIR) throw core::FileNotFoundError(text);
    if (err == EACCES || err == EPERM) throw core::PermissionError(text);
    throw core::OSError(text);
}

}  // namespace

std::filesystem::path make_private_folder() {
    const std::string pattern = (std::filesystem::temp_directory_path() / "velkin_up_XXXXXX").string();
    // mkdtemp writes its pick over the six X's in place, so it needs a writable, zero-ended copy
    // of the pattern.
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    if (::mkdtemp(buf.data()) == nullptr) raise_errno(errno, pattern);
    return std::filesystem::path(buf.data());
}

void write_new_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) raise_errno(errno, path);
    std::size_t done = 0;
    int failure = 0;
    // write() may take fewer bytes than offered: if 4 of 10 go out first, done becomes 4 and the
    // next call offers the last 6. An empty span skips the loop and leaves an empty file.
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            failure = errno;
            break;
        }
        done += (std::size_t)n;
    }
    // Closing can be the first call to report a failed write. An earlier failure is kept, as it
    // names the real cause.
    if (::close(fd) != 0 && failure == 0 && errno != EINTR) failure = errno;
    if (failure != 0) {
        remove_quietly(path);
        raise_errno(failure, path);
    }
}

void remove_quietly(const std::filesystem::path& path) noexcept {
    std::error_code ec;
    std::filesystem::remove(path, ec);
}

}  // namespace velkin::upscale::detail
