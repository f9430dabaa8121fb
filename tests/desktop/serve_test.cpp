/*
 * Tests serve() together with the instance file that records its port, token and pid, and the
 * small HTTP client. Running starts serve() on a thread of its own with a stub application; a test
 * waits until the instance file names this process, inspects files, output and opened pages, then
 * sets a flag that the application reports through should_exit(), and collects the exit code.
 * Other tests plant records by hand, backed by live, refusing or closed servers, to see when a
 * start hands over and when it takes the record over.
 */
#include "desktop/serve.h"

#include <sys/stat.h>
#include <unistd.h>
#ifndef _WIN32
#include <sys/wait.h>
#endif

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

#include "core/errors.h"
#include "desktop/httpclient.h"
#include "desktop/statefile.h"
#include "platform/process.h"
#include "platform/socket.h"
#include "rawhttp.h"
#include "tempfolder.h"

namespace velkin::desktop {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The flag and counters are atomic because the server's threads use them while the test thread
// sets or reads them. The token is fresh for each object, which lets a record be matched to the
// application that wrote it.
struct TestApp : Application {
    std::string tok = new_token();
    std::atomic<bool> exit_now{false};
    std::atomic<int> closes{0};
    std::atomic<int> asked{0};
    std::string token() const override { return tok; }
    bool should_exit() override {
        ++asked;
        return exit_now.load();
    }
    void close() override { ++closes; }
};

// Answers the ping like the web application: 200 only past the host and token checks.
class PingHandler : public BaseHandler {
public:
    void do_GET() override {
        const std::string p = path();
        const std::size_t q = p.find('?');
        // Only the part after the question mark is parsed: "/x?k=abc" gives "k=abc", and a path
        // without one gives an empty query.
        const Query query = parse_query(q == std::string::npos ? "" : p.substr(q + 1));
        // The host is checked before the token, so a request that fails both is answered with the
        // host error.
        if (!_host_ok()) return _error(403, "host");
        if (!_token_ok(query)) return _error(403, "token");
        nlohmann::ordered_json j = nlohmann::ordered_json::object();
        j["ok"] = true;
        _json(j);
    }
};

// Answers 403 to everything, like a server that does not know our token.
class RefuseHandler : public BaseHandler {
public:
    void do_GET() override { _error(403, "no"); }
};

HandlerFactory ping_factory() {
    return [] { return std::make_unique<PingHandler>(); };
}

using testing::TempFolder;

// A file that cannot be opened reads as an empty string.
std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

#ifndef _WIN32
mode_t mode_of(const fs::path& p) {
    // Zeroed first, so a failed stat gives mode 0, which matches none of the expected modes.
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 0777;
}
#endif

// A pid that belongs to no process: a child that has been reaped.
long long dead_pid() {
#ifdef _WIN32
    platform::SpawnRequest quick;
    quick.program = "cmd";
    quick.argv = {"cmd", "/c", "exit 0"};
    quick.search_path = true;
    quick.null_stdio = true;
    const pid_t pid = platform::spawn(quick);
    // Waiting for the exit makes sure the process is over before its number is used as a dead one.
    platform::wait_for_exit(pid);
    return pid;
#else
    // The child leaves through _exit, which skips the exit handlers and buffered output copied
    // from the test process. The parent must then wait for it, because an uncollected child still
    // occupies its pid and would look alive.
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(0);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return pid;
#endif
}

// A serve() running on its own thread, its address line captured.
struct Running {
    std::shared_ptr<TestApp> app = std::make_shared<TestApp>();
    std::ostringstream out;
    // Guards the list of opened pages, which the callback fills from the serving side.
    std::mutex out_mu;
    std::vector<std::string> opened;
    // A future from std::async waits in its destructor until serve() returns, so a Running has to
    // be told to stop before it goes out of scope. Being the last member it is destroyed first,
    // while the stream and list that serve() uses still exist.
    std::future<int> result;

    struct LockedBuf : std::stringbuf {
        std::mutex* mu;
        int sync() override {
            std::lock_guard l(*mu);
            return std::stringbuf::sync();
        }
    };

    // The options point into this object, through the output stream and the captured this, so it
    // must stay where it is while serve() runs. The short default interval makes a raised exit
    // flag take effect quickly.
    void start(const fs::path& instance, bool browser, double watch = 0.1) {
        ServeOptions o;
        o.open_browser = browser;
        o.out = &out;
        o.watch_seconds = watch;
        o.open = [this](const std::string& t) {
            std::lock_guard l(out_mu);
            opened.push_back(t);
            return true;
        };
        result = std::async(std::launch::async, [this, instance, o] { return serve(app, ping_factory(), instance, o); });
    }
    // Waits until the instance file names this process.
    bool wait_recorded(const fs::path& instance) {
        // Up to 200 looks 10 ms apart, so about two seconds. Token and pid must both match,
        // because a planted or older record may already be in the file.
        for (int i = 0; i < 200; ++i) {
            const auto info = read_instance(instance);
            if (info && info->token == app->tok && info->pid == ::getpid()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
    // Sets the flag, then blocks until serve() has returned. The future can be read only once, so
    // this is called once per object.
    int stop() {
        app->exit_now = true;
        return result.get();
    }
};

TEST(Serve, RecordsItselfPrivatelyAndPrintsItsAddressWithoutBrowser) {
    TempFolder tmp;
    // Neither "a" nor "b" exists yet, so serve() has to create them, with the private modes
    // checked below.
    const fs::path instance = tmp.path() / "a" / "b" / "webapp.json";
    Running run;
    run.start(instance, false);
    ASSERT_TRUE(run.wait_recorded(instance));
    const auto info = read_instance(instance);
    const std::string text = read_file(instance);
    // Compared as exact text, so the order of the fields and the spacing count as well.
    EXPECT_EQ(text, "{\"port\": " + std::to_string(info->port) + ", \"token\": \"" + run.app->tok +
                        "\", \"pid\": " + std::to_string(::getpid()) + "}");
#ifndef _WIN32  // Windows has no POSIX modes: the files are private by their folder's access list
    EXPECT_EQ(mode_of(instance), 0600u);
    EXPECT_EQ(mode_of(tmp.path() / "a"), 0700u);
    EXPECT_EQ(mode_of(tmp.path() / "a" / "b"), 0700u);
    EXPECT_EQ(mode_of(redirect_page(instance)), 0600u);
#endif
    EXPECT_NE(read_file(redirect_page(instance)).find("http://127.0.0.1:" + std::to_string(info->port) + "/?k=" + run.app->tok),
              std::string::npos);
    // The one line on standard output is the address with the token.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(run.out.str(), "http://127.0.0.1:" + std::to_string(info->port) + "/?k=" + run.app->tok + "\n");
    EXPECT_EQ(running_instance(instance), "http://127.0.0.1:" + std::to_string(info->port) + "/?k=" + run.app->tok);
    EXPECT_EQ(run.stop(), 0);
    // Exactly one close: neither left out nor repeated during the shutdown.
    EXPECT_EQ(run.app->closes.load(), 1);
    EXPECT_FALSE(fs::exists(instance));
    EXPECT_FALSE(fs::exists(redirect_page(instance)));
    EXPECT_TRUE(run.opened.empty());
}

TEST(Serve, AnExistingFolderKeepsItsMode) {
#ifdef _WIN32
    GTEST_SKIP() << "no POSIX modes on Windows";
#else
    TempFolder tmp;
    fs::create_directories(tmp.path() / "app");
    ::chmod((tmp.path() / "app").c_str(), 0755);
    make_private_dirs(tmp.path() / "app");
    EXPECT_EQ(mode_of(tmp.path() / "app"), 0755u);
    write_file_atomic(tmp.path() / "app" / "f.json", "{}");
    // The file is private even though its folder is open to others.
    EXPECT_EQ(mode_of(tmp.path() / "app" / "f.json"), 0600u);
    // One entry only, so the atomic write left no temporary file behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(tmp.path() / "app"), fs::directory_iterator()), 1);
#endif
}

TEST(Serve, OpensTheBrowserOnItsOwnPageAndStopsWhenIdle) {
    TempFolder tmp;
    const fs::path instance = tmp.path() / "webapp.json";
    Running run;
    run.start(instance, true, 5.0);  // the real watch interval
    ASSERT_TRUE(run.wait_recorded(instance));
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    {
        std::lock_guard l(run.out_mu);
        // The browser is given the local redirect page, not the address that carries the token.
        ASSERT_EQ(run.opened, (std::vector<std::string>{redirect_page(instance).string()}));
    }
    EXPECT_EQ(run.out.str(), "");
    const auto t0 = Clock::now();
    run.app->exit_now = true;
    EXPECT_EQ(run.result.get(), 0);
    const double took = std::chrono::duration<double>(Clock::now() - t0).count();
    // The flag may be raised just after a look at it, so one whole 5-second interval can pass; the
    // remaining 0.8 seconds are for shutting down.
    EXPECT_LT(took, 5.8);
    EXPECT_EQ(run.app->closes.load(), 1);
    EXPECT_GE(run.app->asked.load(), 1);
    EXPECT_FALSE(fs::exists(instance));
}

TEST(Serve, ASecondStartHandsOverAndTouchesNothing) {
    TempFolder tmp;
    const fs::path instance = tmp.path() / "webapp.json";
    Running first;
    first.start(instance, false);
    ASSERT_TRUE(first.wait_recorded(instance));
    const std::string before = read_file(instance);
    // Catches a rewrite with identical content, which comparing the text would miss.
    const auto mtime = fs::last_write_time(instance);

    for (const bool browser : {true, false}) {
        std::vector<std::string> opened;
        ServeOptions o;
        o.open_browser = browser;
        o.open = [&](const std::string& t) {
            opened.push_back(t);
            return true;
        };
        std::ostringstream out;
        o.out = &out;
        const auto t0 = Clock::now();
        auto second = std::make_shared<TestApp>();
        EXPECT_EQ(serve(second, ping_factory(), instance, o), 0);
        // The second application never asks to exit, so a quick return means that serve() handed
        // over instead of running a server.
        EXPECT_LT(std::chrono::duration<double>(Clock::now() - t0).count(), 1.0);
        EXPECT_EQ(opened, browser ? std::vector<std::string>{redirect_page(instance).string()} : std::vector<std::string>{});
        EXPECT_EQ(out.str(), "");
        // The unused application is not closed, since it was never put to work.
        EXPECT_EQ(second->closes.load(), 0);
        EXPECT_EQ(read_file(instance), before);
        EXPECT_EQ(fs::last_write_time(instance), mtime);
    }
    // Without an application it may only hand over.
    ServeOptions quiet;
    quiet.open_browser = false;
    EXPECT_EQ(serve(nullptr, ping_factory(), instance, quiet), 0);
    first.stop();
}

TEST(Serve, StaleRecordsAreReplaced) {
    // A live server that refuses our token.
    auto other = LocalServer::create(std::make_shared<TestApp>(), [] { return std::make_unique<RefuseHandler>(); });
    std::thread other_loop([&] { other->serve_forever(0.5); });
    // A live server that would accept the token, for records whose process is gone.
    auto live_app = std::make_shared<TestApp>();
    auto live = LocalServer::create(live_app, ping_factory());
    std::thread live_loop([&] { live->serve_forever(0.5); });
    // A port nobody listens on.
    int closed_port;
    {
        // The server gives up its port at the end of this block, which leaves a number that was
        // valid a moment ago and now refuses connections.
        auto s = LocalServer::create(std::make_shared<TestApp>(), ping_factory());
        closed_port = s->port();
    }
    // A live pid, so that the rows using it are stale because of their port or answer and not
    // because of their process.
    const long long me = ::getpid();
    const struct {
        const char* what;
        InstanceInfo info;
        std::string raw;  // used instead of info when not empty
    } cases[] = {
        {"refused port", {closed_port, "whatever", me}, ""},
        {"answers 403", {other->port(), "whatever", me}, ""},
        {"dead process", {live->port(), live_app->tok, dead_pid()}, ""},
        {"pid zero", {live->port(), live_app->tok, 0}, ""},
        {"negative pid", {live->port(), live_app->tok, -1}, ""},
        {"no pid", {}, "{\"port\": " + std::to_string(live->port()) + ", \"token\": \"" + live_app->tok + "\"}"},
        {"not json", {}, "{port"},
        {"port not a number", {}, "{\"port\": \"http\", \"token\": \"t\", \"pid\": 1}"},
    };
    for (const auto& c : cases) {
        TempFolder tmp;
        const fs::path instance = tmp.path() / "webapp.json";
        std::ofstream(instance) << (c.raw.empty() ? instance_text(c.info) : c.raw);
        // Checked before serve() starts, so the planted record itself is judged stale.
        EXPECT_EQ(running_instance(instance), std::nullopt) << c.what;
        Running run;
        run.start(instance, false);
        // The new server must have replaced the planted record with its own.
        EXPECT_TRUE(run.wait_recorded(instance)) << c.what;
        EXPECT_EQ(run.stop(), 0);
        EXPECT_FALSE(fs::exists(instance)) << c.what;
    }
    // The live record itself is found.
    TempFolder tmp;
    // Same port and token as in the rows with a dead, zero or negative pid; only the pid differs,
    // so it alone made those records stale.
    std::ofstream(tmp.path() / "webapp.json") << instance_text({live->port(), live_app->tok, me});
    EXPECT_TRUE(running_instance(tmp.path() / "webapp.json").has_value());
    // Each loop returns only after shutdown(), so joining first would block for good.
    other->shutdown();
    other_loop.join();
    live->shutdown();
    live_loop.join();
}

TEST(Serve, ARecordReplacedOrRemovedMeanwhileIsLeftAlone) {
    TempFolder tmp;
    const fs::path instance = tmp.path() / "webapp.json";
    {
        Running run;
        run.start(instance, false);
        ASSERT_TRUE(run.wait_recorded(instance));
        const std::string theirs = instance_text({1234, "theirs", 999999});
        // Another record replaces ours while the server runs. On its way out serve() must see that
        // the record is no longer its own and keep its hands off it.
        std::ofstream(instance) << theirs;
        run.stop();
        EXPECT_EQ(read_file(instance), theirs);
    }
    {
        Running run;
        run.start(instance, false);
        ASSERT_TRUE(run.wait_recorded(instance));
        fs::remove(instance);
        // A record that is already gone is no error, and the exit code stays 0.
        EXPECT_EQ(run.stop(), 0);
        EXPECT_FALSE(fs::exists(instance));
    }
}

TEST(Serve, APortThatCannotBeBoundFailsBeforeAnythingIsWritten) {
    TempFolder tmp;
    // Holds the port merely by existing; its loop is never started.
    auto holder = LocalServer::create(std::make_shared<TestApp>(), ping_factory());
    const fs::path instance = tmp.path() / "webapp.json";
    auto app = std::make_shared<TestApp>();
    ServeOptions o;
    o.open_browser = false;
    o.port = holder->port();
    EXPECT_THROW(serve(app, ping_factory(), instance, o), core::OSError);
    EXPECT_FALSE(fs::exists(instance));
    // A start that fails this early leaves the application unclosed.
    EXPECT_EQ(app->closes.load(), 0);
}

TEST(HttpClient, StatusOrNothing) {
    auto app = std::make_shared<TestApp>();
    auto s = LocalServer::create(app, ping_factory());
    std::thread loop([&] { s->serve_forever(0.5); });
    // The stub handler answers 200 for the right token and 403 for a wrong one; both count as a
    // status, not as a failure.
    EXPECT_EQ(http_status(s->port(), "GET", "/api/ping", {{"X-Velkin-Token", app->tok}}, "", 1.5), 200);
    EXPECT_EQ(http_status(s->port(), "GET", "/api/ping", {{"X-Velkin-Token", "nope"}}, "", 1.5), 403);
    // A listener that never answers: the time limit holds.
#ifdef _WIN32
    int silent_port = 0;
    const char* failed = nullptr;
    // Port 0 asks for a free port, which comes back in silent_port.
    const int silent = platform::listen_loopback(0, 4, silent_port, failed);
    ASSERT_GE(silent, 0) << failed;
    const auto t0 = Clock::now();
    EXPECT_EQ(http_status(silent_port, "GET", "/api/ping", {}, "", 0.5), std::nullopt);
    const double took = std::chrono::duration<double>(Clock::now() - t0).count();
    EXPECT_GT(took, 0.4);
    EXPECT_LT(took, 1.5);
    platform::close_socket(silent);
#else
    // Nothing ever accepts on this socket. The system completes the connection from the listen
    // queue, so connecting works and it is the wait for an answer that runs out. The bound port is
    // 0, so the real number has to be read back with getsockname.
    const int silent = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::listen(silent, 4);
    socklen_t len = sizeof addr;
    ::getsockname(silent, reinterpret_cast<sockaddr*>(&addr), &len);
    const auto t0 = Clock::now();
    EXPECT_EQ(http_status(ntohs(addr.sin_port), "GET", "/api/ping", {}, "", 0.5), std::nullopt);
    const double took = std::chrono::duration<double>(Clock::now() - t0).count();
    // The lower bound shows that the client really waited and did not fail at once; the upper one
    // shows that the half-second limit held.
    EXPECT_GT(took, 0.4);
    EXPECT_LT(took, 1.5);
    ::close(silent);
#endif
    s->shutdown();
    loop.join();
}

}  // namespace
}  // namespace velkin::desktop
