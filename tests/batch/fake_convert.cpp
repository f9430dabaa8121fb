#include "fake_convert.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "core/errors.h"

namespace fs = std::filesystem;

namespace velkin::batch::testing {

namespace {
bool first_time(const fs::path& src, const char* tag) {
    fs::path marker = src;
    marker += tag;
    if (fs::exists(marker)) return false;
    std::ofstream(marker) << "seen";
    return true;
}
}  // namespace

tracing::TraceResult fake_convert(const fs::path& src, const fs::path& dst, const tracing::TraceOptions& options,
                                  const std::vector<std::string>& formats) {
    const std::string name = src.filename().string();
    if (name.find("fail") != std::string::npos) throw core::ValueError("  broken picture\n\n");
    if (name.find("oom") != std::string::npos && first_time(src, ".oom")) throw core::MemoryError("out of memory");
    if (name.find("doom") != std::string::npos) ::raise(SIGKILL);
    if (name.find("die") != std::string::npos && first_time(src, ".died")) ::raise(SIGKILL);
    if (name.find("hold") != std::string::npos) {
        fs::path pid = src, go = src;
        pid += ".pid";
        go += ".go";
        {
            fs::path part = pid;
            part += ".part";
            std::ofstream(part) << ::getpid();
            fs::rename(part, pid);
        }
        for (int i = 0; i < 6000 && !fs::exists(go); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!dst.parent_path().empty()) fs::create_directories(dst.parent_path());
    std::ofstream(dst, std::ios::binary) << src.string() << "\n" << formats.size();
    tracing::TraceResult r;
    r.paths = options.colors;
    r.anchors = 12;
    r.colors = 2;
    r.seconds = 0.25;
    r.stats["icons"] = 0;
    r.stats["preset"] = "pid:" + std::to_string(::getpid());
    r.stats["tips"] = nlohmann::ordered_json::array({"tip one"});
    return r;
}

}  // namespace velkin::batch::testing
