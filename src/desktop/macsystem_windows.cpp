// The macOS start-up and dialogs never run on Windows; their system is there
// so that the program links, and refuses what only macOS has.
#include "desktop/macsystem.h"

#include <chrono>
#include <thread>

#include "core/errors.h"
#include "platform/fileio.h"
#include "platform/system.h"

namespace velkin::desktop {

namespace {

class NoMacSystem final : public MacSystem {
public:
    RunResult run(const std::vector<std::string>&) override { throw core::OSError("no macOS helper programs here"); }
    void start(const std::vector<std::string>&, bool) override { throw core::OSError("no macOS helper programs here"); }
    std::filesystem::path applications() const override { return {}; }
    std::filesystem::path volumes() const override { return {}; }
    // An unset variable gives nullopt, so callers can tell it from one that is set but empty.
    std::optional<std::string> environment(const std::string& name) const override {
        const auto v = platform::env_path(name.c_str());
        if (!v) return std::nullopt;
        // u8string yields char8_t elements in C++20, so they are copied one by one into a plain
        // string that still holds UTF-8.
        const auto u8 = v->u8string();
        return std::string(u8.begin(), u8.end());
    }
    std::filesystem::path executable() const override { return platform::executable_path(); }
    double modified_time(const std::filesystem::path& path) const override {
        const auto info = platform::file_info(path);
        if (!info) throw core::OSError("cannot read the times of a file: " + platform::errno_text(errno));
        return info->modified;
    }
    // The change time is answered with the modification time, including its exception when the
    // file cannot be examined.
    double changed_time(const std::filesystem::path& path) const override { return modified_time(path); }
    std::filesystem::path resolve(const std::filesystem::path& path) const override {
        // canonical needs an existing path; the error_code form lets a failure leave as
        // core::OSError instead of filesystem_error.
        std::error_code ec;
        auto p = std::filesystem::canonical(path, ec);
        if (ec) throw core::OSError("cannot resolve a path: " + ec.message());
        return p;
    }
    void sleep(double seconds) override {
        // Zero, negative and NaN durations return at once, since none of them compares greater
        // than 0.
        if (seconds > 0) std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    }
};

}  // namespace

MacSystem& mac_system() {
    // Built on the first call and kept until the program ends, so the returned reference stays
    // valid.
    static NoMacSystem system;
    return system;
}

}  // namespace velkin::desktop
