/*
 * Stands in for the real conversion and lets the picture's file name choose what happens: throw,
 * die, run into the memory bound, hang, leave half-written files or wait for a release. The name
 * is searched for each word in a fixed order, so one name can trigger several behaviours, and a
 * conversion that gets past them all writes a tiny output and returns predictable numbers. Marker
 * files beside the picture make some faults strike only on the first attempt, even when the next
 * one runs in another process.
 */
#include "fake_convert.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <signal.h>
#include <sys/resource.h>
#endif

#include <chrono>
#include <fstream>
#include <memory>
#include <system_error>
#include <thread>

#include "core/errors.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/system.h"
#include "upscale/child.h"

namespace fs = std::filesystem;

namespace velkin::batch::testing {

namespace {
// Ends this process at once, as a kill -9 from outside would.
[[noreturn]] void kill_self() {
#ifdef _WIN32
    ::TerminateProcess(::GetCurrentProcess(), 128 + platform::KILL_SIGNAL);
#else
    ::raise(SIGKILL);
#endif
    // Keeps the noreturn promise should the call above come back before the process has ended.
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

// The data bound this process runs under (POSIX: RLIMIT_DATA; Windows: the
// process memory limit of its job), 0 for none.
std::uint64_t memory_bound() {
#ifdef _WIN32
    // A null job handle asks about the job this process belongs to; the query fails when there is
    // none, which counts as unbounded.
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION info{};
    if (!::QueryInformationJobObject(nullptr, JobObjectExtendedLimitInformation, &info, sizeof info, nullptr))
        return 0;
    if (!(info.BasicLimitInformation.LimitFlags & JOB_OBJECT_LIMIT_PROCESS_MEMORY)) return 0;
    return info.ProcessMemoryLimit;
#else
    rlimit lim{};
    if (::getrlimit(RLIMIT_DATA, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY) return lim.rlim_cur;
    return 0;
#endif
}

// True on the first call for this picture and tag. The marker, such as "in/a.png.oom", is written
// and closed before returning, so it outlives a caller that kills the process next.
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
    // "doom" also contains "oom": its first attempt throws MemoryError above, and only the second
    // gets here and dies.
    if (name.find("doom") != std::string::npos) kill_self();
    if (name.find("hog") != std::string::npos) {
        // Needs more than any bound: under one it fails, and says which.
        if (const std::uint64_t bound = memory_bound()) {
            // Recorded before the allocation, which goes 64 MiB past the bound and is meant to
            // throw. Without a bound the picture converts normally.
            fs::path marker = src;
            marker += ".bound";
            std::ofstream(marker) << bound;
            auto big = std::make_unique<char[]>(bound + (64u << 20));
            big[0] = 1;
        }
    }
    // The same error code std::thread reports when the system refuses a new thread.
    if (name.find("nothread") != std::string::npos && first_time(src, ".nothread"))
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                                "cannot start a thread");
    if (name.find("upscale") != std::string::npos) {
        // The stand-in upscaler beside this program, hanging for ever.
        fs::path program = platform::executable_path().parent_path() / "fake_upscaler";
        program += platform::executable_path().extension();  // ".exe" on Windows
        fs::path record = src;
        record += ".rec";
        platform::set_env_path("VELKIN_FAKE_UPSCALER", "hang");
        platform::set_env_path("VELKIN_FAKE_UPSCALER_RECORD", record);
        upscale::run_child({platform::path_to_text(program), "-i", platform::path_to_text(src), "-o",
                            platform::path_to_text(dst)},
                           std::chrono::minutes(10));
    }
    if (name.find("tear") != std::string::npos) {
        // Killed half-way through the all-or-nothing write of the SVG and its
        // EPS: new contents in ".part" files, the previous SVG moved aside.
        for (const char* ext : {".eps", ".svg"}) {
            fs::path target = dst;
            target.replace_extension(ext);
            // Suffixes are added to the whole name: "out/a.svg" leaves "out/a.svg.part" and, if it
            // existed, "out/a.svg.old". The folder is not created here, so it has to exist
            // already.
            fs::path part = target, old = target;
            part += ".part";
            old += ".old";
            std::ofstream(part) << "half";
            std::error_code ec;
            if (fs::exists(target)) fs::rename(target, old, ec);
        }
        kill_self();
    }
    if (name.find("shred") != std::string::npos) {
        // As the all-or-nothing writer leaves an icon set when it is killed
        // between moving the old files aside and putting the new ones.
        const std::string stem = dst.stem().string();
        const fs::path folder = dst.parent_path() / (stem + "_ikon");
        fs::create_directories(folder);
        auto half = [](const fs::path& target) {
            fs::path part = target;
            part += ".part";
            std::ofstream(part) << "half";
        };
        half(dst);
        // For "out/a.svg" this gives "a_01.svg.part" to "a_03.eps.part" in "out/a_ikon", six files
        // beside the one for dst.
        for (int i = 1; i <= 3; ++i)
            for (const char* ext : {".svg", ".eps"}) half(folder / (stem + "_0" + std::to_string(i) + ext));
        const fs::path first = folder / (stem + "_01.svg");
        fs::path old = first;
        old += ".old";
        std::error_code ec;
        if (fs::exists(first)) fs::rename(first, old, ec);
        kill_self();
    }
    if (name.find("die") != std::string::npos && first_time(src, ".died")) kill_self();
    if (name.find("hold") != std::string::npos) {
        fs::path pid = src, go = src;
        pid += ".pid";
        go += ".go";
        {
            // Written under another name and renamed once closed, so that whoever polls for the
            // ".pid" file does not find it still empty.
            fs::path part = pid;
            part += ".part";
            std::ofstream(part) << platform::current_process_id();
            fs::rename(part, pid);
        }
        // Gives up after 6000 naps of 10 ms, about a minute, and then finishes as if released, so
        // a forgotten worker does not stay for ever.
        for (int i = 0; i < 6000 && !fs::exists(go); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!dst.parent_path().empty()) fs::create_directories(dst.parent_path());
    std::ofstream(dst, std::ios::binary) << src.string() << "\n" << formats.size();
    tracing::TraceResult r;
    // Echoes the requested colors, so a caller can match a result to its task: colors 9 comes back
    // as paths 9, while r.colors stays 2.
    r.paths = options.colors;
    r.anchors = 12;
    r.colors = 2;
    r.seconds = 0.25;
    r.stats["icons"] = 0;
    // Tells the caller which process did the conversion.
    r.stats["preset"] = "pid:" + std::to_string(platform::current_process_id());
    r.stats["tips"] = nlohmann::ordered_json::array({"tip one"});
    return r;
}

}  // namespace velkin::batch::testing
