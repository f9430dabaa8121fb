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
// (whether it leads its process group), "stdin_null 0|1" (whether standard
// input is the null device) and "extra_fds N" (descriptors above 2 left open).
// The hang mode appends "grandchild <pid>".
#include <dirent.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "imageio/codec.h"
#include "imageio/encode.h"

namespace {

using velkin::raster::Image;

std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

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

void write_bytes(const std::string& path, const std::vector<std::uint8_t>& bytes) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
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
    const std::string mode = env("VELKIN_FAKE_UPSCALER");
    const std::string record = env("VELKIN_FAKE_UPSCALER_RECORD");
    if (!record.empty()) {
        const int extra = extra_open_fds();  // before the record itself is open
        std::ofstream f(record, std::ios::trunc);
        f << "argc " << argc << "\n";
        for (int i = 0; i < argc; ++i) f << "arg " << i << " " << argv[i] << "\n";
        f << "own_group " << (::getpgrp() == ::getpid() ? 1 : 0) << "\n";
        f << "stdin_null " << (stdin_is_null() ? 1 : 0) << "\n";
        f << "extra_fds " << extra << "\n";
    }

    std::string in, out;
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "-i") == 0) in = argv[i + 1];
        if (std::strcmp(argv[i], "-o") == 0) out = argv[i + 1];
    }
    if (in.empty() || out.empty()) return 2;

    if (mode == "crash") {
        rlimit none{0, 0};
        ::setrlimit(RLIMIT_CORE, &none);
        std::abort();
    }
    if (mode == "hang") {
        const pid_t kid = ::fork();
        if (kid == 0) {
            for (;;) ::pause();
        }
        if (!record.empty()) {
            std::ofstream f(record, std::ios::app);
            f << "grandchild " << kid << "\n";
        }
        for (;;) ::pause();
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
        rgba = velkin::imageio::decode_file(in).rgba;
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
