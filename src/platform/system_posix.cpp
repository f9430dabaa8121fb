#include "platform/system.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <charconv>
#include <fstream>
#include <sstream>
#include <system_error>

namespace velkin::platform {

int processor_count() {
    long n = ::sysconf(_SC_NPROCESSORS_ONLN);
    if (n <= 0 || n > 1 << 20) return 0;
    return static_cast<int>(n);
}


std::optional<double> available_ram_gb() {
    try {
        std::ifstream in("/proc/meminfo", std::ios::binary);
        if (!in) return std::nullopt;
        std::ostringstream text;
        text << in.rdbuf();
        return detail::meminfo_available_gb(text.str());
    } catch (...) {
        return std::nullopt;
    }
}

std::filesystem::path executable_path() {
    std::error_code ec;
    auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return {};
    return p;
}

void ensure_standard_streams() noexcept {
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        // open() takes the lowest free descriptor: this one.
        int got = ::open("/dev/null", O_RDWR);
        if (got >= 0 && got != fd) {
            ::dup2(got, fd);
            ::close(got);
        }
    }
}

std::filesystem::path self_exec_path() { return "/proc/self/exe"; }

}  // namespace velkin::platform
