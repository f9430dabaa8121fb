// A stand-in for the outside upscaler, for the bridge's tests. Called like
// the real program (-i in -o out -n model -s 2 -m models), it doubles the
// input PNG by repeating every pixel into a 2 x 2 block, or misbehaves as
// VELKIN_FAKE_UPSCALER says:
//   double (or unset)  double the picture; VELKIN_FAKE_UPSCALER_DRIFT=d adds
//                      d to every channel of the result (saturated)
//   fail               write the doubled picture, then exit with status 1
//   crash              die of SIGABRT before writing anything
//   hang               start a grandchild that keeps the output pipes open,
//                      then sleep for ever
//   flood              write 8 MiB to standard output and 8 MiB to standard
//                      error, then double the picture
//   wrongsize          write a picture one pixel too wide
//   garbage            write bytes that are no picture
//   empty              exit 0 without writing
//   alpha              write the doubled picture with an alpha channel of 77
// With VELKIN_FAKE_UPSCALER_RECORD=<file> it first writes there what it was
// given: "argc N", one "arg i <text>" line per argument, "own_group 0|1"
// (whether it leads its process group; Windows: whether it sits in a job),
// "stdin_null 0|1" (whether standard input is the null device) and
// "extra_fds N" (descriptors above 2 left open; Windows: 1 when the handle
// that VELKIN_FAKE_UPSCALER_STRAY names, one of its parent's, is open here).
// The hang mode appends "grandchild <pid>". Started as "fake_upscaler
// --sleep" it only waits to be killed.
#ifdef _WIN32
#include <windows.h>
#else
#include <dirent.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "imageio/codec.h"
#include "imageio/encode.h"
#include "platform/paths.h"
#include "platform/system.h"

namespace {

using velkin::raster::Image;

std::string env(const char* name) {
    const std::optional<std::filesystem::path> v = velkin::platform::env_path(name);
    return v ? velkin::platform::path_to_text(*v) : "";
}

#ifdef _WIN32

int extra_open_fds() {
    const std::string stray = env("VELKIN_FAKE_UPSCALER_STRAY");
    if (stray.empty()) return 0;
    HANDLE h = reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(std::strtoull(stray.c_str(), nullptr, 10)));
    wchar_t name[1024];
    const DWORD n = ::GetFinalPathNameByHandleW(h, name, 1024, FILE_NAME_NORMALIZED);
    if (n == 0 || n >= 1024) return 0;
    const std::wstring path(name, n);
    return path.size() >= 9 && path.compare(path.size() - 9, 9, L"stray.txt") == 0 ? 1 : 0;
}

bool stdin_is_null() {
    // The null device: a character device that is no console and ends at once.
    HANDLE in = ::GetStdHandle(STD_INPUT_HANDLE);
    DWORD mode = 0, got = 1;
    char c;
    return in && in != INVALID_HANDLE_VALUE && ::GetFileType(in) == FILE_TYPE_CHAR && !::GetConsoleMode(in, &mode) &&
           ::ReadFile(in, &c, 1, &got, nullptr) && got == 0;
}

bool own_group() {
    BOOL in_job = FALSE;
    return ::IsProcessInJob(::GetCurrentProcess(), nullptr, &in_job) && in_job;
}

[[noreturn]] void sleep_for_ever() {
    for (;;) ::Sleep(INFINITE);
}

// Starts this program again with --sleep, keeping none of its handles.
long start_grandchild() {
    std::wstring line = L"\"" + velkin::platform::executable_path().native() + L"\" --sleep";
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!::CreateProcessW(velkin::platform::executable_path().c_str(), line.data(), nullptr, nullptr, FALSE,
                          CREATE_NO_WINDOW, nullptr, nullptr, &si, &pi))
        return -1;
    ::CloseHandle(pi.hThread);
    ::CloseHandle(pi.hProcess);
    return static_cast<long>(pi.dwProcessId);
}

#else

int extra_open_fds() {
    int n = 0;
    DIR* d = ::opendir("/proc/self/fd");
    if (!d) return -1;
    const int own = ::dirfd(d);
    while (dirent* e = ::readdir(d)) {
        if (e->d_name[0] == '.') continue;
        const int fd = std::atoi(e->d_name);
        if (fd > 2 && fd != own) ++n;
    }
    ::closedir(d);
    return n;
}

bool stdin_is_null() {
    struct stat a {}, b {};
    if (::fstat(0, &a) != 0 || ::stat("/dev/null", &b) != 0) return false;
    return S_ISCHR(a.st_mode) && a.st_rdev == b.st_rdev;
}

bool own_group() { return ::getpgrp() == ::getpid(); }

[[noreturn]] void sleep_for_ever() {
    for (;;) ::pause();
}

#endif

void write_bytes(const std::string& path, const std::vector<std::uint8_t>& bytes) {
    std::ofstream f(velkin::platform::path_from_text(path), std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(bytes.data()), (std::streamsize)bytes.size());
}

Image<std::uint8_t> doubled(const Image<std::uint8_t>& rgba, int extra_width, int channels, int drift) {
    const int h = rgba.height(), w = rgba.width();
    Image<std::uint8_t> out(2 * h, 2 * w + extra_width, channels);
    for (int r = 0; r < out.height(); ++r)
        for (int c = 0; c < out.width(); ++c) {
            const int sr = r / 2, sc = std::min(c / 2, w - 1);
            for (int k = 0; k < 3; ++k) {
                const int v = rgba(sr, sc, k) + drift;
                out(r, c, k) = (std::uint8_t)(v < 0 ? 0 : v > 255 ? 255 : v);
            }
            if (channels == 4) out(r, c, 3) = 77;
        }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args = velkin::platform::program_arguments(argc, argv);
    if (args.size() == 2 && args[1] == "--sleep") sleep_for_ever();
    const std::string mode = env("VELKIN_FAKE_UPSCALER");
    const std::string record = env("VELKIN_FAKE_UPSCALER_RECORD");
    if (!record.empty()) {
        const int extra = extra_open_fds();  // before the record itself is open
        std::ofstream f(velkin::platform::path_from_text(record), std::ios::trunc);
        f << "argc " << args.size() << "\n";
        for (std::size_t i = 0; i < args.size(); ++i) f << "arg " << i << " " << args[i] << "\n";
        f << "own_group " << (own_group() ? 1 : 0) << "\n";
        f << "stdin_null " << (stdin_is_null() ? 1 : 0) << "\n";
        f << "extra_fds " << extra << "\n";
    }

    std::string in, out;
    for (std::size_t i = 1; i + 1 < args.size(); ++i) {
        if (args[i] == "-i") in = args[i + 1];
        if (args[i] == "-o") out = args[i + 1];
    }
    if (in.empty() || out.empty()) return 2;

    if (mode == "crash") {
#ifndef _WIN32
        rlimit none{0, 0};
        ::setrlimit(RLIMIT_CORE, &none);
#endif
        std::abort();
    }
    if (mode == "hang") {
#ifdef _WIN32
        // No fork: the grandchild is this program again; it inherits no
        // handle (Windows has no pipes here to keep open).
        const long kid = start_grandchild();
#else
        const pid_t kid = ::fork();
        if (kid == 0) sleep_for_ever();
#endif
        if (!record.empty()) {
            std::ofstream f(velkin::platform::path_from_text(record), std::ios::app);
            f << "grandchild " << kid << "\n";
        }
        sleep_for_ever();
    }
    if (mode == "empty") return 0;
    if (mode == "garbage") {
        write_bytes(out, std::vector<std::uint8_t>(4096, 0x5A));
        return 0;
    }
    if (mode == "flood") {
        std::vector<char> junk(1 << 16, 'x');
        for (int i = 0; i < 128; ++i) {
            if (std::fwrite(junk.data(), 1, junk.size(), stdout) != junk.size()) return 3;
            if (std::fwrite(junk.data(), 1, junk.size(), stderr) != junk.size()) return 3;
        }
        std::fflush(stdout);
    }

    Image<std::uint8_t> rgba;
    try {
        rgba = velkin::imageio::decode_file(velkin::platform::path_from_text(in)).rgba;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "cannot read %s: %s\n", in.c_str(), e.what());
        return 4;
    }
    const int drift = std::atoi(env("VELKIN_FAKE_UPSCALER_DRIFT").c_str());
    const Image<std::uint8_t> big =
        doubled(rgba, mode == "wrongsize" ? 1 : 0, mode == "alpha" ? 4 : 3, drift);
    write_bytes(out, velkin::imageio::encode_png(big));
    return mode == "fail" ? 1 : 0;
}
