// What the tests of several packages need on both systems: environment
// variables, a private temporary folder, the programs built beside the test
// program, and on Windows a start of the real executable with its output in a
// file, through the program's own process start (platform::spawn).
#pragma once

#ifdef _WIN32
#include <windows.h>
// Leftovers of 16-bit Windows that would take these words from the tests.
#undef near
#undef far
#else
#include <stdlib.h>
#endif

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/paths.h"
#include "platform/process.h"
#include "platform/system.h"
#ifdef _WIN32
#include "platform/windows_text.h"
#endif

namespace velkin::test_support {

namespace fs = std::filesystem;

// The variable's value; nothing when it is not set (an empty value counts).
inline std::optional<std::string> get_env(const char* name) {
    if (auto p = platform::env_path(name)) return platform::path_to_text(*p);
    return std::nullopt;
}

// Sets the variable (nothing: removes it), for this process and the ones it
// starts. An empty value is kept as such on Windows too.
inline void set_env(const char* name, const std::optional<std::string>& value) {
#ifdef _WIN32
    const std::wstring wname = platform::widen(name);
    // The C runtime's copy first: giving it an empty value removes the variable.
    ::_wputenv_s(wname.c_str(), value && !value->empty() ? platform::widen(*value).c_str() : L"");
    ::SetEnvironmentVariableW(wname.c_str(), value ? platform::widen(*value).c_str() : nullptr);
#else
    if (value) ::setenv(name, value->c_str(), 1);
    else ::unsetenv(name);
#endif
}

// A new, empty folder under the system's temporary folder: `stem` and a
// random part.
inline fs::path make_temp_folder(const std::string& stem) {
    std::random_device seed;
    std::mt19937_64 random(seed());
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::ostringstream name;
        name << stem << '-' << std::hex << (random() & 0xFFFFFFFFFFull);
        const fs::path p = fs::temp_directory_path() / name.str();
        std::error_code ec;
        if (fs::create_directory(p, ec)) return p;
    }
    throw std::runtime_error("cannot make a temporary folder for " + stem);
}

// A program built beside this test program ("velkinsvg": velkinsvg.exe on
// Windows).
inline fs::path beside_this_program(const std::string& name) {
    fs::path p = platform::executable_path().parent_path() / name;
#ifdef _WIN32
    p += ".exe";
#endif
    return p;
}

#ifdef _WIN32

// Shell words of a command line that holds no quotes: split at spaces.
inline std::vector<std::string> words(const std::string& line) {
    std::vector<std::string> out;
    std::istringstream in(line);
    for (std::string w; in >> w;) out.push_back(w);
    return out;
}

// Starts `exe` with `args` in the folder `cwd`, in our process group (a
// Ctrl+C on our console reaches it). Its standard output and error go to the
// file `output` (made anew) and its input is the null device; an empty
// `output` starts it with no standard handles at all. `env` is set (nothing:
// removed) for it alone.
inline pid_t start_program(const fs::path& exe, const std::vector<std::string>& args, const fs::path& cwd,
                           const fs::path& output,
                           const std::vector<std::pair<const char*, std::optional<std::string>>>& env = {}) {
    HANDLE file = nullptr, input = nullptr;
    if (!output.empty()) {
        file = ::CreateFileW(output.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                             nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        input = ::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                              nullptr);
        if (file == INVALID_HANDLE_VALUE || input == INVALID_HANDLE_VALUE)
            throw std::runtime_error("cannot open " + platform::path_to_text(output));
    }
    // platform::spawn hands the child our standard handles: these, for the start.
    static const DWORD ids[3] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
    HANDLE saved[3];
    for (int i = 0; i < 3; ++i) saved[i] = ::GetStdHandle(ids[i]);
    ::SetStdHandle(ids[0], input);
    ::SetStdHandle(ids[1], file);
    ::SetStdHandle(ids[2], file);
    std::vector<std::pair<const char*, std::optional<std::string>>> env_saved;
    for (const auto& [name, value] : env) {
        env_saved.emplace_back(name, get_env(name));
        set_env(name, value);
    }
    const fs::path here = fs::current_path();
    fs::current_path(cwd);
    platform::SpawnRequest start;
    start.program = exe;
    start.argv = {platform::path_to_text(exe.filename())};
    start.argv.insert(start.argv.end(), args.begin(), args.end());
    start.own_process_group = false;
    pid_t pid = -1;
    std::string error;
    try {
        pid = platform::spawn(start);
    } catch (const std::exception& e) {
        error = e.what();
    }
    fs::current_path(here);
    for (const auto& [name, value] : env_saved) set_env(name, value);
    for (int i = 0; i < 3; ++i) ::SetStdHandle(ids[i], saved[i]);
    if (file) ::CloseHandle(file);
    if (input) ::CloseHandle(input);
    if (pid < 0) throw std::runtime_error(error);
    return pid;
}

// Runs it to its end; the exit code.
inline int run_program(const fs::path& exe, const std::vector<std::string>& args, const fs::path& cwd,
                       const fs::path& output) {
    return platform::wait_for_exit(start_program(exe, args, cwd, output)).code;
}

namespace detail {
inline BOOL WINAPI ignore_ctrl_c(DWORD type) { return type == CTRL_C_EVENT; }
}  // namespace detail

// Whether this program has a console that carries a Ctrl+C to the programs
// it starts (Wine gives one only when started from a terminal).
inline bool console_carries_ctrl_c() { return ::GetConsoleWindow() != nullptr; }

// A Ctrl+C on our console, as the key gives it: every program on the console
// gets it; this one lets it pass. False when it could not be sent.
inline bool console_ctrl_c() {
    static const bool handler = ::SetConsoleCtrlHandler(detail::ignore_ctrl_c, TRUE) != 0;
    return handler && ::GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0) != 0;
}

// The processor time a started program has used (its handle opened while it
// ran). Nothing when the system cannot tell: Wine answers with the asking
// process's own times.
inline std::optional<double> processor_seconds(HANDLE process) {
    auto seconds = [](HANDLE p) -> std::optional<double> {
        FILETIME created, ended, kernel, user;
        if (!::GetProcessTimes(p, &created, &ended, &kernel, &user)) return std::nullopt;
        auto count = [](const FILETIME& t) {
            return static_cast<double>((static_cast<unsigned long long>(t.dwHighDateTime) << 32) | t.dwLowDateTime);
        };
        return (count(kernel) + count(user)) / 1e7;
    };
    const std::optional<double> theirs = seconds(process), ours = seconds(::GetCurrentProcess());
    if (!theirs || (ours && *ours > 0 && *theirs == *ours)) return std::nullopt;
    return theirs;
}

#endif

}  // namespace velkin::test_support
