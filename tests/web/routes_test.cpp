// The web application through real HTTP: the request frame, the reading and
// changing routes, and conversions on real worker processes.
#include <gtest/gtest.h>

#include <set>

#include "webfixture.h"

namespace velkin::web {
namespace {

using namespace testing;

// A well-formed identifier that belongs to no job. It passes the 12-digit lower-case pattern and
// so reaches the job lookup, which ABCDEF012345 does not.
const std::string ZERO_ID = "000000000000";

TEST_F(WebTest, RequestFrameRefusalsAndActivity) {
    const std::string p = std::to_string(port);
    // A foreign host is refused before anything, the page included.
    for (const std::string target : {"/", "/api/ping"}) {
        // Written by hand so that the Host line can differ. The token is valid, so the foreign
        // host alone causes the 400.
        const Reply r = desktop::testing::roundtrip(port, "GET " + target + " HTTP/1.1\r\nHost: example.com:" + p +
                                                              "\r\n" + auth() + "\r\n");
        EXPECT_EQ(r.status, 400);
        EXPECT_EQ(r.body, R"({"ok": false, "message": "Alamat tidak dikenal."})");
    }
    // The page and its icon need no token.
    const Reply page = get("/?k=whatever", false);
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(page.header("Content-Security-Policy"), desktop::PAGE_POLICY);
    EXPECT_EQ(get("/index.html", false).body, "<!doctype html><title>t</title>");
    EXPECT_EQ(get("/favicon.svg", false).header("Content-Type"), "image/svg+xml");

    const double before = app->last_seen();
    // Lets the clock move on, so that the later comparison with `before` cannot fail on two equal
    // times.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const struct {
        std::string method, target;
        bool token;
        int status;
        std::string message;  // "" for a 200
        // Whether the request must move last_seen, from which the idle exit is counted. In these
        // rows a request refused for its token leaves it alone, and so does a GET outside "/api/".
        // Once the token has passed, even a 404 marks activity, and so does a POST to "/".
        bool marks;
    } cases[] = {
        {"GET", "/favicon.ico", false, 404, "Tidak ada.", false},
        {"GET", "/robots.txt", true, 404, "Tidak ada.", false},
        {"GET", "/api", true, 404, "Tidak ada.", false},
        {"GET", "/api/ping", false, 403, "Sesi tidak dikenal. Buka velkinSVG dari ikonnya.", false},
        {"GET", "/api/ping?k=wrong", false, 403, "Sesi tidak dikenal. Buka velkinSVG dari ikonnya.", false},
        {"POST", "/api/ping", false, 403, "Sesi tidak dikenal. Buka velkinSVG dari ikonnya.", false},
        {"GET", "/api/ping", true, 200, "", true},
        {"GET", "/api/ping/", true, 404, "Tidak ada.", true},
        {"GET", "/api/upload", true, 404, "Tidak ada.", true},
        {"GET", "/api/svg/ABCDEF012345", true, 404, "Tidak ada.", true},
        {"GET", "/api/svg/abcdef01234", true, 404, "Tidak ada.", true},
        {"GET", "/api/colors/" + ZERO_ID, true, 404, "Belum selesai.", true},
        {"GET", "/api/svg/" + ZERO_ID, true, 404, "Tidak ada.", true},
        {"GET", "/api/source/" + ZERO_ID, true, 404, "Tidak ada.", true},
        {"POST", "/api/ping", true, 404, "Tidak ada.", true},
        {"POST", "/", true, 404, "Tidak ada.", true},
        {"POST", "/api/recolor/ABCDEF012345", true, 404, "Tidak ada.", true},
        {"POST", "/api/recolor/" + ZERO_ID, true, 404, "Belum selesai.", true},
        {"POST", "/api/cancel/" + ZERO_ID, true, 404, "Tidak ada.", true},
    };
    for (const auto& c : cases) {
        // Read anew before each request, so every row is judged by itself and not by the marks of
        // earlier rows.
        const double mark = app->last_seen();
        const Reply r = c.method == "GET" ? get(c.target, c.token) : post(c.target, "", "", c.token);
        EXPECT_EQ(r.status, c.status) << c.method << " " << c.target;
        if (!c.message.empty()) {
            // The whole body is compared, so a changed text, key order or spacing fails here.
            EXPECT_EQ(r.body, R"({"ok": false, "message": ")" + c.message + "\"}") << c.target;
        }
        EXPECT_EQ(app->last_seen() > mark, c.marks) << c.method << " " << c.target;
    }
    EXPECT_GT(app->last_seen(), before);
    // The token in the query works as well as in the header.
    EXPECT_EQ(get("/api/ping?k=" + app->token(), false).body, R"({"ok": true})");
    // A POST from a foreign origin is refused before its token is looked at.
    EXPECT_EQ(post("/api/bye", "", "Origin: http://evil.example\r\n").status, 400);
    // The server's own address, port included, is an accepted origin.
    EXPECT_EQ(post("/api/bye", "", "Origin: http://127.0.0.1:" + p + "\r\n").status, 200);
    // HEAD gets the GET headers without a body.
    const Reply head = desktop::testing::roundtrip(port, desktop::testing::request("HEAD", "/api/state", port, auth()));
    EXPECT_EQ(head.status, 200);
    EXPECT_TRUE(head.body.empty());
    // The length must be that of the GET body although none is sent. Nothing changes the state
    // between the two requests, so both describe the same text.
    EXPECT_EQ(head.header("Content-Length"), get("/api/state").header("Content-Length"));
}

TEST_F(WebTest, StateAndEmptyJobList) {
    const json s = get_json("/api/state");
    std::vector<std::string> keys;
    for (auto it = s.begin(); it != s.end(); ++it) keys.push_back(it.key());
    // Compared as a list, so the order of the members counts as well as their names.
    EXPECT_EQ(keys, (std::vector<std::string>{"product", "version", "output", "preset", "formats", "split", "abut",
                                              "remove_bg", "workers"}));
    EXPECT_EQ(s["product"], "velkinSVG");
    EXPECT_EQ(s["version"], "1.18.3");
    EXPECT_EQ(s["output"], out_dir().string());
    EXPECT_EQ(s["preset"], "auto");
    // The queue test relies on this number for its limit of running jobs.
    EXPECT_EQ(s["workers"], 2);
    EXPECT_EQ(get_json("/api/jobs"), json::parse(R"({"jobs": [], "output": )" + quoted(out_dir().string()) + "}"));
}

TEST_F(WebTest, UploadConvertFetchAndRecolour) {
    // Values count by truth, so 1 switches a format on. The reply has the server's own order: eps
    // comes first although the request names jpg first.
    EXPECT_EQ(post_json("/api/formats", json::parse(R"({"jpg": true, "eps": 1})"))["formats"],
              json::parse(R"(["eps", "jpg"])"));
    const std::string a = upload("Foto.PNG", picture_png());
    // %2F decodes to a slash, and the name keeps only what follows it: cat.png. The preset in the
    // query applies to this upload alone; the other one stays at "auto".
    const std::string b = upload("album%2Fcat.png", picture_png(64, 30, 160, 60), "&preset=icon");
    const json ja = wait_final(a), jb = wait_final(b);
    ASSERT_EQ(ja["status"], "done") << ja.dump();
    ASSERT_EQ(jb["status"], "done") << jb.dump();
    EXPECT_EQ(ja["name"], "Foto.PNG");
    EXPECT_EQ(ja["preset"], "auto");
    EXPECT_EQ(jb["name"], "cat.png");
    EXPECT_EQ(jb["preset"], "icon");
    EXPECT_EQ(ja["file"], "Foto.svg");
    EXPECT_EQ(jb["file"], "cat.svg");
    EXPECT_EQ(ja["folder"], out_dir().string());
    // The SVG leads the list although /api/formats named only the two extras.
    EXPECT_EQ(ja["formats"], json::parse(R"(["svg", "eps", "jpg"])"));
    EXPECT_TRUE(ja["elapsed"].is_null());
    EXPECT_GT(ja["paths"].get<int>(), 0);
    EXPECT_TRUE(fs::exists(out_dir() / "Foto.eps"));
    EXPECT_TRUE(fs::exists(out_dir() / "Foto.jpg"));
    // The stored copy is named by a fresh identifier and the lower-case suffix.
    std::vector<std::string> stored;
    for (const auto& e : fs::directory_iterator(tmp.path() / "inbox")) stored.push_back(e.path().filename().string());
    ASSERT_EQ(stored.size(), 2u);
    // 32 characters of identifier plus the 4 of ".png" make 36.
    for (const auto& n : stored) EXPECT_EQ(n.size(), 36u) << n;

    const Reply svg = get("/api/svg/" + a);
    EXPECT_EQ(svg.header("Content-Type"), "image/svg+xml");
    // The route must serve the file's bytes unchanged, and the source route below must give back
    // the uploaded bytes.
    EXPECT_EQ(svg.body, read_file(out_dir() / "Foto.svg"));
    const Reply src = get("/api/source/" + a);
    EXPECT_EQ(src.header("Content-Type"), "image/png");
    EXPECT_EQ(src.body, picture_png());

    const json cols = get_json("/api/colors/" + a)["colors"];
    ASSERT_GE(cols.size(), 2u);
    // Taken from the result instead of being fixed here, so the test does not depend on which
    // colours the conversion finds.
    const std::string old_fill = cols[0]["fill"];
    json body = json::object();
    body["map"] = json::object({{old_fill, "#123456"}});
    const json rec = post_json("/api/recolor/" + a, body);
    EXPECT_EQ(rec["ok"], true);
    EXPECT_EQ(rec["written"], 3);  // the SVG, its EPS and its JPEG
    EXPECT_NE(get("/api/svg/" + a).body.find("#123456"), std::string::npos);
    // The old fill must be gone from the whole document, not just from its first use.
    EXPECT_EQ(get("/api/svg/" + a).body.find(old_fill), std::string::npos);
    // "colors" is a number in the job list but a list in the recolour reply.
    EXPECT_EQ(job_of(a)["colors"], rec["colors"].size());
    // Neither member: nothing written, the current list.
    const json none = post_json("/api/recolor/" + a);
    EXPECT_EQ(none["written"], 0);
    EXPECT_EQ(none["colors"], rec["colors"]);
    // Without a map, "similar" alone is a valid request.
    EXPECT_EQ(post_json("/api/recolor/" + a, json::parse(R"({"similar": true})"))["ok"], true);
    // A mapping of the wrong shape is a soft failure, not a dropped connection.
    for (const char* bad : {R"({"map": ["#000000"]})", R"({"map": {"#000000": 5}})"}) {
        const json r = post_json("/api/recolor/" + a, json::parse(bad));
        EXPECT_EQ(r["ok"], false) << bad;
        // A find from position 0 that returns 0 means "starts with". Only the fixed opening is
        // compared; the reason after it may vary.
        EXPECT_EQ(r["message"].get<std::string>().rfind("Warna tidak bisa diganti: ", 0), 0u) << bad;
    }
    // A result that has gone.
    fs::remove(out_dir() / "cat.svg");
    // The mapping is the one made for the first job; the missing file makes the recolour fail
    // before its colours could matter.
    const json gone = post_json("/api/recolor/" + b, body);
    EXPECT_EQ(gone["ok"], false);
    EXPECT_EQ(gone["message"].get<std::string>().rfind("Warna tidak bisa diganti: ", 0), 0u);
    EXPECT_EQ(get("/api/colors/" + b).body, R"({"ok": false, "message": "File sudah tidak ada."})");
    EXPECT_EQ(get("/api/svg/" + b).body, R"({"ok": false, "message": "File sudah tidak ada."})");
    // The loss of the file shows only in the routes that need it; the job keeps its status.
    EXPECT_EQ(job_of(b)["status"], "done");
}

TEST_F(WebTest, UploadRefusals) {
    // With ".png" the name has 234 characters. It is cut to 200 before the suffix is looked at, so
    // only n's remain and the name no longer counts as a picture.
    const std::string too_long(230, 'n');
    const struct {
        // A filled `extra` takes the place of the computed Content-Length line.
        std::string query, body, extra;
        int status;
        std::string message;
    } cases[] = {
        {"?name=notes.txt", "x", "", 415, "notes.txt: bukan file gambar (PNG, JPG, WEBP)."},
        {"?name=png", "x", "", 415, "png: bukan file gambar (PNG, JPG, WEBP)."},
        {"?name=.png", "x", "", 415, ".png: bukan file gambar (PNG, JPG, WEBP)."},
        {"?name=x.", "x", "", 415, "x.: bukan file gambar (PNG, JPG, WEBP)."},
        {"?name=" + too_long + ".png", "x", "", 415, std::string(200, 'n') + ": bukan file gambar (PNG, JPG, WEBP)."},
        {"?name=a.png", "", "", 413, "a.png: file kosong atau lebih besar dari 60 MB."},
        {"?name=a.png", "", "Content-Length: 62914561\r\n", 413, "a.png: file kosong atau lebih besar dari 60 MB."},
    };
    for (const auto& c : cases) {
        // The last row announces 62914561 bytes, one more than 60 * 1024 * 1024 = 62914560, but
        // sends none. The server must therefore refuse by the header alone, without waiting for
        // the body.
        const std::string headers =
            auth() + (c.extra.empty() ? "Content-Length: " + std::to_string(c.body.size()) + "\r\n" : c.extra);
        const Reply r = desktop::testing::roundtrip(
            port, desktop::testing::request("POST", "/api/upload" + c.query, port, headers, c.body));
        EXPECT_EQ(r.status, c.status) << c.query.substr(0, 30);
        EXPECT_EQ(json::parse(r.body)["message"], c.message);
    }
    // A body cut short by the client is never stored.
    const int fd = desktop::testing::connect_to(port);
    desktop::testing::send_all(fd, desktop::testing::request("POST", "/api/upload?name=cut.png", port,
                                                             auth() + "Content-Length: 5000\r\n", "only a part"));
    // Only 11 of the 5000 announced bytes were sent. Ending the sending side tells the server no
    // more will come, while the reply can still be read.
    desktop::testing::end_sending(fd);
    std::string raw;
    desktop::testing::read_all(fd, raw);
    desktop::testing::close_connection(fd);
    EXPECT_EQ(desktop::testing::parse_reply(raw).status, 413);
    // The inbox may be missing or empty; a partly written file in it would fail the test.
    EXPECT_FALSE(fs::exists(tmp.path() / "inbox") && !fs::is_empty(tmp.path() / "inbox"));
    EXPECT_EQ(get_json("/api/jobs")["jobs"].size(), 0u);

    // No name: "gambar.png". Not a picture inside: the job fails with the reader's message.
    const std::string id = upload("", "this is not a picture");
    const json j = wait_final(id);
    EXPECT_EQ(j["name"], "gambar.png");
    EXPECT_EQ(j["status"], "failed");
    EXPECT_EQ(j["message"], "File ini bukan gambar yang bisa dibaca.");
    EXPECT_TRUE(j["seconds"].is_null());
}

TEST_F(WebTest, QueueStartsOldestFirstWithinTheWorkerCount) {
    std::vector<std::string> ids;
    // Five jobs for two workers, so at least three have to wait at first.
    for (int i = 0; i < 5; ++i) ids.push_back(upload("q" + std::to_string(i) + ".png", picture_png(160)));
    // The last one is still queued behind two running conversions: cancel it.
    EXPECT_EQ(post_json("/api/cancel/" + ids[4])["ok"], true);
    int most_running = 0;
    // At most 1200 rounds of 25 ms, 30 seconds plus the time of the requests. The cancelled job
    // counts as final too, which is why the loop waits for 5.
    for (int round = 0; round < 1200; ++round) {
        const json jobs = get_json("/api/jobs")["jobs"];
        int running = 0, final = 0;
        for (const auto& j : jobs) {
            // Each comparison adds 0 or 1.
            running += j["status"] == "running";
            final += j["status"] != "queued" && j["status"] != "running";
        }
        most_running = std::max(most_running, running);
        if (final == 5) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    // Only an upper limit: the polls can miss the moments when two jobs run together, so an exact
    // 2 would not be a fair demand.
    EXPECT_LE(most_running, 2);
    std::vector<double> started;
    for (int i = 0; i < 4; ++i) {
        const auto job = app->job(ids[i]);
        ASSERT_TRUE(job);
        EXPECT_EQ(job->status, "done") << i;
        started.push_back(job->started.value_or(0));
    }
    // Equal times pass, since two jobs may start together.
    EXPECT_TRUE(std::is_sorted(started.begin(), started.end()));
    const auto cancelled = app->job(ids[4]);
    EXPECT_EQ(cancelled->status, "cancelled");
    // No start time proves that it was cancelled while queued and never reached a worker.
    EXPECT_FALSE(cancelled->started.has_value());
    EXPECT_FALSE(fs::exists(cancelled->src));  // its inbox copy went with it
    EXPECT_EQ(app->running(), 0);
    EXPECT_TRUE(app->reserved().empty());
}

TEST_F(WebTest, FiftyUploadsAtOnceAreAllConverted) {
    const std::string png = picture_png(32);
    // Sized in advance, so each thread writes an element of its own and needs no lock; growing the
    // vector from the threads would be a data race.
    std::vector<std::string> ids(50);
    std::vector<std::thread> senders;
    for (int i = 0; i < 50; ++i)
        senders.emplace_back([&, i] {
            const Reply r = post("/api/upload?name=many.png", png);
            // A refused upload leaves its place empty, and the length check after the join reports
            // it.
            if (r.status == 200) ids[i] = json::parse(r.body)["id"];
        });
    for (auto& t : senders) t.join();
    // Equal names would fall together in the set, so a size of 50 means no two jobs shared a
    // result file, although all had the same name and arrived together.
    std::set<std::string> files;
    for (const auto& id : ids) {
        ASSERT_EQ(id.size(), 12u);
        const json j = wait_final(id);
        EXPECT_EQ(j["status"], "done") << j.dump();
        files.insert(j["file"].get<std::string>());
    }
    EXPECT_EQ(files.size(), 50u);  // many.svg, many (2).svg, ... many (50).svg
    EXPECT_TRUE(files.count("many (50).svg"));
    EXPECT_EQ(app->running(), 0);
}

TEST_F(WebTest, JobActions) {
    const std::string good = upload("keep.png", picture_png());
    const std::string bad = upload("broken.png", "no picture here");
    ASSERT_EQ(wait_final(good)["status"], "done");
    ASSERT_EQ(wait_final(bad)["status"], "failed");
    // Retry of a failed job: a new job last in the list, the old one gone, its source kept.
    const std::string bad_src = app->job(bad)->src;
    EXPECT_EQ(post_json("/api/retry/" + bad)["ok"], true);
    const json jobs = get_json("/api/jobs")["jobs"];
    ASSERT_EQ(jobs.size(), 2u);
    EXPECT_EQ(jobs[0]["id"], good);
    EXPECT_NE(jobs[1]["id"], bad);
    EXPECT_EQ(jobs[1]["name"], "broken.png");
    EXPECT_TRUE(fs::exists(bad_src));
    const std::string again = jobs[1]["id"];
    // Lets the new job end, so the actions below do not run beside a conversion.
    wait_final(again);
    // Retry of a done job changes nothing; cancel of a done job neither.
    post_json("/api/retry/" + good);
    post_json("/api/cancel/" + good);
    EXPECT_EQ(job_of(good)["status"], "done");
    // Reveal: the result file itself; once it is gone, the nearest folder, and nothing is made.
    post_json("/api/reveal/" + good);
    // Removed behind the server's back, so the second reveal has to fall back to the folder.
    fs::remove(out_dir() / "keep.svg");
    post_json("/api/reveal/" + good);
    EXPECT_FALSE(fs::exists(out_dir() / "keep.svg"));
    {
        // The list is shared with the code that records a reveal, so it is read under its lock.
        // The block frees the lock before the next request.
        std::lock_guard l(revealed_mu);
        // Exactly two entries: neither the retry nor the cancel above revealed anything.
        EXPECT_EQ(revealed, (std::vector<fs::path>{out_dir() / "keep.svg", out_dir()}));
    }
    post_json("/api/open-output");
    {
        std::lock_guard l(revealed_mu);
        EXPECT_EQ(revealed.back(), out_dir());
    }
    // Forget: gone from the list with its inbox copy; the result stays.
    const std::string good_src = app->job(good)->src;
    EXPECT_EQ(post_json("/api/forget/" + good)["ok"], true);
    EXPECT_TRUE(job_of(good).is_null());
    EXPECT_FALSE(fs::exists(good_src));
    // A second forget finds no such job, unlike the retry of a done job, which is accepted and
    // does nothing.
    EXPECT_EQ(post("/api/forget/" + good).status, 404);
}

TEST_F(WebTest, PickersAddPicturesAndSaveWhereTheyCameFrom) {
    const fs::path in = tmp.path() / "pics";
    write_file(in / "a.png", picture_png());
    write_file(in / "B.PNG", picture_png());
    write_file(in / "notes.txt", "x");
    // A folder with a picture's name must not be counted. With notes.txt left out too, a.png and
    // B.PNG give the count of 2.
    fs::create_directories(in / "c.png");
    app->set_last_input("/start/here");

    // The answers are used up one by one; an empty list stands for a cancelled dialog.
    dialogs.folders = {in.string()};
    const json r = post_json("/api/pick-folder", json::parse(R"({"purpose": "input", "preset": "icon"})"));
    // Results go to svg_output inside the picked folder, not to the output folder of the settings.
    EXPECT_EQ(r, json::parse(R"({"ok": true, "count": 2, "folder": )" + quoted((in / "svg_output").string()) + "}"));
    EXPECT_EQ(dialogs.calls.back().title, "Pilih folder berisi PNG");
    EXPECT_EQ(dialogs.calls.back().initial, "/start/here");
    json jobs = get_json("/api/jobs")["jobs"];
    ASSERT_EQ(jobs.size(), 2u);
    EXPECT_EQ(jobs[0]["name"], "a.png");
    // The order ignores case: by plain character codes "B" (66) would come before "a" (97).
    EXPECT_EQ(jobs[1]["name"], "B.PNG");
    EXPECT_EQ(jobs[0]["preset"], "icon");
    EXPECT_EQ(wait_final(jobs[1]["id"])["folder"], (in / "svg_output").string());
    // The picked folder replaces "/start/here" and is saved at once.
    EXPECT_EQ(json::parse(read_file(paths().settings_file))["last_input"], in.string());

    // Output folder: saved, nothing added; a cancelled pick changes nothing.
    dialogs.folders = {(tmp.path() / "elsewhere").string()};
    EXPECT_EQ(post_json("/api/pick-folder", json::parse(R"({"purpose": "output"})")),
              json::parse(R"({"ok": true, "output": )" + quoted((tmp.path() / "elsewhere").string()) + "}"));
    EXPECT_EQ(dialogs.calls.back().title, "Pilih folder untuk gambar yang ditarik ke velkinSVG");
    EXPECT_EQ(dialogs.calls.back().initial, out_dir().string());
    // The single answer is spent, so this pick is cancelled. The empty message sets it apart from
    // a failure with a text to show.
    EXPECT_EQ(post_json("/api/pick-folder", json::parse(R"({"purpose": "output"})")),
              json::parse(R"({"ok": false, "message": ""})"));
    EXPECT_EQ(app->output(), tmp.path() / "elsewhere");

    // Files: a failed dialog asks for the browser's chooser; others are filtered.
    dialogs.files = {std::nullopt, std::vector<std::string>{}, std::vector<std::string>{
                                                                   (in / "notes.txt").string(), (in / "a.png").string(),
                                                                   (in / "missing.png").string()}};
    // The first of three prepared answers: no value means that the dialog itself failed, which is
    // different from an empty choice.
    EXPECT_EQ(post_json("/api/pick-files"), json::parse(R"({"ok": false, "fallback": true})"));
    EXPECT_EQ(dialogs.calls.back().patterns,
              (std::vector<std::string>{"*.bmp", "*.gif", "*.jpeg", "*.jpg", "*.png", "*.tif", "*.tiff", "*.webp"}));
    EXPECT_EQ(dialogs.calls.back().title, "Pilih gambar");
    // An empty choice is a success with nothing added, whereas a cancelled folder pick answers
    // false.
    EXPECT_EQ(post_json("/api/pick-files"), json::parse(R"({"ok": true, "count": 0, "folder": ""})"));
    // Of the three paths only a.png counts: notes.txt is no picture and missing.png does not
    // exist.
    EXPECT_EQ(post_json("/api/pick-files"),
              json::parse(R"({"ok": true, "count": 1, "folder": )" + quoted((in / "svg_output").string()) + "}"));
    // Two from the folder and one from the files: a.png is added again as a job of its own.
    EXPECT_EQ(get_json("/api/jobs")["jobs"].size(), 3u);
}

TEST_F(WebTest, TwoPickersAtOnceShowOneDialogAfterTheOther) {
    // Keeps each dialog open long enough for the two requests to overlap. Without it the first
    // could close before the second arrived, and the check on most_open would pass without showing
    // anything.
    dialogs.hold = std::chrono::milliseconds(300);
    std::thread other([&] { post("/api/pick-files", "{}"); });
    post("/api/pick-folder", "{}");
    // Both requests must be over before the calls are counted.
    other.join();
    EXPECT_EQ(dialogs.calls.size(), 2u);
    EXPECT_EQ(dialogs.most_open, 1);
}

TEST_F(WebTest, SettingsRoutesSaveAndAStartReadsThem) {
    EXPECT_EQ(post_json("/api/preset", json::parse(R"({"preset": "illustration-medium"})"))["preset"],
              "illustration-medium");
    // Preset names are matched with their case, so "Icon" is unknown. An unknown or missing preset
    // keeps the current one, and the reply names the one in force.
    EXPECT_EQ(post_json("/api/preset", json::parse(R"({"preset": "Icon"})"))["preset"], "illustration-medium");
    EXPECT_EQ(post_json("/api/preset")["preset"], "illustration-medium");
    // 1 and the text "y" count as true. Members left out are switched off, as abut shows.
    EXPECT_EQ(post_json("/api/formats", json::parse(R"({"jpg": true, "split": 1, "remove_bg": "y"})")),
              json::parse(R"({"ok": true, "formats": ["jpg"], "split": true, "abut": false, "remove_bg": true})"));
    // Compares the file to the letter: the member order, the indent of one space and no newline at
    // the end.
    EXPECT_EQ(read_file(paths().settings_file),
              "{\n \"output\": " + quoted(out_dir().string()) +
                  ",\n \"preset\": \"illustration-medium\",\n \"formats\": [\n  \"jpg\"\n ],\n \"split\": true,\n"
                  " \"abut\": false,\n \"remove_bg\": true,\n \"last_input\": \"\"\n}");
    // The fixture's folders stay, so the new start can know these choices only from the settings
    // file.
    stop();
    start();
    const json s = get_json("/api/state");
    EXPECT_EQ(s["preset"], "illustration-medium");
    EXPECT_EQ(s["formats"], json::parse(R"(["jpg"])"));
    EXPECT_EQ(s["split"], true);
    EXPECT_EQ(s["remove_bg"], true);
    // An empty request clears all the format settings, while an empty preset request changes
    // nothing.
    EXPECT_EQ(post_json("/api/formats"),
              json::parse(R"({"ok": true, "formats": [], "split": false, "abut": false, "remove_bg": false})"));
}

TEST_F(WebTest, AKilledWorkerFailsItsJobAndTheQueueGoesOn) {
    // A picture large enough that its conversion is still running when its worker is killed.
    const std::string big = upload("big.png", picture_png(2400));
    pid_t victim = -1;
    // Tries for at least 4 seconds. Workers are looked for only while the job is running, so that
    // the kill strikes a conversion in progress.
    for (int i = 0; i < 400 && victim < 0; ++i) {
        if (job_of(big)["status"] == "running") {
            const auto pids = worker_children();
            if (!pids.empty()) victim = pids.front();
        }
        if (victim < 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_GT(victim, 0);
    // Kill every worker of the pool so the busy one is surely among them.
    for (pid_t p : worker_children()) kill_process(p);
    const json j = wait_final(big);
    ASSERT_EQ(j["status"], "failed") << j.dump();
    // Compared up to the bracket, since the text inside it may vary.
    EXPECT_EQ(j["message"].get<std::string>().rfind("Gagal dikonversi: BrokenProcessPool(", 0), 0u) << j.dump();
    // The failed job must give its place back, or the queue would have one worker less from then
    // on.
    EXPECT_EQ(app->running(), 0);
    // The next job runs on a new pool.
    EXPECT_EQ(wait_final(upload("next.png", picture_png()))["status"], "done");
    // Stopped here instead of at the end of the test, so that the workers can be checked
    // afterwards.
    stop();
    EXPECT_TRUE(worker_children().empty());
}

TEST_F(WebTest, GoodbyeQuitAndTheExitRule) {
    // The idle limit is passed only after more than 600 seconds: exactly 600 stays, 600.5 exits.
    EXPECT_FALSE(app->should_exit_at(app->last_seen() + 600));
    EXPECT_TRUE(app->should_exit_at(app->last_seen() + 600.5));
    post_json("/api/bye");
    const double bye = app->bye_at();
    ASSERT_GT(bye, 0);
    // After a goodbye the limit is 20 seconds, again exclusive.
    EXPECT_FALSE(app->should_exit_at(bye + 20));
    EXPECT_TRUE(app->should_exit_at(bye + 20.5));
    get_json("/api/ping");  // any checked request withdraws the goodbye
    // 0 means that no goodbye is pending, so the long idle limit applies again.
    EXPECT_EQ(app->bye_at(), 0.0);
    // Never while a job is pending.
    upload("busy.png", picture_png(400));
    // 10000 seconds is far beyond the idle limit, so only the pending job can hold the exit back.
    // The check comes right after the upload, before the job can be done.
    EXPECT_FALSE(app->should_exit_at(app->last_seen() + 10000));
    // Quit answers first, then the serving loop ends.
    EXPECT_EQ(post_json("/api/quit"), json::parse(R"({"ok": true})"));
    // Returns only because the quit ended the serving loop; if it did not, the test would hang
    // here.
    loop.join();
    // Shut down by hand, in order: the loop's thread has ended before its server is closed, and
    // the application finishes before the server object goes.
    server->server_close();
    app->close();
    app->finish();
    server.reset();
    // The quit came with busy.png possibly still converting, so its worker must have been ended
    // too.
    EXPECT_TRUE(worker_children().empty());
}

}  // namespace
}  // namespace velkin::web
