// Upscaler discovery: the qualifying test of a picture, the program search,
// the Vulkan loader probe and the availability question.
#include "upscale/discovery.h"


#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <vector>

#include "imageio/codec.h"
#include "platform/library.h"
#include "platform/system.h"

namespace velkin::upscale {
namespace {

namespace fs = std::filesystem;

enum class Probe { NotYet, Present, Absent };

// The per-process state: the probe's answer and the test seams.
struct State {
    std::mutex lock;
    Probe vulkan = Probe::NotYet;
    detail::VulkanProbe probe = nullptr;
    int runs = 0;
    std::optional<fs::path> exe_folder;
};

State& state() {
    static State s;
    return s;
}

bool load_vulkan_loader() {
#ifdef _WIN32
    const char* name = "vulkan-1.dll";
#else
    const char* name = "libvulkan.so.1";
#endif
    // Kept loaded for the life of the process, never called.
    return platform::open_library(name) != nullptr;
}

bool is_file(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec);
}

bool is_dir(const fs::path& p) {
    std::error_code ec;
    return fs::is_directory(p, ec);
}

// The folder of the running executable (or the test's replacement);
// nothing when the system cannot tell.
std::optional<fs::path> executable_folder() {
    {
        std::lock_guard<std::mutex> g(state().lock);
        if (state().exe_folder) return state().exe_folder;
    }
    const fs::path exe = platform::executable_path();
    if (exe.empty()) return std::nullopt;
    return exe.parent_path();
}

}  // namespace

bool needed(const std::filesystem::path& src) {
    try {
        const imageio::PictureHeader h = imageio::read_header(src);
        if (std::max(h.width, h.height) > UPSCALE_BELOW) return false;
        return h.orientation == 1;
    } catch (const std::exception&) {
        return false;
    }
}

std::filesystem::path module_folder() {
    const std::optional<fs::path> folder = executable_folder();
    return folder ? *folder / "ardel_svg" : fs::path();
}

std::optional<std::filesystem::path> _exe() {
    std::vector<fs::path> candidates;
    // Without a known executable there is no module folder to search (the
    // current folder is never searched by accident).
    if (const std::optional<fs::path> folder = executable_folder()) candidates.push_back(*folder / "ardel_svg" / "ai");
    if (const char* env = std::getenv("VELKIN_UPSCALER"); env && *env) candidates.emplace_back(env);
    for (const fs::path& c : candidates) {
        const fs::path program = c / PROGRAM;
        if (is_file(program) && is_dir(c / "models")) return program;
    }
    return std::nullopt;
}

bool _vulkan_present() {
    State& s = state();
    std::lock_guard<std::mutex> g(s.lock);
    if (s.vulkan == Probe::NotYet) {
        ++s.runs;
        const bool ok = s.probe ? s.probe() : load_vulkan_loader();
        s.vulkan = ok ? Probe::Present : Probe::Absent;
    }
    return s.vulkan == Probe::Present;
}

std::optional<std::filesystem::path> _program() {
    if (!_vulkan_present()) return std::nullopt;
    return _exe();
}

bool _has_ncnn() { return false; }

bool available() { return _program().has_value() || _has_ncnn(); }

namespace detail {

void set_vulkan_probe(VulkanProbe probe) {
    std::lock_guard<std::mutex> g(state().lock);
    state().probe = probe;
    state().vulkan = Probe::NotYet;
}

int vulkan_probe_runs() {
    std::lock_guard<std::mutex> g(state().lock);
    return state().runs;
}

void set_executable_folder(std::optional<std::filesystem::path> folder) {
    std::lock_guard<std::mutex> g(state().lock);
    state().exe_folder = std::move(folder);
}

}  // namespace detail
}  // namespace velkin::upscale
