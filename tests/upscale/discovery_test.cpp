// Which pictures qualify for the doubling, the upscaler search and the
// once-per-process Vulkan loader probe.
#include "upscale/discovery.h"

#include <gtest/gtest.h>
#ifdef _WIN32
#include <windows.h>
#else
#include <dlfcn.h>
#include <unistd.h>
#endif

#include "fixtures.h"
#include "imageio/codec.h"

namespace velkin::upscale {
namespace {

using namespace fixture;

TEST(Needed, SizeOrientationAndUnreadableFiles) {
    TempTree t;
    const fs::path d = t.dir("pics");
    // The picture is blank, since only its size and orientation matter here. Arguments come as
    // width then height, while Image8 takes height first. Without a tag the PNG carries no
    // orientation at all.
    auto png = [&](const std::string& name, int w, int h, std::optional<std::pair<const char*, int>> tag = {}) {
        std::vector<std::uint8_t> bytes = imageio::encode_png(Image8(h, w, 3));
        if (tag && std::string(tag->first) == "exif") bytes = with_chunk(bytes, "eXIf", exif_orientation_block(tag->second));
        if (tag && std::string(tag->first) == "xmp") bytes = with_chunk(bytes, "iTXt", xmp_orientation_block(tag->second));
        write_file(d / name, bytes);
        return d / name;
    };
    // The limit is 2000 pixels per side, inclusive, and both sides must keep it: 2000 x 2000
    // qualifies, 2001 x 10 does not. Orientation 6 disqualifies even a small 800 x 600 picture,
    // while an explicit orientation 1 counts as upright.
    struct Case {
        fs::path path;
        bool want;
    } cases[] = {
        {png("a.png", 2000, 1500), true},
        {png("b.png", 2001, 10), false},
        {png("c.png", 2000, 2000), true},
        {png("d.png", 10, 2001), false},
        {png("e.png", 800, 600, std::pair{"exif", 6}), false},
        {png("f.png", 800, 600, std::pair{"exif", 1}), true},
        {png("g.png", 800, 600, std::pair{"xmp", 6}), false},  // turned only by its XMP packet
        {png("h.png", 800, 600, std::pair{"xmp", 1}), true},
    };
    // The fixtures carry what they claim.
    ASSERT_EQ(imageio::read_header(d / "e.png").orientation, 6);
    ASSERT_EQ(imageio::read_header(d / "g.png").orientation, 6);
    for (const Case& c : cases) EXPECT_EQ(needed(c.path), c.want) << c.path;

    // Files that cannot be decoded, a missing path and a folder must all yield false and not an
    // exception, which would fail the test.
    write_file(d / "text.png", {'n', 'o', 't', ' ', 'a', ' ', 'p', 'n', 'g'});
    write_file(d / "empty.png", {});
    EXPECT_FALSE(needed(d / "text.png"));
    EXPECT_FALSE(needed(d / "empty.png"));
    EXPECT_FALSE(needed(d / "missing.png"));
    EXPECT_FALSE(needed(d));  // a folder
}

TEST(UpscalerSearch, ModuleFolderFirstThenTheVariableAsGiven) {
    TempTree t;
    const fs::path app = t.dir("app");
    // Moves the module folder lookup into the temporary tree, so an upscaler installed beside the
    // test binary cannot influence the results.
    ScopedExeFolder exe_folder(app);
    const fs::path ai = app / "ardel_svg" / "ai";
    const fs::path other = t.root / "other";
    // Clears a value inherited from the caller's environment. The inner ScopedEnv objects save
    // this unset state and return to it when their blocks end.
    ScopedEnv unset("VELKIN_UPSCALER", std::nullopt);
    EXPECT_EQ(_exe(), std::nullopt);

    // The current folder is never searched, even when it qualifies.
    const fs::path cwd = fs::current_path();
    const fs::path here = t.root / "here";
    install_upscaler(here);
    fs::current_path(here);
    EXPECT_EQ(_exe(), std::nullopt);
    {
        // The current folder is still `here`, which qualifies, so a value taken to mean the
        // current folder would show up as a hit.
        ScopedEnv empty("VELKIN_UPSCALER", std::string());
        EXPECT_EQ(_exe(), std::nullopt);
    }
    fs::current_path(cwd);

    const fs::path other_program = install_upscaler(other);
    {
        ScopedEnv env("VELKIN_UPSCALER", other.string());
        EXPECT_EQ(_exe(), other_program);
        // The program without "models" in the module folder does not qualify:
        // the search goes on to the variable's folder.
        install_upscaler(ai, false);
        EXPECT_EQ(_exe(), other_program);
        // The program is already in place, so this folder alone completes the module folder.
        fs::create_directories(ai / "models");
        EXPECT_EQ(_exe(), ai / PROGRAM);  // both qualify: the module folder wins
    }
    // With the module folder gone, only the variable can supply a result below.
    fs::remove_all(ai);
    {
        // Quotes are kept as part of the path, so they name a folder that does not exist.
        ScopedEnv quoted("VELKIN_UPSCALER", "\"" + other.string() + "\"");
        EXPECT_EQ(_exe(), std::nullopt);
        // The value has to name the folder; the path of the program itself finds nothing.
        ScopedEnv file("VELKIN_UPSCALER", other_program.string());
        EXPECT_EQ(_exe(), std::nullopt);
    }
    {
        // A relative value is relative to the current folder.
        fs::current_path(t.root);
        ScopedEnv rel("VELKIN_UPSCALER", "other");
        const std::optional<fs::path> got = _exe();
        fs::current_path(cwd);
        // The result stays relative and is not made absolute.
        EXPECT_EQ(got, fs::path("other") / PROGRAM);
    }
}

// A global, because the probe takes no arguments through which it could report its calls.
int counted_runs = 0;
bool counting_absent() {
    ++counted_runs;
    return false;
}

TEST(VulkanProbe, AnsweredOncePerProcessAndGatesTheProgram) {
    TempTree t;
    const fs::path app = t.dir("app");
    ScopedExeFolder exe_folder(app);
    ScopedEnv unset("VELKIN_UPSCALER", std::nullopt);
    const fs::path program = install_upscaler(app / "ardel_svg" / "ai");
    ASSERT_EQ(_exe(), program);
    {
        ScopedProbe absent(counting_absent);
        counted_runs = 0;
        EXPECT_EQ(_program(), std::nullopt);
        EXPECT_EQ(_program(), std::nullopt);
        EXPECT_FALSE(available());
        EXPECT_FALSE(_vulkan_present());
        // Four queries through three functions share one remembered answer, and that answer is
        // negative: a false result must not trigger another run.
        EXPECT_EQ(counted_runs, 1);
    }
    {
        // Installing a probe has to discard the remembered answer, or the false from the block
        // above would persist.
        ScopedProbe present(probe_present);
        EXPECT_EQ(_program(), program);
        EXPECT_TRUE(available());
        fs::remove_all(app / "ardel_svg");  // the search is repeated every call
        EXPECT_EQ(_program(), std::nullopt);
        EXPECT_FALSE(available());
    }
    EXPECT_FALSE(_has_ncnn());
}

TEST(VulkanProbe, TheRealProbeLoadsTheLoaderOnce) {
    ScopedProbe real(nullptr);
    // Compared as a difference, since earlier tests in the same process may already have run the
    // real probe.
    const int before = detail::vulkan_probe_runs();
    const bool first = _vulkan_present();
    EXPECT_EQ(_vulkan_present(), first);
    EXPECT_EQ(detail::vulkan_probe_runs(), before + 1);
#ifdef _WIN32
    // Loading the library independently gives the expected answer, so the test holds on machines
    // with and without Vulkan.
    HMODULE h = ::LoadLibraryW(L"vulkan-1.dll");
    EXPECT_EQ(first, h != nullptr);
    if (h) ::FreeLibrary(h);
#else
    void* h = ::dlopen("libvulkan.so.1", RTLD_NOW | RTLD_LOCAL);
    EXPECT_EQ(first, h != nullptr);
    if (h) ::dlclose(h);
#endif
}

}  // namespace
}  // namespace velkin::upscale
