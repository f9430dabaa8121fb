// A private folder for one test, removed afterwards; the test works inside it
// (it becomes the current folder) so that relative paths can be used.
#pragma once

#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>

namespace velkin::batch::testing {

class TempDir {
public:
    TempDir() {
        // A new folder of a random name (as mkdtemp would make it).
        std::random_device rd;
        static const char letters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
        for (int attempt = 0; path_.empty(); ++attempt) {
            if (attempt == 100) throw std::runtime_error("no new temporary folder");
            std::string name = "velkin-batch-";
            for (int i = 0; i < 6; ++i) name += letters[rd() % 36];
            const std::filesystem::path p = std::filesystem::temp_directory_path() / name;
            if (std::filesystem::create_directory(p)) path_ = p;
        }
        old_ = std::filesystem::current_path();
        std::filesystem::current_path(path_);
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::current_path(old_, ec);
        std::filesystem::remove_all(path_, ec);
    }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_, old_;
};

// Writes a small file (creating its folders); the content is its size.
inline void touch(const std::filesystem::path& p, const std::string& content = "x") {
    if (!p.parent_path().empty()) std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
}

// Makes a symbolic link to a folder (or, with `folder` false, to a file).
// POSIX always can; Windows only with a privilege (or in developer mode):
// false there when it could not.
inline bool make_link(const std::filesystem::path& target, const std::filesystem::path& link, bool folder = true) {
#ifdef _WIN32
    std::error_code ec;
    if (folder) std::filesystem::create_directory_symlink(target, link, ec);
    else std::filesystem::create_symlink(target, link, ec);
    return !ec;
#else
    if (folder) std::filesystem::create_directory_symlink(target, link);
    else std::filesystem::create_symlink(target, link);
    return true;
#endif
}

inline constexpr const char* NO_LINKS = "no symbolic links here: Windows needs a privilege for them";

}  // namespace velkin::batch::testing
