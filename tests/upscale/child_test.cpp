// The child-process runner: exit statuses, start errors, the process group,
// standard input, drained pipes and the time limit.
#include "upscale/child.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#ifdef _WIN32
#include <windows.h>
#endif

#include <chrono>
#include <fstream>
#include <map>
#include <thread>

#include "core/interrupt.h"
#include "fixtures.h"
#include "platform/process.h"

namespace velkin::upscale {
namespace {

using namespace fixture;
using namespace std::chrono_literals;

// The "key value" lines that the stand-in records.
std::map<std::string, std::string> read_record(const fs::path& p) {
    std::map<std::string, std::string> out;
    std::ifstream f(p);
    std::string line;
    while (std::getline(f, line)) {
        const auto sp = line.find(' ');
        if (sp == std::string::npos) continue;
        std::string key = line.substr(0, sp), value = line.substr(sp + 1);
        if (key == "arg") {
            const auto sp2 = value.find(' ');
            key += " " + value.substr(0, sp2);
            value = sp2 == std::string::npos ? "" : value.substr(sp2 + 1);
        }
        out[key] = value;
    }
    return out;
}

// Whether the process is gone (or only a zombie waiting for its reaper).
bool dead(pid_t pid) {
#ifdef _WIN32
    return !platform::process_exists(pid);
#else
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    if (!f) return true;
    std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    const auto close = all.rfind(')');
    return close != std::string::npos && close + 2 < all.size() && (all[close + 2] == 'Z' || all[close + 2] == 'X');
#endif
}

TEST(RunChild, ExitStatusesAndStartErrors) {
    TempTree t;
    const fs::path in = t.dir("w") / "in.png";
    write_file(in, imageio::encode_png(pattern(2, 2, 3)));
#ifdef _WIN32
    // No /bin/true and /bin/false: the stand-in's "empty" mode ends with 0,
    // a start without -i and -o with 2; abort() ends a process with 3.
    {
        ScopedEnv empty("VELKIN_FAKE_UPSCALER", "empty");
        EXPECT_TRUE(run_child({fake_upscaler().string(), "-i", in.string(), "-o", (t.root / "o.png").string()}, 10s)
                        .ok());
    }
    const ChildExit f = run_child({fake_upscaler().string()}, 10s);
    EXPECT_TRUE(f.exited);
    EXPECT_EQ(f.code, 2);
#else
    EXPECT_TRUE(run_child({"/bin/true"}, 10s).ok());
    const ChildExit f = run_child({"/bin/false"}, 10s);
    EXPECT_TRUE(f.exited);
    EXPECT_EQ(f.code, 1);
#endif

    ScopedEnv mode("VELKIN_FAKE_UPSCALER", "crash");
    const ChildExit c = run_child({fake_upscaler().string(), "-i", in.string(), "-o", (t.root / "o.png").string()}, 10s);
#ifdef _WIN32
    EXPECT_TRUE(c.exited);
    EXPECT_EQ(c.code, 3);
#else
    EXPECT_FALSE(c.exited);
    EXPECT_EQ(c.signal, SIGABRT);
#endif

    EXPECT_THROW(run_child({(t.root / "missing").string()}, 10s), core::FileNotFoundError);
    write_file(t.root / "plain", {'x'});
#ifdef _WIN32
    // A file that is no program: Windows refuses it as no executable format.
    EXPECT_THROW(run_child({(t.root / "plain").string()}, 10s), core::OSError);
#else
    ::chmod((t.root / "plain").c_str(), 0644);
    EXPECT_THROW(run_child({(t.root / "plain").string()}, 10s), core::PermissionError);
#endif
    EXPECT_THROW(run_child({}, 10s), core::ValueError);
}

TEST(RunChild, OwnGroupNullInputNoStrayDescriptorsAndArgumentsAsGiven) {
    TempTree t;
#ifdef _WIN32
    const fs::path w = t.dir("with  blanks");  // a tab is no character of a Windows name
#else
    const fs::path w = t.dir("with blanks\tand tab");
#endif
    write_file(w / "in.png", imageio::encode_png(pattern(3, 2, 3)));
    ScopedEnv record("VELKIN_FAKE_UPSCALER_RECORD", (t.root / "record.txt").string());
    ScopedEnv mode("VELKIN_FAKE_UPSCALER", std::nullopt);
    const std::vector<std::string> argv{fake_upscaler().string(), "-i", (w / "in.png").string(), "-o",
                                        (w / "out.png").string(), ""};
    // A descriptor of ours that is not close-on-exec still stays out of the child.
#ifdef _WIN32
    // An inheritable handle, named to the stand-in, which looks for it.
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE leaky = ::CreateFileW((t.root / "stray.txt").c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                 &inherit, CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(leaky, INVALID_HANDLE_VALUE);
    ScopedEnv stray("VELKIN_FAKE_UPSCALER_STRAY", std::to_string(reinterpret_cast<std::uintptr_t>(leaky)));
    const bool ok = run_child(argv, 30s).ok();
    ::CloseHandle(leaky);
#else
    const int leaky = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(leaky, 0);
    const bool ok = run_child(argv, 30s).ok();
    ::close(leaky);
#endif
    EXPECT_TRUE(ok);
    auto rec = read_record(t.root / "record.txt");
    EXPECT_EQ(rec["argc"], "6");
    for (std::size_t i = 0; i < argv.size(); ++i) EXPECT_EQ(rec["arg " + std::to_string(i)], argv[i]);
    EXPECT_EQ(rec["own_group"], "1");
    EXPECT_EQ(rec["stdin_null"], "1");
    EXPECT_EQ(rec["extra_fds"], "0");
}

TEST(RunChild, BothPipesAreDrained) {
    // 8 MiB on each pipe: a runner that read only one, or none, would leave
    // the child blocked until the limit.
    TempTree t;
    write_file(t.root / "in.png", imageio::encode_png(pattern(2, 2, 3)));
    ScopedEnv mode("VELKIN_FAKE_UPSCALER", "flood");
    const ChildExit e = run_child(
        {fake_upscaler().string(), "-i", (t.root / "in.png").string(), "-o", (t.root / "out.png").string()}, 60s);
    EXPECT_TRUE(e.ok());
    EXPECT_TRUE(fs::is_regular_file(t.root / "out.png"));
}

TEST(RunChild, TheTimeLimitKillsTheWholeGroup) {
    TempTree t;
    write_file(t.root / "in.png", imageio::encode_png(pattern(2, 2, 3)));
    ScopedEnv mode("VELKIN_FAKE_UPSCALER", "hang");
    ScopedEnv record("VELKIN_FAKE_UPSCALER_RECORD", (t.root / "record.txt").string());
    EXPECT_THROW(run_child({fake_upscaler().string(), "-i", (t.root / "in.png").string(), "-o",
                            (t.root / "out.png").string()},
                           1000ms),
                 TimeoutExpired);
    // The grandchild that held the pipes open went with its group.
    auto rec = read_record(t.root / "record.txt");
    ASSERT_FALSE(rec["grandchild"].empty());
    const pid_t kid = (pid_t)std::stol(rec["grandchild"]);
    bool gone = false;
    for (int i = 0; i < 500 && !gone; ++i) {
        gone = dead(kid);
        if (!gone) std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(gone);
}

// Ctrl+C during a trace cuts the wait short like the time limit does: the
// whole group goes and the run ends with the interruption. A raised flag is
// no concern of a run outside a trace.
TEST(RunChild, UnderATraceTheInterruptFlagEndsTheWait) {
    struct Lowered {
        ~Lowered() { core::clear_interrupt(); }
    } lowered;
    TempTree t;
    write_file(t.root / "in.png", imageio::encode_png(pattern(2, 2, 3)));
    ScopedEnv mode("VELKIN_FAKE_UPSCALER", "hang");
    ScopedEnv record("VELKIN_FAKE_UPSCALER_RECORD", (t.root / "record.txt").string());
    const std::vector<std::string> argv{fake_upscaler().string(), "-i", (t.root / "in.png").string(), "-o",
                                        (t.root / "out.png").string()};
    std::thread ctrl_c([] {
        std::this_thread::sleep_for(300ms);
        core::request_interrupt();
    });
    {
        const core::InterruptibleScope trace;
        EXPECT_THROW(run_child(argv, 600s), core::Interrupted);
    }
    ctrl_c.join();
    auto rec = read_record(t.root / "record.txt");
    ASSERT_FALSE(rec["grandchild"].empty());
    const pid_t kid = (pid_t)std::stol(rec["grandchild"]);
    bool gone = false;
    for (int i = 0; i < 500 && !gone; ++i) {
        gone = dead(kid);
        if (!gone) std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(gone) << "the program outlived the interruption";
    EXPECT_THROW(run_child(argv, 500ms), TimeoutExpired);
}

}  // namespace
}  // namespace velkin::upscale
