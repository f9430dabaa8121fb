// The Windows side of the platform layer, run under Wine by scripts/test-windows.
#include <gtest/gtest.h>

#include <windows.h>
#include <shellapi.h>

#include <io.h>

#include <cerrno>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/errors.h"
#include "platform/fileio.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/process_windows.h"
#include "platform/windows_text.h"

namespace fs = std::filesystem;
using namespace velkin::platform;

namespace {

struct TempFolder {
    fs::path path;
    TempFolder() {
        path = fs::temp_directory_path() / ("velkin_win_" + std::to_string(::GetCurrentProcessId()) + "_" +
                                            std::to_string(::GetTickCount64()));
        fs::create_directories(path);
    }
    ~TempFolder() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

void write(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

// Every argument comes back whole from the command line a child is given:
// spaces, quotes, backslashes before quotes and at the end, empty ones.
TEST(WindowsCommandLine, ArgumentsSurviveTheChildsParsing) {
    const std::vector<std::string> args = {"C:\\Program Files\\velkinSVG\\velkinsvg.exe",
                                           "plain",
                                           "",
                                           "two words",
                                           "quote\"inside",
                                           "back\\slash",
                                           "trailing\\",
                                           "C:\\folder with space\\",
                                           "\\\\\"",
                                           "a\\\\b\\\\\"c",
                                           "tab\there",
                                           "gambar-\xc3\xa9\xe4\xb8\xad.png"};
    const std::wstring line = detail::command_line(args);
    int n = 0;
    wchar_t** parsed = ::CommandLineToArgvW(line.c_str(), &n);
    ASSERT_NE(parsed, nullptr);
    std::vector<std::string> back;
    for (int i = 0; i < n; ++i) back.push_back(narrow(parsed[i]));
    ::LocalFree(parsed);
    EXPECT_EQ(back, args);
}

TEST(WindowsPaths, Utf8TextAndPathsRoundTrip) {
    const std::string text = "D:\\gambar\\\xc3\xa9\xe4\xb8\xad\xf0\x9f\x96\xbc.png";  // a character beyond U+FFFF too
    const fs::path p = path_from_text(text);
    EXPECT_EQ(p.filename().wstring(), L"\u00e9\u4e2d\U0001F5BC.png");
    EXPECT_EQ(path_to_text(p), text);
}

TEST(WindowsFiles, MovesNeverReplaceAndRenamesDo) {
    TempFolder t;
    const fs::path a = t.path / "a.svg", b = t.path / "b.svg", c = t.path / "c.svg";
    write(a, "A");
    write(b, "B");
    EXPECT_FALSE(move_no_replace(a, b));
    EXPECT_EQ(read(a), "A");
    EXPECT_EQ(read(b), "B");
    EXPECT_TRUE(move_no_replace(a, c));
    EXPECT_FALSE(fs::exists(a));
    EXPECT_EQ(read(c), "A");
    ASSERT_EQ(rename_replace(c, b), 0);
    EXPECT_EQ(read(b), "A");
    EXPECT_FALSE(fs::exists(c));
    EXPECT_EQ(rename_replace(c, b), -1);
    EXPECT_EQ(errno, ENOENT);
}

// A reader that has the target open (a second start of the program reading
// the instance record, a viewer) only delays the all-or-nothing replace;
// Windows refuses the replace meanwhile, with a sharing violation or as
// access denied.
TEST(WindowsFiles, AReplaceWaitsForAReaderOfTheTarget) {
    TempFolder t;
    const fs::path target = t.path / "webapp.json", fresh = t.path / "webapp.json.tmp";
    write(target, "old");
    write(fresh, "new");
    std::ifstream reader(target, std::ios::binary);  // shares reading and writing, not deletion
    ASSERT_TRUE(reader.is_open());
    std::thread closer([&reader] {
        ::Sleep(300);
        reader.close();
    });
    const int r = rename_replace(fresh, target);
    closer.join();
    EXPECT_EQ(r, 0) << "errno " << errno;
    EXPECT_EQ(read(target), "new");
    EXPECT_FALSE(fs::exists(fresh));
}

TEST(WindowsFiles, FoldersAndNewFilesAnswerAsOnPosix) {
    TempFolder t;
    EXPECT_EQ(open_read(t.path), -1);
    EXPECT_EQ(errno, EISDIR);
    const fs::path f = t.path / "new.txt";
    const int fd = open_new(f);
    ASSERT_GE(fd, 0);
    ::_close(fd);
    EXPECT_EQ(open_new(f), -1);
    EXPECT_EQ(errno, EEXIST);
    const auto info = file_info(f);
    ASSERT_TRUE(info);
    EXPECT_TRUE(info->is_regular);
    EXPECT_FALSE(info->is_directory);
    EXPECT_NEAR(info->modified, static_cast<double>(std::time(nullptr)), 120.0);
    EXPECT_TRUE(file_info(t.path)->is_directory);
    EXPECT_EQ(remove_file(f), 0);
    EXPECT_FALSE(exists_no_follow(f));
}

// A line written on one end of the pair is read on the other, both ways, and
// the end of a closed peer is seen.
TEST(WindowsPipes, DuplexPairCarriesLinesAndSeesTheEnd) {
    SocketPair pair = make_socket_pair();
    ASSERT_TRUE(write_all(pair.parent, "to child\n"));
    LineReader child(pair.child);
    EXPECT_EQ(child.read_line(), "to child");
    ASSERT_TRUE(write_all(pair.child, "one\ntwo\n"));
    std::vector<bool> ready;
    EXPECT_TRUE(wait_readable({-1, pair.parent}, 1000, ready));
    EXPECT_EQ(ready, (std::vector<bool>{false, true}));
    LineReader parent(pair.parent);
    EXPECT_EQ(parent.read_line(), "one");
    EXPECT_EQ(parent.read_line(), "two");
    EXPECT_FALSE(wait_readable({pair.parent}, 20, ready));
    close_fd(pair.child);
    EXPECT_TRUE(wait_readable({pair.parent}, 1000, ready));
    EXPECT_EQ(parent.read_line(), std::nullopt);
    EXPECT_FALSE(write_all(pair.parent, "gone\n"));
    close_fd(pair.parent);
}

// A started program is waited for, its exit code kept; one that is ended
// reports the signal it was ended with.
TEST(WindowsProcesses, ExitCodesAndEndedChildren) {
    SpawnRequest quick;
    quick.program = L"C:\\windows\\system32\\cmd.exe";
    quick.argv = {"cmd.exe", "/c", "exit 3"};
    quick.null_stdio = true;
    const pid_t a = spawn(quick);
    const ExitStatus st = wait_for_exit(a);
    EXPECT_TRUE(st.exited);
    EXPECT_EQ(st.code, 3);
    EXPECT_THROW(try_wait(a), velkin::core::OSError);  // reaped: no child of ours any more

    SpawnRequest slow = quick;
    slow.argv = {"cmd.exe", "/c", "ping -n 30 127.0.0.1 >NUL"};
    const pid_t b = spawn(slow);
    EXPECT_FALSE(try_wait(b));
    EXPECT_TRUE(process_exists(b));
    EXPECT_TRUE(send_signal(b, KILL_SIGNAL));
    const ExitStatus killed = wait_for_exit(b);
    EXPECT_FALSE(killed.exited);
    EXPECT_EQ(killed.signal, KILL_SIGNAL);
    EXPECT_EQ(killed.describe(), "signal 9 (Killed)");
}
