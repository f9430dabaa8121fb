/*
 * Wraps the POSIX file calls thinly, leaving errno as the system set it. Failures that are not
 * already -1 or nullptr are translated: a failed stat becomes an empty optional and MAP_FAILED
 * becomes nullptr. Close-on-exec is requested in the opening call itself, so no child started by
 * another thread can inherit the descriptor in between.
 */
#include "platform/fileio.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

namespace velkin::platform {

int open_read(const std::filesystem::path& p) { return ::open(p.c_str(), O_RDONLY | O_CLOEXEC); }

int open_new(const std::filesystem::path& p, unsigned mode) {
    return ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, static_cast<mode_t>(mode));
}

int set_mode(int fd, unsigned mode) { return ::fchmod(fd, static_cast<mode_t>(mode)); }

int make_dir(const std::filesystem::path& p, unsigned mode) { return ::mkdir(p.c_str(), static_cast<mode_t>(mode)); }

std::optional<FileInfo> file_info(const std::filesystem::path& p, bool follow) {
    struct stat st {};
    // Without `follow` a symbolic link is described itself, so it is neither a directory nor a
    // regular file.
    if ((follow ? ::stat(p.c_str(), &st) : ::lstat(p.c_str(), &st)) != 0) return std::nullopt;
    FileInfo info;
    info.is_directory = S_ISDIR(st.st_mode);
    info.is_regular = S_ISREG(st.st_mode);
    // 5 s and 250000000 ns give 5.25.
    info.modified = static_cast<double>(st.st_mtim.tv_sec) + st.st_mtim.tv_nsec / 1e9;
    return info;
}

int rename_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
    return ::rename(from.c_str(), to.c_str());
}

int remove_file(const std::filesystem::path& p) { return ::unlink(p.c_str()); }

int make_owner_writable(const std::filesystem::path& p) {
    // Sets exactly 0600: execute, group and other permissions are dropped.
    return ::fchmodat(AT_FDCWD, p.c_str(), S_IRUSR | S_IWUSR, AT_SYMLINK_NOFOLLOW);
}

bool exists_no_follow(const std::filesystem::path& p) {
    struct stat st;
    return ::lstat(p.c_str(), &st) == 0;
}

std::FILE* open_stream(const std::filesystem::path& p, const char* mode) {
    std::string m = mode;
    // "rb" becomes "rbe"; a mode that already has the letter stays unchanged.
    if (m.find('e') == std::string::npos) m += 'e';
    return std::fopen(p.c_str(), m.c_str());
}

}  // namespace velkin::platform

namespace velkin::platform {

std::string errno_text(int err) {
    char buf[256];
    // The text may be a static string instead of `buf`; either way it is copied into the returned
    // string before `buf` goes.
    return strerror_r(err, buf, sizeof buf);  // the GNU form: it returns the text
}

}  // namespace velkin::platform

namespace velkin::platform {

std::optional<OpenFileInfo> open_file_info(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::nullopt;
    OpenFileInfo info;
    info.is_directory = S_ISDIR(st.st_mode);
    info.is_regular = S_ISREG(st.st_mode);
    info.size = st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
    return info;
}

const void* map_view(int fd, std::size_t size) {
    // A size of 0 makes mmap fail, so an empty file gives nullptr. The view stays valid after `fd`
    // is closed.
    void* p = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    return p == MAP_FAILED ? nullptr : p;
}

void unmap_view(const void* view, std::size_t size) noexcept {
    if (view) ::munmap(const_cast<void*>(view), size);
}

// May return fewer bytes than asked; 0 means the end of the file.
long read_some(int fd, void* buf, std::size_t size) { return static_cast<long>(::read(fd, buf, size)); }

}  // namespace velkin::platform
