/*
 * Checks how the macOS start offers to install itself from a disk image, swaps the bundle in, and
 * asks an older instance to quit, without touching the machine's own applications. A fake system
 * answers for programs, environment, file times and resolved paths, while bundles are real files
 * in temporary folders. The older instance is a real server on the loopback interface, recorded in
 * the instance file under this process's own pid, so requests to quit travel over HTTP and can be
 * counted. Further tests compare the AppleScript texts and the reading of their answers, and the
 * last ones run the real system layer with small shell commands.
 */
#include "desktop/macstart.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "core/errors.h"
#include "desktop/localserver.h"
#include "desktop/serve.h"
#include "tempfolder.h"

#ifdef _WIN32
TEST(MacStart, OnlyOnMacOS) {
    GTEST_SKIP() << "the macOS start (bundles, disk images, osascript) belongs to macOS; its fakes use POSIX paths "
                    "and names that Windows cannot hold (quotes)";
}
#else
namespace velkin::desktop {
namespace {

namespace fs = std::filesystem;
using Argv = std::vector<std::string>;
using Lines = std::vector<std::string>;
using Clock = std::chrono::steady_clock;

constexpr const char* OSA = "/usr/bin/osascript";

using testing::TempFolder;

// Makes missing parent folders and replaces an existing file. The stream is a temporary, so the
// text has been written out when the function returns.
void write_text(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

// A file that cannot be opened gives an empty text, not an exception, so a comparison with a
// marker simply fails.
std::string read_text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Names directly in the folder, hidden ones included, which is how the install tests notice
// leftover working copies.
std::set<std::string> names_in(const fs::path& dir) {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
    return names;
}

// A bundle X.app/Contents/MacOS/velkinsvg whose executable holds `marker`.
fs::path make_bundle(const fs::path& parent, const std::string& marker, const std::string& name = "velkinSVG.app") {
    const fs::path bundle = parent / name;
    write_text(bundle / "Contents" / "MacOS" / "velkinsvg", marker);
    write_text(bundle / "Contents" / "Info.plist", "<plist/>");
    return bundle;
}

fs::path executable_in(const fs::path& bundle) { return bundle / "Contents" / "MacOS" / "velkinsvg"; }

// The system as the tests see it: programs answer from handlers (a program
// without one cannot be started), started programs are only recorded, the
// roots lie in a temporary folder, file times and resolved paths come from
// tables.
struct FakeSystem : MacSystem {
    fs::path apps, vols;
    std::map<std::string, std::string> env;
    fs::path exe;
    // Keyed by the program's full path, argv[0]. Erasing an entry is how a test makes that program
    // impossible to start.
    std::map<std::string, std::function<RunResult(const Argv&)>> programs;
    // Programs whose end is waited for are kept here, and those merely launched in `started`, so a
    // test can check either order by itself.
    std::vector<Argv> runs;
    struct Started {
        Argv argv;
        bool new_session;
    };
    std::vector<Started> started;
    std::map<fs::path, double> mtimes, ctimes;
    std::map<fs::path, fs::path> resolved;
    // Waits are noted and return at once, so a loop that would take ten seconds costs no time
    // here.
    std::vector<double> sleeps;

    RunResult run(const Argv& argv) override {
        // Recorded before the lookup, so a program that cannot be started still leaves its command
        // line. The test with a missing ps depends on that.
        runs.push_back(argv);
        const auto it = programs.find(argv.at(0));
        if (it == programs.end()) throw core::OSError("cannot start " + argv.at(0));
        return it->second(argv);
    }
    void start(const Argv& argv, bool new_session) override { started.push_back({argv, new_session}); }
    fs::path applications() const override { return apps; }
    fs::path volumes() const override { return vols; }
    std::optional<std::string> environment(const std::string& name) const override {
        const auto it = env.find(name);
        if (it == env.end()) return std::nullopt;
        return it->second;
    }
    fs::path executable() const override { return exe; }
    // A path missing from the table behaves like a missing file and throws, so a test withholds a
    // status by leaving the entry out.
    static double lookup(const std::map<fs::path, double>& m, const fs::path& p) {
        const auto it = m.find(p);
        if (it == m.end()) throw core::FileNotFoundError("no status of " + p.string());
        return it->second;
    }
    double modified_time(const fs::path& p) const override { return lookup(mtimes, p); }
    double changed_time(const fs::path& p) const override { return lookup(ctimes, p); }
    fs::path resolve(const fs::path& p) const override {
        const auto it = resolved.find(p);
        if (it == resolved.end()) throw core::FileNotFoundError("cannot resolve " + p.string());
        return it->second;
    }
    void sleep(double seconds) override { sleeps.push_back(seconds); }

    // The dialogs answer with these buttons, one a dialog.
    void answer(std::vector<std::string> buttons) {
        // std::function may copy its target, and the shared pointer makes the copies draw from one
        // queue.
        auto queue = std::make_shared<std::deque<std::string>>(buttons.begin(), buttons.end());
        programs[OSA] = [queue](const Argv&) {
            std::string b;
            // With the queue used up, a further dialog gets an empty button name, which is no
            // button's name.
            if (!queue->empty()) {
                b = queue->front();
                queue->pop_front();
            }
            return RunResult{0, "button returned:" + b + "\n", ""};
        };
    }
    // ditto copies for real.
    void copy_with_ditto(std::function<void()> before = {}) {
        programs["/usr/bin/ditto"] = [before](const Argv& a) {
            // The hook runs just before the copy, so a test can note how things stood at that
            // moment.
            if (before) before();
            fs::copy(a.at(1), a.at(2), fs::copy_options::recursive);
            return RunResult{};
        };
    }
    void ps_prints(const std::string& out) {
        // Status 1 goes with an empty output, as ps reports when no process has the given pid.
        programs["/bin/ps"] = [out](const Argv&) { return RunResult{out.empty() ? 1 : 0, out, ""}; };
    }
    // The script is at index 4 because the command line is osascript, -e, activate, -e and then
    // the script.
    std::vector<std::string> scripts() const {
        std::vector<std::string> s;
        for (const auto& r : runs)
            if (r.at(0) == OSA) s.push_back(r.at(4));
        return s;
    }
    std::vector<std::string> programs_run() const {
        std::vector<std::string> p;
        for (const auto& r : runs) p.push_back(r.at(0));
        return p;
    }
};

// ---------------------------------------------------------------------------
// A real local server in the role of the older instance: answers the ping
// and the quit route behind the host, origin and token checks, and records
// every quit request.

struct QuitLog {
    // Requests are handled on the server's threads while the test reads on its own, so the handler
    // and the counting methods take this lock.
    std::mutex mu;
    int pings = 0;
    struct Quit {
        std::string host, token, body;
        bool origin = false;
    };
    std::vector<Quit> quits;
    int answer = 200;             // the quit route's status
    bool gone_after_quit = true;  // pings fail once a quit was answered with 200
    bool gone = false;
};

class QuitHandler : public BaseHandler {
public:
    explicit QuitHandler(std::shared_ptr<QuitLog> log) : log_(std::move(log)) {}
    void do_GET() override {
        // The empty query means that the token has to come in the header. Requests that fail this
        // line are not counted as pings.
        if (path() != "/api/ping" || !_host_ok() || !_token_ok({})) return _error(403, "no");
        std::lock_guard l(log_->mu);
        // Counted before the answer is chosen, so the ping that finds the instance gone counts as
        // well.
        ++log_->pings;
        if (log_->gone) return _error(503, "stopping");
        nlohmann::ordered_json j = nlohmann::ordered_json::object();
        j["ok"] = true;
        _json(j);
    }
    void do_POST() override {
        // Read before the checks; a body over 1024 bytes or one that cannot be read is recorded as
        // an empty text.
        const std::string body = _body(1024).value_or("");
        if (path() != "/api/quit" || !_host_ok() || !_origin_ok() || !_token_ok({})) return _error(403, "no");
        int code = 0;
        {
            std::lock_guard l(log_->mu);
            log_->quits.push_back({header("Host").value_or(""), header("X-Velkin-Token").value_or(""), body,
                                   header("Origin").has_value()});
            // The status is copied out under the lock and the reply sent after its release, so the
            // network does not hold up a test that wants the counts.
            code = log_->answer;
            // A refused or failed quit leaves the instance answering, as a program that did not
            // stop would.
            if (code == 200 && log_->gone_after_quit) log_->gone = true;
        }
        if (code != 200) return _error(code, "no");
        nlohmann::ordered_json j = nlohmann::ordered_json::object();
        j["ok"] = true;
        _json(j);
    }

private:
    std::shared_ptr<QuitLog> log_;
};

struct TokenApp : Application {
    std::string tok = new_token();
    std::string token() const override { return tok; }
};

class QuitServer {
public:
    QuitServer() {
        // Handlers are made anew, but they share one log, so the counts add up over connections.
        server_ = LocalServer::create(app_, [log = log_] { return std::make_unique<QuitHandler>(log); }, 0);
        loop_ = std::thread([s = server_] { s->serve_forever(0.05); });
    }
    ~QuitServer() {
        // The loop has to be told to end before it is joined, and has to have ended before the
        // socket is closed.
        server_->shutdown();
        loop_.join();
        server_->server_close();
    }
    // Records this server in the instance file, with a live pid (ours).
    void record(const fs::path& instance) const {
        write_text(instance, instance_text({server_->port(), app_->tok, static_cast<long long>(::getpid())}));
    }
    int port() const { return server_->port(); }
    const std::string& token() const { return app_->tok; }
    QuitLog& log() { return *log_; }
    int quits() {
        std::lock_guard l(log_->mu);
        return static_cast<int>(log_->quits.size());
    }
    int pings() {
        std::lock_guard l(log_->mu);
        return log_->pings;
    }

private:
    std::shared_ptr<TokenApp> app_ = std::make_shared<TokenApp>();
    std::shared_ptr<QuitLog> log_ = std::make_shared<QuitLog>();
    std::shared_ptr<LocalServer> server_;
    std::thread loop_;
};

// Temporary roots, a fake system on them, and an older instance recorded in
// the instance file (written at time 100).
class MacFixture : public ::testing::Test {
protected:
    void SetUp() override {
        sys.apps = tmp.path() / "Applications";
        sys.vols = tmp.path() / "Volumes";
        fs::create_directories(sys.apps);
        fs::create_directories(sys.vols);
        instance = tmp.path() / "state" / "webapp.json";
        server.record(instance);
        // A made-up time in place of the real one. The tests set the executable's change time to
        // 50, 100 or 150 to lie before, at or after it.
        sys.mtimes[instance] = 100;
    }
    // The program runs from `bundle`, which resolves to itself.
    void run_from(const fs::path& bundle) {
        sys.exe = executable_in(bundle);
        sys.resolved[sys.exe] = sys.exe;
    }
    // The pid is this process's own because that is what record() writes. The equals sign after
    // comm gives ps an empty heading, so the output is the bare path.
    Argv ps_argv() const { return {"/bin/ps", "-o", "comm=", "-p", std::to_string(::getpid())}; }

    TempFolder tmp;
    FakeSystem sys;
    QuitServer server;
    fs::path instance;
};

// ---------------------------------------------------------------------------
// mac_start

using MacStart = MacFixture;

// The button "Nanti" declines, so mac_start returns false with or without the offer, and the
// difference lies in whether osascript ran before ps.
TEST_F(MacStart, OnlyABundleOnADiskImageOrTranslocatedGetsTheOffer) {
    struct Case {
        std::string parent;  // under the temporary folder
        bool offer;
    };
    const Case cases[] = {
        {"Volumes/Disk", true},
        {"private/var/folders/T/AppTranslocation/0A1B/d", true},
        {"Applications", false},
        {"Volumes2/Disk", false},  // beside the volumes root, not under it
        {"Users/a/Downloads", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.parent);
        sys.runs.clear();
        const fs::path bundle = make_bundle(tmp.path() / c.parent, "v1");
        run_from(bundle);
        sys.answer({"Nanti"});
        // An empty answer means there is nothing to stop, which is why the count of quits stays 0
        // over the cases.
        sys.ps_prints("");  // the recorded process is gone
        EXPECT_FALSE(mac_start(instance, sys));
        // Either way the start goes on to the stop step, with `keep`.
        if (c.offer)
            EXPECT_EQ(sys.programs_run(), (Argv{OSA, "/bin/ps"}));
        else
            EXPECT_EQ(sys.programs_run(), (Argv{"/bin/ps"}));
        EXPECT_EQ(sys.runs.back(), ps_argv());
        fs::remove_all(bundle);
    }
    EXPECT_EQ(server.quits(), 0);
    EXPECT_TRUE(sys.started.empty());
}

// With a value, neither the dialog nor ps runs. An empty value counts the same as an unset
// variable.
TEST_F(MacStart, TheDetachedVariableStepsAsideOnlyWithAValue) {
    struct Case {
        std::optional<std::string> value;
        Argv programs;
    };
    const Case cases[] = {
        {"1", {}},
        {"", {OSA, "/bin/ps"}},
        {std::nullopt, {OSA, "/bin/ps"}},
    };
    const fs::path bundle = make_bundle(sys.vols / "Disk", "v1");
    run_from(bundle);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value.value_or("(unset)"));
        sys.runs.clear();
        sys.env.clear();
        if (c.value) sys.env[DETACHED] = *c.value;
        sys.answer({"Nanti"});
        sys.ps_prints("");
        EXPECT_FALSE(mac_start(instance, sys));
        EXPECT_EQ(sys.programs_run(), c.programs);
    }
    EXPECT_EQ(server.quits(), 0);
}

TEST_F(MacStart, LaterCopiesNothingAndStopsAnInstanceOfAnotherExecutable) {
    const fs::path bundle = make_bundle(sys.vols / "Disk", "v1");
    run_from(bundle);
    sys.answer({"Nanti"});
    sys.ps_prints("/Applications/velkinSVG.app/Contents/MacOS/velkinsvg\n");
    sys.resolved["/Applications/velkinSVG.app/Contents/MacOS/velkinsvg"] = "/Applications/velkinSVG.app/Contents/MacOS/velkinsvg";
    // The change time 50 is before the record's 100, so the quit below cannot come from a changed
    // file. It comes from the two executables resolving to different paths.
    sys.ctimes[sys.exe] = 50;

    EXPECT_FALSE(mac_start(instance, sys));
    // The whole command line is compared. The last button in the list is the default one, here the
    // one that installs.
    EXPECT_EQ(sys.runs.at(0),
              (Argv{OSA, "-e", "activate", "-e",
                    "display dialog \"velkinSVG sedang dibuka langsung dari file .dmg. Pasang ke folder Applications "
                    "sekarang? Versi lama di Applications akan diganti.\" buttons {\"Nanti\", \"Pasang\"} default "
                    "button \"Pasang\" with icon note"}));
    EXPECT_EQ(sys.programs_run(), (Argv{OSA, "/bin/ps"}));
    EXPECT_TRUE(fs::is_empty(sys.apps));
    EXPECT_TRUE(sys.started.empty());
    EXPECT_EQ(server.quits(), 1);
}

// ---------------------------------------------------------------------------
// Installing from the disk image

using MacInstall = MacFixture;

TEST_F(MacInstall, InstallQuitsFirstThenReplacesTheTargetWithoutHiddenSiblings) {
    const fs::path old_bundle = make_bundle(sys.apps, "old");
    // A copy laid over the old bundle would keep this file; replacing the bundle removes it.
    write_text(old_bundle / "Contents" / "stale", "only in the old version");
    // Leftovers under both working names must neither stop the install nor end up inside the new
    // bundle.
    write_text(sys.apps / ".velkinSVG.app.new" / "junk", "an earlier attempt");
    write_text(sys.apps / ".velkinSVG.app.old" / "junk", "an earlier attempt");
    const fs::path bundle = make_bundle(sys.vols / "Disk", "new");
    run_from(bundle);
    sys.answer({"Pasang"});
    // Set to -1 so that a copy that did not take place cannot be mistaken for one made before any
    // quit.
    int quits_at_copy = -1;
    sys.copy_with_ditto([&] { quits_at_copy = server.quits(); });

    EXPECT_TRUE(mac_start(instance, sys));

    // The older instance was asked to quit before the copy, without looking
    // at what it runs (no ps), and was found gone at the first check.
    EXPECT_EQ(quits_at_copy, 1);
    EXPECT_EQ(sys.programs_run(), (Argv{OSA, "/usr/bin/ditto"}));
    // The copy goes to a hidden sibling first, so the bundle under the real name stays whole while
    // ditto works. Being in the same folder, it can then be put in place by a rename.
    EXPECT_EQ(sys.runs.at(1), (Argv{"/usr/bin/ditto", bundle.string(), (sys.apps / ".velkinSVG.app.new").string()}));
    EXPECT_TRUE(sys.sleeps.empty());

    const fs::path target = sys.apps / "velkinSVG.app";
    EXPECT_EQ(names_in(sys.apps), (std::set<std::string>{"velkinSVG.app"}));
    EXPECT_EQ(read_text(executable_in(target)), "new");
    EXPECT_FALSE(fs::exists(target / "Contents" / "stale"));
    EXPECT_FALSE(fs::exists(target / "junk"));

    // An assertion that stops the test, because the lines below index both entries.
    ASSERT_EQ(sys.started.size(), 2u);
    // With -n, open launches a new instance even when one of the same application is already
    // running.
    EXPECT_EQ(sys.started[0].argv, (Argv{"/usr/bin/open", "-n", target.string()}));
    EXPECT_FALSE(sys.started[0].new_session);
    // The volume is passed as an argument after "sh", which fills $0, and is not pasted into the
    // script. Names with quotes or dollar signs therefore need no escaping.
    EXPECT_EQ(sys.started[1].argv,
              (Argv{"/bin/sh", "-c", "sleep 5; for v in \"$@\"; do /usr/bin/hdiutil detach \"$v\" -quiet; done", "sh",
                    (sys.vols / "Disk").string()}));
    // In a session of its own, the shell is not tied to this program's session while it waits out
    // its five seconds.
    EXPECT_TRUE(sys.started[1].new_session);
}

TEST_F(MacInstall, AFailedCopyLeavesTheTargetAsItWasAndSaysHowToInstallByHand) {
    // The copy can go wrong with a failing status, by not starting, or by reporting success with
    // nothing written, which shows up when the bundles are swapped.
    enum class Ditto { Fails, CannotStart, LeavesNoCopy };
    const struct {
        const char* name;
        Ditto ditto;
    } cases[] = {{"ditto fails", Ditto::Fails},
                 {"ditto cannot be started", Ditto::CannotStart},
                 {"no copy to swap in", Ditto::LeavesNoCopy}};
    // The quotes test that the name is escaped in the message as well as used unchanged in paths.
    const std::string name = "Velkin \"Beta\".app";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // New roots for each case, so leftovers of one failure cannot hide or cause another.
        TempFolder roots;
        sys.apps = roots.path() / "Applications";
        sys.vols = roots.path() / "Volumes";
        sys.runs.clear();
        make_bundle(sys.apps, "old", name);
        const fs::path bundle = make_bundle(sys.vols / "Disk", "new", name);
        run_from(bundle);
        // Written again so that each case begins with a valid record, whatever the attempt before
        // left behind.
        server.record(instance);
        // Two dialogs are expected: the offer, then the note on how to install by hand.
        sys.answer({"Pasang", "OK"});
        sys.ps_prints("");
        if (c.ditto == Ditto::Fails)
            sys.programs["/usr/bin/ditto"] = [](const Argv& a) {
                // Leaves half a copy under the hidden name together with a failing status; the
                // listing below shows that it has to be cleared away.
                write_text(fs::path(a.at(2)) / "Contents" / "half", "x");
                return RunResult{1, "", "ditto: No space left on device"};
            };
        else if (c.ditto == Ditto::LeavesNoCopy)
            sys.programs["/usr/bin/ditto"] = [](const Argv&) { return RunResult{}; };
        else
            sys.programs.erase("/usr/bin/ditto");

        EXPECT_FALSE(mac_start(instance, sys));

        // The bundle alone: neither a partial copy nor a set-aside old version may remain beside
        // it.
        EXPECT_EQ(names_in(sys.apps), (std::set<std::string>{name}));
        EXPECT_EQ(read_text(executable_in(sys.apps / name)), "old");
        const auto scripts = sys.scripts();
        ASSERT_EQ(scripts.size(), 2u);
        // The message gives the name without its .app ending, and its quotes arrive as \" inside
        // the AppleScript text.
        EXPECT_EQ(scripts[1],
                  "display dialog \"Velkin \\\"Beta\\\" tidak bisa dipasang ke Applications. Seret Velkin \\\"Beta\\\" "
                  "dari jendela .dmg ke folder Applications, lalu buka dari sana.\" buttons {\"OK\"} default button "
                  "\"OK\" with icon note");
        EXPECT_TRUE(sys.started.empty());
        // The start goes on: the stop step with `keep` comes last.
        EXPECT_EQ(sys.runs.back(), ps_argv());
    }
}

// More than one mounted volume can hold a bundle of this name, and those are detached together.
// Finding none, or having no volumes folder, must not make the install fail.
TEST_F(MacInstall, OnlyVolumesThatHoldTheBundleAreDetached) {
    struct Case {
        const char* name;
        std::string runs_from;  // under the temporary folder
        // The second name has quotes and a $(2) in it, which would be altered if the shell read it
        // as part of the script.
        std::vector<std::string> holders;
        bool volumes_root = true;
    };
    const Case cases[] = {
        {"two holders among others", "Volumes/Disk", {"Disk", "My \"Disk\" $(2)"}},
        {"translocated, no volume holds it", "AppTranslocation/X/d", {}},
        {"no volumes root", "AppTranslocation/X/d", {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder roots;
        sys.apps = roots.path() / "Applications";
        sys.vols = roots.path() / "Volumes";
        sys.runs.clear();
        sys.started.clear();
        fs::create_directories(sys.apps);
        if (c.volumes_root) {
            // Three decoys that must not be detached: a volume without a bundle, one where the
            // name belongs to a plain file, and one with a bundle of another name.
            fs::create_directories(sys.vols / "Empty");
            write_text(sys.vols / "Odd" / "velkinSVG.app", "a file, not a folder");
            make_bundle(sys.vols / "Other", "x", "otherSVG.app");
            for (const auto& h : c.holders) make_bundle(sys.vols / h, "new");
        }
        // In the first case the bundle already exists, made in the loop over the holders; the
        // other cases run from a folder outside the volumes root and make theirs here.
        const fs::path bundle =
            c.runs_from.rfind("Volumes", 0) == 0 ? sys.vols / "Disk" / "velkinSVG.app"
                                                 : make_bundle(roots.path() / c.runs_from, "new");
        run_from(bundle);
        server.record(instance);
        sys.answer({"Pasang"});
        sys.copy_with_ditto();

        EXPECT_TRUE(mac_start(instance, sys));

        std::vector<std::string> expected;  // in the listing's order
        if (c.volumes_root)
            for (const auto& e : fs::directory_iterator(sys.vols))
                if (std::find(c.holders.begin(), c.holders.end(), e.path().filename().string()) != c.holders.end())
                    expected.push_back(e.path().string());
        // Opening the new copy is one start; the detaching shell is a second, present when there
        // is something to detach.
        ASSERT_EQ(sys.started.size(), expected.empty() ? 1u : 2u);
        EXPECT_EQ(sys.started[0].argv.at(0), "/usr/bin/open");
        if (expected.empty()) continue;
        const Argv& sh = sys.started[1].argv;
        ASSERT_GE(sh.size(), 4u);
        // The first four arguments are fixed and the volumes follow from index 4.
        EXPECT_EQ(Argv(sh.begin(), sh.begin() + 4), (Argv{"/bin/sh", "-c", DETACH_SCRIPT, "sh"}));
        EXPECT_EQ(Argv(sh.begin() + 4, sh.end()), expected);
    }
}

// ---------------------------------------------------------------------------
// Stopping an older instance

using MacStopRunning = MacFixture;

// After an accepted quit the instance is pinged until a ping fails, with a pause of 0.25 s after
// each one that succeeds. Forty rounds make ten seconds at most. A quit that is refused or fails
// is not followed by pings.
TEST_F(MacStopRunning, AsksToQuitThenChecksUntilGoneAtMostFortyTimes) {
    struct Case {
        const char* name;
        int answer;
        bool gone_after_quit;
        int pings;
        std::size_t sleeps;
    };
    const Case cases[] = {
        {"gone at the first check", 200, true, 1, 0},
        {"still answering", 200, false, 40, 40},
        {"quit refused", 403, true, 0, 0},
        {"quit failed", 500, true, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A server for each case, because once `gone` is set it stays set and the counts would
        // carry over.
        QuitServer older;
        older.log().answer = c.answer;
        older.log().gone_after_quit = c.gone_after_quit;
        older.record(instance);
        sys.sleeps.clear();

        _stop_running(instance, std::nullopt, sys);

        EXPECT_TRUE(sys.runs.empty());  // without `keep`, no ps
        ASSERT_EQ(older.quits(), 1);
        const auto& q = older.log().quits[0];
        EXPECT_EQ(q.host, "127.0.0.1:" + std::to_string(older.port()));
        EXPECT_EQ(q.token, older.token());
        EXPECT_EQ(q.body, "{}");
        // The request has no Origin header, which the server accepts as it would an empty one.
        EXPECT_FALSE(q.origin);
        EXPECT_EQ(older.pings(), c.pings);
        // Compares the number of pauses and their length at once, for instance forty entries of
        // 0.25.
        EXPECT_EQ(sys.sleeps, std::vector<double>(c.sleeps, 0.25));
    }
}

// The instance is asked to quit when it runs another executable, or when `keep` changed at or
// after the time of the record. With the record at 100, a change at 50 spares it while 100 and 150
// do not. Where something cannot be found out, the instance is left running.
TEST_F(MacStopRunning, KeepSparesOnlyTheSameExecutableUnchangedSinceTheRecord) {
    // `keep` and "/link/velkinsvg" both resolve to `real`, so they match although the three paths
    // differ. The change time is looked up under `keep` itself.
    const fs::path keep = "/Applications/velkinSVG.app/Contents/MacOS/velkinsvg";
    const fs::path real = "/Volumes/Store/velkinSVG.app/Contents/MacOS/velkinsvg";
    struct Case {
        const char* name;
        std::optional<std::string> ps;  // nothing: ps cannot be started
        std::optional<double> keep_changed;
        bool quit;
    };
    const Case cases[] = {
        {"no such process", "", 50, false},
        {"only white space", " \n", 50, false},
        {"same, unchanged since", "/link/velkinsvg\n", 50, false},
        {"same, changed after", "/link/velkinsvg\n", 150, true},
        {"same, changed at the same moment", "/link/velkinsvg\n", 100, true},
        {"another executable", "/other/velkinsvg\n", 50, true},
        {"executable cannot be resolved", "/gone/velkinsvg\n", 50, false},
        {"no status of keep", "/link/velkinsvg\n", std::nullopt, false},
        {"ps cannot be started", std::nullopt, 50, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QuitServer older;
        older.record(instance);
        sys.runs.clear();
        sys.programs.clear();
        sys.ctimes.clear();
        // "/gone/velkinsvg" is left out on purpose, so resolving it throws.
        sys.resolved = {{keep, real}, {"/link/velkinsvg", real}, {"/other/velkinsvg", "/other/velkinsvg"}};
        if (c.ps) sys.ps_prints(*c.ps);
        if (c.keep_changed) sys.ctimes[keep] = *c.keep_changed;

        _stop_running(instance, keep, sys);

        // The question is put to ps even in the case where ps cannot be started, since the fake
        // records the attempt first.
        EXPECT_EQ(sys.runs.at(0), ps_argv());
        EXPECT_EQ(older.quits(), c.quit ? 1 : 0);
    }
}

// The server behind these records is running and would accept a quit, so a count that stays the
// same is due to the record. Numbers written as texts are still accepted.
TEST_F(MacStopRunning, UnusableRecordsAreLeftAlone) {
    const std::string port = std::to_string(server.port());
    // Quoted here already, so it can be put into the JSON texts as a complete value.
    const std::string token = "\"" + server.token() + "\"";
    const std::string pid = std::to_string(::getpid());
    struct Case {
        const char* name;
        std::optional<std::string> text;  // nothing: no file
        bool quit;
        bool stamped = true;  // the file's time can be read
    };
    const Case cases[] = {
        {"no file", std::nullopt, false},
        {"not JSON", "{\"port\": " + port, false},
        {"not an object", "[" + port + ", " + token + "]", false},
        {"no pid", "{\"port\": " + port + ", \"token\": " + token + "}", false},
        {"no token", "{\"port\": " + port + ", \"pid\": " + pid + "}", false},
        {"port not a number", "{\"port\": \"eighty\", \"token\": " + token + ", \"pid\": " + pid + "}", false},
        {"pid not a number", "{\"port\": " + port + ", \"token\": " + token + ", \"pid\": null}", false},
        {"no time", "{\"port\": " + port + ", \"token\": " + token + ", \"pid\": " + pid + "}", false, false},
        {"numbers as texts", "{\"port\": \"" + port + "\", \"token\": " + token + ", \"pid\": \"" + pid + "\"}", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path file = tmp.path() / "records" / (std::string(c.name) + ".json");
        if (c.text) write_text(file, *c.text);
        sys.mtimes.clear();
        // Without this entry the file exists but its time cannot be read, and the record is given
        // up like a malformed one.
        if (c.stamped) sys.mtimes[file] = 100;
        sys.runs.clear();
        // Another executable than "/me", which on its own would lead to a quit. What holds it back
        // in the other cases is therefore the record.
        sys.ps_prints("/other/velkinsvg");
        sys.resolved = {{"/other/velkinsvg", "/other/velkinsvg"}, {"/me", "/me"}};
        // The server is shared by the cases, so the difference is compared and not the total.
        const int before = server.quits();

        _stop_running(file, fs::path("/me"), sys);

        // A record that cannot be used is dropped before ps is asked.
        EXPECT_EQ(sys.runs.size(), c.quit ? 1u : 0u);
        EXPECT_EQ(server.quits() - before, c.quit ? 1 : 0);
    }
}

// ---------------------------------------------------------------------------
// AppleScript

TEST(MacAppleScript, TextLiterals) {
    // Backslashes have to be doubled before quotes are escaped. The other way round, a quote would
    // become \" and then \\\", without its escape, and would end the literal early.
    const std::pair<std::string, std::string> cases[] = {
        {"", "\"\""},
        {"plain", "\"plain\""},
        {"say \"hi\"", "\"say \\\"hi\\\"\""},
        {"\\", "\"\\\\\""},
        {"\\\"", "\"\\\\\\\"\""},  // a backslash before a quote: doubled, then the quote escaped
        {"/Volumes/Ünïcode Disk", "\"/Volumes/Ünïcode Disk\""},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(_applescript_text(in), out) << in;
}

TEST(MacDialog, ScriptAndAnswer) {
    FakeSystem sys;
    RunResult reply;
    // The lambda refers to `reply`, so each assignment below changes what the next dialog returns.
    sys.programs[OSA] = [&reply](const Argv&) { return reply; };
    // The reply is still empty here, which gives no button; this call is about the command line,
    // with escaped texts and the last button as default.
    EXPECT_EQ(_mac_dialog("Say \"ja\" \\ now", {"A \"1\"", "B"}, sys), "");
    EXPECT_EQ(sys.runs.at(0), (Argv{OSA, "-e", "activate", "-e",
                                    "display dialog \"Say \\\"ja\\\" \\\\ now\" buttons {\"A \\\"1\\\"\", \"B\"} "
                                    "default button \"B\" with icon note"}));

    // White space around the line is ignored, and without the words "button returned:" the answer
    // is empty, even if the text is a button's name.
    const std::pair<RunResult, std::string> cases[] = {
        {{0, "button returned:Pasang\n", ""}, "Pasang"},
        {{0, "", ""}, ""},
        {{0, "  button returned:OK \n", ""}, "OK"},
        {{0, "Pasang\n", ""}, ""},
        {{1, "button returned:Nanti\n", "odd"}, "Nanti"},  // the status is not looked at
    };
    for (const auto& [r, answer] : cases) {
        reply = r;
        EXPECT_EQ(_mac_dialog("m", {"OK"}, sys), answer) << r.out;
    }
    sys.programs.clear();
    // A dialog that cannot be shown looks the same to the caller as one closed without a button.
    EXPECT_EQ(_mac_dialog("m", {"OK"}, sys), "");
}

// An empty list means that nothing was chosen, and no value means that the chooser failed.
// Cancelling also ends with status 1 and is told apart by the -128 in the error text. Blank lines
// are dropped, but blanks within a line stay, as a file name may begin or end with them.
TEST(MacChoose, LinesCancelOrFailure) {
    FakeSystem sys;
    RunResult reply;
    sys.programs[OSA] = [&reply](const Argv&) { return reply; };
    const std::pair<RunResult, std::optional<Lines>> cases[] = {
        {{0, "/a/x.png\n\n/b/y z.jpg\n", ""}, Lines{"/a/x.png", "/b/y z.jpg"}},
        {{0, " /a/lead.png \n", ""}, Lines{" /a/lead.png "}},
        {{0, "", ""}, Lines{}},
        {{1, "", "execution error: User canceled. (-128)"}, Lines{}},
        {{1, "", "execution error: Not authorized (-1743)"}, std::nullopt},
        {{1, "/a/x.png\n", ""}, std::nullopt},
    };
    for (const auto& [r, lines] : cases) {
        reply = r;
        EXPECT_EQ(_mac_choose("choose file", sys), lines) << r.out << r.err;
    }
    EXPECT_EQ(sys.runs.at(0), (Argv{OSA, "-e", "activate", "-e", "choose file"}));
    sys.programs.clear();
    EXPECT_EQ(_mac_choose("choose file", sys), std::nullopt);
}

// A folder that is missing, or a path that is a file, adds nothing to the script, so the chooser
// opens without a given location.
TEST(MacLocation, OnlyAnExistingFolder) {
    TempFolder tmp;
    const fs::path folder = tmp.path() / "say \"hi\"";
    fs::create_directories(folder);
    write_text(tmp.path() / "file.png", "x");
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        {(tmp.path() / "missing").string(), ""},
        {(tmp.path() / "file.png").string(), ""},
        {folder.string(), " default location (POSIX file \"" + tmp.path().string() + "/say \\\"hi\\\"\")"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(_mac_location(in), out) << in;
}

// ---------------------------------------------------------------------------
// The pickers

TEST(MacPickers, FolderChooserGivesTheFolderWithoutItsTrailingSlash) {
    TempFolder tmp;
    FakeSystem sys;
    MacDialogs dialogs(sys);
    RunResult reply;
    sys.programs[OSA] = [&reply](const Argv&) { return reply; };
    // The trailing slash is dropped except for the root, where nothing would be left. A cancelled
    // and a failed choice both give an empty text here, unlike with files.
    const std::pair<RunResult, std::string> cases[] = {
        {{0, "/Users/a/Pictures/\n", ""}, "/Users/a/Pictures"},
        {{0, "/\n", ""}, "/"},
        {{1, "", "User canceled. (-128)"}, ""},
        {{1, "", "error (-1700)"}, ""},
    };
    for (const auto& [r, folder] : cases) {
        reply = r;
        EXPECT_EQ(dialogs.ask_directory("Pilih folder", tmp.path().string()), folder) << r.out;
    }
    // The prompt and the starting folder are put in as AppleScript literals, and "POSIX path of"
    // turns the answer into a path with slashes.
    EXPECT_EQ(sys.runs.at(0).at(4), "POSIX path of (choose folder with prompt \"Pilih folder\" default location "
                                    "(POSIX file \"" + tmp.path().string() + "\"))");
}

TEST(MacPickers, FileChooserListsOnlyThePatternsSuffixes) {
    FakeSystem sys;
    MacDialogs dialogs(sys);
    RunResult reply{0, "/a/x.png\n/a/y.jpg\n", ""};
    sys.programs[OSA] = [&reply](const Argv&) { return reply; };

    // "*.png" is listed once although it is given twice, and the bare "*" adds no suffix.
    EXPECT_EQ(dialogs.ask_open_files("Pilih gambar", "", {"*.jpg", "*.png", "*.png", "*"}),
              (Lines{"/a/x.png", "/a/y.jpg"}));
    const std::string head = "set chosen to choose file with prompt \"Pilih gambar\" of type {\"jpg\", \"png\"} with "
                             "multiple selections allowed\n";
    // The beginning of the script is compared and the lines after it are left open.
    EXPECT_EQ(sys.runs.at(0).at(4).substr(0, head.size()), head);

    (void)dialogs.ask_open_files("Pilih gambar", "", {"*"});
    // With nothing but "*" the type clause is missing altogether, so files are not filtered.
    EXPECT_EQ(sys.runs.at(1).at(4).find(" of type "), std::string::npos);

    // The difference between cancelling and failing passes through to the caller: an empty list
    // against no value.
    reply = {1, "", "User canceled. (-128)"};
    EXPECT_EQ(dialogs.ask_open_files("t", "", {"*.png"}), Lines{});
    reply = {1, "", "boom"};
    EXPECT_EQ(dialogs.ask_open_files("t", "", {"*.png"}), std::nullopt);
}

// ---------------------------------------------------------------------------
// Finding the bundle

TEST(MacApp, TheBundleThatHoldsTheExecutable) {
    struct Case {
        fs::path exe;
        std::optional<fs::path> resolves_to;
        std::optional<fs::path> bundle;
    };
    const Case cases[] = {
        {"/Volumes/D/velkinSVG.app/Contents/MacOS/velkinsvg", std::nullopt, "/Volumes/D/velkinSVG.app"},
        {"/usr/local/bin/velkinsvg", std::nullopt, std::nullopt},
        {"/usr/local/bin/velkinsvg", "/Applications/velkinSVG.app/Contents/MacOS/velkinsvg", "/Applications/velkinSVG.app"},
        {"/x/velkinSVG.app/Contents/Resources/velkinsvg", std::nullopt, std::nullopt},
        {"/x/velkinSVG/Contents/MacOS/velkinsvg", std::nullopt, std::nullopt},
        {"/x/.app/Contents/MacOS/velkinsvg", std::nullopt, std::nullopt},
        {"", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        FakeSystem sys;
        sys.exe = c.exe;
        // Where this is not set, resolve() throws, and the search must still end with no bundle
        // instead of passing the exception on.
        if (c.resolves_to) sys.resolved[c.exe] = *c.resolves_to;
        EXPECT_EQ(_mac_app(sys), c.bundle) << c.exe;
    }
}

#ifndef __APPLE__
// These calls use the default system, not the fake. The instance file is a valid record of a live
// server, so the count of 0 shows that it was not contacted.
TEST_F(MacStart, ElsewhereNothingHappens) {
    EXPECT_FALSE(mac_start(instance));
    EXPECT_EQ(_mac_app(), std::nullopt);
    EXPECT_EQ(server.quits(), 0);
    EXPECT_TRUE(fs::is_empty(sys.apps));
}
#endif

TEST(MacDetach, ServesInThisProcess) {
    EXPECT_FALSE(_detach_on_mac(true));
    EXPECT_FALSE(_detach_on_mac(false));
}

// ---------------------------------------------------------------------------
// The real system layer

TEST(MacSystemReal, RunCapturesBothOutputsAndTheStatus) {
#ifdef _WIN32
    GTEST_SKIP() << "the macOS start's system layer (a POSIX shell, pipes of fork) has no use on Windows";
#else
    MacSystem& sys = mac_system();
    const RunResult r = sys.run({"/bin/sh", "-c", "printf 'out\\n'; printf err >&2; exit 3"});
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.out, "out\n");
    EXPECT_EQ(r.err, "err");

    // Both pipes at once, more than either holds: neither side blocks.
    const RunResult big = sys.run({"/bin/sh", "-c", "head -c 300000 /dev/zero; head -c 200000 /dev/zero >&2"});
    EXPECT_EQ(big.status, 0);
    // Reading one pipe to its end before the other could lock up here: the program would block on
    // the full second pipe and so not finish the first.
    EXPECT_EQ(big.out.size(), 300000u);
    EXPECT_EQ(big.err.size(), 200000u);

    // The program's end ends the wait, even while a child of it holds the pipes.
    const auto t0 = Clock::now();
    // The sleep inherits both pipes for three seconds, so waiting for end of file would take
    // longer than the two seconds allowed.
    const RunResult bg = sys.run({"/bin/sh", "-c", "sleep 3 & echo done"});
    EXPECT_LT(std::chrono::duration<double>(Clock::now() - t0).count(), 2.0);
    EXPECT_EQ(bg.out, "done\n");

    // A program that cannot be executed is reported as an exception to the caller, not as an exit
    // status.
    EXPECT_THROW(sys.run({"/nonexistent/program"}), core::OSError);
    EXPECT_THROW(sys.start({"/nonexistent/program"}, true), core::OSError);
#endif
}

#ifdef __linux__
TEST(MacSystemReal, StartInANewSessionPassesArgumentsWhole) {
    TempFolder tmp;
    const fs::path report = tmp.path() / "report";
    const fs::path done = tmp.path() / "done";
    // The script writes its pid and the sixth field of its stat entry, the session id, then its
    // arguments one to a line. The second file is created after that.
    mac_system().start({"/bin/sh", "-c",
                        "{ echo \"$$ $(cut -d' ' -f6 /proc/$$/stat)\"; printf '%s\\n' \"$@\"; } > \"$1\"; : > \"$2\"",
                        "sh", report.string(), done.string(), "a b", "\"$(x)\";"},
                       true);
    // Waits up to five seconds for `done` and not for `report`, because the latter exists before
    // it has been written in full.
    for (int i = 0; i < 500 && !fs::exists(done); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(fs::exists(done));
    std::istringstream in(read_text(report));
    std::string pid, sid, line;
    in >> pid >> sid;
    EXPECT_EQ(pid, sid);  // a session leader: its session is its own pid
    EXPECT_NE(sid, std::to_string(::getsid(0)));
    // The extractions stop before the line's end, so this takes the rest of the first line before
    // the arguments are read.
    std::getline(in, line);
    Lines args;
    while (std::getline(in, line)) args.push_back(line);
    // The two paths are arguments as well, so they come first. The last entry would change if a
    // shell had evaluated it.
    EXPECT_EQ(args, (Lines{report.string(), done.string(), "a b", "\"$(x)\";"}));
}
#endif

TEST(MacSystemReal, TimesResolutionAndRoots) {
#ifdef _WIN32
    GTEST_SKIP() << "the macOS start's system layer (utimensat, POSIX links) has no use on Windows";
#else
    TempFolder tmp;
    MacSystem& sys = mac_system();
    const fs::path file = tmp.path() / "f";
    write_text(file, "x");
    // The first entry is the access time and the second the modification time. They differ so that
    // a mix-up shows, and .25 has an exact binary form, so the sum is exact in a double.
    const struct timespec times[2] = {{1000000000, 500000000}, {1000000000, 250000000}};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
    EXPECT_DOUBLE_EQ(sys.modified_time(file), 1000000000.25);
    EXPECT_GT(sys.changed_time(file), 1000000000.25);  // the change of times itself is recent
    fs::create_symlink(file, tmp.path() / "link");
    // Compared with the canonical path because the temporary folder may itself lie behind a link.
    EXPECT_EQ(sys.resolve(tmp.path() / "link"), fs::canonical(file));
    // The real layer reports missing paths by exceptions, the behaviour the fake copies with its
    // tables.
    EXPECT_THROW(sys.resolve(tmp.path() / "missing"), core::OSError);
    EXPECT_THROW(sys.modified_time(tmp.path() / "missing"), core::OSError);
    EXPECT_EQ(sys.applications(), fs::path("/Applications"));
    EXPECT_EQ(sys.volumes(), fs::path("/Volumes"));
#endif
}

}  // namespace
}  // namespace velkin::desktop
#endif
