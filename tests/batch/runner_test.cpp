#include "batch/runner.h"

#include <gtest/gtest.h>
#ifdef _WIN32
#include <windows.h>
#endif

#include <algorithm>
#include <fstream>
#include <limits>
#include <map>
#include <set>
#include <thread>

#include "batch/pool.h"
#include "core/errors.h"
#include "fake_convert.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "tmpdir.h"

namespace fs = std::filesystem;
using namespace velkin::batch;
using velkin::batch::testing::TempDir;
using velkin::batch::testing::touch;
using velkin::tracing::TraceOptions;

namespace {

// Uses the platform layer's own conversion, because on Windows a path built from a plain string
// may be read in the system's code page.
fs::path text_path(const std::string& text) { return velkin::platform::path_from_text(text); }

// Makes each source and pairs it with an output that keeps the suffix: "a.png" gives in/a.png and
// out/a.png.svg.
std::vector<Job> make_jobs(const std::vector<std::string>& names) {
    std::vector<Job> jobs;
    for (const auto& n : names) {
        // Spelled with '/' on every system, as the results are compared.
        touch(text_path("in/" + n));
        jobs.push_back({text_path("in/" + n), text_path("out/" + n + ".svg")});
    }
    return jobs;
}

std::vector<std::string> result_srcs(const std::vector<JobResult>& rs) {
    std::vector<std::string> out;
    for (const auto& r : rs) out.push_back(r.src);
    return out;
}

std::string pid_of(const JobResult& r) { return r.preset; }

#ifdef _WIN32
// Whether a job keeps the process memory limit it is given (Wine takes it
// and reports none).
bool job_memory_limits_hold() {
    HANDLE job = ::CreateJobObjectW(nullptr, nullptr);
    if (!job) return false;
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION info{};
    info.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_PROCESS_MEMORY;
    info.ProcessMemoryLimit = SIZE_T(1) << 30;
    // Starts at zero, so a system that accepts the limit of 1 GiB but reports none back compares
    // as unequal.
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION back{};
    const bool held = ::SetInformationJobObject(job, JobObjectExtendedLimitInformation, &info, sizeof info) &&
                      ::QueryInformationJobObject(job, JobObjectExtendedLimitInformation, &back, sizeof back,
                                                  nullptr) &&
                      back.ProcessMemoryLimit == info.ProcessMemoryLimit;
    ::CloseHandle(job);
    return held;
}
#endif

}  // namespace

TEST(ConvertOne, SuccessRecord) {
    TempDir t;
    touch("in/a.png");
    TraceOptions o = TraceOptions::for_preset("icon");
    o.colors = 9;
    JobResult r = convert_one("in/a.png", "out/a.svg", o.to_json(), {"svg", "eps"});
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.message, "ok");
    EXPECT_EQ(r.src, "in/a.png");
    EXPECT_EQ(r.dst, "out/a.svg");
    // 0.25 is exact in binary, so plain equality will do. It is the conversion's own figure, not a
    // time measured around it.
    EXPECT_EQ(r.seconds, 0.25);
    EXPECT_EQ(r.paths, 9);
    EXPECT_EQ(r.anchors, 12);
    EXPECT_EQ(r.colors, 2);
    // convert_one works in the calling process; only run_jobs brings in others.
    EXPECT_EQ(r.preset, "pid:" + std::to_string(velkin::platform::current_process_id()));
    ASSERT_TRUE(r.tips.has_value());
    EXPECT_EQ(*r.tips, std::vector<std::string>{"tip one"});
    EXPECT_TRUE(fs::exists("out/a.svg"));
}

TEST(ConvertOne, FailuresBecomeRecords) {
    TempDir t;
    touch("in/fail.png");
    JobResult r = convert_one("in/fail.png", "out/fail.svg", TraceOptions().to_json());
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.message, "ValueError: broken picture");
    EXPECT_FALSE(r.tips.has_value());
    EXPECT_EQ(r.paths, 0);
    EXPECT_GE(r.seconds, 0.0);

    // Option errors count as conversion failures too.
    auto bad = TraceOptions().to_json();
    // Changed in the JSON, as a bad value would arrive there. in/a.png was not made in this test,
    // and the message shows that the options were refused, not the picture.
    bad["engine"] = "pencil";
    r = convert_one("in/a.png", "out/a.svg", bad);
    EXPECT_FALSE(r.ok);
    // rfind from position 0 only tests how the message begins; the list of engines after it may
    // change freely.
    EXPECT_EQ(r.message.rfind("ValueError: engine must be one of ", 0), 0u) << r.message;

    // An empty failure text leaves the kind alone.
    EXPECT_EQ(detail::trimmed_failure("OSError", " \n\t"), "OSError");
    // Only the ends are trimmed; the line break inside the text stays.
    EXPECT_EQ(detail::trimmed_failure("OSError", "a\nb\n"), "OSError: a\nb");
}

TEST(ConvertOne, WithoutTheFileConversionEveryJobFails) {
    set_convert_fn({});
    JobResult r = convert_one("a.png", "a.svg", TraceOptions().to_json());
    set_convert_fn(velkin::batch::testing::fake_convert);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.message, "RuntimeError: trace_file is not available in this build");
}

TEST(ConvertOne, InterruptPassesThrough) {
    set_convert_fn([](auto&&...) -> velkin::tracing::TraceResult { throw Interrupted(); });
    // Were this turned into a failure record like other errors, Ctrl+C would cost one picture and
    // the batch would carry on.
    EXPECT_THROW(convert_one("a.png", "a.svg", TraceOptions().to_json()), Interrupted);
    set_convert_fn(velkin::batch::testing::fake_convert);
}

TEST(RunJobs, WorkerCountRule) {
    // The wish is cut to the number of jobs, 8 to 3, and a negative one raised to 1. Without jobs
    // there are no workers at all.
    EXPECT_EQ(effective_workers(8, 3), 3);
    EXPECT_EQ(effective_workers(-4, 3), 1);
    EXPECT_EQ(effective_workers(2, 1), 1);
    EXPECT_EQ(effective_workers(std::nullopt, 0), 0);
    // A wish of zero is held only to a range, 1 to 6, even with 100 jobs to share out.
    int d = effective_workers(0, 100);
    EXPECT_GE(d, 1);
    EXPECT_LE(d, 6);
}

TEST(RunJobs, EmptyListStillValidates) {
    TraceOptions o;
    o.colors = 500;
    EXPECT_TRUE(run_jobs({}, o).empty());
    // The correction is made in the caller's own object, also when there is nothing to convert.
    EXPECT_EQ(o.colors, 100);
    o.engine = "pencil";
    // An unknown engine has no nearest valid value as the 500 colors had, so it is an error.
    EXPECT_THROW(run_jobs({}, o), velkin::core::ValueError);
}

TEST(RunJobs, SingleWorkerRunsHereInOrderAndStops) {
    TempDir t;
    auto jobs = make_jobs({"a.png", "fail.png", "c.png"});
    TraceOptions o;
    std::vector<int> counts;
    auto rs = run_jobs(jobs, o, 1, [&](const JobResult& r, int n, int total) {
        counts.push_back(n);
        EXPECT_EQ(total, 3);
        // fail.png is the second job, and with one worker the reports come in job order, so
        // exactly the second report is a failure.
        EXPECT_EQ(n == 2, !r.ok);
    });
    EXPECT_EQ(result_srcs(rs), (std::vector<std::string>{"in/a.png", "in/fail.png", "in/c.png"}));
    EXPECT_EQ(counts, (std::vector<int>{1, 2, 3}));
    // With one worker no other process is started, even for three jobs.
    EXPECT_EQ(pid_of(rs[0]), "pid:" + std::to_string(velkin::platform::current_process_id()));

    velkin::platform::Event stop;
    RunControl control;
    control.stop = &stop;
    rs = run_jobs(jobs, o, 1, [&](const JobResult&, int, int) { stop.set(); }, {"svg"}, control);
    EXPECT_EQ(rs.size(), 1u);  // the stop is seen before the next job

    velkin::platform::Event interrupt;
    // Also drops the pointer to stop, which is still set and would end the next run before its
    // first job.
    control = {};
    control.interrupt = &interrupt;
    // A stop returns the results so far, an interrupt throws and gives none.
    EXPECT_THROW(run_jobs(jobs, o, 1, [&](const JobResult&, int, int) { interrupt.set(); }, {"svg"}, control),
                 Interrupted);
}

TEST(RunJobs, PoolRunsEveryJobOnceInWorkerProcesses) {
    TempDir t;
    std::vector<std::string> names;
    for (int i = 0; i < 12; ++i) names.push_back("p" + std::to_string(i) + ".png");
    names.push_back("fail.png");
    auto jobs = make_jobs(names);
    TraceOptions o;
    o.colors = 7;
    int reports = 0;
    auto rs = run_jobs(jobs, o, 3, [&](const JobResult&, int n, int total) {
        // The count goes up by one with each report, whichever worker finished.
        EXPECT_EQ(n, ++reports);
        EXPECT_EQ(total, 13);
    });
    ASSERT_EQ(rs.size(), jobs.size());
    std::set<std::string> seen, pids;
    for (const auto& r : rs) {
        seen.insert(r.src);
        if (!r.ok) {
            EXPECT_EQ(r.message, "ValueError: broken picture");
            EXPECT_FALSE(r.tips.has_value());
            continue;
        }
        EXPECT_EQ(r.paths, 7);  // the options crossed over
        EXPECT_EQ(r.dst, "out/" + fs::path(r.src).filename().string() + ".svg");
        pids.insert(pid_of(r));
        EXPECT_TRUE(fs::exists(r.dst));
    }
    EXPECT_EQ(seen.size(), jobs.size());
    EXPECT_EQ(pids.count("pid:" + std::to_string(velkin::platform::current_process_id())), 0u);
    // Fewer than three is allowed, as a quick worker may take the jobs that a slow starter would
    // have had.
    EXPECT_LE(pids.size(), 3u);
}

TEST(RunJobs, PathsCrossByteForByte) {
    TempDir t;
#ifdef _WIN32
    // Windows names are UTF-16 (never bytes that are not UTF-8, nor '"'):
    // one with a character beyond the first 65536, a surrogate pair there.
    const std::string odd = "caf\xC3\xA9 \xC3\xBF 'q' \xF0\x9F\x98\x80.png";
#else
    const std::string odd = "caf\xE9 \xFF\"q\".png";  // Latin-1 bytes: not UTF-8
#endif
    // The second picture is there to get a pool: a single job is cut to one worker and would run
    // in this process, where no path has to cross.
    auto jobs = make_jobs({odd, "plain.png"});
    TraceOptions o;
    auto rs = run_jobs(jobs, o, 2);
    ASSERT_EQ(rs.size(), 2u);
    const auto got = result_srcs(rs);
    std::set<std::string> srcs(got.begin(), got.end());
    EXPECT_TRUE(srcs.count("in/" + odd));
    for (const auto& r : rs) {
        EXPECT_TRUE(r.ok) << r.message;
        EXPECT_TRUE(fs::exists(text_path(r.dst)));
    }
    // Looks on the disk as well: a result could carry the right text while the worker had written
    // to a differently decoded name.
    EXPECT_TRUE(fs::exists(text_path("out/" + odd + ".svg")));
}

TEST(RunJobs, MemoryErrorsAreRedoneAfterThePool) {
    TempDir t;
    auto jobs = make_jobs({"a.png", "oom1.png", "b.png", "oom2.png", "c.png"});
    TraceOptions o;
    // Each "oom" picture fails once and leaves a marker file, so its second try succeeds. The
    // first failure must not show up as a result, or there would be seven instead of five.
    auto rs = run_jobs(jobs, o, 2);
    ASSERT_EQ(rs.size(), 5u);
    const auto got = result_srcs(rs);
    // The order within the pool is open, so the first three are compared as a set; the two redone
    // jobs must come after them.
    std::set<std::string> first3(got.begin(), got.begin() + 3);
    EXPECT_EQ(first3, (std::set<std::string>{"in/a.png", "in/b.png", "in/c.png"}));
    std::set<std::string> last2(got.begin() + 3, got.end());
    EXPECT_EQ(last2, (std::set<std::string>{"in/oom1.png", "in/oom2.png"}));
    for (const auto& r : rs) EXPECT_TRUE(r.ok) << r.src << ": " << r.message;
}

TEST(RunJobs, DeadWorkerBreaksThePoolAndLostJobsAreRedone) {
    TempDir t;
    // Two jobs share a source: both must come back although one was lost.
    std::vector<Job> jobs = make_jobs({"a.png", "die.png", "b.png", "c.png", "d.png"});
    // If lost jobs were tracked by source, this one and die.png would be taken for the same job
    // and one result would be missing.
    jobs.push_back({"in/die.png", "out/die-again.svg"});
    TraceOptions o;
    auto rs = run_jobs(jobs, o, 2);
    EXPECT_TRUE(fs::exists("in/die.png.died"));  // a worker did die
    ASSERT_EQ(rs.size(), jobs.size());
    std::multiset<std::string> dsts;
    for (const auto& r : rs) {
        EXPECT_TRUE(r.ok) << r.src << ": " << r.message;
        dsts.insert(r.dst);
    }
    // The size alone could hide one output given twice and another lost, so the two that share a
    // source are also counted by name.
    EXPECT_EQ(dsts.size(), jobs.size());
    EXPECT_EQ(dsts.count("out/die-again.svg"), 1u);
    EXPECT_EQ(dsts.count("out/die.png.svg"), 1u);
    // Redone jobs follow in job order.
    auto it = std::find_if(rs.begin(), rs.end(), [](const JobResult& r) { return r.dst == "out/die.png.svg"; });
    // From the first redone result on, each later one must stand further back in the job list.
    // With die.png at 1 and its twin at 5, the twin may not come before it, nor may c.png at 3
    // follow the twin.
    for (auto later = it; later != rs.end(); ++later)
        for (auto next = later + 1; next != rs.end(); ++next) {
            // Looked up by output, since the source is not unique here.
            auto pos = [&](const JobResult& r) {
                return std::find_if(jobs.begin(), jobs.end(),
                                    [&](const Job& j) { return j.dst.string() == r.dst; }) - jobs.begin();
            };
            EXPECT_LT(pos(*later), pos(*next));
        }
}

TEST(RunJobs, APictureThatAlwaysKillsItsWorkerFailsAlone) {
    TempDir t;
    auto jobs = make_jobs({"a.png", "doom.png", "b.png", "doom2.png", "c.png"});
    TraceOptions o;
    auto rs = run_jobs(jobs, o, 3);
    ASSERT_EQ(rs.size(), 5u);
    std::map<std::string, JobResult> by_src;
    for (const auto& r : rs) by_src[r.src] = r;
    // Five results from five different sources, so no job was reported twice.
    EXPECT_EQ(by_src.size(), 5u);
    // These may have been lost along with a doomed worker, but a death is charged only to the
    // picture that causes it.
    for (const char* good : {"in/a.png", "in/b.png", "in/c.png"}) EXPECT_TRUE(by_src[good].ok) << good;
    for (const char* bad : {"in/doom.png", "in/doom2.png"}) {
        EXPECT_FALSE(by_src[bad].ok);
        // The conversion never got to throw, so the message has to come from the main process and
        // speak of the worker.
        EXPECT_NE(by_src[bad].message.find("worker process"), std::string::npos) << by_src[bad].message;
        EXPECT_FALSE(by_src[bad].tips.has_value());
    }
}

// A worker killed while writing: its job's files are put back as after a
// failed write. The previous SVG returns, the ".part" files of its outputs go;
// another picture's leftovers in the same folder stay as they are.
TEST(RunJobs, AWorkerKilledWhileWritingLeavesThePreviousFiles) {
    TempDir t;
    auto jobs = make_jobs({"a.png", "tear.png", "b.png"});
    touch("out/tear.png.svg", "previous");
    // lone.eps.old has no lone.eps beside it. A clean-up that went through the folder by suffix
    // would rename it back, which the last check of this test looks for.
    const std::pair<const char*, const char*> strangers[] = {
        {"out/other.svg.part", "theirs"}, {"out/other.svg.old", "theirs"}, {"out/lone.eps.old", "theirs"}};
    for (const auto& [path, content] : strangers) touch(path, content);
    TraceOptions o;
    auto rs = run_jobs(jobs, o, 2, {}, {"svg", "eps"});
    ASSERT_EQ(rs.size(), 3u);
    std::ifstream f("out/tear.png.svg");
    std::string content((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    EXPECT_EQ(content, "previous");
    for (const char* gone : {"out/tear.png.svg.part", "out/tear.png.svg.old", "out/tear.png.eps.part"})
        EXPECT_FALSE(fs::exists(gone)) << gone;
    // There was no EPS before, so neither a whole one nor a part may be left.
    EXPECT_FALSE(fs::exists("out/tear.png.eps"));
    for (const auto& [path, content] : strangers) EXPECT_TRUE(fs::exists(path)) << path;
    EXPECT_FALSE(fs::exists("out/lone.eps"));
}

// The same for an icon set: the icon files in <stem>_ikon are put back, an
// icon folder that the killed conversion made goes, and files in it that are
// not that job's icon files stay.
TEST(RunJobs, AWorkerKilledWhileWritingIconsLeavesThePreviousIcons) {
    TempDir t;
    // shred.png finds an icon folder from before, newshred.png has none and its conversion makes
    // one. Only the second folder may go.
    auto jobs = make_jobs({"a.png", "shred.png", "newshred.png"});
    // The folder is named after the output's stem: out/shred.png.svg has the stem "shred.png",
    // hence shred.png_ikon.
    touch("out/shred.png_ikon/shred.png_01.svg", "previous 01");
    touch("out/shred.png_ikon/shred.png_02.svg", "previous 02");
    const std::pair<const char*, const char*> strangers[] = {
        {"out/shred.png_ikon/notes.txt.old", "theirs"},
        {"out/shred.png_ikon/other_01.svg.part", "theirs"},
        {"out/shred.png_ikon/shred.png_1.svg.part", "theirs"},    // one digit: not an icon name
        {"out/shred.png_ikon/shred.png_07.png.part", "theirs"},   // no output suffix
        {"out/shred.png_ikon/shred.png_03.jpg.old", "theirs"},    // a format not asked for
    };
    for (const auto& [path, content] : strangers) touch(path, content);
    TraceOptions o;
    auto rs = run_jobs(jobs, o, 2, {}, {"svg", "eps"});
    ASSERT_EQ(rs.size(), 3u);
    auto read = [](const fs::path& p) {
        std::ifstream f(p);
        return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    };
    // Icon 01 was moved aside and has to be restored; icon 02 shows that the old files next to it
    // keep their content.
    EXPECT_EQ(read("out/shred.png_ikon/shred.png_01.svg"), "previous 01");
    EXPECT_EQ(read("out/shred.png_ikon/shred.png_02.svg"), "previous 02");
    std::set<std::string> left;
    for (const auto& e : fs::directory_iterator("out/shred.png_ikon")) left.insert(e.path().filename().string());
    std::set<std::string> want = {"shred.png_01.svg", "shred.png_02.svg"};
    for (const auto& [path, content] : strangers) want.insert(fs::path(path).filename().string());
    // Comparing the whole listing catches both mistakes, a leftover of the killed job and a
    // stranger's file taken away. Seven names are expected, the two old icons and the five
    // strangers.
    EXPECT_EQ(left, want);
    EXPECT_FALSE(fs::exists("out/shred.png.svg.part"));
    EXPECT_FALSE(fs::exists("out/newshred.png_ikon")) << "the icon folder made by the killed conversion stayed";
}

// The command line's pool bounds each worker's memory; a job over the bound,
// or one whose thread cannot start, fails with MemoryError there and is
// redone alone in a worker without the bound.
TEST(RunJobs, OverTheMemoryBoundAJobIsRedoneWithoutIt) {
#if defined(__SANITIZE_ADDRESS__)
    const bool bounded = false;  // no bound under the sanitizers
#elif defined(_WIN32)
    const bool bounded = job_memory_limits_hold();
#else
    const bool bounded = true;
#endif
    TempDir t;
    auto jobs = make_jobs({"a.png", "hog.png", "nothread.png", "b.png"});
    TraceOptions o;
    auto rs = run_jobs(jobs, o, 3);
    ASSERT_EQ(rs.size(), 4u);
    for (const auto& r : rs) EXPECT_TRUE(r.ok) << r.src << ": " << r.message;
    if (bounded) {
        // Only a bounded worker writes this file, so it survives from the first try although the
        // redo ran without a bound.
        std::ifstream f("in/hog.png.bound");
        unsigned long long bound = 0;
        EXPECT_TRUE(f >> bound) << "the pool's workers had no memory bound";
        // 512 MiB is the least bound a worker is given, however little memory is free.
        EXPECT_GE(bound, 512ull << 20);
        // Redone after the pool, in the order of the failures.
        EXPECT_TRUE(rs[2].src == "in/hog.png" || rs[3].src == "in/hog.png");
    }
    // Holds without a bound too, because this failure comes from starting a thread and not from a
    // limit on memory.
    EXPECT_TRUE(rs[2].src == "in/nothread.png" || rs[3].src == "in/nothread.png");
#ifdef _WIN32
    // Skipped only here at the end, so that the checks above have still been made.
    if (!bounded) GTEST_SKIP() << "the workers' memory bound is a job's process memory limit, which this system "
                                  "(Wine) neither reports nor enforces";
#endif
}

TEST(Workers, MemoryBoundIsAShareOfTheFreeMemory) {
    // The free memory is divided by the workers, with a GB taken as 2^30 bytes: 8.0 for 4 workers
    // gives 2 GiB each. 1.0 for 4 would give 256 MiB and is raised to 512. Unknown or senseless
    // amounts give 0, not that least bound.
    const struct {
        std::optional<double> free_gb;
        int workers;
        std::uint64_t bound;
    } cases[] = {
        {8.0, 4, 2ull << 30},
        {6.0, 3, 2ull << 30},
        {1.0, 4, 512ull << 20},  // never below 512 MiB
        {std::nullopt, 2, 0},
        {-1.0, 2, 0},
        {std::numeric_limits<double>::quiet_NaN(), 2, 0},
    };
    for (const auto& c : cases) EXPECT_EQ(detail::memory_bound_for(c.free_gb, c.workers), c.bound);
}

TEST(RunJobs, StoppedPoolReportsNothingMore) {
    TempDir t;
    std::vector<std::string> names;
    for (int i = 0; i < 10; ++i) names.push_back("s" + std::to_string(i) + ".png");
    auto jobs = make_jobs(names);
    TraceOptions o;
    velkin::platform::Event stop;
    stop.set();
    RunControl control;
    control.stop = &stop;
    // A stop that is set before the start gives an empty list, not an exception.
    EXPECT_TRUE(run_jobs(jobs, o, 3, {}, {"svg"}, control).empty());

    // The event stays set until cleared, and the next run would also end at once.
    stop.clear();
    auto rs = run_jobs(jobs, o, 3, [&](const JobResult&, int, int) { stop.set(); }, {"svg"}, control);
    // Other workers may be in the middle of a job when the first report sets the stop; what they
    // finish is neither reported nor returned.
    EXPECT_EQ(rs.size(), 1u);
}

TEST(RunJobs, InterruptedPoolThrowsAfterClosing) {
    TempDir t;
    auto jobs = make_jobs({"a.png", "b.png", "c.png", "d.png"});
    TraceOptions o;
    velkin::platform::Event interrupt;
    RunControl control;
    control.interrupt = &interrupt;
    // Set from the first report, while other jobs remain, so the run has to break off. The results
    // so far do not reach the caller.
    EXPECT_THROW(run_jobs(jobs, o, 2, [&](const JobResult&, int, int) { interrupt.set(); }, {"svg"}, control),
                 Interrupted);
}

// Ctrl+C while a job is redone after the pool (in a worker of its own, as
// the calling process would run it): the redone conversion ends at once and
// writes nothing, where the pool phase would have waited for it.
TEST(RunJobs, CtrlCEndsARedoneJobAtOnce) {
    TempDir t;
    // A MemoryError in the pool, then, redone, a conversion that holds on.
    auto jobs = make_jobs({"a.png", "oomhold.png"});
    TraceOptions o;
    velkin::platform::Event interrupt;
    RunControl control;
    control.interrupt = &interrupt;
    // Written by the thread below and read only after the join, so it needs no lock.
    pid_t redo_worker = 0;
    std::thread ctrl_c([&] {
        // Read until it gives a number (the file can show before it reads).
        for (int i = 0; i < 6000 && !(std::ifstream("in/oomhold.png.pid") >> redo_worker && redo_worker > 0); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // Set also when no id turned up within the 6000 tries of 10 ms, about a minute, as the
        // held job would otherwise keep run_jobs waiting.
        interrupt.set();
    });
    EXPECT_THROW(run_jobs(jobs, o, 2, {}, {"svg"}, control), Interrupted);
    // EXPECT_THROW catches what run_jobs throws, so the join is always reached; destroying a
    // thread that was not joined would end the program.
    ctrl_c.join();
    ASSERT_GT(redo_worker, 0);
    EXPECT_FALSE(fs::exists("out/oomhold.png.svg")) << "the redone job ran to its end";
    // By the time Interrupted reaches the caller the worker must be gone, not merely told to end.
    EXPECT_FALSE(velkin::platform::process_exists(redo_worker)) << "its worker outlived the interruption";
    // Lets a conversion that did survive run out instead of holding on.
    touch("in/oomhold.png.go");
}

TEST(RunJobs, CallbackErrorsReachTheCaller) {
    TempDir t;
    auto jobs = make_jobs({"a.png", "b.png", "c.png"});
    TraceOptions o;
    // An error in the callback is the caller's own and must not turn into a failed picture's
    // record.
    EXPECT_THROW(run_jobs(jobs, o, 2, [](const JobResult&, int, int) { throw std::runtime_error("cb"); }),
                 std::runtime_error);
}

TEST(RunJobs, AWorkerKilledMidJobStillGivesEveryResult) {
    TempDir t;
    auto jobs = make_jobs({"a.png", "hold.png", "b.png", "c.png"});
    TraceOptions o;
    pid_t killed = 0;
    std::thread killer([&] {
        // Kill the worker that holds the picture, then let the redo through.
        // Read until it gives a number (the file can show before it reads).
        for (int i = 0; i < 6000 && !(std::ifstream("in/hold.png.pid") >> killed && killed > 0); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // 0 means that no worker was found, and on POSIX a signal to process 0 goes to the
        // caller's whole group.
        if (killed > 0) velkin::platform::send_signal(killed, velkin::platform::KILL_SIGNAL);
        // Made only after the kill, so the first worker cannot finish the picture; the redo finds
        // the file there and goes straight on.
        touch("in/hold.png.go");
    });
    auto rs = run_jobs(jobs, o, 2);
    // The join has to come before killed is read here, as the other thread writes it.
    killer.join();
    ASSERT_GT(killed, 0);
    ASSERT_EQ(rs.size(), 4u);
    for (const auto& r : rs) EXPECT_TRUE(r.ok) << r.src << ": " << r.message;
    auto held = std::find_if(rs.begin(), rs.end(), [](const JobResult& r) { return r.src == "in/hold.png"; });
    ASSERT_NE(held, rs.end());
    // A result from the killed process would mean that the conversion had finished before the
    // signal, and the redo would not have been tested.
    EXPECT_NE(held->preset, "pid:" + std::to_string(killed));  // redone in another process
}
