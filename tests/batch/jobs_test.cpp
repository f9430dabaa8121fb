/*
 * Checks how given paths become conversion jobs. Names are judged by suffix, files and folders
 * expand into pictures that carry the root they were found under, and the planner turns root and
 * path into an output path or skips the picture. Cases that need files lay them out by relative
 * paths, so the TempDir has to come before the first touch. Lists are compared whole, which makes
 * their order part of the check.
 */
#include "batch/jobs.h"

#include <gtest/gtest.h>

#include "core/errors.h"
#include "tmpdir.h"

namespace fs = std::filesystem;
using namespace velkin::batch;
using velkin::batch::testing::TempDir;
using velkin::batch::testing::make_link;
using velkin::batch::testing::NO_LINKS;
using velkin::batch::testing::touch;

namespace {

// Separators come out as '/' on Windows too, so one expected list serves every system.
std::vector<std::string> srcs(const std::vector<FoundImage>& found) {
    std::vector<std::string> out;
    for (const auto& f : found) out.push_back(f.src.generic_string());
    return out;
}

std::vector<std::string> dsts(const Plan& plan) {
    std::vector<std::string> out;
    for (const auto& j : plan.jobs) out.push_back(j.dst.generic_string());
    return out;
}

}  // namespace

// The last suffix decides, in either case: "scan.tar.png" counts, "a.png.txt" does not. A lone
// ".png" is a name without a suffix, while "..webp" has the stem "." and the suffix ".webp".
TEST(ImageNames, SuffixRule) {
    struct Case {
        const char* name;
        bool picture;
    } cases[] = {{"Logo.PNG", true}, {"scan.tar.png", true}, {".png", false}, {"png.", false},
                 {"a.jpeg", true},   {"a.TIFF", true},       {"notes.txt", false}, {"a.png.txt", false},
                 {"gif", false},     {"..webp", true}};
    for (const auto& c : cases) EXPECT_EQ(is_image_name(c.name), c.picture) << c.name;
}

TEST(FindImages, NamedFilesKeepOrderAndParent) {
    TempDir t;
    touch("x/Logo.PNG");
    touch("x/notes.txt");
    touch("b.gif");
    // The text file and the missing file drop out without an error, and b.gif, named twice, stays
    // twice.
    auto found = find_images({"b.gif", "x/notes.txt", "missing.png", "x/Logo.PNG", "b.gif"});
    ASSERT_EQ(found.size(), 3u);
    EXPECT_EQ(found[0], (FoundImage{"b.gif", ""}));
    EXPECT_EQ(found[1], (FoundImage{"x/Logo.PNG", "x"}));
    EXPECT_EQ(found[2], (FoundImage{"b.gif", ""}));
}

TEST(FindImages, FolderListingInPathOrder) {
    TempDir t;
    for (const char* n : {"b.png", "A.png", "a10.png", "a2.png", "z.txt"}) touch(fs::path("in") / n);
    fs::create_directories("in/sub.png");  // a folder with a picture's name is no picture
    touch("in/sub/deep.png");
    // Case is ignored and digits compare as characters: '.' sorts before '1', so A.png leads, and
    // '1' before '2' puts a10 ahead of a2.
    EXPECT_EQ(srcs(find_images({"in"})),
              (std::vector<std::string>{"in/A.png", "in/a10.png", "in/a2.png", "in/b.png"}));
}

TEST(FindImages, RecursiveSortsSubfolderBeforeItsNamesakeFile) {
    TempDir t;
    touch("in/b.png");
    touch("in/a/c.png");
    touch("in/a.png");
    auto found = find_images({"in"}, true);
    // Compared component by component, "a" is less than "a.png". As plain text '.' sorts before
    // '/', and in/a.png would come first.
    EXPECT_EQ(srcs(found), (std::vector<std::string>{"in/a/c.png", "in/a.png", "in/b.png"}));
    for (const auto& f : found) EXPECT_EQ(f.root, fs::path("in"));
    Plan plan = plan_jobs(found, "out");
    EXPECT_EQ(dsts(plan), (std::vector<std::string>{"out/a/c.svg", "out/a.svg", "out/b.svg"}));
}

TEST(FindImages, LinkedFoldersAreNotEntered) {
    TempDir t;
    touch("elsewhere/e.png");
    touch("in/a.png");
    if (!make_link(t.path() / "elsewhere", "in/link")) GTEST_SKIP() << NO_LINKS;
    make_link(t.path() / "elsewhere/e.png", "in/f.png", false);  // a linked file counts
    EXPECT_EQ(srcs(find_images({"in"}, true)), (std::vector<std::string>{"in/a.png", "in/f.png"}));
}

TEST(PlanJobs, ClashesStayDistinct) {
    TempDir t;
    touch("in/Icon.png");
    touch("in/icon.webp");
    touch("in/a.jpg");
    touch("in/a.png");
    // The same folder twice, plus a picture whose own second name collides.
    auto found = find_images({"in", "in"});
    Plan plan = plan_jobs(found, "out");
    // In path order a.jpg takes a.svg, so a.png keeps its suffix as a.png.svg; icon.webp does the
    // same because icon.svg differs from Icon.svg only in case. On the second round a.jpg finds
    // a.jpg.svg free, but a.png has lost both names and gets the number 2.
    EXPECT_EQ(dsts(plan), (std::vector<std::string>{"out/a.svg", "out/a.png.svg", "out/Icon.svg",
                                                     "out/icon.webp.svg", "out/a.jpg.svg", "out/a.png_2.svg",
                                                     "out/Icon.png.svg", "out/icon.webp_2.svg"}));
    // Names that differ only in case would be one file on a case-insensitive file system.
    std::set<std::string> lower;
    for (const auto& d : dsts(plan)) lower.insert(detail::lower_text(d));
    EXPECT_EQ(lower.size(), plan.jobs.size());
}

TEST(PlanJobs, SkipRuleFollowsRequestedFormats) {
    TempDir t;
    touch("in/x.png");
    touch("in/y.png");
    touch("out/x.eps");
    touch("out/y.jpg");
    auto found = find_images({"in"});
    // One existing output in a requested format is enough to skip: x.eps counts once EPS is asked
    // for, though x.svg is absent. y.jpg has no effect, as no case here asks for JPG.
    struct Case {
        std::vector<std::string> formats;
        bool overwrite;
        std::vector<std::string> skipped;
    } cases[] = {
        {{"svg"}, false, {}},
        {{"svg", "eps"}, false, {"in/x.png"}},
        {{"svg", "eps"}, true, {}},
    };
    for (const auto& c : cases) {
        Plan plan = plan_jobs(found, "out", c.overwrite, c.formats);
        std::vector<std::string> skipped;
        for (const auto& s : plan.skipped) skipped.push_back(s.generic_string());
        EXPECT_EQ(skipped, c.skipped);
        EXPECT_EQ(plan.jobs.size() + plan.skipped.size(), 2u);
    }
}

TEST(PlanJobs, SkippedPictureKeepsItsName) {
    TempDir t;
    touch("in/a.png");
    touch("in/a.webp");
    touch("out/a.svg");
    // a.png is skipped but still claims out/a.svg. Otherwise a.webp would be given that name, find
    // the file there and be skipped as well.
    Plan plan = plan_jobs(find_images({"in"}), "out");
    ASSERT_EQ(plan.skipped.size(), 1u);
    EXPECT_EQ(plan.skipped[0], fs::path("in/a.png"));
    EXPECT_EQ(dsts(plan), (std::vector<std::string>{"out/a.webp.svg"}));
}

TEST(PlanJobs, PictureOutsideItsRootLandsInOutput) {
    // r.png lies outside its root, so only its file name is kept. For C.PNG the root differs from
    // its folder in case alone, and out/C.svg is right whether or not the two count as the same.
    Plan plan = plan_jobs({{"/p/q/r.png", "/elsewhere"}, {"Sub/C.PNG", "sub"}}, "out");
    EXPECT_EQ(dsts(plan), (std::vector<std::string>{"out/r.svg", "out/C.svg"}));
}

TEST(PlanJobs, JpgBesideSourcesIsRefused) {
    TempDir t;
    touch("in/x.png");
    touch("in/x.svg");  // existing output: the refusal still comes first
    auto found = find_images({"in"});
    try {
        plan_jobs(found, "in", false, {"svg", "jpg"});
        FAIL() << "no refusal";
    } catch (const velkin::core::ValueError& e) {
        EXPECT_STREQ(e.what(),
                     "JPG pratinjau tidak bisa disimpan di folder gambar sumber (in). Pilih folder output di luar "
                     "folder gambar.");
    }
    EXPECT_NO_THROW(plan_jobs(found, "in", false, {"svg"}));
    EXPECT_NO_THROW(plan_jobs(found, "out", false, {"svg", "jpg"}));
}

TEST(PreviewsRefused, SameFolderOrBelowWhenRecursive) {
    TempDir t;
    touch("in/x.png");
    fs::create_directories("in/sub");
    const bool linked = make_link(t.path() / "in", "link");
    // Case and links are seen through, and "in/new/deeper" need not exist. A subfolder is refused
    // only when the search would enter it, and "inx" merely starts with the same letters.
    struct Case {
        const char* output;
        bool recursive;
        bool refused;
    } cases[] = {{"in", false, true},     {"IN", false, true},     {"link", false, true},
                 {"in/sub", false, false}, {"in/sub", true, true},  {"in/new/deeper", true, true},
                 {"out", true, false},     {"inx", true, false}};
    for (const auto& c : cases) {
        if (!linked && std::string(c.output) == "link") continue;  // Windows without the link privilege
        auto r = previews_refused({t.path() / "in"}, c.output, c.recursive);
        EXPECT_EQ(r.has_value(), c.refused) << c.output;
        if (r) {
            EXPECT_NE(r->find(std::string("(") + c.output + ")"), std::string::npos);
        }
    }
    // A named file stands for its folder, also when it does not exist.
    EXPECT_TRUE(previews_refused({"in/none.png"}, "in").has_value());
}

TEST(Inside, WholeComponents) {
    EXPECT_TRUE(_inside("/a/b", "/a/b"));
    EXPECT_TRUE(_inside("/a/b/c/d", "/a/b"));
    // A shared text prefix is not enough: "/a/bc" begins with "/a/b" but is its sibling.
    EXPECT_FALSE(_inside("/a/bc", "/a/b"));
    EXPECT_FALSE(_inside("/a", "/a/b"));
    EXPECT_TRUE(_inside("/a/b", "/"));
}

TEST(PathOrder, ComponentsCaseFolded) {
    using detail::path_less;
    EXPECT_TRUE(path_less("in/a/z.png", "in/a.png"));
    EXPECT_TRUE(path_less("in/A10.png", "in/a2.png"));
    EXPECT_TRUE(path_less("in/a", "in/a/b"));
    // Equal but for case means that neither is less, as a strict order requires.
    EXPECT_FALSE(path_less("in/B.png", "in/b.png"));
    EXPECT_TRUE(detail::path_equal("out/Sub/A.svg", "out/sub/a.svg"));
    EXPECT_FALSE(detail::path_equal("out/sub/a.svg", "out/a.svg"));
    EXPECT_EQ(detail::lower_text("\xC3\x84rger \xD0\x96"), "\xC3\xA4rger \xD0\xB6");
    EXPECT_EQ(detail::lower_text("bad\xFF\xC3"), "bad\xFF\xC3");
    // Lowering can change the length: U+0130 takes two bytes and becomes "i" plus U+0307, three
    // bytes.
    EXPECT_EQ(detail::lower_text("\xC4\xB0\xC5\xB8"), "i\xCC\x87\xC3\xBF");
}
