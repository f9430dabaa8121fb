/*
 * Runs the convert and watch commands in-process and checks three things: the returned status, the
 * printed text, and the values handed to the batch layer. The same route is used throughout:
 * parse_line turns words into a Namespace, and cmd_convert or cmd_watch runs it against a
 * BatchHooks from fake_hooks, writing to a string stream. The hooks record into a Calls object,
 * which is declared before them because they keep using it while the command runs. To steer a
 * command into a failure or an interrupt, a test replaces a single hook with a lambda before the
 * call.
 */
#include "cli/commands.h"

#include <signal.h>

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "cli/entry.h"
#include "cli/interrupt.h"
#include "core/errors.h"
#include "fakes.h"
#include "../support/portable.h"

namespace velkin::cli {
namespace {

using fakes::Calls;
using fakes::fake_hooks;
using fakes::parse_line;

// Fixes the paths and counts so that only time, icons and tips vary between cases. Both paths
// carry folders, while the expected lines show bare file names, so the cases also prove that the
// folders are dropped.
batch::JobResult ok_result(double seconds, long long icons, std::optional<std::vector<std::string>> tips) {
    batch::JobResult r;
    r.src = "in/sub/cat.png";
    r.dst = "out/sub/cat.svg";
    r.ok = true;
    r.message = "ok";
    r.seconds = seconds;
    r.paths = 12;
    r.anchors = 345;
    r.icons = icons;
    r.tips = std::move(tips);
    return r;
}

// Leaves src and dst empty. A caller that needs a name in the printed line sets src itself, as the
// Printer test does.
batch::JobResult failed_result(const std::string& message) {
    batch::JobResult r;
    r.ok = false;
    r.message = message;
    return r;
}

TEST(Printer, Lines) {
    struct Case {
        batch::JobResult r;
        std::string expected;
    };
    batch::JobResult bad = failed_result("UnidentifiedImageError: cannot identify image file");
    bad.src = "in/notes.png";
    // Absent tips and an empty tips list both print no tips line, and an icon count of 0 drops the
    // "ikon terpisah" part. The times pin one-decimal rounding: 3.46 gives 3.5 and 0.04 gives 0.0.
    // The value 0.25 is exact in binary, so it is a true tie and goes to the even digit, 0.2.
    const std::vector<Case> cases = {
        {ok_result(3.46, 0, std::nullopt), "[2/7] OK    cat.png -> cat.svg (12 path, 345 anchor, 3.5 detik)\n"},
        {ok_result(0.04, 0, std::vector<std::string>{}),
         "[2/7] OK    cat.png -> cat.svg (12 path, 345 anchor, 0.0 detik)\n"},
        {ok_result(0.25, 4, std::vector<std::string>{"first tip", "second tip"}),
         "[2/7] OK    cat.png -> cat.svg (12 path, 345 anchor, 4 ikon terpisah, 0.2 detik)\n"
         "        tips: first tip\n"
         "        tips: second tip\n"},
        {bad, "[2/7] GAGAL notes.png: UnidentifiedImageError: cannot identify image file\n"},
    };
    for (const auto& c : cases) {
        std::ostringstream out;
        // The arguments 2 and 7 become the "[2/7]" counter.
        _printer(out, c.r, 2, 7);
        EXPECT_EQ(out.str(), c.expected);
    }
}

TEST(Formats, FromTheSwitches) {
    Calls calls;
    const BatchHooks h = fake_hooks(calls);
    using V = std::vector<std::string>;
    EXPECT_EQ(_formats(parse_line({"convert", "a", "-o", "o"}, h)), (V{"svg"}));
    EXPECT_EQ(_formats(parse_line({"convert", "a", "-o", "o", "--jpg"}, h)), (V{"svg", "jpg"}));
    // The switches are typed jpg first, yet eps comes out first: the order of the list is fixed
    // and does not follow the command line.
    EXPECT_EQ(_formats(parse_line({"convert", "a", "-o", "o", "--jpg", "--eps"}, h)), (V{"svg", "eps", "jpg"}));
    EXPECT_EQ(_formats(parse_line({"watch", "a", "-o", "o", "--eps"}, h)), (V{"svg", "eps"}));
}

// Runs one convert command with fixed input and output names, adding `extra` after them. The text
// reaches `out` after the command has returned, so an exception would leave `out` as it was.
int convert(const std::vector<std::string>& extra, const BatchHooks& h, std::string& out) {
    std::vector<std::string> args = {"convert", "in", "-o", "out"};
    args.insert(args.end(), extra.begin(), extra.end());
    std::ostringstream os;
    const int status = cmd_convert(parse_line(args, h), h, os);
    out = os.str();
    return status;
}

TEST(ConvertCommand, SuccessfulBatch) {
    Calls calls;
    // The second argument is the number of pictures found, here 2, which gives p0.png and p1.png
    // in the expected text.
    const BatchHooks h = fake_hooks(calls, 2);
    std::string out;
    EXPECT_EQ(convert({"-w", "4", "--eps", "--colors", "9"}, h, out), 0);
    EXPECT_EQ(out,
              "Mengonversi 2 gambar dengan 2 proses paralel -> out\n"
              "[1/2] OK    p0.png -> p0.svg (0 path, 0 anchor, 0.0 detik)\n"
              "[2/2] OK    p1.png -> p1.svg (0 path, 0 anchor, 0.0 detik)\n"
              "Selesai: 2 berhasil, 0 gagal, 0 dilewati.\n");
    EXPECT_EQ(calls.previews_refused, 0);  // only asked when JPG previews are requested
    EXPECT_EQ(calls.workers_passed, 4);
    EXPECT_EQ(calls.formats_passed, (std::vector<std::string>{"svg", "eps"}));
    EXPECT_EQ(calls.options_passed.colors, 9);
    EXPECT_EQ(calls.write_log, 1);
    // One write_log call carries both results; the log is not written picture by picture.
    EXPECT_EQ(calls.logged.size(), 2u);
}

// A single failure among ten is enough for status 1, but the batch still runs to its end and still
// writes its log.
TEST(ConvertCommand, OneFailureInTen) {
    Calls calls;
    std::vector<batch::JobResult> results(10);
    for (auto& r : results) {
        r.ok = true;
        r.message = "ok";
    }
    // Index 6 is the seventh result, so its line is counted as 7/10.
    results[6] = failed_result("ValueError: broken");
    const BatchHooks h = fake_hooks(calls, 10, 0, results);
    std::string out;
    EXPECT_EQ(convert({}, h, out), 1);
    // The leading newline ties the match to the start of a line.
    EXPECT_NE(out.find("\n[7/10] GAGAL p6.png: ValueError: broken\n"), std::string::npos) << out;
    EXPECT_NE(out.find("\nSelesai: 9 berhasil, 1 gagal, 0 dilewati.\n"), std::string::npos) << out;
    EXPECT_EQ(calls.write_log, 1);
}

TEST(ConvertCommand, SkippedPictures) {
    {
        Calls calls;
        // The third argument is how many of the found pictures already have a result. With 3 of 3
        // skipped nothing is left to do, which counts as success and ends before run_jobs and the
        // log.
        const BatchHooks h = fake_hooks(calls, 3, 3);
        std::string out;
        EXPECT_EQ(convert({}, h, out), 0);
        EXPECT_EQ(out,
                  "3 file dilewati karena hasilnya sudah ada (pakai --overwrite untuk mengulang).\n"
                  "Tidak ada yang perlu dikonversi.\n");
        EXPECT_EQ(calls.run_jobs, 0);
        EXPECT_EQ(calls.write_log, 0);
    }
    {
        Calls calls;
        const BatchHooks h = fake_hooks(calls, 3, 1);
        std::string out;
        EXPECT_EQ(convert({"-w", "1"}, h, out), 0);
        // A search with rfind from position 0 can match at the very start and nowhere else, so a
        // result of 0 means the output begins with this text.
        EXPECT_EQ(out.rfind("1 file dilewati karena hasilnya sudah ada (pakai --overwrite untuk mengulang).\n"
                            "Mengonversi 2 gambar dengan 1 proses paralel -> out\n",
                            0),
                  0u)
            << out;
        EXPECT_NE(out.find("Selesai: 2 berhasil, 0 gagal, 1 dilewati.\n"), std::string::npos);
    }
}

// Finding no pictures gives status 1, while a refused request gives status 2 with the bare reason
// as output.
TEST(ConvertCommand, Refusals) {
    {  // no pictures
        Calls calls;
        const BatchHooks h = fake_hooks(calls, 0);
        std::string out;
        EXPECT_EQ(convert({}, h, out), 1);
        EXPECT_EQ(out, "Tidak ada gambar (png, jpg, jpeg, webp, bmp, tif, gif) di input.\n");
        EXPECT_EQ(calls.write_log, 0);
    }
    {  // JPG previews into a source folder: nothing is searched
        Calls calls;
        BatchHooks h = fake_hooks(calls);
        // This lambda replaces the recording fake, so it has to count its own call.
        h.previews_refused = [&calls](const std::vector<std::filesystem::path>& inputs,
                                      const std::filesystem::path& output, bool recursive) {
            ++calls.previews_refused;
            EXPECT_EQ(inputs, (std::vector<std::filesystem::path>{"in"}));
            EXPECT_EQ(output, "out");
            EXPECT_TRUE(recursive);
            return std::optional<std::string>("refused here");
        };
        std::string out;
        EXPECT_EQ(convert({"--jpg", "-r"}, h, out), 2);
        EXPECT_EQ(out, "refused here\n");
        // A count of zero proves the order: the refusal is checked before the input is searched.
        EXPECT_EQ(calls.find_images, 0);
    }
    {  // the planner's ValueError: its text alone
        Calls calls;
        BatchHooks h = fake_hooks(calls);
        // The return type must be spelled out, because a body that just throws would be deduced as
        // void and would not fit the hook.
        h.plan_jobs = [](const std::vector<batch::FoundImage>&, const std::filesystem::path&, bool,
                         const std::vector<std::string>&) -> batch::Plan {
            throw core::ValueError("plan refused");
        };
        std::string out;
        EXPECT_EQ(convert({}, h, out), 2);
        EXPECT_EQ(out, "plan refused\n");
    }
}

// The arguments are the requested count, the number of jobs and a function giving the default. A
// request of 0 asks that function, then the result is held between 1 and the number of jobs: 0
// with 9 jobs gives 5, with 3 jobs gives 3, and -2 gives 1. INT64_MAX must be capped before it is
// narrowed, or the 9 would be lost.
TEST(ConvertCommand, ProcessCount) {
    const auto five = [] { return 5; };
    EXPECT_EQ(process_count(8, 3, five), 3);
    EXPECT_EQ(process_count(0, 3, five), 3);
    EXPECT_EQ(process_count(0, 9, five), 5);
    EXPECT_EQ(process_count(-2, 9, five), 1);
    EXPECT_EQ(process_count(INT64_MAX, 9, five), 9);
}

TEST(ConvertCommand, InterruptedBatch) {
#ifdef _WIN32
    if (!test_support::console_carries_ctrl_c())
        GTEST_SKIP() << "no console to carry a Ctrl+C (Wine started without a terminal)";
#endif
    Calls calls;
    BatchHooks h = fake_hooks(calls, 3);
    // Stands in for a batch that finishes one of three pictures, is interrupted, and leaves by
    // exception, so the command never gets a result list.
    h.run_jobs = [](const std::vector<batch::Job>& jobs, tracing::TraceOptions&, std::optional<int>,
                    const batch::OnResult& on_result, const std::vector<std::string>&,
                    const batch::RunControl& control) -> std::vector<batch::JobResult> {
        batch::JobResult r;
        r.ok = true;
        r.src = jobs[0].src.string();
        r.dst = jobs[0].dst.string();
        on_result(r, 1, 3);
        // Ctrl+C while the batch runs: the handler only raises the flag.
#ifdef _WIN32
        // The console's Ctrl+C, whose handler runs on a thread of its own.
        EXPECT_TRUE(test_support::console_ctrl_c());
        // The handler runs on another thread, so the flag may be raised a little later and has to
        // be waited for.
        EXPECT_TRUE(control.interrupt && control.interrupt->wait_for(10));
#else
        ::raise(SIGINT);
        // No wait is needed here: raise() returns after the handler has run on this same thread.
        EXPECT_TRUE(control.interrupt && control.interrupt->is_set());
#endif
        throw batch::Interrupted();
    };
    // Must come before the signal is raised, since the default action of SIGINT would end the
    // whole test program.
    install_interrupt_handler();
    std::string out;
    // 130 is the shell convention of 128 plus the number of SIGINT, 2.
    EXPECT_EQ(convert({}, h, out), 130);
    EXPECT_NE(out.find("[1/3] OK    p0.png"), std::string::npos);
    // "Dihentikan." and its newline are 12 characters, so this checks that nothing is printed
    // after them.
    EXPECT_EQ(out.substr(out.size() - 12), "Dihentikan.\n");
    EXPECT_EQ(out.find("Selesai"), std::string::npos);
    EXPECT_EQ(calls.write_log, 0);
    // The guard must be gone once the command has returned, even though it was left through an
    // exception.
    EXPECT_FALSE(interrupt_guarded());
}

TEST(WatchCommand, PassesItsSettings) {
    Calls calls;
    const BatchHooks h = fake_hooks(calls);
    std::ostringstream out;
    const Namespace a = parse_line(
        {"watch", "hot", "-o", "out", "--done", "done", "-r", "--interval", "0.5", "-w", "3", "--jpg", "--fast"}, h);
    EXPECT_EQ(cmd_watch(a, h, out), 0);
    EXPECT_EQ(calls.watch_folder, 1);
    const batch::WatchSettings& s = calls.watch_settings;
    EXPECT_TRUE(s.recursive);
    EXPECT_DOUBLE_EQ(s.interval, 0.5);
    EXPECT_EQ(s.done_dir, std::filesystem::path("done"));
    EXPECT_EQ(s.workers, 3);
    EXPECT_EQ(s.formats, (std::vector<std::string>{"svg", "jpg"}));
    // The pointers are compared with null and not followed, because cmd_watch has already
    // returned.
    EXPECT_NE(s.stop, nullptr);
    EXPECT_NE(s.interrupt, nullptr);
    // This is the effect of --fast on the trace options.
    EXPECT_FALSE(calls.options_passed.upscale_small);
    ASSERT_TRUE(s.on_status && s.on_result);
}

TEST(WatchCommand, DefaultsAndPrinters) {
    Calls calls;
    BatchHooks h = fake_hooks(calls);
    // The checks sit inside the hook so that the callbacks can be used while cmd_watch is still
    // running.
    h.watch_folder = [](const std::filesystem::path& in, const std::filesystem::path& out, tracing::TraceOptions&,
                        const batch::WatchSettings& s) {
        EXPECT_EQ(in, "hot");
        EXPECT_EQ(out, "out");
        EXPECT_FALSE(s.done_dir.has_value());
        EXPECT_DOUBLE_EQ(s.interval, 2.0);
        EXPECT_EQ(s.workers, 5);
        // The text is passed without a newline; the expected output shows that the callback adds
        // it.
        s.on_status("Watching ...");
        // `ok` is not set, and the expected GAGAL line relies on it being false by default.
        batch::JobResult r;
        r.src = "hot/a.png";
        r.message = "OSError: gone";
        s.on_result(r, 1, 1);
    };
    std::ostringstream out;
    EXPECT_EQ(cmd_watch(parse_line({"watch", "hot", "-o", "out"}, h), h, out), 0);
    EXPECT_EQ(out.str(), "Watching ...\n[1/1] GAGAL a.png: OSError: gone\n");
}

// An interrupt is the normal way to end a watch, so it gives status 0, unlike the 130 of an
// interrupted convert.
TEST(WatchCommand, InterruptAndRefusal) {
    Calls calls;
    BatchHooks h = fake_hooks(calls);
    const platform::Event* stop_seen = nullptr;
    h.watch_folder = [&stop_seen](const std::filesystem::path&, const std::filesystem::path&,
                                  tracing::TraceOptions&, const batch::WatchSettings& s) {
        stop_seen = s.stop;
        throw batch::Interrupted();
    };
    std::ostringstream out;
    EXPECT_EQ(cmd_watch(parse_line({"watch", "hot", "-o", "out"}, h), h, out), 0);
    EXPECT_EQ(out.str(), "Watch berhenti.\n");
    EXPECT_NE(stop_seen, nullptr);

    // The same hooks object is reused with a new watch_folder, and each run gets a fresh stream so
    // that the texts do not mix.
    h.watch_folder = [](const std::filesystem::path&, const std::filesystem::path&, tracing::TraceOptions&,
                        const batch::WatchSettings&) { throw core::ValueError("no previews in the hot folder"); };
    std::ostringstream out2;
    EXPECT_EQ(cmd_watch(parse_line({"watch", "hot", "-o", "out"}, h), h, out2), 2);
    EXPECT_EQ(out2.str(), "no previews in the hot folder\n");

    h.watch_folder = [](const std::filesystem::path&, const std::filesystem::path&, tracing::TraceOptions&,
                        const batch::WatchSettings&) { throw core::OSError("cannot move"); };
    std::ostringstream out3;
    // An OSError is not turned into a status: it passes through cmd_watch to the caller.
    EXPECT_THROW(cmd_watch(parse_line({"watch", "hot", "-o", "out"}, h), h, out3), core::OSError);
}

}  // namespace
}  // namespace velkin::cli
