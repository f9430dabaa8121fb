/*
 * Checks a move that never replaces an existing target, first within one file system and then
 * between two, where a plain rename cannot work. Each test fills its own temporary folders, moves
 * files and reads both ends back. The result is true for a move and false for a taken target, with
 * both files left intact.
 */
#include "platform/files.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "core/errors.h"

namespace fs = std::filesystem;

namespace {
struct Dir {
    fs::path p;
    explicit Dir(const fs::path& base) {
        // mkdtemp overwrites the X characters in place, so it needs a writable string, which then
        // holds the folder's name.
        std::string tmpl = (base / "velkin-files-XXXXXX").string();
        if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp");
        p = tmpl;
    }
    ~Dir() {
        std::error_code ec;
        fs::remove_all(p, ec);
    }
};
void write(const fs::path& p, const std::string& s) { std::ofstream(p, std::ios::binary) << s; }
std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}
}  // namespace

TEST(MoveNoReplace, MovesOrRefuses) {
    Dir d(fs::temp_directory_path());
    write(d.p / "a", "A");
    write(d.p / "b", "B");
    EXPECT_FALSE(velkin::platform::move_no_replace(d.p / "a", d.p / "b"));
    EXPECT_EQ(read(d.p / "a"), "A");
    EXPECT_EQ(read(d.p / "b"), "B");
    EXPECT_TRUE(velkin::platform::move_no_replace(d.p / "a", d.p / "c"));
    EXPECT_FALSE(fs::exists(d.p / "a"));
    EXPECT_EQ(read(d.p / "c"), "A");
    // A missing source throws; false is kept for a taken target.
    EXPECT_THROW(velkin::platform::move_no_replace(d.p / "gone", d.p / "x"), velkin::core::FileNotFoundError);
}

TEST(MoveNoReplace, AcrossFileSystems) {
    // /dev/shm is a separate tmpfs on most Linux systems.
    struct stat a, b;
    // Equal device numbers would mean a single file system, leaving the cross-device path
    // untested.
    if (::stat("/dev/shm", &a) != 0 || ::stat(fs::current_path().c_str(), &b) != 0 || a.st_dev == b.st_dev)
        GTEST_SKIP() << "no second file system at hand";
    Dir here(fs::current_path());
    Dir there("/dev/shm");
    write(here.p / "pic", "PIXELS");
    write(there.p / "taken", "OLD");
    EXPECT_FALSE(velkin::platform::move_no_replace(here.p / "pic", there.p / "taken"));
    EXPECT_EQ(read(there.p / "taken"), "OLD");
    EXPECT_TRUE(fs::exists(here.p / "pic"));
    EXPECT_TRUE(velkin::platform::move_no_replace(here.p / "pic", there.p / "pic"));
    EXPECT_EQ(read(there.p / "pic"), "PIXELS");
    EXPECT_FALSE(fs::exists(here.p / "pic"));
}
