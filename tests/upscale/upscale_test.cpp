// The program run and the upscale of one picture against the stand-in
// upscaler: the command line, the work files, colour repair, the alpha
// channel, and every way the program can fail.
#include "upscale/upscale.h"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <chrono>
#include <cmath>
#include <fstream>
#include <map>
#include <thread>

#include "core/interrupt.h"
#include "fixtures.h"
#include "imageio/codec.h"
#include "platform/process.h"
#include "raster/resample.h"
#include "upscale/child.h"
#include "upscale/program.h"
#include "upscale/workfiles.h"

namespace velkin::upscale {
namespace {

using namespace fixture;
using namespace std::chrono_literals;

// A file that cannot be opened gives an empty list, so a missing record shows up as a mismatch in
// the caller's comparison. The newline that ends the last line adds no empty entry.
std::vector<std::string> record_lines(const fs::path& p) {
    std::vector<std::string> out;
    std::ifstream f(p);
    std::string line;
    while (std::getline(f, line)) out.push_back(line);
    return out;
}

// Drops the fourth channel without blending. The index runs over single samples, so pixel i starts
// at i * 4 in the source and at i * 3 in the copy; the input must therefore have exactly four
// channels.
Image8 rgb_of(const Image8& rgba) {
    Image8 out(rgba.height(), rgba.width(), 3);
    for (std::size_t i = 0; i < out.pixels(); ++i)
        for (int c = 0; c < 3; ++c) out[i * 3 + c] = rgba[i * 4 + c];
    return out;
}

// ---- colour repair -------------------------------------------------------------

TEST(TrueColours, RepairsBlocksWithinTheDriftAndRoundsHalfUp) {
    // The repair shifts a block by the source value minus the block's mean, per channel, if no
    // channel is off by more than 12. With 100, 100, 100, 102 against 101 the mean is 100.5 and
    // the shift 0.5: 100.5 rounds up to 101, and 102.5 to 103. With 100, 100, 100, 99 against 112
    // the mean is 99.75, the gap 12.25, and the block stays as it was.
    struct Case {
        const char* what;
        std::array<int, 3> small;
        std::array<std::array<int, 3>, 4> big;  // (0,0) (0,1) (1,0) (1,1)
        std::array<std::array<int, 3>, 4> want;
    } cases[] = {
        {"drift of exactly 12 is repaired", {112, 50, 50}, {{{100, 50, 50}, {100, 50, 50}, {100, 50, 50}, {100, 50, 50}}},
         {{{112, 50, 50}, {112, 50, 50}, {112, 50, 50}, {112, 50, 50}}}},
        {"drift of 12.25 stays", {112, 50, 50}, {{{100, 50, 50}, {100, 50, 50}, {100, 50, 50}, {99, 50, 50}}},
         {{{100, 50, 50}, {100, 50, 50}, {100, 50, 50}, {99, 50, 50}}}},
        {"the largest channel decides for all three", {120, 105, 100},
         {{{100, 100, 100}, {100, 100, 100}, {100, 100, 100}, {100, 100, 100}}},
         {{{100, 100, 100}, {100, 100, 100}, {100, 100, 100}, {100, 100, 100}}}},
        {"100.5 gives 101, detail kept", {101, 0, 0}, {{{100, 0, 0}, {100, 0, 0}, {100, 0, 0}, {102, 0, 0}}},
         {{{101, 0, 0}, {101, 0, 0}, {101, 0, 0}, {103, 0, 0}}}},
        {"100.25 gives 100", {100, 0, 0}, {{{100, 0, 0}, {101, 0, 0}, {101, 0, 0}, {101, 0, 0}}},
         {{{99, 0, 0}, {100, 0, 0}, {100, 0, 0}, {100, 0, 0}}}},
        {"above 255 saturates", {255, 0, 0}, {{{255, 0, 0}, {255, 0, 0}, {255, 0, 0}, {243, 0, 0}}},
         {{{255, 0, 0}, {255, 0, 0}, {255, 0, 0}, {246, 0, 0}}}},
        {"below 0 saturates", {0, 0, 0}, {{{0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {12, 0, 0}}},
         {{{0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {9, 0, 0}}}},
    };
    // A 1 x 1 source and its single 2 x 2 block are enough for each case, since one block is
    // repaired from one source pixel. Index i walks the block row by row: i = 2 is row 1, column
    // 0.
    for (const Case& c : cases) {
        Image8 small(1, 1, 3), big(2, 2, 3);
        for (int k = 0; k < 3; ++k) {
            small(0, 0, k) = (std::uint8_t)c.small[k];
            for (int i = 0; i < 4; ++i) big(i / 2, i % 2, k) = (std::uint8_t)c.big[i][k];
        }
        // The copy shows that the repair returns a new picture and leaves its argument alone.
        const Image8 before = big;
        const Image8 got = _true_colours(big, small);
        EXPECT_EQ(big, before);
        for (int i = 0; i < 4; ++i)
            for (int k = 0; k < 3; ++k) EXPECT_EQ(got(i / 2, i % 2, k), c.want[i][k]) << c.what << " pixel " << i;
    }
    // A 2 x 2 source needs a 4 x 4 result. One column too many is refused with an error, as the
    // blocks would no longer line up with the source pixels.
    EXPECT_THROW(_true_colours(Image8(4, 5, 3), Image8(2, 2, 3)), core::ValueError);
}

// The drift must be judged per block. A verdict for the whole picture would treat both halves
// alike, either pulling the 130s down or leaving the 95s unrepaired.
TEST(TrueColours, EachBlockFollowsItsOwnSourcePixel) {
    // Two source pixels, one block drifted by 5 (repaired), one by 30 (kept).
    Image8 small(1, 2, 3, 100), big(2, 4, 3, 95);
    for (int r = 0; r < 2; ++r)
        for (int c = 2; c < 4; ++c)
            for (int k = 0; k < 3; ++k) big(r, c, k) = 130;
    const Image8 got = _true_colours(big, small);
    EXPECT_EQ(got(1, 1, 2), 100);
    EXPECT_EQ(got(0, 2, 0), 130);
}

// ---- the program run ------------------------------------------------------------

struct ProgramRun : ::testing::Test {
    // The members are initialised in the order they are declared, so the tree has to come first
    // and the folder before the two paths built from it.
    TempTree t;
    // The blanks test that a path travels as one argument. If the command line were split at
    // blanks, the record would show more than 11 arguments.
    fs::path work_dir = t.dir("work folder with blanks");
    fs::path work = work_dir / "velkin_up_ab12cd34.png";
    // This is the name the run is expected to derive for its input copy: the stem of the work file
    // plus "_in", in the same folder. The tests look for the copy under this name to see that it
    // has been removed.
    fs::path input_copy = work_dir / "velkin_up_ab12cd34_in.png";
    fs::path exe = install_upscaler(t.root / "ai");
    fs::path record = t.root / "record.txt";
    ScopedEnv rec{"VELKIN_FAKE_UPSCALER_RECORD", record.string()};
    Image8 rgb = rgb_of(pattern(5, 3, 4));

    // The work file exists, empty, before the program starts. The presence of the file therefore
    // proves nothing about success, and the "empty" mode leaves it just as it was.
    void SetUp() override { write_file(work, {}); }
};

TEST_F(ProgramRun, ElevenArgumentsAndTheInputCopyGoesAway) {
    ScopedEnv mode("VELKIN_FAKE_UPSCALER", std::nullopt);
    const Image8 big = _with_program(exe, rgb, work, 30s);
    ASSERT_EQ(big.height(), 10);
    ASSERT_EQ(big.width(), 6);
    ASSERT_EQ(big.channels(), 3);
    EXPECT_EQ(big(9, 5, 1), rgb(4, 2, 1));
    EXPECT_FALSE(fs::exists(input_copy));

    const std::vector<std::string> want{
        "argc 11",
        "arg 0 " + exe.string(),
        "arg 1 -i",
        "arg 2 " + input_copy.string(),
        "arg 3 -o",
        "arg 4 " + work.string(),
        "arg 5 -n",
        "arg 6 realesr-animevideov3-x2",
        "arg 7 -s",
        "arg 8 2",
        "arg 9 -m",
        "arg 10 " + (t.root / "ai" / "models").string(),
        "own_group 1",
        "stdin_null 1",
        "extra_fds 0",
    };
    EXPECT_EQ(record_lines(record), want);
}

TEST_F(ProgramRun, AlphaInTheResultIsDroppedNotComposited) {
    ScopedEnv mode("VELKIN_FAKE_UPSCALER", "alpha");
    const Image8 big = _with_program(exe, rgb, work, 30s);
    ASSERT_EQ(big.channels(), 3);
    EXPECT_EQ(big(3, 1, 0), rgb(1, 0, 0));
}

TEST_F(ProgramRun, FailuresRaiseAndAlwaysRemoveTheInputCopy) {
    // The "fail" mode writes a complete picture before it exits with 1, so the exit status has to
    // count even when the output is good. The "empty" mode is the reverse: status 0 with nothing
    // written. "garbage" also exits with 0 and is caught only when the result is decoded.
    struct Case {
        const char* mode;
        const char* message;  // "" when only the kind is checked
    } cases[] = {{"empty", "upscale failed"}, {"fail", "upscale failed"}, {"crash", "upscale failed"},
                 {"garbage", ""}, {"hang", ""}};
    // The one second limit matters for "hang", which ends only by running into it. The other modes
    // end by themselves.
    for (const Case& c : cases) {
        ScopedEnv mode("VELKIN_FAKE_UPSCALER", c.mode);
        try {
            _with_program(exe, rgb, work, 1s);
            ADD_FAILURE() << c.mode << ": no error";
        } catch (const core::Error& e) {
            // An empty message means that the text is not compared. For "hang" and "garbage" the
            // error's kind is checked below instead.
            if (*c.message) {
                EXPECT_STREQ(e.what(), c.message) << c.mode;
            }
            if (std::string(c.mode) == "hang") {
                EXPECT_STREQ(e.kind(), "TimeoutExpired");
            }
            if (std::string(c.mode) == "garbage") {
                EXPECT_STREQ(e.kind(), "UnidentifiedImageError");
            }
        }
        // Ownership is split: the run removes the input copy it made, on failure too, but leaves
        // the work file, which the caller created and has to remove.
        EXPECT_FALSE(fs::exists(input_copy)) << c.mode;
        EXPECT_TRUE(fs::exists(work)) << c.mode << ": the work file is the caller's";
    }
    // A program that is gone: the start error, and no input copy left.
    EXPECT_THROW(_with_program(t.root / "nowhere" / PROGRAM, rgb, work, 1s), core::FileNotFoundError);
    // The copy must be gone even when the program could not be started at all, not just after a
    // run that failed.
    EXPECT_FALSE(fs::exists(input_copy));
}

// ---- the upscale of one picture -----------------------------------------------------

struct Upscale : ::testing::Test {
    // Declaration order matters here as well: the folders must exist before the variables and the
    // scoped objects that point at them. The temporary folder is private to the test, so whatever
    // is listed in it was left there by the upscale.
    TempTree t;
    fs::path tmp = t.dir("tmp");
    ScopedEnv tmpdir{TEMP_VARIABLE, tmp.string()};
    ScopedEnv var{"VELKIN_UPSCALER", std::nullopt};
    ScopedEnv rec{"VELKIN_FAKE_UPSCALER_RECORD", std::nullopt};
    fs::path app = t.dir("app");
    ScopedExeFolder exe_folder{app};
    fs::path exe = install_upscaler(app / "ardel_svg" / "ai");
    ScopedProbe probe{probe_present};

    // The source goes into the tree's root and not into the temporary folder, since the tests
    // expect that folder to be empty once the work folder is gone.
    fs::path picture(const Image8& rgba, const std::string& name = "src.png") {
        write_file(t.root / name, imageio::encode_png(rgba));
        return t.root / name;
    }
};

TEST_F(Upscale, DoublesRepairsTheDriftAndKeepsTheAlpha) {
    // 500 x 500 with a transparent corner and a half-transparent band.
    Image8 src = pattern(500, 500, 4);
    // The three alpha levels take different paths through the flattening: 0 turns to white, 128 is
    // blended and the rest keeps its colour.
    for (int r = 0; r < 500; ++r)
        for (int c = 0; c < 500; ++c) {
            if (r < 40 && c < 40) src(r, c, 3) = 0;
            else if (r >= 200 && r < 260) src(r, c, 3) = 128;
        }
    ScopedEnv mode("VELKIN_FAKE_UPSCALER", std::nullopt);
    ScopedEnv drift("VELKIN_FAKE_UPSCALER_DRIFT", "5");
    std::optional<UpscaledPicture> up = upscale(picture(src), 60s);
    ASSERT_TRUE(up.has_value());
    // The result lies directly in a folder of its own below the temporary folder. That it is the
    // only entry there shows that the input copy has already been deleted.
    EXPECT_EQ(up->path().parent_path(), up->folder());
    EXPECT_EQ(up->folder().parent_path(), tmp);
    EXPECT_EQ(up->path().filename().string().rfind("velkin_up_", 0), 0u);
    EXPECT_EQ(up->path().extension(), ".png");
    EXPECT_EQ(entries(up->folder()), std::vector<std::string>{up->path().filename().string()});

    const imageio::DecodedPicture got = imageio::decode_file(up->path());
    ASSERT_EQ(got.width(), 1000);
    ASSERT_EQ(got.height(), 1000);
    ASSERT_TRUE(got.has_alpha);
    // The stand-in moved every colour by 5 (saturating at 255): each block is
    // back on its source pixel flattened on white.
    Image8 alpha(500, 500, 1);
    for (std::size_t i = 0; i < alpha.pixels(); ++i) alpha[i] = src[i * 4 + 3];
    const Image8 big_alpha = raster::resample(alpha, 1000, 1000, raster::ResampleFilter::Lanczos3);
    int checked = 0;
    // Steps of 7 visit 72 x 72 source pixels, or 15552 colour checks, and still reach the corner,
    // the band and the opaque part.
    for (int r = 0; r < 500; r += 7)
        for (int c = 0; c < 500; c += 7) {
            const int a = src(r, c, 3);
            for (int k = 0; k < 3; ++k) {
                const int flat = (int)std::nearbyint((255.0 * (255 - a) + src(r, c, k) * a) / 255.0);
                EXPECT_EQ(got.rgba(2 * r + 1, 2 * c, k), flat) << r << "," << c << "," << k;
                ++checked;
            }
            // Colour is read at the lower left pixel of the block and alpha at the upper right
            // one, so a swap of rows and columns or a shift by one is more likely to show.
            EXPECT_EQ(got.rgba(2 * r, 2 * c + 1, 3), big_alpha(2 * r, 2 * c + 1));
        }
    // Guards against loops that check nothing, which would pass in silence.
    EXPECT_GT(checked, 1000);
    EXPECT_EQ(got.rgba(0, 0, 0), 255);  // transparent pixels were flattened to white

    up->remove();
    EXPECT_TRUE(entries(tmp).empty());
}

// The source has four channels but no transparency, so the result has to come without an alpha
// channel. Width and height differ to expose a swap: 30 rows of 20 pixels become 60 rows of 40.
TEST_F(Upscale, AnOpaqueSourceGivesAnRgbPngAndTheFolderGoesWithTheObject) {
    ScopedEnv mode("VELKIN_FAKE_UPSCALER", std::nullopt);
    {
        std::optional<UpscaledPicture> up = upscale(picture(pattern(30, 20, 4)), 60s);
        ASSERT_TRUE(up.has_value());
        const imageio::PictureHeader h = imageio::read_header(up->path());
        EXPECT_EQ(h.width, 40);
        EXPECT_EQ(h.height, 60);
        EXPECT_FALSE(h.has_alpha);
        // The folder must pass to the new owner. It still exists after the move, and it is gone
        // once both objects have been destroyed at the end of the block.
        UpscaledPicture moved = std::move(*up);
        EXPECT_TRUE(fs::exists(moved.path()));
    }
    EXPECT_TRUE(entries(tmp).empty());
}

TEST_F(Upscale, EveryFailureOfTheProgramLeavesNothingBehind) {
    const fs::path src = picture(pattern(16, 12, 4));
    for (const char* m : {"fail", "crash", "hang", "wrongsize", "garbage", "empty"}) {
        ScopedEnv mode("VELKIN_FAKE_UPSCALER", m);
        // At this level a failure of the program is an empty result and not an exception, unlike
        // in _with_program.
        EXPECT_FALSE(upscale(src, 1s).has_value()) << m;
        EXPECT_TRUE(entries(tmp).empty()) << m;
    }
    // A flood of output is no failure.
    ScopedEnv flood("VELKIN_FAKE_UPSCALER", "flood");
    EXPECT_TRUE(upscale(src, 60s).has_value());
    EXPECT_TRUE(entries(tmp).empty());
}

// Ctrl+C while the program runs: the wait ends at once, the program's group
// is killed (see child_test), the work folder goes, and the interruption reaches the caller
// instead of "no upscale" (which would go on tracing the source picture).
// Outside a trace the same flag leaves the run alone.
TEST_F(Upscale, CtrlCEndsTheWaitForTheProgramAndLeavesNothingBehind) {
    // The flag outlives the upscale, so it is lowered by a destructor, which also runs when a
    // check leaves the test early. Otherwise later tests in this process would start with an
    // interrupt pending.
    struct Lowered {
        ~Lowered() { core::clear_interrupt(); }
    } lowered;
    const fs::path src = picture(pattern(16, 12, 4));
    ScopedEnv mode("VELKIN_FAKE_UPSCALER", "hang");
    // The delay lets the upscale get as far as waiting for the hanging program, so that the flag
    // is raised during the wait and not before it.
    std::thread ctrl_c([] {
        std::this_thread::sleep_for(300ms);
        core::request_interrupt();
    });
    const auto t0 = std::chrono::steady_clock::now();
    {
        const core::InterruptibleScope trace;
        EXPECT_THROW(upscale(src, 600s), core::Interrupted);
    }
    // The thread has to be joined before it goes out of scope, as destroying a joinable
    // std::thread ends the process.
    ctrl_c.join();
    // The bound is wide enough for a slow machine and still far below the 600 s limit, so an
    // ignored interrupt cannot pass.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 60s) << "the wait ran to the program's time limit";
    EXPECT_TRUE(entries(tmp).empty());
    // Not under a trace: the raised flag is not this run's business.
    EXPECT_FALSE(upscale(src, 1s).has_value());
    // The flag was still raised during that last call, yet it ran to its own limit of one second
    // and cleaned up as after any other timeout.
    EXPECT_TRUE(entries(tmp).empty());
}

TEST_F(Upscale, UnreadableSourceOrNoEngineGivesNothing) {
    ScopedEnv mode("VELKIN_FAKE_UPSCALER", std::nullopt);
    write_file(t.root / "bad.png", {'x', 'y'});
    EXPECT_FALSE(upscale(t.root / "bad.png", 60s).has_value());
    EXPECT_FALSE(upscale(t.root / "missing.png", 60s).has_value());
    EXPECT_TRUE(entries(tmp).empty());

    ScopedProbe absent(probe_absent);
    ScopedEnv record("VELKIN_FAKE_UPSCALER_RECORD", (t.root / "record.txt").string());
    EXPECT_FALSE(upscale(picture(pattern(4, 4, 4)), 60s).has_value());
    EXPECT_TRUE(entries(tmp).empty());
    EXPECT_FALSE(fs::exists(t.root / "record.txt")) << "the program must not run";
}


// ---- folders left by killed processes ---------------------------------------------

#ifdef _WIN32
// No fork: the stand-in upscaler is the child (without arguments it ends at
// once, with --sleep it waits).
pid_t start_standin(const std::vector<std::string>& args) {
    // The program's path is put in as argument 0, so args holds only what follows it. The caller
    // has to wait for the returned process.
    platform::SpawnRequest launch;
    launch.program = fake_upscaler();
    launch.argv = {fake_upscaler().string()};
    launch.argv.insert(launch.argv.end(), args.begin(), args.end());
    launch.null_stdio = true;
    return platform::spawn(launch);
}
#endif

// The id of a process that has run and is gone (forked, exited, reaped).
pid_t dead_pid() {
#ifdef _WIN32
    const pid_t pid = start_standin({});
    platform::wait_for_exit(pid);
#else
    // The child leaves through _exit, so it runs none of the test program's exit handlers and does
    // not flush its buffers a second time. The parent has to reap it, since a zombie still counts
    // as an existing process.
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(0);
    int status = 0;
    ::waitpid(pid, &status, 0);
#endif
    return pid;
}

// A child that waits until it is killed, and is killed and reaped at the end.
struct LiveChild {
#ifdef _WIN32
    // The destructor both kills and waits, so the process does not outlive the test that needed
    // it.
    pid_t pid = start_standin({"--sleep"});
    ~LiveChild() {
        platform::send_signal(pid, platform::KILL_SIGNAL);
        platform::wait_for_exit(pid);
    }
#else
    // The fork happens in the member's initialiser, so both processes enter the constructor. The
    // child sees pid 0 and stays in the loop there; it must not return, or a second copy of the
    // test would run on.
    pid_t pid = ::fork();
    LiveChild() {
        if (pid == 0) {
            for (;;) ::pause();
        }
    }
    ~LiveChild() {
        ::kill(pid, SIGKILL);
        int status = 0;
        ::waitpid(pid, &status, 0);
    }
#endif
};

// A symbolic link to a folder or a file. POSIX always can; Windows only with
// a privilege: false there when it could not (the case then goes without).
bool make_link(const fs::path& target, const fs::path& link, bool folder = true) {
    // Windows has separate kinds of link for folders and files, hence the flag. The error code
    // keeps a refused link from throwing, and only POSIX turns it into an exception below.
    std::error_code ec;
    if (folder) fs::create_directory_symlink(target, link, ec);
    else fs::create_symlink(target, link, ec);
#ifndef _WIN32
    if (ec) throw fs::filesystem_error("cannot make a link", target, link, ec);
#endif
    return !ec;
}

// Builds a name in the form the sweep reads: process 4711 and "Ab12Cd" give velkin_up_4711_Ab12Cd.
std::string owned_by(pid_t pid, const std::string& rest) { return "velkin_up_" + std::to_string(pid) + "_" + rest; }

// Work folders as a killed worker's upscale leaves them, a running process's
// folder, folders that are not ours, and links, some of them into a folder
// outside that must keep its content.
struct Leftovers {
    // The sweep decides by the process number in a folder's name, so the fixture needs one number
    // that is surely gone and one that is surely running. The live child lasts as long as this
    // object, which must therefore outlive the sweeps.
    pid_t dead = dead_pid();
    LiveChild live;
    fs::path outside;
    std::vector<std::string> kept;
    std::string stale, stale2;

    explicit Leftovers(const fs::path& tmp, const fs::path& elsewhere) : outside(elsewhere) {
#ifdef _WIN32
        EXPECT_FALSE(platform::process_exists(dead));
#else
        // Signal 0 delivers nothing and only asks whether the process exists; ESRCH means that it
        // does not. Without this check a number still in use would make the later failures hard to
        // understand.
        EXPECT_EQ(::kill(dead, 0), -1);
        EXPECT_EQ(errno, ESRCH);
#endif
        write_file(outside / "precious.txt", {'k'});

        stale = owned_by(dead, "Ab12Cd");
        // The stale folder is nested and holds links at two depths, so a removal that followed a
        // link at either level would delete precious.txt.
        fs::create_directories(tmp / stale / "deep" / "deeper");
        write_file(tmp / stale / (stale + ".png"), {'p'});
        write_file(tmp / stale / "deep" / "deeper" / "x", {'x'});
        make_link(outside, tmp / stale / "link_out");
        make_link(outside, tmp / stale / "deep" / "link_out");
        make_link(outside / "precious.txt", tmp / stale / "file_link", false);
        stale2 = owned_by(dead, "zzzzzz");
        fs::create_directory(tmp / stale2);

        // The file inside lets the later check tell a folder left untouched from one that was
        // emptied but not removed.
        const auto keep_dir = [&](const std::string& n) {
            fs::create_directory(tmp / n);
            write_file(tmp / n / "f", {'f'});
            kept.push_back(n);
        };
        keep_dir(owned_by(platform::current_process_id(), "mine01"));  // this very process
        keep_dir(owned_by(live.pid, "live01"));         // another running process
        keep_dir("velkin_up_" + std::to_string(dead));  // no random part
        keep_dir("velkin_upx_" + std::to_string(dead) + "_aaaaaa");
        // Reading only the leading digits would take this for process 12, so the whole field has
        // to be a number.
        keep_dir("velkin_up_12ab_cdefgh");
        // Zero and negative numbers are no single process: to POSIX kill they mean process groups.
        // Names that carry them must be left alone.
        keep_dir("velkin_up_0_abcdef");
        keep_dir("velkin_up_-" + std::to_string(dead) + "_abcdef");
        keep_dir("other_" + std::to_string(dead) + "_abcdef");
        // A link with our name for a dead process is neither entered nor removed.
        if (make_link(outside, tmp / owned_by(dead, "linked"))) kept.push_back(owned_by(dead, "linked"));
        // Nor is a plain file with our name.
        write_file(tmp / owned_by(dead, "file00"), {'z'});
        kept.push_back(owned_by(dead, "file00"));
        std::sort(kept.begin(), kept.end());
    }

    void expect_only_the_dead_gone(const fs::path& tmp) const {
        // symlink_status looks at the entry itself. Plain exists would follow a link and report a
        // dangling one as gone.
        EXPECT_FALSE(fs::exists(fs::symlink_status(tmp / stale)));
        EXPECT_FALSE(fs::exists(fs::symlink_status(tmp / stale2)));
        std::vector<std::string> now = entries(tmp);
        std::sort(now.begin(), now.end());
        // Comparing the full lists catches both mistakes, a folder removed too many and a stale
        // one left behind.
        EXPECT_EQ(now, kept);
        for (const std::string& n : kept) {
            // The link in the list is not entered here, because its own status is that of a link.
            // Its target holds no file "f", so following it would fail the check.
            if (fs::is_directory(fs::symlink_status(tmp / n))) {
                EXPECT_TRUE(fs::exists(tmp / n / "f")) << n;
            }
        }
        EXPECT_TRUE(fs::exists(outside / "precious.txt"));
        EXPECT_EQ(entries(outside), std::vector<std::string>{"precious.txt"});
    }
};

TEST_F(Upscale, TheWorkFolderIsNamedForItsProcess) {
    ScopedEnv mode("VELKIN_FAKE_UPSCALER", std::nullopt);
    std::optional<UpscaledPicture> up = upscale(picture(pattern(8, 6, 4)), 60s);
    ASSERT_TRUE(up.has_value());
    const std::string name = up->folder().filename().string();
    // The process number in the name is what lets a later sweep tell whether the owner is still
    // running. Six more characters follow the last underscore.
    const std::string want = "velkin_up_" + std::to_string(platform::current_process_id()) + "_";
    ASSERT_EQ(name.rfind(want, 0), 0u) << name;
    EXPECT_EQ(name.size(), want.size() + 6) << name;
    up->remove();
    EXPECT_TRUE(entries(tmp).empty());
}

TEST_F(Upscale, FoldersOfDeadProcessesGoAtTheNextUpscaleAndNothingElse) {
    const Leftovers left(tmp, t.dir("outside"));
    ScopedEnv mode("VELKIN_FAKE_UPSCALER", std::nullopt);
    std::optional<UpscaledPicture> up = upscale(picture(pattern(8, 6, 4)), 60s);
    ASSERT_TRUE(up.has_value());
    const std::string mine = up->folder().filename().string();
    // The new folder belongs to this running process, so no sweep takes it. It has to be removed
    // before the comparison, as the list of kept names does not contain it.
    up->remove();
    EXPECT_FALSE(fs::exists(tmp / mine));
    left.expect_only_the_dead_gone(tmp);

    // A failing upscale sweeps too, and a second sweep changes nothing more.
    fs::create_directory(tmp / owned_by(left.dead, "again0"));
    // This folder is not in the list of kept names, so the comparison below fails unless the
    // failing upscale has swept it away, content included.
    write_file(tmp / owned_by(left.dead, "again0") / "f", {'a'});
    ScopedEnv fail("VELKIN_FAKE_UPSCALER", "fail");
    EXPECT_FALSE(upscale(picture(pattern(8, 6, 4)), 60s).has_value());
    left.expect_only_the_dead_gone(tmp);
}

TEST(SweepStaleFolders, RemovesOnlyFoldersOfDeadProcessesAndFollowsNoLink) {
    TempTree t;
    const fs::path tmp = t.dir("tmp");
    const Leftovers left(tmp, t.dir("outside"));
    detail::sweep_stale_folders(tmp);
    left.expect_only_the_dead_gone(tmp);
    detail::sweep_stale_folders(tmp);
    left.expect_only_the_dead_gone(tmp);
    // A missing folder is no error.
    detail::sweep_stale_folders(t.root / "missing");
}

}  // namespace
}  // namespace velkin::upscale
