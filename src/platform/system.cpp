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

namespace detail {

std::optional<double> meminfo_available_gb(std::string_view text) {
    constexpr std::string_view key = "MemAvailable:";
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t end = text.find('\n', pos);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(pos, end - pos);
        pos = end + 1;
        if (line.substr(0, key.size()) != key) continue;
        line.remove_prefix(key.size());
        while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
        unsigned long long kib = 0;
        auto [p, ec] = std::from_chars(line.data(), line.data() + line.size(), kib);
        if (ec != std::errc() || p == line.data()) return std::nullopt;
        std::string_view unit(p, static_cast<std::size_t>(line.data() + line.size() - p));
        while (!unit.empty() && (unit.front() == ' ' || unit.front() == '\t')) unit.remove_prefix(1);
        while (!unit.empty() && (unit.back() == ' ' || unit.back() == '\t' || unit.back() == '\r'))
            unit.remove_suffix(1);
        if (unit != "kB") return std::nullopt;
        return static_cast<double>(kib) * 1024.0 / 1073741824.0;
    }
    return std::nullopt;
}

}  // namespace detail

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
