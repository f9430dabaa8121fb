// The all-or-nothing writer.
#include "platform/filewriter.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include "core/errors.h"

namespace velkin::platform {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using detail::WriteStep;

struct TempDir {
    fs::path path;
    TempDir() {
        static int serial = 0;
        // The process id separates test programs running at the same time, and the serial
        // separates folders within one. A folder left under a reused id is cleared first.
        path = fs::temp_directory_path() /
               ("velkin_fw_" + std::to_string(::getpid()) + "_" + std::to_string(++serial));
        fs::remove_all(path);
        fs::create_directories(path);
    }
    ~TempDir() {
        // Clean-up uses the overloads that report through ec, because an exception leaving a
        // destructor would end the program.
        std::error_code ec;
        fs::permissions(path, fs::perms::owner_all, fs::perm_options::add, ec);
        fs::remove_all(path, ec);
    }
    fs::path operator/(const std::string& name) const { return path / name; }
};

Bytes bytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

// The unnamed stream closes at the end of the statement, so the content is written out before the
// next line looks at the file.
void put(const fs::path& p, const std::string& s) { std::ofstream(p, std::ios::binary) << s; }

std::string get(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The names left in a folder, sorted.
std::vector<std::string> listing(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    // Directory order is unspecified; sorting lets the tests compare against fixed lists.
    std::sort(names.begin(), names.end());
    return names;
}

TEST(WriteAll, EmptyMappingDoesNothing) {
    TempDir d;
    _write_all({});
    EXPECT_TRUE(listing(d.path).empty());
}

TEST(WriteAll, NewAndReplacedSetsLeaveNoTemporaries) {
    TempDir d;
    _write_all({{d / "pic.svg", bytes("one")}});
    EXPECT_EQ(listing(d.path), (std::vector<std::string>{"pic.svg"}));
    EXPECT_EQ(get(d / "pic.svg"), "one");

    put(d / "pic.eps", "old eps");
    // Mixes both situations in one call: pic.svg and pic.eps replace existing files, while pic.jpg
    // is new.
    _write_all({{d / "pic.svg", bytes("svg 2")}, {d / "pic.jpg", bytes("jpg 2")}, {d / "pic.eps", bytes("eps 2")}});
    EXPECT_EQ(listing(d.path), (std::vector<std::string>{"pic.eps", "pic.jpg", "pic.svg"}));
    EXPECT_EQ(get(d / "pic.svg"), "svg 2");
    EXPECT_EQ(get(d / "pic.jpg"), "jpg 2");
    EXPECT_EQ(get(d / "pic.eps"), "eps 2");
}

TEST(WriteAll, LeftoversOfAnEarlierRun) {
    TempDir d;
    put(d / "pic.svg", "current");
    put(d / "pic.svg.old", "interrupted");  // replaced, then removed
    fs::permissions(d / "pic.svg.old", fs::perms(0444));
    put(d / "pic.eps.old", "orphan");  // its target does not exist: left alone
    put(d / "pic.svg.part", "stale");
    fs::permissions(d / "pic.svg.part", fs::perms(0444));  // read-only: removed, the write succeeds at once
    _write_all({{d / "pic.svg", bytes("new")}, {d / "pic.eps", bytes("eps")}});
    EXPECT_EQ(listing(d.path), (std::vector<std::string>{"pic.eps", "pic.eps.old", "pic.svg"}));
    EXPECT_EQ(get(d / "pic.svg"), "new");
    EXPECT_EQ(get(d / "pic.eps.old"), "orphan");
}

// Opening the .part name for writing would normally follow the link and overwrite victim.txt. The
// link itself has to go, and pic.svg must end up as a regular file.
TEST(WriteAll, PlantedLinkAtThePartNameIsNotFollowed) {
    TempDir d;
    put(d / "victim.txt", "keep me");
    std::error_code link_error;
    fs::create_symlink(d / "victim.txt", d / "pic.svg.part", link_error);
    if (link_error) GTEST_SKIP() << "no symbolic links here (" << link_error.message() << "): Windows needs a privilege";
    _write_all({{d / "pic.svg", bytes("drawing")}});
    EXPECT_EQ(get(d / "victim.txt"), "keep me");
    EXPECT_EQ(get(d / "pic.svg"), "drawing");
    EXPECT_FALSE(fs::is_symlink(d / "pic.svg"));
    // symlink_status looks at the link itself, so this would also notice a link whose target is
    // gone.
    EXPECT_FALSE(fs::exists(fs::symlink_status(d / "pic.svg.part")));
}

TEST(WriteAll, MainFileIsPlacedLast) {
    TempDir d;
    std::vector<std::string> placed;
    // The first entry is the main file. The others keep their given order and it comes after them,
    // so a new main file appears only once its companions are in place.
    detail::write_all({{d / "a.svg", bytes("a")}, {d / "a.jpg", bytes("j")}, {d / "a.eps", bytes("e")}},
                      [&](WriteStep step, const fs::path& p) {
                          if (step == WriteStep::Place) placed.push_back(p.filename().string());
                      });
    EXPECT_EQ(placed, (std::vector<std::string>{"a.jpg", "a.eps", "a.svg"}));
}

// Four targets, three existing; one chosen operation fails.
struct FaultCase {
    const char* name;
    WriteStep step;
    int nth;  // 0-based position in the writer's order (main file last)
    // Selects which error the hook throws, and so which type the test expects.
    bool disk_full;
};

TEST(WriteAll, AnyFailureRestoresThePreviousFiles) {
    const FaultCase cases[] = {
        {"writing the second temporary", WriteStep::Write, 1, true},
        {"moving the second aside", WriteStep::MoveAside, 1, false},
        {"placing the third", WriteStep::Place, 2, false},
        {"placing the main file", WriteStep::Place, 3, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir d;
        const std::vector<std::string> names = {"p.svg", "p.jpg", "p.eps", "p_01.svg"};
        // p_01.svg is not created, so after a failure it has to be absent again, not restored.
        for (std::size_t i = 0; i < 3; ++i) put(d / names[i], "old " + names[i]);
        OutputFiles files;
        for (const auto& n : names) files.emplace_back(d / n, bytes("new " + n));
        // Order: p.jpg, p.eps, p_01.svg, p.svg.
        const std::vector<std::string> order = {"p.jpg", "p.eps", "p_01.svg", "p.svg"};
        int seen = 0;
        const auto fault = [&](WriteStep step, const fs::path& p) {
            if (step != c.step) return;
            // Counts only calls for the chosen step and throws on call nth, counting from 0. The
            // count moves on before the throw, so a later call for the same step would pass. The
            // check against order also holds for MoveAside, because its case uses position 1 and
            // the first two files both exist.
            if (seen++ == c.nth) {
                EXPECT_EQ(p.filename().string(), order[(std::size_t)c.nth]);
                if (c.disk_full) throw core::OSError("[Errno 28] No space left on device");
                throw core::PermissionError("[Errno 13] Permission denied");
            }
        };
        if (c.disk_full) {
            EXPECT_THROW(detail::write_all(files, fault), core::OSError);
        } else {
            EXPECT_THROW(detail::write_all(files, fault), core::PermissionError);
        }
        // The exact listing shows that no .part or .old file is left and that p_01.svg is gone,
        // even in the last case, where it had already been placed.
        EXPECT_EQ(listing(d.path), (std::vector<std::string>{"p.eps", "p.jpg", "p.svg"}));
        for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(get(d / names[i]), "old " + names[i]);
    }
}

TEST(WriteAll, RealFailureCarriesTheSystemsError) {
    TempDir d;
    put(d / "p.svg", "old");
    try {
        // The companion comes before the main file, so p.jpg.part is the first name to fail, its
        // folder being absent. p.svg must keep its old content.
        _write_all({{d / "p.svg", bytes("new")}, {d / "missing" / "p.jpg", bytes("j")}});
        FAIL() << "no error";
    } catch (const core::FileNotFoundError& e) {
        EXPECT_NE(std::string(e.what()).find("[Errno 2]"), std::string::npos) << e.what();
        EXPECT_NE(std::string(e.what()).find("p.jpg.part"), std::string::npos) << e.what();
    }
    EXPECT_EQ(get(d / "p.svg"), "old");
    EXPECT_EQ(listing(d.path), (std::vector<std::string>{"p.svg"}));
}

TEST(UnlinkQuietly, ToleratesAbsenceAndLeavesLinkTargetsAlone) {
    TempDir d;
    detail::unlink_quietly(d / "none");
    put(d / "target", "t");
    std::error_code link_error;
    fs::create_symlink(d / "target", d / "link", link_error);
    if (link_error) GTEST_SKIP() << "no symbolic links here (" << link_error.message() << "): Windows needs a privilege";
    detail::unlink_quietly(d / "link");
    EXPECT_EQ(get(d / "target"), "t");
    EXPECT_FALSE(fs::exists(fs::symlink_status(d / "link")));
    fs::create_directory(d / "dir");
    detail::unlink_quietly(d / "dir");  // an error of another kind: ignored
    EXPECT_TRUE(fs::is_directory(d / "dir"));
}

TEST(UnlinkQuietly, RefusedDeletionMakesTheFileOwnerOnly) {
#ifdef _WIN32
    GTEST_SKIP() << "a folder's POSIX permission bits: Windows folders refuse deletion through ACLs instead";
#else
    // Root is not bound by permission bits, so the deletion would succeed and the fallback would
    // not run.
    if (::geteuid() == 0) GTEST_SKIP() << "root may delete anything";
    TempDir d;
    fs::create_directory(d / "locked");
    put(d / "locked" / "f", "x");
    ::chmod((d / "locked" / "f").c_str(), 0444);
    ::chmod((d / "locked").c_str(), 0555);
    // Deleting needs write permission on the folder, which 0555 withholds. The file then stays but
    // goes from 0444 to 0600, so that group and others can no longer read it.
    detail::unlink_quietly(d / "locked" / "f");
    struct stat st {};
    ASSERT_EQ(::stat((d / "locked" / "f").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
#endif
}

}  // namespace
}  // namespace velkin::platform
