/*
 * Checks which folders app_dir and inbox_dir compute from the environment, and that computing them
 * creates nothing on disk. A fixture saves the folder variables, makes a temporary root and undoes
 * both afterwards, because the tests change the environment of the whole process. One test runs a
 * table of variable settings against expected paths; the other removes the variables and expects
 * the home folder the system has on record for the user.
 */
#include "desktop/appdirs.h"

#include <gtest/gtest.h>
#ifdef _WIN32
#include <windows.h>
#include <shlobj.h>
#else
#include <pwd.h>
#include <stdlib.h>
#include <unistd.h>
#endif

#include <array>
#include <filesystem>
#include <optional>
#include <string>

#include "../support/portable.h"

namespace fs = std::filesystem;
using velkin::desktop::app_dir;
using velkin::desktop::inbox_dir;

namespace {

#ifdef _WIN32
// The home folder on Windows is USERPROFILE's.
constexpr std::array<const char*, 6> kVariables = {"APPDATA",        "LOCALAPPDATA", "XDG_CONFIG_HOME",
                                                   "XDG_CACHE_HOME", "HOME",         "USERPROFILE"};
#else
constexpr std::array<const char*, 5> kVariables = {"APPDATA", "LOCALAPPDATA", "XDG_CONFIG_HOME", "XDG_CACHE_HOME",
                                                   "HOME"};
#endif

// Saves the folder variables and puts them back afterwards.
class FolderEnvironment : public ::testing::Test {
protected:
    // The variables are read before the folder is made: GoogleTest runs TearDown even when the
    // assertion below fails, and it must then find the saved values.
    void SetUp() override {
        for (std::size_t i = 0; i < kVariables.size(); ++i) saved_[i] = velkin::test_support::get_env(kVariables[i]);
#ifdef _WIN32
        root_ = velkin::test_support::make_temp_folder("velkin-appdirs");
#else
        // mkdtemp writes the final name over the X's, so the template has to be a writable array.
        char tmpl[] = "/tmp/velkin-appdirs-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        root_ = tmpl;
#endif
    }
    void TearDown() override {
        for (std::size_t i = 0; i < kVariables.size(); ++i) set(kVariables[i], saved_[i]);
        // With an error code a failed removal is ignored instead of throwing out of TearDown.
        std::error_code ec;
        fs::remove_all(root_, ec);
    }
    static void set(const char* name, const std::optional<std::string>& value) {
        velkin::test_support::set_env(name, value);
    }

    fs::path root_;

private:
    std::array<std::optional<std::string>, kVariables.size()> saved_;
};

// One row of the table: the variables to set, where nullopt means absent and "" means present but
// empty, and the two expected paths, which may start with "@" as well.
struct FolderCase {
    const char* label;
    // Values as given; "@" at the start stands for the test's temporary root.
    std::optional<std::string> appdata, localappdata, xdg_config, xdg_cache;
    std::string app, inbox;
};

// With root /tmp/r, "@/Local" becomes "/tmp/r/Local", while "~/a/../b" comes back unchanged.
// Absent and empty values return before the first character is read.
std::optional<std::string> expand(const std::optional<std::string>& v, const fs::path& root) {
    if (!v || v->empty() || (*v)[0] != '@') return v;
    return root.string() + v->substr(1);
}

}  // namespace

TEST_F(FolderEnvironment, FoldersFollowTheEnvironment) {
    const std::nullopt_t unset = std::nullopt;
    const FolderCase cases[] = {
        {"both Windows variables", "@/Roaming", "@/Local", "@/xdg-config", "@/xdg-cache",
         "@/Roaming/velkinSVG", "@/Local/velkinSVG/inbox"},
        // LOCALAPPDATA absent: the inbox follows APPDATA, not the XDG cache.
        {"APPDATA only", "@/Roaming", unset, "@/xdg-config", "@/xdg-cache",
         "@/Roaming/velkinSVG", "@/Roaming/velkinSVG/inbox"},
        {"LOCALAPPDATA only", unset, "@/Local", "@/xdg-config", "@/xdg-cache",
         "@/xdg-config/velkinSVG", "@/Local/velkinSVG/inbox"},
        {"XDG variables", unset, unset, "@/xdg-config", "@/xdg-cache",
         "@/xdg-config/velkinSVG", "@/xdg-cache/velkinSVG/inbox"},
        {"nothing but HOME", unset, unset, unset, unset,
         "@/home/.config/velkinSVG", "@/home/.cache/velkinSVG/inbox"},
        // Empty or relative XDG values are ignored.
        {"empty XDG variables", unset, unset, "", "", "@/home/.config/velkinSVG", "@/home/.cache/velkinSVG/inbox"},
        {"relative XDG variables", unset, unset, "cfg", "cache",
         "@/home/.config/velkinSVG", "@/home/.cache/velkinSVG/inbox"},
        // Empty Windows variables are present: the path becomes relative.
        {"empty APPDATA", "", unset, "@/xdg-config", "@/xdg-cache", "velkinSVG", "velkinSVG/inbox"},
        {"empty LOCALAPPDATA", "@/Roaming", "", unset, unset, "@/Roaming/velkinSVG", "velkinSVG/inbox"},
        // Used as given: no expansion, no resolution, no separator conversion.
        {"values as given", "~/a/../b", R"(C:\Users\user1\AppData\Local)", unset, unset,
         "~/a/../b/velkinSVG", R"(C:\Users\user1\AppData\Local/velkinSVG/inbox)"},
    };
    // Some rows expect a path relative to the working directory, which may already hold such an
    // entry, so the check at the end compares with the state before the loop.
    const bool cwd_had_it = fs::exists("velkinSVG");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        set("APPDATA", expand(c.appdata, root_));
        set("LOCALAPPDATA", expand(c.localappdata, root_));
        set("XDG_CONFIG_HOME", expand(c.xdg_config, root_));
        set("XDG_CACHE_HOME", expand(c.xdg_cache, root_));
        set("HOME", (root_ / "home").string());
#ifdef _WIN32
        set("USERPROFILE", (root_ / "home").string());
        // Compared by their parts: a value is used as given, the names are joined with '\\'.
        EXPECT_EQ(app_dir("velkinSVG"), fs::path(*expand(c.app, root_)));
        EXPECT_EQ(inbox_dir("velkinSVG"), fs::path(*expand(c.inbox, root_)));
#else
        // The text is compared, not the path: path equality goes by elements and would take "a//b"
        // for "a/b", hiding a change to a value that must be used as given.
        EXPECT_EQ(app_dir("velkinSVG").native(), *expand(c.app, root_));
        EXPECT_EQ(inbox_dir("velkinSVG").native(), *expand(c.inbox, root_));
#endif
    }
    // Only computed: not one of these folders, nor any parent, was made.
    EXPECT_TRUE(fs::is_empty(root_));
    EXPECT_EQ(fs::exists("velkinSVG"), cwd_had_it);
}

// The expected home is looked up first, so a system without one skips the test before a variable
// is touched.
TEST_F(FolderEnvironment, WithoutHomeTheUsersEntryIsUsed) {
#ifdef _WIN32
    // Without USERPROFILE the profile folder the shell knows.
    wchar_t* known = nullptr;
    const bool found = ::SHGetKnownFolderPath(FOLDERID_Profile, 0, nullptr, &known) == S_OK && known && *known;
    // The path takes its own copy of the shell's string, which is freed on the next line whether
    // or not the call succeeded.
    const fs::path home = found ? fs::path(known) : fs::path();
    if (known) ::CoTaskMemFree(known);
    if (!found) GTEST_SKIP() << "the shell knows no profile folder";
    for (const char* v : kVariables) set(v, std::nullopt);
    EXPECT_EQ(app_dir("velkinSVG"), home / ".config/velkinSVG");
    EXPECT_EQ(inbox_dir("velkinSVG"), home / ".cache/velkinSVG/inbox");
    set("USERPROFILE", "");
    EXPECT_EQ(app_dir("velkinSVG"), home / ".config/velkinSVG");
#else
    const struct passwd* pw = ::getpwuid(::geteuid());
    if (!pw || !pw->pw_dir || !*pw->pw_dir) GTEST_SKIP() << "no password entry for this user";
    // Copied out of the entry, because a later getpwuid call may overwrite the storage that pw
    // points to.
    const fs::path home = pw->pw_dir;
    // The XDG and Windows variables have to go too, since they take precedence over the home
    // folder.
    for (const char* v : kVariables) ::unsetenv(v);
    EXPECT_EQ(app_dir("velkinSVG"), home / ".config/velkinSVG");
    EXPECT_EQ(inbox_dir("velkinSVG"), home / ".cache/velkinSVG/inbox");
    // An empty HOME is no home either.
    ::setenv("HOME", "", 1);
    EXPECT_EQ(app_dir("velkinSVG"), home / ".config/velkinSVG");
#endif
}
