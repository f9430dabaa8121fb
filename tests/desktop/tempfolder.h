// A private folder for one test, removed with everything in it afterwards.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <string>

#include "../support/portable.h"

namespace velkin::desktop::testing {

// Makes a directory on construction and deletes its whole tree on destruction; copying is
// disabled, so that two objects never remove the same path.
class TempFolder {
public:
    explicit TempFolder(const std::string& prefix = "velkin-desktop") {
#ifdef _WIN32
        path_ = test_support::make_temp_folder(prefix);
#else
        // mkdtemp overwrites the X's in place, so the template has to be a mutable string.
        std::string t = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
        if (!::mkdtemp(t.data())) throw std::runtime_error("mkdtemp");
        path_ = t;
#endif
    }
    ~TempFolder() {
        // A failed removal is reported in ec instead of throwing out of the destructor.
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

}  // namespace velkin::desktop::testing
