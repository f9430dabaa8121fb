// Bad input: unknown contents, truncated and damaged files, enormous headers,
// and no descriptor left open on any way out.
#include <dirent.h>
#include <gtest/gtest.h>
#ifndef _WIN32
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#else
#include <windows.h>
// (psapi.h needs windows.h before it)
#include <psapi.h>
#endif

#include "fixtures.h"
#include "imageio/codec.h"
#include "imageio/encode.h"
#include "imageio/formats.h"

namespace velkin::imageio::testing {
namespace {

// The kind and text of what the call raises ("" when it raises nothing).
template <class F>
std::pair<std::string, std::string> raised(F&& f) {
    try {
        f();
    } catch (const core::Error& e) {
        return {e.kind(), e.what()};
    }
    return {"", ""};
}

struct Sample {
    const char* name;
    std::function<Bytes()> make;  // a valid file whose bulk is pixel data
};

std::vector<Sample> samples() {
    return {
        {"png", [] { return rgb_png(noise_image(64, 64, 3)); }},
        {"jpeg", [] { return encode_jpeg(noise_image(64, 64, 3), {.quality = 90}); }},
        {"jpeg_grey", [] { return encode_jpeg(noise_image(64, 64, 1), {.quality = 90}); }},
        {"webp", [] { return webp_lossless(noise_image(64, 64, 4)); }},
        {"webp_lossy", [] { return webp_lossy(noise_image(64, 64, 4)); }},
        {"gif",
         [] {
             GifFrame f{0, 0, 64, 64, noise(64 * 64), -1};
             return make_gif(64, 64, {0, 0xffffff}, {f});
         }},
        {"bmp", [] { return make_bmp({40, 64, 64, 24, 0, {}, {}, noise(64 * 64 * 3)}); }},
        {"bmp_rle8",
         [] {
             Bytes rle;
             for (int y = 0; y < 64; ++y) {
                 for (int x = 0; x < 64; x += 4) {
                     rle.push_back(4);
                     rle.push_back((std::uint8_t)(x + y));
                 }
                 rle.push_back(0);
                 rle.push_back(0);
             }
             rle.push_back(0);
             rle.push_back(1);
             return make_bmp({40, 64, 64, 8, 1, {}, std::vector<std::uint32_t>(256, 0x808080), rle});
         }},
        {"tiff", [] { return tiny_tiff(64, 64, noise(64 * 64 * 3), 64 * 64 * 3); }},
        {"tiff_deflate",
         [] {
             raster::Image<std::uint8_t> img = noise_image(64, 64, 3);
             Bytes f = libtiff_file(
                 [](TIFF* t) {
                     tiff_basic(t, 64, 64, 8, 3, PHOTOMETRIC_RGB);
                     TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_ADOBE_DEFLATE);
                 },
                 [img](TIFF* t) {
                     for (int r = 0; r < 64; ++r) TIFFWriteScanline(t, (void*)img.row(r), (std::uint32_t)r, 0);
                 });
             return f;
         }},
    };
}

TEST(BadInput, SamplesDecodeWhole) {
    for (const Sample& s : samples()) {
        SCOPED_TRACE(s.name);
        DecodedPicture pic = decode_bytes(s.make());
        EXPECT_EQ(pic.width(), 64);
        EXPECT_EQ(pic.height(), 64);
    }
}

TEST(BadInput, TruncatedFilesFail) {
    for (const Sample& s : samples()) {
        Bytes whole = s.make();
        for (double keep : {0.3, 0.6, 0.9}) {
            SCOPED_TRACE(std::string(s.name) + " cut to " + std::to_string(keep));
            Bytes cut(whole.begin(), whole.begin() + (std::ptrdiff_t)(whole.size() * keep));
            auto [kind, text] = raised([&] { decode_bytes(cut); });
            EXPECT_TRUE(kind == "OSError" || kind == "UnidentifiedImageError") << kind << ": " << text;
        }
    }
}

TEST(BadInput, TruncationInPixelDataSaysSo) {
    // libjpeg's "premature end" warning must become this error, never grey rows.
    for (const char* name : {"png", "jpeg", "webp", "gif", "bmp", "bmp_rle8", "tiff"}) {
        SCOPED_TRACE(name);
        for (const Sample& s : samples()) {
            if (std::string(s.name) != name) continue;
            Bytes whole = s.make();
            Bytes cut(whole.begin(), whole.begin() + (std::ptrdiff_t)(whole.size() * 0.7));
            auto [kind, text] = raised([&] { decode_bytes(cut); });
            EXPECT_EQ(kind, "OSError");
            EXPECT_EQ(text, "image file is truncated");
        }
    }
}

TEST(BadInput, CorruptJpegDataIsAnError) {
    Bytes f = encode_jpeg(noise_image(64, 64, 3), {.quality = 90});
    // A marker in the middle of the entropy-coded data.
    std::size_t at = f.size() / 2;
    f[at] = 0xff;
    f[at + 1] = 0xd9;
    auto [kind, text] = raised([&] { decode_bytes(f); });
    EXPECT_EQ(kind, "OSError") << text;
}

TEST(BadInput, UnknownContentsAreUnidentified) {
    TempDir dir;
    const std::pair<std::string, Bytes> files[] = {
        {"notes.png", Bytes{'h', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l', 'd'}},
        {"empty.jpg", Bytes{}},
        {"header_only.png", Bytes{0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 0, 0}},
        {"zero_width.png", make_png(0, 8, 0, {{}})},
        {"zero_width.bmp", make_bmp({40, 0, 1, 24, 0, {}, {}, {0, 0, 0, 0}})},
        {"bad_ihdr.png", make_png(1, 3, 2, {{1, 2, 3}})},
    };
    for (const auto& [name, bytes] : files) {
        SCOPED_TRACE(name);
        auto path = dir.file(name, bytes);
        auto [kind, text] = raised([&] { decode_file(path); });
        EXPECT_EQ(kind, "UnidentifiedImageError");
        // Quoted as Python quotes it (Windows paths get their backslashes doubled).
        EXPECT_EQ(text, "cannot identify image file " + detail::repr_text(path.string()));
        EXPECT_EQ(raised([&] { read_header(path); }).first, "UnidentifiedImageError");
    }
}

TEST(BadInput, MessagesQuoteThePathAsPythonDoes) {
    EXPECT_EQ(detail::repr_text("a/b.png"), "'a/b.png'");
    EXPECT_EQ(detail::repr_text("it's.png"), "\"it's.png\"");
    EXPECT_EQ(detail::repr_text("both'\".png"), "'both\\'\".png'");
    EXPECT_EQ(detail::repr_text("back\\slash\n"), "'back\\\\slash\\n'");
    EXPECT_EQ(raised([] { decode_bytes(Bytes{1, 2, 3}, "up'load"); }).second,
              "cannot identify image file \"up'load\"");
}

TEST(BadInput, MissingFileAndFolder) {
    TempDir dir;
    auto missing = dir.path() / "gone.png";
    auto [kind, text] = raised([&] { load_rgba(missing); });
    EXPECT_EQ(kind, "FileNotFoundError");
    EXPECT_EQ(text, "[Errno 2] No such file or directory: " + detail::repr_text(missing.string()));
    EXPECT_EQ(raised([&] { decode_file(dir.path()); }).first, "OSError");
}

// ---- the pixel ceiling ----------------------------------------------------------

struct Giant {
    const char* name;
    Bytes bytes;
    std::uint32_t w, h;
};

std::vector<Giant> giants() {
    Bytes jpeg = encode_jpeg(flat(8, 8, {1, 2, 3}));
    for (std::size_t i = 0; i + 8 < jpeg.size(); ++i) {
        if (jpeg[i] == 0xff && (jpeg[i + 1] == 0xc0 || jpeg[i + 1] == 0xc2)) {  // SOF: height, width
            jpeg[i + 5] = jpeg[i + 7] = 0xfd;
            jpeg[i + 6] = jpeg[i + 8] = 0xe8;
            break;
        }
    }
    Bytes gif = make_gif(1, 1, {0}, {GifFrame{0, 0, 1, 1, {0}, -1}});
    gif[6] = gif[8] = 0xff;  // logical screen 65535 x 65535
    gif[7] = gif[9] = 0xff;
    // An animation may have a canvas larger than its frames (libwebp refuses
    // canvases of 2^32 pixels and more).
    Bytes webp = webp_animation({flat(2, 2, {1, 2, 3, 255}), flat(2, 2, {3, 2, 1, 255})});
    for (int i = 0; i < 6; ++i) webp[24 + (std::size_t)i] = (std::uint8_t)((60000 - 1) >> (8 * (i % 3)));
    Bytes png{0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    append(png, png_chunk("IHDR", ihdr(100000, 100000, 8, 2)));
    append(png, png_chunk("IDAT", zlib_compress(Bytes(10, 0))));
    return {
        {"png", png, 100000, 100000},
        {"jpeg", jpeg, 65000, 65000},
        {"gif", gif, 65535, 65535},
        {"webp", webp, 60000, 60000},
        {"tiff", tiny_tiff(100000, 100000, {}, 30000000), 100000, 100000},
        {"bmp", make_bmp({40, 100000, 100000, 24, 0, {}, {}, {}}), 100000, 100000},
    };
}

TEST(PixelCeiling, HugeHeadersAreRefusedBeforeDecoding) {
    for (const Giant& g : giants()) {
        SCOPED_TRACE(g.name);
        PictureHeader h;
        ASSERT_NO_THROW(h = read_header_bytes(g.bytes));
        EXPECT_EQ(h.width, g.w);
        EXPECT_EQ(h.height, g.h);
        auto [kind, text] = raised([&] { decode_bytes(g.bytes); });
        EXPECT_EQ(kind, "MemoryError");
        EXPECT_EQ(text, "picture of " + std::to_string(g.w) + " x " + std::to_string(g.h) +
                            " pixels exceeds the limit of 100000000 pixels");
    }
}

TEST(PixelCeiling, LimitIsInclusive) {
    EXPECT_NO_THROW(check_pixel_ceiling(10000, 10000));
    EXPECT_THROW(check_pixel_ceiling(10000, 10001), core::MemoryError);
    EXPECT_THROW(check_pixel_ceiling(1ull << 33, 1ull << 33), core::MemoryError);  // no overflow
}

// ---- descriptors ------------------------------------------------------------------

#ifdef _WIN32
// Windows has no descriptor table to list: the process's open handles stand
// for it. The system's own threads open and close a few handles of their own
// meanwhile, so a small drift is allowed there; one handle left behind per
// file would be hundreds.
int open_descriptors() {
    DWORD n = 0;
    if (!GetProcessHandleCount(GetCurrentProcess(), &n)) return 0;
    return (int)n;  // 0 where the system keeps no count (Wine)
}
constexpr int DRIFT = 16;
#else
int open_descriptors() {
    int n = 0;
    if (DIR* d = opendir("/proc/self/fd")) {
        while (readdir(d)) ++n;
        closedir(d);
    }
    return n;
}
constexpr int DRIFT = 0;
#endif

TEST(BadInput, NoDescriptorLeaks) {
    TempDir dir;
    std::vector<std::filesystem::path> paths;
    for (const Sample& s : samples()) {
        Bytes whole = s.make();
        paths.push_back(dir.file(std::string(s.name) + ".ok", whole));
        paths.push_back(dir.file(std::string(s.name) + ".cut", Bytes(whole.begin(), whole.begin() + whole.size() / 2)));
    }
    paths.push_back(dir.file("junk", Bytes(100, 7)));
    paths.push_back(dir.path() / "missing");
    int before = open_descriptors();
    if (before == 0) GTEST_SKIP() << "this system does not count a process's open handles";
    for (int round = 0; round < 20; ++round) {
        for (const auto& p : paths) {
            raised([&] { decode_file(p); });
            raised([&] { read_header(p); });
            raised([&] { load_rgba(p); });
        }
    }
    EXPECT_LE(open_descriptors(), before + DRIFT);
}

#ifndef _WIN32  // a child process measures its own peak: fork and getrusage
// ---- files much larger than their picture ----------------------------------------

// Peak resident memory of this process, in bytes.
long long peak_rss() {
    struct rusage ru {};
    ::getrusage(RUSAGE_SELF, &ru);
    return (long long)ru.ru_maxrss * 1024;
}

TEST(LargeFiles, PaddingCostsNothingToDecodeOrReadTheHeader) {
    // Each sample followed by 2 GiB of zeros (a sparse file: no disk taken),
    // decoded and its header read three times, as one conversion does, in a
    // child process whose peak resident memory must stay within 64 MiB of
    // where it began; the pixels and header are those of the bare sample.
    constexpr long long PADDING = 2LL << 30, ROOM = 64LL << 20;
    TempDir dir;
    for (const Sample& s : samples()) {
        SCOPED_TRACE(s.name);
        const Bytes bytes = s.make();
        const DecodedPicture want = decode_bytes(bytes);
        const PictureHeader want_hdr = read_header_bytes(bytes);
        const auto path = dir.file(std::string(s.name) + ".bin", bytes);
        {
            const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(::ftruncate(fd, (off_t)(bytes.size() + PADDING)), 0);
            ::close(fd);
        }
        int pipe_fd[2];
        ASSERT_EQ(::pipe(pipe_fd), 0);
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::close(pipe_fd[0]);
            long long report[2] = {-1, 0};  // memory grown, 1 when pixels and header match
            try {
                const long long before = peak_rss();
                const DecodedPicture got = decode_file(path);
                bool same = got.rgba == want.rgba && got.orientation == want.orientation;
                for (int i = 0; i < 3; ++i) {
                    const PictureHeader h = read_header(path);
                    same = same && h.width == want_hdr.width && h.height == want_hdr.height &&
                           h.has_alpha == want_hdr.has_alpha && h.orientation == want_hdr.orientation;
                }
                report[0] = peak_rss() - before;
                report[1] = same ? 1 : 0;
            } catch (...) {
            }
            const ssize_t n = ::write(pipe_fd[1], report, sizeof report);
            ::_exit(n == (ssize_t)sizeof report ? 0 : 1);
        }
        ::close(pipe_fd[1]);
        long long report[2] = {-1, 0};
        const ssize_t n = ::read(pipe_fd[0], report, sizeof report);
        ::close(pipe_fd[0]);
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        ASSERT_EQ(n, (ssize_t)sizeof report);
        ASSERT_GE(report[0], 0) << "the padded file failed to decode";
        EXPECT_LT(report[0], ROOM) << "resident memory grew by " << report[0] << " bytes";
        EXPECT_EQ(report[1], 1) << "pixels or header differ from the bare sample's";
    }
}

#else
// ---- files much larger than their picture ----------------------------------------

TEST(LargeFiles, PaddedPicturesDecodeAsTheBareSample) {
    // Each sample followed by zeros up to beyond 4 GiB (mapped, not read in;
    // sizes past 2 GiB need the 64-bit file calls): the pixels and header
    // are those of the bare sample, and the peak working set grows by less
    // than 64 MiB.
    constexpr std::uintmax_t PADDING = (4ull << 30) + 12345, ROOM = 64ull << 20;
    auto peak = [] {
        PROCESS_MEMORY_COUNTERS c{};
        c.cb = sizeof c;
        ::K32GetProcessMemoryInfo(::GetCurrentProcess(), &c, sizeof c);
        return (std::uintmax_t)c.PeakWorkingSetSize;
    };
    TempDir dir;
    for (const Sample& s : samples()) {
        SCOPED_TRACE(s.name);
        const Bytes bytes = s.make();
        const DecodedPicture want = decode_bytes(bytes);
        const PictureHeader want_hdr = read_header_bytes(bytes);
        const auto path = dir.file(std::string(s.name) + ".bin", bytes);
        std::filesystem::resize_file(path, bytes.size() + PADDING);
        const std::uintmax_t before = peak();
        DecodedPicture got;
        ASSERT_NO_THROW(got = decode_file(path));
        EXPECT_TRUE(got.rgba == want.rgba && got.orientation == want.orientation);
        const PictureHeader h = read_header(path);
        EXPECT_LT(peak() - before, ROOM) << "the padding was read in";
        EXPECT_TRUE(h.width == want_hdr.width && h.height == want_hdr.height && h.has_alpha == want_hdr.has_alpha);
        std::filesystem::remove(path);
    }
}
#endif

}  // namespace
}  // namespace velkin::imageio::testing
