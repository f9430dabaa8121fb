/*
 * Drives the local HTTP server from outside over raw sockets, and its small text helpers by direct
 * call. The fixture gives a test its own server on a port chosen by the system, with the accept
 * loop on a second thread that is stopped and joined at the end. Requests reach a probe handler
 * whose routes report, mostly as JSON, what the base class's checks and body readers decided, so
 * the tests compare what goes over the wire. Whether an error reply drained the request body is
 * known after the reply has been written, so that one fact travels through a global atomic
 * instead.
 */
#include "desktop/localserver.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include "desktop/jsontext.h"
#include "rawhttp.h"

namespace velkin::desktop {
namespace {

using testing::roundtrip;
using testing::Reply;
using testing::request;
using json = nlohmann::ordered_json;

// The token is made once, when the object is built. Tests read `tok` directly and the server asks
// token(), so both see the same value until start() makes a new application.
struct TokenApp : Application {
    std::string tok = new_token();
    std::string token() const override { return tok; }
};

// What the last /error request had read when its reply went out.
std::atomic<int> g_error_read{-1};

// Routes that expose the base's checks and readers.
class ProbeHandler : public BaseHandler {
public:
    // Small enough for the drain test to exceed it with a declared length of 5000. It does not
    // bound _json_body(), which reads 65536 bytes in the test of /json.
    std::int64_t max_body() const override { return 1000; }
    void do_GET() override {
        const std::string target = path();
        const std::size_t q = target.find('?');
        // path() still carries the query. "/page?file=x" splits into the route "/page" and the
        // query text "file=x"; without a '?' q is npos, and substr(0, npos) is the whole target.
        const std::string route = target.substr(0, q);
        const Query query = parse_query(q == std::string::npos ? "" : target.substr(q + 1));
        if (route == "/checks") {
            json j = json::object();
            j["host"] = _host_ok();
            j["origin"] = _origin_ok();
            j["token"] = _token_ok(query);
            _json(j);
        } else if (route == "/text") {
            json j = json::object();
            // A two-byte and a four-byte UTF-8 character. The second lies above U+FFFF, so its
            // ASCII form needs a surrogate pair, a different path from the first.
            j["s"] = "caf\xC3\xA9 \xF0\x9F\x98\x80";
            j["n"] = 0.1;
            _json(j);
        } else if (route == "/extra") {
            const Headers extra = {{"X-One", "1"}, {"X-Two", "2"}};
            _send(200, "hello", "text/plain", &extra);
        } else if (route == "/page") {
            _page(query.at("file").front());
        } else if (route == "/error") {
            _error(404, "Tidak ada.");
            // Stored after _error() has returned, so that it includes any draining done there; 1
            // means read and 0 means left unread.
            g_error_read = body_was_read();
        } else if (route == "/throw") {
            // Leaves the handler with no reply begun, which lets a test see how the server treats
            // an exception from a route.
            throw std::runtime_error("route failed");
        } else {
            _error(404, "no route");
        }
    }
    void do_POST() override {
        const std::string target = path();
        if (target.rfind("/body?limit=", 0) == 0) {
            // The prefix "/body?limit=" has 12 characters, so "/body?limit=100" leaves "100" as
            // the limit given to _body().
            const auto body = _body(std::stoll(target.substr(12)));
            json j = json::object();
            // An empty body and a refused one are different results: the first reports len 0, the
            // second has no value and reports none.
            if (body) j["len"] = body->size();
            else j["none"] = true;
            j["read"] = body_was_read();
            _json(j);
        } else if (target == "/json") {
            _json(_json_body());
        } else if (target == "/error") {
            _error(400, "Buruk.");
            g_error_read = body_was_read();
        } else if (target == "/refuse") {
            _error(415, "Bukan gambar.");
        } else {
            _error(404, "no route");
        }
    }
};

class ServerTest : public ::testing::Test {
protected:
    // Default limits; a test that needs others calls start() again.
    void SetUp() override { start({}); }
    void start(LocalServer::Limits limits) {
        // SetUp has already started a server when a test calls start() itself, and assigning to a
        // thread that is still joinable would end the process.
        stop();
        app = std::make_shared<TokenApp>();
        // Port 0 lets the system choose a free port, so the number must be read back before a
        // request can be built. The factory makes a new handler object on each call.
        server = LocalServer::create(app, [] { return std::make_unique<ProbeHandler>(); }, 0, limits);
        port = server->port();
        // The lambda holds its own shared_ptr, so the server outlives the loop whatever happens to
        // the member.
        loop = std::thread([s = server] { s->serve_forever(0.5); });
    }
    void stop() {
        if (!server) return;
        // The order matters: shutdown() makes serve_forever() return, join() waits for that, and
        // then the listening socket is closed. Joining first would wait for a loop that nobody has
        // told to end. The reset at the end makes a second stop() return at once, which TearDown
        // relies on after a test has stopped the server itself.
        server->shutdown();
        loop.join();
        server->server_close();
        server.reset();
    }
    void TearDown() override { stop(); }
    json get_json(const std::string& req) {
        const Reply r = roundtrip(port, req);
        // A wrong status is recorded without ending the call, so the body is still parsed; a body
        // that is not JSON throws and fails the test.
        EXPECT_EQ(r.status, 200) << r.status_line;
        return json::parse(r.body);
    }
    std::shared_ptr<TokenApp> app;
    std::shared_ptr<LocalServer> server;
    std::thread loop;
    int port = 0;
};

// The name is compared without regard to case, but the port has to be there and has to be the
// bound one. A missing or empty Host is refused, and so is the IPv6 loopback address.
TEST_F(ServerTest, HostCheckAcceptsOnlyTheLoopbackNameWithTheBoundPort) {
    ASSERT_GT(port, 0);
    const std::string p = std::to_string(port);
    // The wrong-port case uses the next number up, except at 65535, where the next would not be a
    // port and 1 is taken instead.
    const struct {
        std::string host_line;
        bool ok;
    } cases[] = {
        {"Host: 127.0.0.1:" + p + "\r\n", true},
        {"Host: localhost:" + p + "\r\n", true},
        {"Host: LocalHost:" + p + "\r\n", true},
        {"Host: localhost\r\n", false},
        {"Host: 127.0.0.1\r\n", false},
        {"Host: localhost:" + std::to_string(port == 65535 ? 1 : port + 1) + "\r\n", false},
        {"Host: [::1]:" + p + "\r\n", false},
        {"Host: evil.example:" + p + "\r\n", false},
        {"Host: \r\n", false},
        {"", false},
    };
    for (const auto& c : cases) {
        // The request is written out by hand so that the Host line is exactly the case's own; the
        // last case sends no Host header.
        const json j = get_json("GET /checks HTTP/1.1\r\n" + c.host_line + "\r\n");
        EXPECT_EQ(j["host"], c.ok) << c.host_line;
    }
}

// A missing or empty Origin passes, since clients other than browsers need not send one. The cases
// with a trailing slash and with a longer host both begin with an accepted origin, so a comparison
// of prefixes would fail here.
TEST_F(ServerTest, OriginCheckIsExactAndCaseSensitive) {
    const std::string p = std::to_string(port);
    const struct {
        std::string origin_line;
        bool ok;
    } cases[] = {
        {"", true},
        {"Origin: \r\n", true},
        {"Origin: http://localhost:" + p + "\r\n", true},
        {"Origin: http://127.0.0.1:" + p + "\r\n", true},
        {"Origin: HTTP://LOCALHOST:" + p + "\r\n", false},
        {"Origin: https://localhost:" + p + "\r\n", false},
        {"Origin: http://localhost:" + p + "/\r\n", false},
        {"Origin: null\r\n", false},
        {"Origin: http://localhost:" + p + ".evil.example\r\n", false},
    };
    for (const auto& c : cases) {
        const json j = get_json(request("GET", "/checks", port, c.origin_line));
        EXPECT_EQ(j["origin"], c.ok) << c.origin_line;
    }
}

// A header with a value decides alone: with a wrong header, a right `k` in the query is not
// consulted. An empty header counts as none. Of several `k` values the first one counts, so
// right-then-wrong passes and wrong-then-right does not.
TEST_F(ServerTest, TokenFromHeaderFirstThenFirstQueryValue) {
    const std::string t = app->tok;
    // Well formed and of full length, so it can be refused for its content alone.
    const std::string wrong = new_token();
    // Tokens have 32 characters, so substr(0, 31) is one short. The last header adds a two-byte
    // character to those 31, which makes 32 characters but 33 bytes.
    const struct {
        std::string target, header;
        bool ok;
    } cases[] = {
        {"/checks", "X-Velkin-Token: " + t + "\r\n", true},
        {"/checks?k=" + wrong, "X-Velkin-Token: " + t + "\r\n", true},
        {"/checks?k=" + t, "X-Velkin-Token: " + wrong + "\r\n", false},
        {"/checks?k=" + t, "X-Velkin-Token: \r\n", true},
        {"/checks?k=" + t, "", true},
        {"/checks?k=" + t + "&k=" + wrong, "", true},
        {"/checks?k=" + wrong + "&k=" + t, "", false},
        {"/checks", "", false},
        {"/checks?k=", "", false},
        {"/checks?k=" + t.substr(0, 31), "", false},
        {"/checks?k=" + t + "x", "", false},
        {"/checks", "X-Velkin-Token: " + t.substr(0, 31) + "\xC3\xA9\r\n", false},
    };
    for (const auto& c : cases) {
        const json j = get_json(request("GET", c.target, port, c.header));
        EXPECT_EQ(j["token"], c.ok) << c.target << " / " << c.header;
    }
}

TEST_F(ServerTest, RepliesCarryTheirHeadersInOrder) {
    const Reply r = roundtrip(port, request("GET", "/extra", port));
    EXPECT_EQ(r.status_line, "HTTP/1.0 200 OK");
    // The two extra headers follow the fixed ones, in the order in which the route listed them.
    EXPECT_EQ(r.header_names(),
              (std::vector<std::string>{"Server", "Date", "Content-Type", "Content-Length", "Cache-Control",
                                        "X-Content-Type-Options", "Referrer-Policy", "X-One", "X-Two"}));
    EXPECT_EQ(*r.header("Server"), "velkin");
    EXPECT_EQ(*r.header("Content-Type"), "text/plain");
    EXPECT_EQ(*r.header("Content-Length"), "5");
    EXPECT_EQ(*r.header("Cache-Control"), "no-store");
    EXPECT_EQ(*r.header("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(*r.header("Referrer-Policy"), "no-referrer");
    EXPECT_EQ(r.body, "hello");
    const std::string date = *r.header("Date");
    // The HTTP date form has a fixed width of 29 characters. Its last four are a space and GMT, so
    // they start at offset 25.
    EXPECT_EQ(date.size(), 29u) << date;
    EXPECT_EQ(date.substr(25), " GMT");
}

// The probe handler defines no do_HEAD, so the base class answers HEAD through do_GET and holds
// back the body.
TEST_F(ServerTest, HeadGivesTheGetHeadersWithoutBody) {
    const Reply get = roundtrip(port, request("GET", "/text", port));
    const Reply head = roundtrip(port, request("HEAD", "/text", port));
    EXPECT_EQ(head.status, get.status);
    EXPECT_EQ(head.header_names(), get.header_names());
    // The length is still that of the body a GET would bring, not 0.
    EXPECT_EQ(head.header("Content-Length"), get.header("Content-Length"));
    EXPECT_FALSE(get.body.empty());
    EXPECT_TRUE(head.body.empty());
}

TEST_F(ServerTest, JsonRepliesAreAsciiOnOneLine) {
    const Reply r = roundtrip(port, request("GET", "/text", port));
    EXPECT_EQ(*r.header("Content-Type"), "application/json; charset=utf-8");
    // Separators are ", " and ": ". U+1F600 becomes a pair: less 0x10000 it is 0xF600, whose upper
    // ten bits 0x3D give d83d and whose lower ten bits 0x200 give de00.
    EXPECT_EQ(r.body, R"({"s": "caf\u00e9 \ud83d\ude00", "n": 0.1})");
    const Reply e = roundtrip(port, request("GET", "/nothing", port));
    EXPECT_EQ(e.status, 404);
    EXPECT_EQ(e.body, R"({"ok": false, "message": "no route"})");
}

// Blanks around the number and a plus sign are accepted, and a missing or empty header means
// length 0. Negative or malformed values give no body, as do values over the limit. The limit is
// inclusive: 100 is read and 101 is not. The 30-digit number must be refused as too large instead
// of wrapping round to a small one.
TEST_F(ServerTest, ContentLengthIsReadLeniently) {
    const struct {
        std::string length_line;  // "" : no header
        std::string body;
        int len;  // -1: nothing read
    } cases[] = {
        {"", "", 0},
        {"Content-Length: \r\n", "", 0},
        {"Content-Length: 0\r\n", "", 0},
        {"Content-Length:   10  \r\n", "0123456789", 10},
        {"Content-Length: +7\r\n", "abcdefg", 7},
        {"Content-Length: -5\r\n", "abcde", -1},
        {"Content-Length: ten\r\n", "0123456789", -1},
        {"Content-Length: 1.5\r\n", "ab", -1},
        {"Content-Length: 100\r\n", std::string(100, 'x'), 100},
        {"Content-Length: 101\r\n", std::string(101, 'x'), -1},
        {"Content-Length: 123456789012345678901234567890\r\n", "abc", -1},
    };
    for (const auto& c : cases) {
        const json j = get_json(request("POST", "/body?limit=100", port, c.length_line, c.body));
        if (c.len < 0) {
            // The whole object is compared, so a refusal must also leave the body marked as
            // unread.
            EXPECT_EQ(j, json::parse(R"({"none": true, "read": false})")) << c.length_line;
        } else {
            EXPECT_EQ(j["len"], c.len) << c.length_line;
            EXPECT_EQ(j["read"], true) << c.length_line;
        }
    }
}

TEST_F(ServerTest, BodyCutShortByTheClientGivesWhatCame) {
    const int fd = testing::connect_to(port);
    testing::send_all(fd, request("POST", "/body?limit=100", port, "Content-Length: 50\r\n", "only-eleven"));
    // Ends the sending side while the reply can still be read. The server then sees the end of
    // input after 11 of the 50 announced bytes, and need not wait for the other 39.
    testing::end_sending(fd);
    std::string raw;
    testing::read_all(fd, raw);
    testing::close_connection(fd);
    EXPECT_EQ(json::parse(testing::parse_reply(raw).body)["len"], 11);
}

TEST_F(ServerTest, JsonBodyUpTo64KiBOnlyAndOnlyObjects) {
    // The frame takes 9 characters, 7 before the value and 2 after it, so the text has exactly
    // `total` bytes. At 65536 the value is 65527 long.
    const auto padded = [](std::size_t total) {
        const std::string head = R"({"a": ")", tail = R"("})";
        return head + std::string(total - head.size() - tail.size(), 'x') + tail;
    };
    const std::string at_limit = padded(65536), over = padded(65537);
    const json ok = get_json(request("POST", "/json", port, "Content-Length: 65536\r\n", at_limit));
    EXPECT_EQ(ok["a"].get<std::string>().size(), 65536u - 9);
    // Whatever is not a readable JSON object within the limit comes out as an empty object,
    // including invalid UTF-8 and nesting 300 levels deep. A route therefore cannot tell a bad
    // body from "{}".
    const struct {
        std::string body;
        json expected;
    } cases[] = {
        {over, json::object()},
        {"[1, 2]", json::object()},
        {"\"text\"", json::object()},
        {"3", json::object()},
        {"true", json::object()},
        {"false", json::object()},
        {"null", json::object()},
        {"{not json", json::object()},
        {"{\"a\": \"\xFF\"}", json::object()},
        {std::string(300, '[') + std::string(300, ']'), json::object()},
        {R"({"x": [1, {"y": null}], "b": "\u00e9"})", json::parse(R"({"x": [1, {"y": null}], "b": "é"})")},
        {"", json::object()},
    };
    for (const auto& c : cases) {
        const json j = get_json(
            request("POST", "/json", port, "Content-Length: " + std::to_string(c.body.size()) + "\r\n", c.body));
        EXPECT_EQ(j, c.expected) << c.body.substr(0, 40);
    }
}

// Draining takes a POST whose declared length can be read and is within max_body(), here 1000. In
// the case of 5000 just ten bytes are sent, so an attempt to drain it would wait for 4990 that do
// not come.
TEST_F(ServerTest, ErrorDrainsOnlyAnAcceptablePostBody) {
    const struct {
        std::string req;
        int read;
    } cases[] = {
        {request("POST", "/error", port, "Content-Length: 10\r\n", "0123456789"), 1},
        {request("POST", "/error", port, "Content-Length: 5000\r\n", "0123456789"), 0},
        {request("POST", "/error", port, "Content-Length: x\r\n", "0123456789"), 0},
        {request("GET", "/error", port, "Content-Length: 10\r\n", "0123456789"), 0},
        {request("HEAD", "/error", port, "Content-Length: 10\r\n", "0123456789"), 0},
    };
    for (const auto& c : cases) {
        // Put back to a value that is neither 0 nor 1, so a request that did not reach the route
        // cannot pass on the previous case's result.
        g_error_read = -1;
        const Reply r = roundtrip(port, c.req);
        EXPECT_TRUE(r.status == 400 || r.status == 404) << r.status_line;
        EXPECT_EQ(g_error_read.load(), c.read) << c.req.substr(0, 60);
    }
}

TEST_F(ServerTest, ARefusedLargeBodyStillGetsItsReply) {
    // The handler answers without reading 2 MiB; the client keeps sending and
    // must then read the reply, not a reset.
    const int fd = testing::connect_to(port);
    const std::string body(2 * 1024 * 1024, 'z');
    // Sending needs its own thread: 2 MiB may not fit into the socket buffers, and send_all could
    // then block while the reply waits to be read.
    std::thread sender([&] {
        testing::send_all(fd, request("POST", "/refuse", port, "Content-Length: " + std::to_string(body.size()) + "\r\n",
                                      body));
    });
    std::string raw;
    const bool clean = testing::read_all(fd, raw);
    // The sender uses `fd` and `body` by reference, so it has to finish before the connection is
    // closed.
    sender.join();
    testing::close_connection(fd);
    EXPECT_TRUE(clean);
    const Reply r = testing::parse_reply(raw);
    EXPECT_EQ(r.status, 415);
    EXPECT_EQ(r.body, R"({"ok": false, "message": "Bukan gambar."})");
}

TEST_F(ServerTest, PageIsReadAnewWithItsPolicy) {
    // The process id keeps test runs at the same time from sharing one file.
    const auto file = std::filesystem::temp_directory_path() / ("velkin-page-" + std::to_string(::getpid()) + ".html");
    std::ofstream(file) << "<p>one</p>";
    const Reply first = roundtrip(port, request("GET", "/page?file=" + file.string(), port));
    // The temporary stream is closed at the end of the statement, so the text is in the file
    // before the request goes out. Both texts have ten characters, so the length alone would not
    // show a page kept from the first read.
    std::ofstream(file) << "<p>two</p>";
    const Reply second = roundtrip(port, request("GET", "/page?file=" + file.string(), port));
    std::filesystem::remove(file);
    EXPECT_EQ(first.body, "<p>one</p>");
    EXPECT_EQ(second.body, "<p>two</p>");
    EXPECT_EQ(*first.header("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(*first.header("Content-Security-Policy"), PAGE_POLICY);
    // The policy comes last because it is added after the fixed headers, as the extra ones are.
    EXPECT_EQ(first.header_names().back(), "Content-Security-Policy");
    // A page that cannot be read ends the request without a reply.
    const Reply gone = roundtrip(port, request("GET", "/page?file=" + file.string(), port));
    EXPECT_FALSE(gone.any);
}

TEST_F(ServerTest, FailuresEndOneRequestAndTheServerGoesOn) {
    // An exception in a route closes the connection without a single byte of reply.
    EXPECT_FALSE(roundtrip(port, request("GET", "/throw", port)).any);
    EXPECT_EQ(roundtrip(port, request("PUT", "/checks", port)).status, 501);
    EXPECT_EQ(roundtrip(port, "NONSENSE\r\n\r\n").status, 400);
    EXPECT_EQ(roundtrip(port, "GET /checks HTTP/2.0\r\n\r\n").status, 505);
    // The target alone is longer than 64 KiB, so the request line is refused before a route is
    // chosen.
    EXPECT_EQ(roundtrip(port, "GET /" + std::string(70000, 'a') + " HTTP/1.0\r\n\r\n").status, 414);
    // One filler line is 112 bytes, so about 625 of them are needed to pass 70000. It is the
    // header block as a whole that is refused, not one long line.
    std::string many = "GET /checks HTTP/1.0\r\n";
    while (many.size() < 70000) many += "X-Filler: " + std::string(100, 'f') + "\r\n";
    EXPECT_EQ(roundtrip(port, many + "\r\n").status, 431);
    // An ordinary request at the end shows that the accept loop outlived the failures above.
    EXPECT_EQ(roundtrip(port, request("GET", "/text", port)).status, 200);
}

TEST_F(ServerTest, ASlowClientDoesNotHoldUpOthersAndIsDroppedWhenIdle) {
    // Replaces the server from SetUp with one that drops a connection after 800 ms without input.
    // The port may change, so it is used after this line.
    start({std::chrono::milliseconds(800), 64});
    const int slow = testing::connect_to(port);
    // Stops in the middle of the Host line, so the server is left waiting for the rest of the
    // header.
    testing::send_all(slow, "GET /checks HTTP/1.1\r\nHost: 127.0.0.1:");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(server->active_connections(), 1);
    EXPECT_EQ(roundtrip(port, request("GET", "/text", port)).status, 200);
    std::string raw;
    const auto t0 = std::chrono::steady_clock::now();
    // The read gives up after 5 s by itself. A wait under 3 s therefore means that the server
    // closed the connection, and the empty text that it sent no reply.
    testing::read_all(slow, raw, 5000);
    const double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    testing::close_connection(slow);
    EXPECT_TRUE(raw.empty());
    EXPECT_LT(waited, 3.0);
    // The client can see the close before the server has counted the connection down, so the count
    // gets up to one second, 50 steps of 20 ms, to reach 0.
    for (int i = 0; i < 50 && server->active_connections() > 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(server->active_connections(), 0);
}

TEST_F(ServerTest, ShutdownFromAnotherThreadStopsTheLoopPromptly) {
    const auto t0 = std::chrono::steady_clock::now();
    stop();
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), 1.0);
    // `port` keeps its number after the server is gone, so this tries the address that was just
    // closed.
    EXPECT_THROW(testing::connect_to(port), std::runtime_error);
}

// Decimal digits with an optional sign and white space around them. Numbers outside 64 bits are
// held at the nearest end of the range, so a later comparison with a limit still goes the right
// way.
TEST(LocalServerParts, ContentLengthParsing) {
    const struct {
        const char* text;
        std::optional<std::int64_t> value;
    } cases[] = {
        {"0", 0},          {" 12 ", 12},      {"\t+3\r", 3},       {"-4", -4},           {"-0", 0},
        {"", std::nullopt}, {"+", std::nullopt}, {"1 2", std::nullopt}, {"0x10", std::nullopt},
        {"1e3", std::nullopt}, {"99999999999999999999999", INT64_MAX}, {"-99999999999999999999999", INT64_MIN},
    };
    for (const auto& c : cases) EXPECT_EQ(detail::parse_content_length(c.text), c.value) << c.text;
}

// The last suffix decides, in any mix of case. A leading dot does not start a suffix, so ".png"
// has none, and "x.png.txt" is judged by "txt".
TEST(LocalServerParts, ImageTypeByLastSuffix) {
    const struct {
        const char* name;
        const char* type;
    } cases[] = {
        {"a.png", "image/png"},     {"dir/A.PNG", "image/png"},  {"x.JPeG", "image/jpeg"},
        {"x.svg", "image/svg+xml"}, {"x.tiff", "image/tiff"},    {"x.webp", "image/webp"},
        {"x.tar.gz", "application/octet-stream"},                {"README", "application/octet-stream"},
        {".png", "application/octet-stream"},                    {"x.", "application/octet-stream"},
        {"x.png.txt", "application/octet-stream"},
    };
    for (const auto& c : cases) EXPECT_EQ(image_type(c.name), c.type) << c.name;
}

TEST(LocalServerParts, TokensAreFreshUrlSafeAndComparedWhole) {
    const std::string a = new_token(), b = new_token();
    EXPECT_EQ(a.size(), 32u);
    EXPECT_NE(a, b);
    // These characters need no escaping in a query, so a token can be sent as `k` just as it is.
    EXPECT_EQ(a.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos);
    EXPECT_TRUE(constant_time_equal(a, a));
    EXPECT_FALSE(constant_time_equal(a, b));
    // Differing lengths compare as unequal whichever side is longer; a shared beginning of 31 or
    // 32 characters is not enough.
    EXPECT_FALSE(constant_time_equal(a.substr(0, 31), a));
    EXPECT_FALSE(constant_time_equal(a + "x", a));
    EXPECT_FALSE(constant_time_equal("", a));
}

TEST(LocalServerParts, QueryParsing) {
    const Query q = parse_query("k=a%2Bb&k=second&name=caf%C3%A9+x.png&empty=&flag&bad=%FF&pct=%zz");
    EXPECT_EQ(q.at("k"), (std::vector<std::string>{"a+b", "second"}));
    EXPECT_EQ(q.at("name"), (std::vector<std::string>{"caf\xC3\xA9 x.png"}));
    // Keys without a value are left out, so "k=" and a missing `k` look the same to the token
    // check.
    EXPECT_EQ(q.count("empty"), 0u);
    EXPECT_EQ(q.count("flag"), 0u);
    // 0xFF cannot occur in UTF-8 and becomes U+FFFD, whereas the malformed "%zz" stays as it was
    // written.
    EXPECT_EQ(q.at("bad"), (std::vector<std::string>{"\xEF\xBF\xBD"}));
    EXPECT_EQ(q.at("pct"), (std::vector<std::string>{"%zz"}));
    // Outside a query a plus sign is an ordinary character, so unquote() leaves it alone while
    // parse_query() turns it into a space.
    EXPECT_EQ(unquote("/api/svg/a%20b+c"), "/api/svg/a b+c");
}

TEST(JsonText, EscapesAndSeparators) {
    json j = json::object();
    j["q"] = "\"\\\n\r\t\b\f\x01\x7F~";
    j["e"] = "\xC3\xA9";
    j["bad"] = std::string("a\xFFz");
    j["list"] = json::array({1, -2, 1.5, 1e16, nullptr, true, json::array(), json::object()});
    j["big"] = 12345678901234ULL;
    // The stray byte 0xFF is written as the lone surrogate dcff, which is 0xDC00 + 0xFF, so it
    // stays distinguishable from real text. DEL is escaped too, although JSON does not require it.
    EXPECT_EQ(json_line(j), R"({"q": "\"\\\n\r\t\b\f\u0001\u007f~", "e": "\u00e9", "bad": "a\udcffz", )"
                            R"("list": [1, -2, 1.5, 1e+16, null, true, [], {}], "big": 12345678901234})");
    // The JSON library's own dump() would write null here.
    EXPECT_EQ(json_line(json(std::nan(""))), "NaN");
}

}  // namespace
}  // namespace velkin::desktop
