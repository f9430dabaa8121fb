/*
 * Checks the CSV log of batch results on real files: write_log gets relative folders, the file it
 * leaves is read back and compared line by line, and detail::log_row is checked alone for its
 * quoting. Results come from good(), or from a JobResult left mostly at its defaults to stand for
 * a failure.
 */
#include "batch/convlog.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "tmpdir.h"

namespace fs = std::filesystem;
using namespace velkin::batch;
using velkin::batch::testing::TempDir;

namespace {

// Binary mode keeps Windows from turning CR LF into LF, which would hide a stray carriage return
// from the check below.
std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

JobResult good(const std::string& src, double seconds) {
    JobResult r;
    r.src = src;
    r.dst = "out/" + src + ".svg";
    r.ok = true;
    r.message = "ok";
    r.seconds = seconds;
    r.paths = 3;
    r.anchors = 40;
    r.colors = 2;
    r.tips = std::vector<std::string>{};
    return r;
}

}  // namespace

TEST(WriteLog, NothingForNoResults) {
    TempDir t;
    EXPECT_FALSE(write_log("deep/out", {}).has_value());
    EXPECT_FALSE(fs::exists("deep"));
}

TEST(WriteLog, HeaderOnceRowsAppendedSharedStamp) {
    TempDir t;
    auto log = write_log("a/b/out", {good("x.png", 1.239), good("y.png", 12.5)});
    ASSERT_TRUE(log.has_value());
    EXPECT_EQ(*log, fs::path("a/b/out") / "ardel_svg_log.csv");
    JobResult bad;
    bad.src = "z.png";
    bad.dst = "out/z.svg";
    bad.message = "ValueError: bad";
    // This call meets an existing file and must append: one header and three rows make the four
    // lines expected below.
    write_log("a/b/out", {bad});

    std::string text = slurp(*log);
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(text.back(), '\n');
    EXPECT_EQ(text.find('\r'), std::string::npos);
    EXPECT_EQ(lines[0], "time,status,source,svg,seconds,paths,anchors,colors,message");
    // "YYYY-MM-DD HH:MM:SS," with digits everywhere else.
    const std::string shape = "dddd-dd-dd dd:dd:dd,";
    for (std::size_t i = 1; i < 4; ++i) {
        ASSERT_GE(lines[i].size(), shape.size());
        for (std::size_t k = 0; k < shape.size(); ++k) {
            if (shape[k] == 'd')
                EXPECT_TRUE(lines[i][k] >= '0' && lines[i][k] <= '9') << lines[i];
            else
                EXPECT_EQ(lines[i][k], shape[k]) << lines[i];
        }
    }
    // The first 19 characters are the stamp without its comma. Row 3 is left out because its
    // separate call may fall in a later second.
    EXPECT_EQ(lines[1].substr(0, 19), lines[2].substr(0, 19));
    EXPECT_EQ(lines[1].substr(19), ",ok,\"x.png\",\"out/x.png.svg\",1.24,3,40,2,\"ok\"");
    EXPECT_EQ(lines[2].substr(19), ",ok,\"y.png\",\"out/y.png.svg\",12.50,3,40,2,\"ok\"");
    EXPECT_EQ(lines[3].substr(19), ",error,\"z.png\",\"out/z.svg\",0.00,0,0,0,\"ValueError: bad\"");
}

TEST(WriteLog, ExistingEmptyFileGetsNoHeader) {
    TempDir t;
    fs::create_directories("out");
    // The header depends on the file's existence, not on its size: an empty file already there
    // gets rows alone.
    std::ofstream("out/ardel_svg_log.csv").close();
    write_log("out", {good("x.png", 0)});
    EXPECT_EQ(slurp("out/ardel_svg_log.csv").find("time,status"), std::string::npos);
}

TEST(LogRow, QuotingOfPathsAndMessage) {
    JobResult r;
    r.src = "say \"hi\".png";
    r.dst = "out/a,\"b\".svg";
    r.message = "OSError: \"x\"\nline two\r";
    // Quotes in paths are doubled, while those in the message become single ones; its line feed
    // turns into a space and the carriage return stays.
    EXPECT_EQ(detail::log_row("T", r),
              "T,error,\"say \"\"hi\"\".png\",\"out/a,\"\"b\"\".svg\",0.00,0,0,0,\"OSError: 'x' line two\r\"");
}
