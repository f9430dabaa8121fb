// Private work folders and exclusive file creation for the upscaler bridge.
#include "upscale/workfiles.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "core/errors.h"

namespace velkin::upscale::detail {
namespace {

// Takes the error number as a value because building the text or cleaning up may change errno.
[[noreturn]] void raise_errno(int err, const std::filesystem::path& what) {
    const std::string text = "[Errno " + std::to_string(err) + "] " +
                             std::error_code(err, std::generic_category()).message() + ": '" + what.string() + "'";
    if (err == ENOENT || err == ENOTDIR) throw core::FileNotFoundError(text);
    if (err == EACCES || err == EPERM) throw core::PermissionError(text);
    throw core::OSError(text);
}

constexpr std::string_view PREFIX = "velkin_up_";

// The pid in "velkin_up_<pid>_<random>", or 0 when the name is not ours.
pid_t owner_of(std::string_view name) {
    // substr stops at the end of the name, so a name shorter than the prefix just compares
    // unequal.
    if (name.substr(0, PREFIX.size()) != PREFIX) return 0;
    name.remove_prefix(PREFIX.size());
    const std::size_t cut = name.find('_');
    // For "velkin_up_4120_ab12Cd" the rest is "4120_ab12Cd", cut is 4 and the pid 4120.
    // "velkin_up_ab12Cd" has no second underscore and gives 0, so the sweep leaves it alone.
    if (cut == 0 || cut == std::string_view::npos || cut + 1 >= name.size()) return 0;
    // from_chars would accept a leading minus sign, so digits are checked first.
    for (std::size_t i = 0; i < cut; ++i)
        if (name[i] < '0' || name[i] > '9') return 0;
    long long pid = 0;
    const auto [end, ec] = std::from_chars(name.data(), name.data() + cut, pid);
    if (ec != std::errc() || end != name.data() + cut) return 0;
    // The value must survive the cast to pid_t: with 32 bits, 4294967297 would turn into 1 and
    // stand for another process. Zero and negative numbers are refused because kill() takes them
    // as process groups.
    if (pid <= 0 || pid != (long long)(pid_t)pid) return 0;
    return (pid_t)pid;
}

// Empties the folder open as `fd` (closed here) without following any link:
// every entry is opened relative to its parent, folders with O_NOFOLLOW.
void empty_folder(int fd, int depth) noexcept {
    DIR* d = ::fdopendir(fd);
    // Only a successful fdopendir takes over fd, which closedir then closes; on failure it must be
    // closed by hand.
    if (d == nullptr) {
        ::close(fd);
        return;
    }
    // The names are gathered before anything is deleted, since readdir need not give a steady
    // listing of a folder that changes under it.
    std::vector<std::string> names;
    while (const dirent* e = ::readdir(d)) {
        const std::string_view n = e->d_name;
        if (n != "." && n != "..") names.emplace_back(n);
    }
    const int dfd = ::dirfd(d);
    for (const std::string& n : names) {
        struct stat st {};
        // A link to a folder is seen here as a link, not as a folder, so it is unlinked below like
        // a file.
        if (::fstatat(dfd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
            // Each level keeps a folder open and a stack frame, so the depth is bounded. A deeper
            // folder that still has entries cannot be removed and stays, along with its parents.
            if (depth < 64) {
                const int sub = ::openat(dfd, n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
                if (sub >= 0) empty_folder(sub, depth + 1);
            }
            ::unlinkat(dfd, n.c_str(), AT_REMOVEDIR);
        } else {
            ::unlinkat(dfd, n.c_str(), 0);
        }
    }
    ::closedir(d);
}

}  // namespace

void sweep_stale_folders(const std::filesystem::path& dir) noexcept {
    const int top = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (top < 0) return;
    DIR* d = ::fdopendir(top);
    if (d == nullptr) {
        ::close(top);
        return;
    }
    std::vector<std::string> stale;
    const pid_t self = ::getpid();
    while (const dirent* e = ::readdir(d)) {
        const pid_t pid = owner_of(e->d_name);
        // Our own pid is passed over because another upscale of this process may be using its
        // folder right now.
        if (pid == 0 || pid == self) continue;
        // Signal 0 sends nothing and only asks whether the process exists; EPERM, for one, means
        // that it does. errno is read only after kill() has failed.
        if (::kill(pid, 0) == 0 || errno != ESRCH) continue;  // running, or not ours to judge
        stale.emplace_back(e->d_name);
    }
    const int dfd = ::dirfd(d);
    const uid_t me = ::geteuid();
    for (const std::string& n : stale) {
        // Only a real folder of our own user; a link is never entered.
        const int fd = ::openat(dfd, n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) continue;
        struct stat st {};
        // The check is made on the open folder rather than on its name, so the folder that is
        // emptied is the one that was judged.
        if (::fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != me) {
            ::close(fd);
            continue;
        }
        empty_folder(fd, 0);
        ::unlinkat(dfd, n.c_str(), AT_REMOVEDIR);
    }
    ::closedir(d);
}

std::filesystem::path make_private_folder() {
    // The pid in the name is what owner_of() reads back later; mkdtemp replaces only the X's at
    // the end.
    const std::string pattern =
        (std::filesystem::temp_directory_path() / ("velkin_up_" + std::to_string(::getpid()) + "_XXXXXX")).string();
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
    // A short write moves done forward by what was taken, and the loop offers the rest.
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            failure = errno;
            break;
        }
        done += (std::size_t)n;
    }
    // After EINTR the bytes were already handed over, so this alone does not count as a failed
    // write.
    if (::close(fd) != 0 && failure == 0 && errno != EINTR) failure = errno;
    if (failure != 0) {
        // Removing the file may change errno, which is why the error raised next comes from
        // failure.
        remove_quietly(path);
        raise_errno(failure, path);
    }
}

void remove_quietly(const std::filesystem::path& path) noexcept {
    std::error_code ec;
    std::filesystem::remove(path, ec);
}

}  // namespace velkin::upscale::detail
