/*
 * These tests run watch_folder on relative folders inside a TempDir and judge it by its callbacks,
 * the files left on disk and the rows of the log. Tests of texts and refusals call it directly,
 * mostly with an event set beforehand so that it returns at once. Others run it through Watcher on
 * a second thread, or count scans in before_scan so that nothing depends on timing. TempDir
 * changes the current folder of the whole process, so it is declared first in each test and
 * outlives the watch that uses it. The last two tests call the path helpers on their own.
 */
#include "batch/watch.h"

#include <gtest/gtest.h>
#ifdef _WIN32
#include <windows.h>
#endif

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <fstream>
#include <limits>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "batch/convlog.h"
#include "core/errors.h"
#include "tmpdir.h"

namespace fs = std::filesystem;
using namespace velkin::batch;
using velkin::batch::testing::TempDir;
using velkin::batch::testing::make_link;
using velkin::batch::testing::touch;
using velkin::tracing::TraceOptions;

namespace {

// Runs a watch on its own thread and lets the test wait for results.
class Watcher {
public:
    // Works on its own copy of the settings: interval, stop and both callbacks are replaced here,
    // while fields such as workers, recursive and done_dir stay as the test set them. The thread
    // starts last, when every member it touches has been constructed.
    Watcher(fs::path in, fs::path out, WatchSettings s) : settings_(std::move(s)) {
        settings_.interval = MIN_INTERVAL;
        settings_.stop = &stop_;
        settings_.on_result = [this](const JobResult& r, int, int) {
            // The callbacks run while the test thread may be reading, so both sides take m_ around
            // results_ and status_.
            std::lock_guard<std::mutex> lock(m_);
            results_.push_back(r);
            cv_.notify_all();
        };
        settings_.on_status = [this](const std::string& s) {
            std::lock_guard<std::mutex> lock(m_);
            status_.push_back(s);
        };
        // The folders are captured by value because the constructor's parameters are gone while
        // the thread still runs.
        thread_ = std::thread([this, in, out] {
            try {
                TraceOptions o;
                watch_folder(in, out, o, settings_);
            } catch (...) {
                // An exception leaving a thread function would end the process, so it is kept here
                // and finish() throws it again on the test's thread.
                error_ = std::current_exception();
            }
        });
    }
    ~Watcher() { finish(); }

    // Waits (generously) until n results came in.
    bool wait_results(std::size_t n) {
        std::unique_lock<std::mutex> lock(m_);
        // The predicate is checked under the lock before and after each wake, so results that came
        // in before the call count too. False means that 30 seconds passed with fewer than n.
        return cv_.wait_for(lock, std::chrono::seconds(30), [&] { return results_.size() >= n; });
    }
    // Lets the watch scan many more times.
    void idle() { std::this_thread::sleep_for(std::chrono::duration<double>(6 * MIN_INTERVAL)); }
    void finish() {
        // The order matters: the event ends the watch, the join waits for it, and only then is
        // error_ read, which therefore needs no lock.
        stop_.set();
        if (thread_.joinable()) thread_.join();
        // The exchange empties error_, so the destructor's later call to finish() does not throw
        // the same error again.
        if (error_) std::rethrow_exception(std::exchange(error_, nullptr));
    }
    std::vector<JobResult> results() {
        // Returns a copy made under the lock, so the test can inspect it while the watch goes on
        // adding.
        std::lock_guard<std::mutex> lock(m_);
        return results_;
    }
    std::vector<std::string> status() {
        std::lock_guard<std::mutex> lock(m_);
        return status_;
    }

private:
    WatchSettings settings_;
    velkin::platform::Event stop_;
    std::mutex m_;
    std::condition_variable cv_;
    std::vector<JobResult> results_;
    std::vector<std::string> status_;
    std::thread thread_;
    std::exception_ptr error_;
};

// Processor seconds this process has used (Windows' clock() counts wall time).
double processor_seconds() {
#ifdef _WIN32
    FILETIME created, ended, kernel, user;
    if (!::GetProcessTimes(::GetCurrentProcess(), &created, &ended, &kernel, &user)) return 0.0;
    auto seconds = [](const FILETIME& f) {
        // The two halves form one 64-bit count; one step of the high half is 2^32 units, about
        // 429.5 seconds.
        return double((std::uint64_t(f.dwHighDateTime) << 32) | f.dwLowDateTime) * 1e-7;  // 100 ns units
    };
    return seconds(kernel) + seconds(user);
#else
    return double(std::clock()) / CLOCKS_PER_SEC;
#endif
}

// Counts the lines below the heading line. A log that does not exist cannot be read and gives 0,
// as does one with the heading alone.
std::size_t log_rows(const fs::path& out) {
    std::ifstream in(out / LOG_NAME);
    std::size_t n = 0;
    for (std::string l; std::getline(in, l);) ++n;
    return n == 0 ? 0 : n - 1;
}

}  // namespace

TEST(WatchFolder, StartAndStopTexts) {
    TempDir t;
    fs::create_directories("in");
    velkin::platform::Event stop;
    // Set before the watch begins, so the call returns without waiting and yields just the start
    // and end texts.
    stop.set();
    std::vector<std::string> texts;
    WatchSettings s;
    s.stop = &stop;
    s.interval = 0.5;
    s.on_status = [&](const std::string& x) { texts.push_back(x); };
    TraceOptions o;
    watch_folder("in", "out", o, s);
    EXPECT_EQ(texts, (std::vector<std::string>{
                         "Memantau folder in (cek tiap 0.5 detik). Tekan Stop / Ctrl+C untuk berhenti.",
                         "Watch berhenti."}));
    EXPECT_EQ(detail::watch_start_text("in", 2.0),
              "Memantau folder in (cek tiap 2 detik). Tekan Stop / Ctrl+C untuk berhenti.");
}

TEST(WatchFolder, IntervalIsBroughtIntoRangeAndShownAsUsed) {
    TempDir t;
    fs::create_directories("in");
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        double given;
        const char* shown;  // empty: refused before any text
    };
    // Finite values are clamped to 0.1 at the low end and 86400 at the high end, and the text
    // shows the clamped value: 86400.5 reads 86400. Values that are not finite are refused
    // instead, so -1e308 becomes 0.1 while -inf throws.
    const std::vector<Case> cases = {
        {0.0, "0.1"},   {-1.0, "0.1"},      {-0.0, "0.1"},  {0.05, "0.1"}, {-1e308, "0.1"},
        {0.1, "0.1"},   {0.25, "0.25"},     {2.0, "2"},     {86400.0, "86400"},
        {86400.5, "86400"}, {1e308, "86400"}, {nan, ""},    {inf, ""},     {-inf, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.given);
        velkin::platform::Event stop;
        stop.set();
        std::vector<std::string> texts;
        WatchSettings s;
        s.stop = &stop;
        s.interval = c.given;
        s.on_status = [&](const std::string& x) { texts.push_back(x); };
        TraceOptions o;
        if (*c.shown == '\0') {
            EXPECT_THROW(watch_folder("in", "out", o, s), velkin::core::ValueError);
            EXPECT_TRUE(texts.empty());
            continue;
        }
        watch_folder("in", "out", o, s);
        ASSERT_EQ(texts.size(), 2u);
        EXPECT_EQ(texts[0], std::string("Memantau folder in (cek tiap ") + c.shown +
                                " detik). Tekan Stop / Ctrl+C untuk berhenti.");
    }
}

TEST(WatchFolder, AZeroIntervalDoesNotSpin) {
    // Before the clamp an interval of 0 rescanned the folder without a pause,
    // at full processor use, both with and without a Ctrl+C event to wait on.
    TempDir t;
    fs::create_directories("in");
    for (const bool with_interrupt : {false, true}) {
        SCOPED_TRACE(with_interrupt ? "waiting on stop and Ctrl+C" : "waiting on stop");
        velkin::platform::Event stop, interrupt;
        WatchSettings s;
        s.stop = &stop;
        if (with_interrupt) s.interrupt = &interrupt;
        s.interval = 0.0;
        TraceOptions o;
        // The watch blocks this thread, so another one has to set the stop event. It refers to the
        // local stop and is joined before the loop body ends.
        std::thread stopper([&stop] {
            std::this_thread::sleep_for(std::chrono::milliseconds(800));
            stop.set();
        });
        const double cpu0 = processor_seconds();
        const auto t0 = std::chrono::steady_clock::now();
        watch_folder("in", "out", o, s);
        const double cpu = processor_seconds() - cpu0;
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        stopper.join();
        // The bound lies below the 800 ms sleep because the stopper may start sleeping before t0
        // is taken.
        EXPECT_GE(wall, 0.7);
        // The time covers all threads of the process. A loop that never paused would use close to
        // the whole 0.8 seconds, a waiting one far less than 0.3.
        EXPECT_LT(cpu, 0.3) << "processor seconds in " << wall << " s";
    }
}

TEST(WatchFolder, InterruptEndsWithoutFinalText) {
    TempDir t;
    fs::create_directories("in");
    velkin::platform::Event interrupt;
    interrupt.set();
    std::vector<std::string> texts;
    WatchSettings s;
    s.interrupt = &interrupt;
    s.on_status = [&](const std::string& x) { texts.push_back(x); };
    TraceOptions o;
    // An interrupt leaves by exception, after the start text but without the closing "Watch
    // berhenti.", so a single text is expected.
    EXPECT_THROW(watch_folder("in", "out", o, s), Interrupted);
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_EQ(texts[0].rfind("Memantau folder in", 0), 0u);
}

TEST(WatchFolder, RefusedPreviewsRaiseBeforeAnyText) {
    TempDir t;
    fs::create_directories("in");
    std::vector<std::string> texts;
    WatchSettings s;
    s.formats = {"svg", "jpg"};
    s.on_status = [&](const std::string& x) { texts.push_back(x); };
    TraceOptions o;
    // Input and output are the same folder here and a jpg is among the formats. No stop event is
    // set, so the test counts on the exception to return.
    EXPECT_THROW(watch_folder("in", "in", o, s), velkin::core::ValueError);
    EXPECT_TRUE(texts.empty());
}

TEST(WatchFolder, ConvertsOnceLogsAndMovesIntoDoneSpelledAnotherWay) {
    TempDir t;
    // Of the five pictures only a, sub/b and fail give a result. The one of size 0 is never taken
    // up, and skip.png already has out/skip.svg, so it shows up in a status text only.
    touch("in/a.png", "aaaa");
    touch("in/sub/b.png", "bb");
    touch("in/empty.png", "");
    touch("in/fail.png", "ff");
    touch("out/skip.svg", "old");
    touch("in/skip.png", "ss");
    WatchSettings s;
    s.recursive = true;
    s.workers = 1;
    // The done folder inside the watched one, named by an absolute path and a
    // link: it must still be recognised as the place moved pictures go.
    // Without links (Windows lacking the privilege) a detour spells it.
    fs::create_directories("in/done");
    // The link's target is absolute so that it resolves wherever the link is read from. The other
    // spelling passes through in/sub, which exists because sub/b.png was written above.
    s.done_dir = make_link(t.path() / "in/done", "donelink") ? t.path() / "donelink" : t.path() / "in/sub/../done";
    {
        Watcher w("in", "out", s);
        ASSERT_TRUE(w.wait_results(3));
        // Further scans give a repeated conversion the chance to appear; without them the count of
        // 3 below would prove little.
        w.idle();
        w.finish();
        auto rs = w.results();
        ASSERT_EQ(rs.size(), 3u);
        auto st = w.status();
        // Exactly one such text although many scans saw the skipped picture: the notice is not
        // repeated at each scan.
        EXPECT_EQ(std::count(st.begin(), st.end(), "1 file dilewati karena hasilnya sudah ada."), 1);
        EXPECT_EQ(st.back(), "Watch berhenti.");
    }
    EXPECT_TRUE(fs::exists("out/a.svg"));
    EXPECT_TRUE(fs::exists("out/sub/b.svg"));
    EXPECT_TRUE(fs::exists("in/done/a.png"));
    // The path below the watched folder is kept, both for the result in out/sub and for the moved
    // picture.
    EXPECT_TRUE(fs::exists("in/done/sub/b.png"));
    EXPECT_FALSE(fs::exists("in/a.png"));
    EXPECT_TRUE(fs::exists("in/fail.png"));   // failures stay
    EXPECT_TRUE(fs::exists("in/skip.png"));   // skipped pictures too
    EXPECT_TRUE(fs::exists("in/empty.png"));  // never stable above 0
    // The scan is recursive and reaches in/done, so a moved picture taken for a new one would have
    // left its result under out/done.
    EXPECT_FALSE(fs::exists("out/done"));     // moved pictures were not converted again
    EXPECT_EQ(log_rows("out"), 3u);
}

TEST(WatchFolder, AFailedPictureIsNotTriedAgain) {
    TempDir t;
    touch("in/fail.png", "ff");
    WatchSettings s;
    s.workers = 1;
    Watcher w("in", "out", s);
    ASSERT_TRUE(w.wait_results(1));
    // The file grows from 2 to 16 bytes after its failure. Even a changed size does not bring it
    // back within the same watch.
    touch("in/fail.png", "a different size");
    w.idle();
    w.finish();
    EXPECT_EQ(w.results().size(), 1u);
}

// A picture still being copied in: converted once, at the first scan that
// finds the size it had at the scan before, never half-way.
TEST(WatchFolder, AGrowingFileWaitsUntilItsSizeHolds) {
    TempDir t;
    touch("in/steady.png", "steady");
    velkin::platform::Event stop;
    int scan = 0;
    std::map<std::string, std::vector<int>> converted_at;  // picture -> scans that converted it
    WatchSettings s;
    s.workers = 1;
    s.interval = MIN_INTERVAL;
    s.stop = &stop;
    // The scan number serves as the clock: files change at known scans, and on_result notes the
    // scan in which each result arrived.
    s.before_scan = [&] {
        ++scan;
        // Written to between the first four scans; still from then on.
        if (scan == 1) touch("in/grow.png", "g");
        // Adds 200, 300 and 400 bytes at scans 2, 3 and 4. The temporary stream closes at the end
        // of the statement, so the bytes are in the file before the scan goes on.
        if (scan >= 2 && scan <= 4) std::ofstream("in/grow.png", std::ios::app) << std::string(scan * 100, 'g');
        // Stopping well after scan 5 leaves room for a wrong second conversion to be recorded.
        if (scan == 12) stop.set();
    };
    s.on_result = [&](const JobResult& r, int, int) {
        EXPECT_TRUE(r.ok) << r.message;
        converted_at[fs::path(r.src).filename().string()].push_back(scan);
    };
    TraceOptions o;
    watch_folder("in", "out", o, s);
    // The file exists before scan 1, but one reading has nothing to compare with, so scan 2 is the
    // earliest possible.
    EXPECT_EQ(converted_at["steady.png"], std::vector<int>{2});
    // Sizes read at scans 1..5: 1, 201, 501, 901, 901.
    EXPECT_EQ(converted_at["grow.png"], std::vector<int>{5});
    EXPECT_EQ(converted_at.size(), 2u);
    EXPECT_EQ(log_rows("out"), 2u);
}

// Stopping the watch while a conversion runs in this process lets that
// conversion finish, be written, reported and logged: only Ctrl+C cuts a
// conversion short.
TEST(WatchFolder, StopLetsARunningConversionFinish) {
    TempDir t;
    touch("in/hold.png", "hold");
    velkin::platform::Event stop;
    std::vector<JobResult> results;
    WatchSettings s;
    s.workers = 1;
    s.interval = MIN_INTERVAL;
    s.stop = &stop;
    s.on_result = [&](const JobResult& r, int, int) { results.push_back(r); };
    std::thread stopper([&] {
        // The .pid file is taken as the sign that the conversion has begun. The wait ends after
        // about 30 seconds at most, and the stop and the go follow in either case, so a conversion
        // that never started does not hang the test.
        for (int i = 0; i < 3000 && !fs::exists("in/hold.png.pid"); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        stop.set();  // while the conversion waits for its go
        touch("in/hold.png.go");
    });
    TraceOptions o;
    watch_folder("in", "out", o, s);
    stopper.join();
    ASSERT_EQ(results.size(), 1u);
    EXPECT_TRUE(results[0].ok) << results[0].message;
    EXPECT_TRUE(fs::exists("out/hold.svg"));
    EXPECT_EQ(log_rows("out"), 1u);
}

TEST(MoveToDone, NeverReplacesAFile) {
    TempDir t;
    touch("in/sub/foto.png", "new1");
    touch("done/sub/foto.png", "old");
    // The plain name is taken, so the given time goes in front of the extension. The second move
    // below has the same time and finds that name taken too, which adds _2.
    auto p1 = detail::move_to_done("in/sub/foto.png", "in", "done", 1700000000);
    EXPECT_EQ(p1, fs::path("done/sub/foto_1700000000.png"));
    touch("in/sub/foto.png", "new2");
    auto p2 = detail::move_to_done("in/sub/foto.png", "in", "done", 1700000000);
    EXPECT_EQ(p2, fs::path("done/sub/foto_1700000000_2.png"));
    touch("in/README", "r");
    touch("done/README", "old");
    EXPECT_EQ(detail::move_to_done("in/README", "in", "done", 5), fs::path("done/README_5"));
    // Outside the watched folder the name alone is kept.
    touch("elsewhere/x.png");
    // The plain name is free here, so the time 5 is not used.
    EXPECT_EQ(detail::move_to_done("elsewhere/x.png", "in", "done", 5), fs::path("done/x.png"));

    auto read = [](const fs::path& p) {
        std::ifstream in(p);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    };
    // Names alone would not show an overwrite, so the contents are compared: the old file is
    // intact and each moved one kept its own text.
    EXPECT_EQ(read("done/sub/foto.png"), "old");
    EXPECT_EQ(read(p1), "new1");
    EXPECT_EQ(read(p2), "new2");
    EXPECT_FALSE(fs::exists("in/sub/foto.png"));
}

TEST(InsideDone, ComparesResolvedPaths) {
    TempDir t;
    fs::create_directories("in/done/deep");
    const bool linked = make_link(t.path() / "in/done", "link");
    // Only the folders were created, not x.png, so the check has to work for a path whose last
    // part does not exist.
    EXPECT_TRUE(detail::inside_done("in/done/x.png", t.path() / "in/done"));
    if (linked) {
        EXPECT_TRUE(detail::inside_done("in/done/deep/x.png", "link"));
    }
    EXPECT_TRUE(detail::inside_done("in/done/deep/x.png", "in/done/deep/.."));
    EXPECT_TRUE(detail::inside_done(t.path() / "in/done/x.png", "./in/done/"));
    // Comparing the paths as plain text would accept this one, since "in/donex.png" begins with
    // "in/done"; whole path parts must match.
    EXPECT_FALSE(detail::inside_done("in/donex.png", "in/done"));
    EXPECT_FALSE(detail::inside_done("in/x.png", "in/done"));
}
