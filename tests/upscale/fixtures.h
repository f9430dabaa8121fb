// Shared fixtures of the upscaler bridge's tests: a private folder tree, an
// environment variable set for one test, pictures written as PNG (with an
// orientation in EXIF or XMP when asked) and the stand-in upscaler installed
// into a folder.
#pragma once

#include <stdlib.h>
#include <zlib.h>
#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "imageio/encode.h"
#include "platform/paths.h"
#include "platform/system.h"
#include "raster/image.h"
#include "upscale/discovery.h"

namespace velkin::upscale::fixture {

namespace fs = std::filesystem;
using Image8 = raster::Image<std::uint8_t>;

struct TempTree {
    fs::path root;
    TempTree() {
#ifdef _WIN32
        // A new folder of a random name in the user's temporary folder.
        std::random_device rd;
        static const char letters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
        for (int attempt = 0; root.empty(); ++attempt) {
            if (attempt == 100) throw std::runtime_error("no new temporary folder");
            std::string name = "velkin_upscale_test_";
            for (int i = 0; i < 6; ++i) name += letters[rd() % 36];
            if (fs::create_directory(fs::temp_directory_path() / name)) root = fs::temp_directory_path() / name;
        }
#else
        std::string pattern = (fs::path("/tmp") / "velkin_upscale_test_XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        root = pattern;
#endif
    }
    ~TempTree() {
        std::error_code ec;
        fs::remove_all(root, ec);
    }
    fs::path dir(const std::string& name) const {
        fs::create_directories(root / name);
        return root / name;
    }
};

// Sets (or with nothing, unsets) a variable until the end of the scope.
class ScopedEnv {
public:
    ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        set(value);
    }
    ~ScopedEnv() { set(old_); }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    void set(const std::optional<std::string>& value) const {
#ifdef _WIN32
        // The system's copy (what children get, and what GetTempPathW reads)
        // and the C runtime's.
        if (value) {
            platform::set_env_path(name_.c_str(), platform::path_from_text(*value));
        } else {
            const std::wstring wname(name_.begin(), name_.end());
            ::SetEnvironmentVariableW(wname.c_str(), nullptr);
            ::_wputenv_s(wname.c_str(), L"");
        }
#else
        if (value) ::setenv(name_.c_str(), value->c_str(), 1);
        else ::unsetenv(name_.c_str());
#endif
    }

    std::string name_;
    std::optional<std::string> old_;
};

// The variable that names the system's temporary folder.
#ifdef _WIN32
inline constexpr const char* TEMP_VARIABLE = "TMP";
#else
inline constexpr const char* TEMP_VARIABLE = "TMPDIR";
#endif

inline void write_file(const fs::path& p, const std::vector<std::uint8_t>& bytes) {
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(bytes.data()), (std::streamsize)bytes.size());
}

// A PNG chunk inserted right after IHDR.
inline std::vector<std::uint8_t> with_chunk(std::vector<std::uint8_t> png, const char* type,
                                            const std::vector<std::uint8_t>& data) {
    std::vector<std::uint8_t> chunk;
    const auto n = (std::uint32_t)data.size();
    for (int s = 24; s >= 0; s -= 8) chunk.push_back((std::uint8_t)(n >> s));
    chunk.insert(chunk.end(), type, type + 4);
    chunk.insert(chunk.end(), data.begin(), data.end());
    uLong crc = crc32(0L, Z_NULL, 0);
    crc = crc32(crc, chunk.data() + 4, (uInt)(4 + data.size()));
    for (int s = 24; s >= 0; s -= 8) chunk.push_back((std::uint8_t)(crc >> s));
    png.insert(png.begin() + 33, chunk.begin(), chunk.end());  // signature 8 + IHDR 25
    return png;
}

// An eXIf chunk's data: a big-endian TIFF block with the one Orientation tag.
inline std::vector<std::uint8_t> exif_orientation_block(int orientation) {
    return {'M', 'M', 0, 42, 0, 0, 0, 8,                  // header, IFD0 at 8
            0, 1,                                          // one entry
            0x01, 0x12, 0, 3, 0, 0, 0, 1, 0, (std::uint8_t)orientation, 0, 0,  // 274 SHORT 1
            0, 0, 0, 0};                                   // no next IFD
}

// An iTXt chunk's data: the XMP packet with a tiff:Orientation attribute.
inline std::vector<std::uint8_t> xmp_orientation_block(int orientation) {
    std::string d = "XML:com.adobe.xmp";
    d.push_back('\0');
    d.push_back('\0');  // not compressed
    d.push_back('\0');  // method
    d.push_back('\0');  // no language
    d.push_back('\0');  // no translated keyword
    d += "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF><rdf:Description tiff:Orientation=\"" +
         std::to_string(orientation) + "\"/></rdf:RDF></x:xmpmeta>";
    return std::vector<std::uint8_t>(d.begin(), d.end());
}

// The stand-in upscaler built next to the test binaries.
inline fs::path fake_upscaler() {
    fs::path p = platform::executable_path().parent_path() / "fake_upscaler";
    p += platform::executable_path().extension();  // ".exe" on Windows
    return p;
}

// Makes `folder` a qualifying upscaler folder (the program and "models").
inline fs::path install_upscaler(const fs::path& folder, bool with_models = true) {
    fs::create_directories(folder);
    const fs::path program = folder / PROGRAM;
#ifdef _WIN32
    // Links need a privilege on Windows: a hard link, else a copy.
    std::error_code ec;
    fs::create_hard_link(fake_upscaler(), program, ec);
    if (ec) fs::copy_file(fake_upscaler(), program);
#else
    fs::create_symlink(fake_upscaler(), program);
#endif
    if (with_models) fs::create_directories(folder / "models");
    return program;
}

// The Vulkan probe answered by the test, for the life of the object.
inline bool probe_present() { return true; }
inline bool probe_absent() { return false; }
struct ScopedProbe {
    explicit ScopedProbe(detail::VulkanProbe p) { detail::set_vulkan_probe(p); }
    ~ScopedProbe() { detail::set_vulkan_probe(nullptr); }
};
struct ScopedExeFolder {
    explicit ScopedExeFolder(const fs::path& p) { detail::set_executable_folder(p); }
    ~ScopedExeFolder() { detail::set_executable_folder(std::nullopt); }
};

// The names left in a folder.
inline std::vector<std::string> entries(const fs::path& folder) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename().string());
    return out;
}

// A picture with a colour pattern that changes per pixel.
inline Image8 pattern(int h, int w, int channels) {
    Image8 img(h, w, channels);
    for (int r = 0; r < h; ++r)
        for (int c = 0; c < w; ++c) {
            img(r, c, 0) = (std::uint8_t)((r * 7 + c * 3) % 256);
            img(r, c, 1) = (std::uint8_t)((r * 5 + c * 11) % 256);
            img(r, c, 2) = (std::uint8_t)((r + c) % 256);
            if (channels == 4) img(r, c, 3) = 255;
        }
    return img;
}

}  // namespace velkin::upscale::fixture
