// End-to-end runs of the velkinsvg executable built beside this test program:
// batch conversion of a folder with good and bad pictures, companion files,
// icon-sheet splitting and the watch folder. Every picture is drawn here.

#ifndef _WIN32
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../support/portable.h"
#include "batch/convlog.h"
#include "imageio/encode.h"
#include "raster/image.h"

namespace velkin::cli {
namespace {

namespace fs = std::filesystem;
using Picture = raster::Image<std::uint8_t>;

// Channels run from 0 to 255, since paint() narrows them to 8 bits. They are held as int so that
// near() can take signed differences.
struct Rgb {
    int r, g, b;
};

// ---------------------------------------------------------------- drawing

// Paints every pixel whose centre satisfies `inside` with `colour`.
void paint(Picture& pic, Rgb colour, const std::function<bool(double, double)>& inside) {
    // Every shape scans the whole picture, and later shapes overwrite earlier ones. Testing the
    // centre, half a pixel in from the corner, gives hard edges without blended colours.
    for (int y = 0; y < pic.height(); ++y)
        for (int x = 0; x < pic.width(); ++x)
            if (inside(x + 0.5, y + 0.5)) {
                // Pixels are addressed row first, then column, then channel.
                pic(y, x, 0) = (std::uint8_t)colour.r;
                pic(y, x, 1) = (std::uint8_t)colour.g;
                pic(y, x, 2) = (std::uint8_t)colour.b;
            }
}

// The parameters are width then height, but the image constructor takes height first.
Picture canvas(int w, int h, Rgb bg = {255, 255, 255}) {
    Picture pic(h, w, 3);
    // A test that accepts every point fills the background.
    paint(pic, bg, [](double, double) { return true; });
    return pic;
}

void disc(Picture& pic, double cx, double cy, double r, Rgb colour) {
    // Compares squared distances, which avoids a root; points exactly on the circle count as
    // inside.
    paint(pic, colour, [=](double x, double y) { return (x - cx) * (x - cx) + (y - cy) * (y - cy) <= r * r; });
}

// A square of half side `half` whose corners are rounded with radius `rad`.
void rounded_square(Picture& pic, double cx, double cy, double half, double rad, Rgb colour) {
    // dx and dy measure how far a point lies beyond the straight part of each side, and are 0
    // along it. With half 18 and rad 6 the straight part ends at 12: an offset of (17.5, 10) gives
    // dx 5.5 and dy 0, and 30.25 is within 36, so it is painted. An offset of (17.5, 17.5) gives
    // 60.5 and falls in the cut corner.
    paint(pic, colour, [=](double x, double y) {
        const double dx = std::max(std::abs(x - cx) - (half - rad), 0.0);
        const double dy = std::max(std::abs(y - cy) - (half - rad), 0.0);
        return std::abs(x - cx) <= half && std::abs(y - cy) <= half && dx * dx + dy * dy <= rad * rad;
    });
}

// An upward triangle with its base `base` wide and its apex `height` above.
void triangle(Picture& pic, double cx, double cy, double base, double height, Rgb colour) {
    // cy is the middle of the height, not the centre of mass, so the triangle's box is centred on
    // (cx, cy).
    const double top = cy - height / 2, bottom = cy + height / 2;
    paint(pic, colour, [=](double x, double y) {
        if (y < top || y > bottom) return false;
        // Half the width grows evenly from 0 at the apex to base / 2 at the bottom. For base 64
        // and height 52, a point 26 below the apex gets 16.
        const double half = base / 2 * (y - top) / height;
        return std::abs(x - cx) <= half;
    });
}

// A small two-colour picture; `variant` moves the shapes a little.
Picture simple_picture(int variant = 0) {
    // The shapes must stay apart for the variants in use. Variant 2 puts the disc's right edge at
    // 46 + 22 = 68 and the square's left edge at 70; variant 3 would make them touch.
    Picture pic = canvas(120, 90);
    disc(pic, 38 + variant * 4, 45, 22, {210, 40, 40});
    rounded_square(pic, 88, 45 - variant * 3, 18, 6, {30, 70, 200});
    return pic;
}

// The string is a plain byte container here. Building it from iterators keeps zero bytes, which
// PNG data contains.
std::string png_bytes(const Picture& pic) {
    const std::vector<std::uint8_t> bytes = imageio::encode_png(pic);
    return std::string(bytes.begin(), bytes.end());
}

// ---------------------------------------------------------------- files

std::string read_text(const fs::path& p) {
    // Binary mode keeps the bytes unchanged on every platform, which matters for EPS, JPG and PNG
    // content. A file that cannot be opened gives an empty string, so callers check the content.
    std::ifstream f(p, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// A final newline adds no empty line, so the size equals the number of written lines; text without
// a final newline still counts its last line.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// Searching from position 0 backwards looks at the start alone instead of scanning the whole
// string.
bool starts_with(const std::string& s, const std::string& head) { return s.rfind(head, 0) == 0; }

// The search resumes one character after each hit, so overlapping matches would be counted too.
int count_of(const std::string& text, const std::string& piece) {
    int n = 0;
    for (std::size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++n;
    return n;
}

// The artboard (width, height) of an SVG written by the program, or (0, 0).
std::array<double, 2> view_box(const std::string& svg) {
    // The key includes the origin, so an artboard that does not start at 0 0 is reported as (0,
    // 0), just like a missing one. Tests therefore check for a size above 0 before dividing by it.
    const std::string key = "viewBox=\"0 0 ";
    const std::size_t at = svg.find(key);
    if (at == std::string::npos) return {0, 0};
    // 64 characters leave room for the two numbers without copying the rest of the SVG.
    std::istringstream in(svg.substr(at + key.size(), 64));
    double w = 0, h = 0;
    in >> w >> h;
    return {w, h};
}

// Every fill colour of the SVG's style classes.
std::vector<Rgb> fills(const std::string& svg) {
    // Repeated colours are kept, in the order they appear in the text.
    std::vector<Rgb> out;
    const std::string key = "fill:#";
    for (std::size_t at = svg.find(key); at != std::string::npos; at = svg.find(key, at + 1)) {
        const std::string hex = svg.substr(at + key.size(), 6);
        const unsigned long v = std::strtoul(hex.c_str(), nullptr, 16);
        // The shift binds tighter than the mask: 1E46C8 gives 30, 70 and 200.
        out.push_back({int(v >> 16 & 0xFF), int(v >> 8 & 0xFF), int(v & 0xFF)});
    }
    return out;
}

// Each channel is compared on its own, leaving room for small colour shifts in tracing. The icon
// colours differ from one another by at least 110 in some channel, so a fill cannot match two of
// them.
bool near(Rgb a, Rgb b, int tol = 24) {
    return std::abs(a.r - b.r) <= tol && std::abs(a.g - b.g) <= tol && std::abs(a.b - b.b) <= tol;
}

// ---------------------------------------------------------------- fixture

class EndToEnd : public ::testing::Test {
protected:
    // Finds the executable beside the test program and makes a fresh folder for each test. A skip
    // here also skips the test body, while TearDown still runs.
    void SetUp() override {
#ifdef _WIN32
        exe_ = test_support::beside_this_program("velkinsvg");
        if (!fs::exists(exe_)) GTEST_SKIP() << "velkinsvg.exe is not built";
        dir_ = test_support::make_temp_folder("velkin_e2e");
#else
        char buf[4096];
        // readlink adds no terminating zero, so one byte of the buffer is kept free for it. It
        // returns -1 on failure, which must be caught before n is used as an index.
        const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
        ASSERT_GT(n, 0);
        buf[n] = '\0';
        exe_ = fs::path(buf).parent_path() / "velkinsvg";
        if (!fs::exists(exe_)) GTEST_SKIP() << "velkinsvg is not built";
        // mkdtemp replaces the X characters in place, so the template has to be a writable string;
        // afterwards it holds the real path.
        std::string tmpl = (fs::temp_directory_path() / "velkin_e2e_XXXXXX").string();
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        dir_ = tmpl;
#endif
    }
    void TearDown() override {
        // dir_ is still empty when SetUp stopped before creating the folder.
        if (!dir_.empty()) fs::remove_all(dir_);
    }

    // Runs the executable in dir_ with `args` (shell words); returns the exit
    // status (-1 when it did not exit) and stores standard output and error.
    int exec(const std::string& args) {
        // The log lives in the working folder for the length of the run and is removed once read,
        // so later checks of the folder do not meet it.
        const fs::path log = dir_ / "run.txt";
#ifdef _WIN32
        const int st = test_support::run_program(exe_, test_support::words(args), dir_, log);
        out_ = read_text(log);
        fs::remove(log);
        return st;
#else
        // The paths are quoted because they may hold blanks, while args stays bare so that the
        // shell splits it into words. Standard error is redirected after standard output, so both
        // land in the same file.
        const std::string cmd =
            "cd '" + dir_.string() + "' && '" + exe_.string() + "' " + args + " >'" + log.string() + "' 2>&1";
        const int st = std::system(cmd.c_str());
        out_ = read_text(log);
        fs::remove(log);
        // system() returns a wait status, not an exit code, so the code has to be unpacked, and it
        // is meaningful for a normal exit alone.
        return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
#endif
    }

    void write(const fs::path& rel, const std::string& bytes) {
        fs::create_directories((dir_ / rel).parent_path());
        // The temporary stream is destroyed at the end of the statement, so the file is complete
        // and closed before any program reads it.
        std::ofstream(dir_ / rel, std::ios::binary) << bytes;
    }

    // The lines of the last run's output that start with `head` after the
    // "[done/total]" counter.
    std::vector<std::string> progress(const std::string& head) const {
        std::vector<std::string> out;
        for (const std::string& line : lines_of(out_)) {
            const std::size_t close = line.find("] ");
            // The 2 skips the bracket and the blank after it. Lines without a counter, such as the
            // summary, are passed over.
            if (starts_with(line, "[") && close != std::string::npos && line.compare(close + 2, head.size(), head) == 0)
                out.push_back(line.substr(close + 2 + head.size()));
        }
        return out;
    }

    fs::path exe_, dir_;
    // Replaced by each exec() call. The watch test starts its program another way and reads its
    // own log instead.
    std::string out_;
};

// Three runs share one folder and build on each other: a first conversion, a repeat that skips
// finished pictures, and a forced repeat. The order matters, because the log row count at the end
// adds up all three.
TEST_F(EndToEnd, FolderWithGoodAndBadPictures) {
    write("in/a.png", png_bytes(simple_picture(0)));
    write("in/sub/b.png", png_bytes(simple_picture(1)));
    write("in/empty.png", "");
    write("in/notes.png", "shopping list\nmilk\n");
    const std::string whole = png_bytes(simple_picture(2));
    // Half of a real PNG still begins with a valid signature, so this file fails later, in its
    // data, unlike the empty file and the text file.
    write("in/broken.png", whole.substr(0, whole.size() / 2));

    // Status 1 is expected because three of the five pictures fail, even though the other two are
    // converted.
    ASSERT_EQ(exec("convert in -o out -r -w 4"), 1) << out_;
    EXPECT_NE(out_.find("Mengonversi 5 gambar dengan 4 proses paralel -> out\n"), std::string::npos) << out_;
    EXPECT_EQ(progress("OK    ").size(), 2u) << out_;
    const std::vector<std::string> failed = progress("GAGAL ");
    ASSERT_EQ(failed.size(), 3u) << out_;
    for (const std::string name : {"empty.png", "notes.png", "broken.png"}) {
        int lines = 0;
        for (const std::string& f : failed) {
            // Requires the colon right after the name, so what follows is the message.
            if (!starts_with(f, name + ": ")) continue;
            ++lines;
            // A message of its own: an error kind and some words, on one line.
            const std::string message = f.substr(name.size() + 2);
            EXPECT_GE(message.size(), 10u) << f;
            EXPECT_NE(message.find("Error: "), std::string::npos) << f;
        }
        // Exactly one line per bad file: neither lost nor reported twice.
        EXPECT_EQ(lines, 1) << name << "\n" << out_;
    }
    EXPECT_NE(out_.find("\nSelesai: 2 berhasil, 3 gagal, 0 dilewati.\n"), std::string::npos) << out_;

    for (const fs::path rel : {"out/a.svg", "out/sub/b.svg"}) {
        const std::string svg = read_text(dir_ / rel);
        EXPECT_TRUE(starts_with(svg, "<?xml")) << rel;
        EXPECT_NE(svg.find("</svg>"), std::string::npos) << rel;
        // view_box gives 0 when no artboard is found, so this also proves that there is one.
        EXPECT_GT(view_box(svg)[0], 0) << rel;
    }
    for (const char* bad : {"out/empty.svg", "out/notes.svg", "out/broken.svg", "out/b.svg"})
        EXPECT_FALSE(fs::exists(dir_ / bad)) << bad;

    const std::vector<std::string> log = lines_of(read_text(dir_ / "out" / batch::LOG_NAME));
    // One header and one row for each of the five pictures.
    ASSERT_EQ(log.size(), 6u);
    EXPECT_EQ(log[0], batch::LOG_HEADER);
    int ok_rows = 0, error_rows = 0, mirrored = 0;
    for (std::size_t i = 1; i < log.size(); ++i) {
        // Each comparison adds 1 or 0. The separators around the status keep a match from coming
        // out of a longer word.
        ok_rows += log[i].find(",ok,") != std::string::npos;
        error_rows += log[i].find(",error,") != std::string::npos;
#ifdef _WIN32
        // The paths as Windows writes them.
        mirrored += log[i].find(",ok,\"in\\sub\\b.png\",\"out\\sub\\b.svg\",") != std::string::npos;
#else
        // The row must show the subfolder on both the source and the result side.
        mirrored += log[i].find(",ok,\"in/sub/b.png\",\"out/sub/b.svg\",") != std::string::npos;
#endif
    }
    EXPECT_EQ(ok_rows, 2) << read_text(dir_ / "out" / batch::LOG_NAME);
    EXPECT_EQ(error_rows, 3);
    EXPECT_EQ(mirrored, 1);

    // Again without --overwrite: both good pictures are skipped (their SVGs
    // stay untouched), the bad ones are tried again.
    write("out/a.svg", "<svg/>");
    // Still 1, since the three bad pictures have no result to skip and fail again.
    EXPECT_EQ(exec("convert in -o out -r -w 4"), 1) << out_;
    EXPECT_NE(out_.find("2 file dilewati karena hasilnya sudah ada (pakai --overwrite untuk mengulang).\n"),
              std::string::npos)
        << out_;
    EXPECT_TRUE(progress("OK    ").empty()) << out_;
    EXPECT_EQ(progress("GAGAL ").size(), 3u) << out_;
    EXPECT_NE(out_.find("Selesai: 0 berhasil, 3 gagal, 2 dilewati.\n"), std::string::npos) << out_;
    // The placeholder written above is still there, so the skipped picture was not converted
    // again.
    EXPECT_EQ(read_text(dir_ / "out/a.svg"), "<svg/>");

    // With --overwrite both are converted again.
    EXPECT_EQ(exec("convert in -o out -r -w 4 --overwrite"), 1) << out_;
    // Searches for the skip notice by two words, because the summary line contains "dilewati" even
    // when nothing was skipped.
    EXPECT_EQ(out_.find("dilewati karena"), std::string::npos) << out_;
    EXPECT_EQ(progress("OK    ").size(), 2u) << out_;
    EXPECT_NE(out_.find("Selesai: 2 berhasil, 3 gagal, 0 dilewati.\n"), std::string::npos) << out_;
    EXPECT_TRUE(starts_with(read_text(dir_ / "out/a.svg"), "<?xml"));
    // The second run adds 3 rows, not 5: skipped pictures get no row. The header is written once,
    // which makes 14 lines in total.
    EXPECT_EQ(lines_of(read_text(dir_ / "out" / batch::LOG_NAME)).size(), 1u + 5 + 3 + 5);  // appended
}

TEST_F(EndToEnd, EpsAndJpgBesideTheSvg) {
    write("in/pic.png", png_bytes(simple_picture()));
    ASSERT_EQ(exec("convert in/pic.png -o out --eps --jpg"), 0) << out_;
    EXPECT_NE(out_.find("] OK    pic.png -> pic.svg ("), std::string::npos) << out_;

    const std::string svg = read_text(dir_ / "out/pic.svg");
    EXPECT_TRUE(starts_with(svg, "<?xml")) << svg.substr(0, 80);
    // The EPS carries a TIFF preview behind the DOS binary header.
    const std::string eps = read_text(dir_ / "out/pic.eps");
    // The binary header is 30 bytes long. Stopping here keeps the checks below from reading a
    // missing or cut file.
    ASSERT_GE(eps.size(), 30u);
    EXPECT_EQ(eps.substr(0, 4), "\xC5\xD0\xD3\xC6");
    // The PostScript text starts behind the binary header, so it is searched for rather than
    // expected at the front.
    EXPECT_NE(eps.find("%!PS-Adobe-3.0 EPSF-3.0"), std::string::npos);
    const std::string jpg = read_text(dir_ / "out/pic.jpg");
    // A size below 2 would make the subtraction for the last two bytes wrap around.
    ASSERT_GE(jpg.size(), 4u);
    EXPECT_EQ(jpg.substr(0, 3), "\xFF\xD8\xFF");
    // A JPEG closes with its end marker, so this shows the file was written to its end.
    EXPECT_EQ(jpg.substr(jpg.size() - 2), "\xFF\xD9");
}

TEST_F(EndToEnd, IconSheetSplitsInReadingOrder) {
    // Six flat icons, two rows of three, 40 px apart; colours in reading order.
    const std::array<Rgb, 6> colours = {
        Rgb{220, 30, 30}, Rgb{30, 160, 60}, Rgb{30, 60, 210}, Rgb{240, 150, 20}, Rgb{140, 40, 180}, Rgb{20, 170, 170}};
    Picture sheet = canvas(300, 200);
    // The icons are drawn in reading order, so that colours[i], aspect[i] and the file numbered i
    // + 1 all belong to the same icon. Mixing the shapes lets the aspect check notice a swapped
    // artboard.
    disc(sheet, 50, 50, 30, colours[0]);
    rounded_square(sheet, 150, 50, 30, 8, colours[1]);
    triangle(sheet, 250, 50, 64, 52, colours[2]);
    triangle(sheet, 50, 150, 64, 52, colours[3]);
    disc(sheet, 150, 150, 30, colours[4]);
    rounded_square(sheet, 250, 150, 30, 8, colours[5]);
    // Width over height of each icon's artboard: the box grown by 6 % of its
    // longer side on every side. Discs and squares give squares; the
    // triangles' boxes are wider than tall (more so as the apex is rounded).
    const std::array<std::array<double, 2>, 6> aspect = {{{0.96, 1.04}, {0.96, 1.04}, {1.15, 1.35},
                                                          {1.15, 1.35}, {0.96, 1.04}, {0.96, 1.04}}};
    write("in/sheet.png", png_bytes(sheet));

    ASSERT_EQ(exec("convert in/sheet.png -o out --split-icons"), 0) << out_;
    EXPECT_NE(out_.find(", 6 ikon terpisah, "), std::string::npos) << out_;
    const std::array<double, 2> sheet_box = view_box(read_text(dir_ / "out/sheet.svg"));
    // The area is a divisor below, and it would be 0 if the sheet's SVG were missing.
    ASSERT_GT(sheet_box[0] * sheet_box[1], 0);

    const fs::path folder = dir_ / "out/sheet_ikon";
    int files = 0;
    // Counts SVG files alone, so other files in the folder do not matter.
    for (const auto& e : fs::directory_iterator(folder)) files += e.path().extension() == ".svg";
    EXPECT_EQ(files, 6);
    for (int i = 0; i < 6; ++i) {
        // File numbers start at 1 with two digits, so i = 0 is sheet_01.svg.
        const fs::path p = folder / ("sheet_0" + std::to_string(i + 1) + ".svg");
        SCOPED_TRACE(p.filename().string());
        const std::string svg = read_text(p);
        ASSERT_FALSE(svg.empty());
        const std::vector<Rgb> fs_ = fills(svg);
        // Without this, an SVG with no fills would pass the colour loop unchecked.
        ASSERT_FALSE(fs_.empty());
        for (const Rgb& f : fs_)
            EXPECT_TRUE(near(f, colours[i])) << f.r << "," << f.g << "," << f.b;
        const std::array<double, 2> vb = view_box(svg);
        ASSERT_GT(vb[1], 0);
        // Each icon's own artboard has the sheet's area and its icon's shape.
        EXPECT_NEAR(vb[0] * vb[1] / (sheet_box[0] * sheet_box[1]), 1.0, 0.01);
        // For a triangle box of 64 by 52 the margin is 0.06 * 64 = 3.84 on each side, giving 71.68
        // / 59.68, or about 1.20. A rounded apex lowers the height and raises the ratio, hence the
        // wider range above.
        EXPECT_GE(vb[0] / vb[1], aspect[i][0]);
        EXPECT_LE(vb[0] / vb[1], aspect[i][1]);
    }
}

TEST_F(EndToEnd, WatchConvertsAndMovesADroppedPicture) {
    // The watched folder exists before the program starts, and the rename below needs it as well.
    fs::create_directories(dir_ / "in");
    const fs::path log = dir_ / "watch.txt";
#ifdef _WIN32
    const pid_t pid = test_support::start_program(
        exe_, {"watch", "in", "-o", "out", "--done", "done", "--interval", "0.5"}, dir_, log);
#else
    // Pending output is written out before the fork, so the child does not inherit a copy of it in
    // its buffers.
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // Both output streams share this one open file, so they append to each other instead of
        // overwriting. The child then gets a process group of its own, so a Ctrl+C typed for the
        // test program does not reach it too.
        const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(fd, 1);
        ::dup2(fd, 2);
        ::setpgid(0, 0);
        // The arguments are relative, so the child must stand in dir_ first. _exit leaves without
        // running the test program's exit handlers in the child, and the codes 90 and 91 tell a
        // failed chdir from a failed exec.
        if (::chdir(dir_.c_str()) != 0) ::_exit(90);
        ::execl(exe_.c_str(), "velkinsvg", "watch", "in", "-o", "out", "--done", "done", "--interval", "0.5",
                (char*)nullptr);
        ::_exit(91);
    }
#endif
    // Written beside the folder, then renamed in whole.
    write("drop.png", png_bytes(simple_picture()));
    // A picture written straight into the folder could be picked up half finished. Both paths are
    // in dir_, so the rename stays on one file system.
    fs::rename(dir_ / "drop.png", dir_ / "in/pic.png");

    const fs::path svg = dir_ / "out/pic.svg", moved = dir_ / "done/pic.png";
    // Polls for up to 200 * 100 ms = 20 seconds and stops as soon as both files exist. It waits
    // for both because they appear at different moments.
    for (int i = 0; i < 200 && !(fs::exists(svg) && fs::exists(moved)); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(fs::exists(svg));
    EXPECT_TRUE(fs::exists(moved));
    EXPECT_FALSE(fs::exists(dir_ / "in/pic.png"));
    // The moved file must be the original byte for byte; encoding the same picture again gives the
    // bytes to compare with.
    EXPECT_EQ(read_text(moved), png_bytes(simple_picture()));

#ifdef _WIN32
    // A Ctrl+C on the console the watch took from us.
    if (!test_support::console_carries_ctrl_c() || !test_support::console_ctrl_c()) {
        // The watch would otherwise keep running after the skip and go on using the folder that
        // TearDown deletes.
        platform::send_signal(pid, platform::KILL_SIGNAL);
        platform::wait_for_exit(pid);
        GTEST_SKIP() << "no console to carry a Ctrl+C (Wine started without a terminal): the watch's stop is not seen";
    }
    const platform::ExitStatus st = platform::wait_for_exit(pid);
    const std::string text = read_text(log);
    EXPECT_EQ(st.code, 0) << text;
#else
    ::kill(pid, SIGINT);
    int st = 0;
    // Waits until the watch has ended, so the log read next is complete.
    ASSERT_EQ(::waitpid(pid, &st, 0), pid);
    const std::string text = read_text(log);
    // A watch that did not handle SIGINT would be ended by the signal and would not count as a
    // normal exit.
    ASSERT_TRUE(WIFEXITED(st)) << st << "\n" << text;
    EXPECT_EQ(WEXITSTATUS(st), 0) << text;
#endif
    EXPECT_NE(text.find("Memantau folder in (cek tiap 0.5 detik)."), std::string::npos) << text;
    // Exactly one conversion: later checks of the folder must not pick up the same picture again.
    EXPECT_EQ(count_of(text, "] OK    pic.png -> pic.svg ("), 1) << text;
    EXPECT_EQ(count_of(text, "Watch berhenti.\n"), 1) << text;
    // The closing message and its newline are 16 characters, so nothing may follow them. The size
    // test keeps the subtraction from wrapping on a short log.
    EXPECT_TRUE(text.size() >= 16 && text.substr(text.size() - 16) == "Watch berhenti.\n") << text;
    // One header and one row: the watch writes the same log as a batch does.
    EXPECT_EQ(lines_of(read_text(dir_ / "out" / batch::LOG_NAME)).size(), 2u);
}

}  // namespace
}  // namespace velkin::cli
