// The web command of the real executable: the address line, a second start
// that hands over, a conversion, and quit ending the process and its workers.
#ifndef _WIN32
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#endif

#include <gtest/gtest.h>

#include "webfixture.h"

#ifndef _WIN32
// POSIX leaves this declaration to the program; start_web copies the list to build the child's
// environment.
extern char** environ;
#endif

namespace velkin::web {
namespace {

using namespace testing;

#ifdef _WIN32
struct Started {
    pid_t pid = -1;
    fs::path out;          // its standard output
    // Offset of the first byte read_line has not handed out yet; it moves only past whole lines.
    std::size_t read = 0;  // how much of it the test has read
};

// Through the program's own process start, with the folders in the
// environment; its output goes to a file in `tmp`.
Started start_web(const TempDir& tmp, const std::vector<std::string>& args) {
    // Gives each start its own output file, web-1.txt, web-2.txt and so on, so a second start does
    // not write over the first one's address line.
    static int count = 0;
    Started s;
    s.out = tmp.path() / ("web-" + std::to_string(++count) + ".txt");
    const std::string home = platform::path_to_text(tmp.path() / "home");
    // The tests later look for files under home, roaming and local, so these folders must match
    // the paths they build.
    s.pid = test_support::start_program(VELKIN_EXE, args, tmp.path(), s.out,
                                        {{"HOME", home},
                                         {"USERPROFILE", home},
                                         {"APPDATA", platform::path_to_text(tmp.path() / "roaming")},
                                         {"LOCALAPPDATA", platform::path_to_text(tmp.path() / "local")},
                                         {"XDG_CONFIG_HOME", std::nullopt},
                                         {"XDG_CACHE_HOME", std::nullopt}});
    return s;
}

// Rereads the whole file every 20 ms and returns a line only once its newline is there; a
// half-written line stays for the next call. The clock is checked after the search, so even a
// timeout of 0 looks once.
std::string read_line(Started& s, int timeout_ms) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        const std::string text = read_file(s.out);
        const std::size_t end = text.find('\n', s.read);
        if (end != std::string::npos) {
            const std::string line = text.substr(s.read, end + 1 - s.read);
            s.read = end + 1;
            return line;
        }
        if (std::chrono::steady_clock::now() > until) return "";
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

void done_with(Started&) {}

// Polls 50 times a second, so 10 seconds means about 500 tries. An end by a signal is reported the
// shell's way, as 128 plus the signal number.
std::optional<int> wait_exit(pid_t pid, double seconds) {
    for (int i = 0; i < seconds * 50; ++i) {
        if (const auto st = platform::try_wait(pid)) return st->exited ? st->code : 128 + st->signal;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return std::nullopt;
}

// Worker processes whose parent was `pid`.
int workers_of(pid_t pid) {
    int n = 0;
    const HANDLE snap = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snap == INVALID_HANDLE_VALUE) return 0;
    PROCESSENTRY32W e{};
    e.dwSize = sizeof e;
    // Windows keeps the parent's number in a process entry after the parent has ended, so the
    // count still works once the program has quit.
    for (BOOL more = ::Process32FirstW(snap, &e); more; more = ::Process32NextW(snap, &e))
        n += e.th32ParentProcessID == static_cast<DWORD>(pid) && platform::process_exists(static_cast<pid_t>(e.th32ProcessID));
    ::CloseHandle(snap);
    return n;
}
#else
struct Started {
    pid_t pid = -1;
    // The read end of the pipe, open until done_with closes it.
    int out = -1;  // its standard output
};

Started start_web(const TempDir& tmp, const std::vector<std::string>& args) {
    std::vector<std::string> env_text;
    for (char** e = environ; *e; ++e) {
        const std::string v = *e;
        // The "=" in each prefix keeps longer names that start alike. The goto leaves both loops'
        // bodies at once, where a continue would only move on to the next prefix. DISPLAY and the
        // XDG folders are not set again below.
        for (const char* drop : {"HOME=", "APPDATA=", "LOCALAPPDATA=", "XDG_CONFIG_HOME=", "XDG_CACHE_HOME=", "DISPLAY="})
            if (v.rfind(drop, 0) == 0) goto skip;
        env_text.push_back(v);
    skip:;
    }
    env_text.push_back("HOME=" + (tmp.path() / "home").string());
    env_text.push_back("APPDATA=" + (tmp.path() / "roaming").string());
    env_text.push_back("LOCALAPPDATA=" + (tmp.path() / "local").string());
    std::vector<char*> envp;
    // These pointers lead into the strings of env_text, so it must not grow or change from here
    // until the spawn. The same holds for argv_text below.
    for (auto& s : env_text) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> argv_text = {VELKIN_EXE};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& s : argv_text) argv.push_back(s.data());
    argv.push_back(nullptr);
    int fds[2];
    // Close-on-exec keeps both pipe ends out of every program started later, the second start
    // included. The copy that dup2 puts on descriptor 1 does not carry the flag, so the child
    // keeps its output.
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    Started s;
    // posix_spawn returns its error number instead of setting errno, so rc is what tells a failed
    // start.
    const int rc = posix_spawn(&s.pid, VELKIN_EXE, &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[1]);
    if (rc != 0) throw std::runtime_error("spawn");
    // The write end is already closed on this side, so reads see the end of the output once the
    // program and any heirs of its output are gone.
    s.out = fds[0];
    return s;
}

void done_with(Started& s) { ::close(s.out); }

// Reads one byte at a time so that nothing after the newline is taken from the pipe. The timeout
// applies to each byte, not to the whole line. On a timeout or at the end of the output it returns
// what has come so far, perhaps "".
std::string read_line(int fd, int timeout_ms) {
    std::string line;
    char c;
    while (line.empty() || line.back() != '\n') {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, timeout_ms) <= 0) break;
        if (::read(fd, &c, 1) != 1) break;
        line += c;
    }
    return line;
}

// Waits for the exit; nothing after `seconds`.
std::optional<int> wait_exit(pid_t pid, double seconds) {
    for (int i = 0; i < seconds * 50; ++i) {
        int status = 0;
        // A successful waitpid also collects the process, so its status can be had only once.
        if (::waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return std::nullopt;
}

// Worker processes whose parent was `pid` (they name it on their command line).
int workers_of(pid_t pid) {
    int n = 0;
    for (const auto& e : fs::directory_iterator("/proc")) {
        const std::string cmd = read_file(e.path() / "cmdline");
        // Arguments in cmdline end with a zero byte, and matching it on both sides of the number
        // keeps 12 from matching 123. Searching the command line instead of the parent number also
        // finds workers that outlived their parent, since those get a new parent.
        if (cmd.find(std::string("--velkin-worker") + '\0' + std::to_string(pid) + '\0') != std::string::npos) ++n;
    }
    return n;
}

std::string read_line(Started& s, int timeout_ms) { return read_line(s.out, timeout_ms); }
#endif

TEST(WebCommand, AddressHandOverConversionAndQuit) {
    TempDir tmp;
    fs::create_directories(tmp.path() / "home" / "Documents");
    Started first = start_web(tmp, {"web", "--no-browser"});
    // The address line is the sign that the program is up; nothing can be sent before it, as the
    // port and token come from it.
    const std::string line = read_line(first, 20000);
    ASSERT_EQ(line.rfind("http://127.0.0.1:", 0), 0u) << line;
    const std::size_t colon = line.find(':', 7), slash = line.find('/', colon);
    const int port = std::stoi(line.substr(colon + 1, slash - colon - 1));
    const std::string token = line.substr(line.find("?k=") + 3, 32);
    const fs::path instance = tmp.path() / "roaming" / "velkinSVG" / "webapp.json";
    // Kept whole, to show later that the second start left the record untouched.
    const std::string recorded = read_file(instance);
    EXPECT_NE(recorded.find("\"pid\": " + std::to_string(first.pid)), std::string::npos) << recorded;

    const std::string auth = "X-Velkin-Token: " + token + "\r\n";
    const auto post = [&](const std::string& target, const std::string& body) {
        return desktop::testing::roundtrip(
            port, desktop::testing::request("POST", target, port,
                                            auth + "Content-Length: " + std::to_string(body.size()) + "\r\n", body));
    };
    EXPECT_EQ(desktop::testing::roundtrip(port, desktop::testing::request("GET", "/", port)).status, 200);
    const Reply up = post("/api/upload?name=sample.png", picture_png());
    ASSERT_EQ(up.status, 200) << up.body;

    // A second start finds the first, prints nothing and ends at once.
    Started second = start_web(tmp, {"web", "--no-browser"});
    // Exit code 0: handing over to a running program counts as success.
    EXPECT_EQ(wait_exit(second.pid, 10), 0);
    EXPECT_EQ(read_line(second, 100), "");
    done_with(second);
    EXPECT_EQ(read_file(instance), recorded);

    // The conversion lands in the default output folder.
    const fs::path svg = tmp.path() / "home" / "Documents" / "velkinSVG" / "sample.svg";
    // Up to 600 waits of 50 ms, about 30 seconds; the upload answers before its conversion is
    // done.
    for (int i = 0; i < 600 && !fs::exists(svg); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(fs::exists(svg));
    // Without live workers here, the count of 0 after the quit would prove nothing.
    EXPECT_GT(workers_of(first.pid), 0);

    EXPECT_EQ(post("/api/quit", "").body, R"({"ok": true})");
    EXPECT_EQ(wait_exit(first.pid, 20), 0);
    done_with(first);
    EXPECT_FALSE(fs::exists(instance));
    // A short grace for workers that end just after their parent.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(workers_of(first.pid), 0);
    // The uploaded copy went with the program.
    EXPECT_TRUE(fs::is_empty(tmp.path() / "local" / "velkinSVG" / "inbox"));
}

}  // namespace
}  // namespace velkin::web

namespace velkin::web {
namespace {

TEST(WebCommand, CtrlCStopsTheServerInOrder) {
#ifdef _WIN32
    if (!test_support::console_carries_ctrl_c())
        GTEST_SKIP() << "no console to carry a Ctrl+C (Wine started without a terminal)";
#endif
    testing::TempDir tmp;
    Started web = start_web(tmp, {"web", "--no-browser"});
    const std::string line = read_line(web, 20000);
    ASSERT_EQ(line.rfind("http://127.0.0.1:", 0), 0u) << line;
    const fs::path instance = tmp.path() / "roaming" / "velkinSVG" / "webapp.json";
    // The record must exist now, or its absence at the end would not show that the stop removed
    // it.
    ASSERT_TRUE(fs::exists(instance));
#ifdef _WIN32
    ASSERT_TRUE(test_support::console_ctrl_c());
#else
    ::kill(web.pid, SIGINT);
#endif
    // 130 is 128 + 2, the number of SIGINT. On POSIX wait_exit gives the same value for a plain
    // death by that signal, so it is the removed record that shows an orderly stop.
    EXPECT_EQ(wait_exit(web.pid, 10), 130);
    done_with(web);
    EXPECT_FALSE(fs::exists(instance));
    EXPECT_FALSE(fs::exists(tmp.path() / "roaming" / "velkinSVG" / "webapp.html"));
}

}  // namespace
}  // namespace velkin::web
