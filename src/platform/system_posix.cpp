/*
 * Answers questions about the machine and the process from sysconf, /proc, the environment and the
 * password database. What cannot be found comes back as 0, an empty path or no value rather than
 * as an error code. ensure_standard_streams must run before other descriptors are opened, because
 * it fills whichever of 0 to 2 are free.
 */
#include "platform/system.h"

#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>

#include <charconv>
#include <fstream>
#include <sstream>
#include <cstdlib>
#include <system_error>
#include <vector>

namespace velkin::platform {

int processor_count() {
    long n = ::sysconf(_SC_NPROCESSORS_ONLN);
    // sysconf gives -1 on failure; counts above 2^20 (1048576) are also treated as unknown.
    if (n <= 0 || n > 1 << 20) return 0;
    return static_cast<int>(n);
}


std::optional<double> available_ram_gb() {
    try {
        std::ifstream in("/proc/meminfo", std::ios::binary);
        if (!in) return std::nullopt;
        std::ostringstream text;
        // The text is read to its end as a stream, since files under /proc report a size of 0.
        text << in.rdbuf();
        return detail::meminfo_available_gb(text.str());
    } catch (...) {
        return std::nullopt;
    }
}

std::filesystem::path executable_path() {
    std::error_code ec;
    // This is the link's text, so it can name a file that has since been replaced; self_exec_path
    // returns the link itself for that reason.
    auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return {};
    return p;
}

void ensure_standard_streams() noexcept {
    for (int fd = 0; fd <= 2; ++fd) {
        // Only EBADF means that the descriptor is closed; an open one is left as it is.
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        // open() takes the lowest free descriptor: this one.
        int got = ::open("/dev/null", O_RDWR);
        if (got >= 0 && got != fd) {
            ::dup2(got, fd);
            ::close(got);
        }
    }
}

// A terminal's Ctrl+C reaches every process of its foreground group.
void attach_parent_console() noexcept {}

std::optional<std::filesystem::path> env_path(const char* name) {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    return std::filesystem::path(v);
}

void set_env_path(const char* name, const std::filesystem::path& value) { ::setenv(name, value.c_str(), 1); }

std::filesystem::path home_folder() {
    // A HOME that is set but empty counts as missing and falls through to the password database.
    if (const char* home = std::getenv("HOME"); home && *home) return std::filesystem::path(home);
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
    struct passwd entry {};
    struct passwd* found = nullptr;
    int rc;
    // ERANGE means that the buffer is too small for the entry: it doubles, say from 16384, until
    // it reaches 1 MiB, and a failure at that size gives up.
    while ((rc = ::getpwuid_r(::geteuid(), &entry, buf.data(), buf.size(), &found)) == ERANGE &&
           buf.size() < (std::size_t{1} << 20))
        buf.resize(buf.size() * 2);
    // An unknown user gives rc 0 with `found` null, so both are checked. pw_dir points into `buf`,
    // and the returned path takes its own copy.
    if (rc == 0 && found && found->pw_dir && found->pw_dir[0] != '\0') return std::filesystem::path(found->pw_dir);
    return {};
}

std::filesystem::path self_exec_path() { return "/proc/self/exe"; }

}  // namespace velkin::platform
