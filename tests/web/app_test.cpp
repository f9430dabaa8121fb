// The web application's own rules without HTTP: saved settings, destination
// names, failure messages, rounding, the inbox sweep and the job table.
#include <fcntl.h>
#include <sys/stat.h>
#ifndef _WIN32
#include <utime.h>
#endif

#include <gtest/gtest.h>

#include "desktop/jsontext.h"
#include "platform/paths.h"
#include "webfixture.h"

namespace velkin::web {
namespace {

using namespace testing;

// The settings go to disk before the App is created, because they are read at creation. With an
// empty text no file is written, and one already there is left as it is, which lets a test open
// the same folder a second time and read back what was saved.
std::shared_ptr<App> app_in(const fs::path& root, const std::string& settings = "") {
    const WebPaths p = WebPaths::from_app_dir(root / "app", root / "inbox", root / "ui");
    if (!settings.empty()) write_file(p.settings_file, settings);
    AppEnv env;
    env.paths = p;
    env.worker_program = VELKIN_EXE;
    return App::create(env, 1);
}

TEST(WebSettings, LoadedWithTheirDefaults) {
    // Each row holds the raw file text and the settings it must give. A bad value falls back by
    // itself: "Icon" is no preset because case counts, "png" is dropped from the formats and the
    // second "jpg" is merged. Other types are taken by truth value, so 1 switches split on and an
    // empty list leaves it off. Text that is no complete JSON object loses everything, even a
    // valid preset before the break.
    const struct {
        std::string file;
        std::string preset;
        std::vector<std::string> formats;
        bool split;
        std::string output;  // "" : the default output folder
        std::string last_input;
    } cases[] = {
        {"", "auto", {}, false, "", ""},
        {R"({"preset": "Icon"})", "auto", {}, false, "", ""},
        {R"({"preset": "illustration-simple", "split": 1})", "illustration-simple", {}, true, "", ""},
        {R"({"formats": ["jpg", "eps", "png", "jpg"], "abut": "yes"})", "auto", {"eps", "jpg"}, false, "", ""},
        {R"({"formats": null, "output": "", "last_input": "/in"})", "auto", {}, false, "", "/in"},
        {R"({"output": "/o", "split": [], "extra": 1})", "auto", {}, false, "/o", ""},
        {"[1, 2]", "auto", {}, false, "", ""},
        {"\"text\"", "auto", {}, false, "", ""},
        {"null", "auto", {}, false, "", ""},
        {R"({"preset": "icon", "formats": [)", "auto", {}, false, "", ""},
        {"{\"preset\": \"ic\xFFon\"}", "auto", {}, false, "", ""},
    };
    for (const auto& c : cases) {
        TempDir tmp;
        const auto app = app_in(tmp.path(), c.file);
        const WebSettings s = app->settings();
        EXPECT_EQ(s.preset, c.preset) << c.file;
        EXPECT_EQ(s.formats, c.formats) << c.file;
        EXPECT_EQ(s.split, c.split) << c.file;
        // An empty output in the file means the same as none: both give the default folder.
        EXPECT_EQ(s.output, c.output.empty() ? default_output().string() : c.output) << c.file;
        EXPECT_EQ(s.last_input, c.last_input) << c.file;
        // Starting writes nothing.
        EXPECT_EQ(fs::exists(tmp.path() / "app" / "web-settings.json"), !c.file.empty());
    }
}

TEST(WebSettings, WrittenAsciiAndReadBack) {
    TempDir tmp;
    // The unknown key is accepted on loading but not carried over; the text expected below no
    // longer has it.
    auto app = app_in(tmp.path(), R"({"extra": true, "preset": "icon"})");
    // The name mixes two-byte characters with one beyond U+FFFF. JSON escapes have four hex
    // digits, so U+1F3A8 has to be written as the pair d83c and dfa8.
    const std::string folder = "/home/u/Gambar \xC3\xA9t\xC3\xA9 \xF0\x9F\x8E\xA8";
    app->set_output(platform::path_from_text(folder));
    app->set_formats({}, false, true, false);
    app->save_settings();
    const std::string text = read_file(tmp.path() / "app" / "web-settings.json");
    EXPECT_EQ(text, "{\n \"output\": \"/home/u/Gambar \\u00e9t\\u00e9 \\ud83c\\udfa8\",\n \"preset\": \"icon\",\n"
                    " \"formats\": [],\n \"split\": false,\n \"abut\": true,\n \"remove_bg\": false,\n"
                    " \"last_input\": \"\"\n}");
    // A second App on the same folder must turn the escapes, the pair included, back into the same
    // bytes.
    EXPECT_EQ(app_in(tmp.path())->settings().output, folder);
}

TEST(WebSettings, OverlappingSavesNeverLeaveATornFile) {
    TempDir tmp;
    auto app = app_in(tmp.path());
    std::atomic<bool> stop{false};
    std::thread writers[2];
    for (int w = 0; w < 2; ++w)
        writers[w] = std::thread([&, w] {
            for (int i = 0; i < 150; ++i) {
                // The length changes from save to save, from 0 up to 241 letters. Writing a short
                // text over a longer one in place would leave the old tail behind, which the
                // reader would see as broken JSON.
                app->set_output("/folder/" + std::string(i % 7 * 40 + w, 'x'));
                app->save_settings();
            }
        });
    int reads = 0;
    std::thread reader([&] {
        while (!stop) {
            const std::string text = read_file(tmp.path() / "app" / "web-settings.json");
            // The reader may run before the first save, when there is nothing to parse yet.
            if (!text.empty()) {
                EXPECT_TRUE(desktop::parse_json(text).has_value()) << text;
                ++reads;
            }
        }
    });
    // The writers are joined before the reader is told to stop, so that reading goes on for as
    // long as files are being replaced.
    for (auto& t : writers) t.join();
    stop = true;
    reader.join();
    // Without at least one parsed text the test would have proved nothing.
    EXPECT_GT(reads, 0);
    std::size_t files = 0;
    for (const auto& e : fs::directory_iterator(tmp.path() / "app")) files += e.is_regular_file();
    EXPECT_EQ(files, 1u);  // no temporary file left behind
}

TEST(WebQueue, DestinationNames) {
    TempDir tmp;
    auto app = app_in(tmp.path());
    const fs::path out = tmp.path() / "o";
    fs::create_directories(out);
    // Asking for a name also reserves it, so the answers depend on the order of the calls.
    // Swapping or repeating calls in this test changes the numbers expected further down.
    const auto dst = [&](const std::string& name, std::vector<std::string> formats = {"svg"}) {
        return platform::path_to_text(app->_dst_for(name, out, formats).filename());
    };
    // Path parts before either kind of slash are cut off, as is a drive prefix, and only the last
    // extension is replaced. Outer dots and blanks are trimmed. If nothing remains, the name is
    // "gambar"; " . .png" gets number 2 because the empty name before it has already taken the
    // first.
    const struct {
        std::string name, expected;
    } names[] = {
        {"x<y>.png", "x_y_.svg"},          {"..photo..png", "photo.svg"}, {"archive.tar.gz", "archive.tar.svg"},
        {"a/b/c.png", "c.svg"},            {"a\\b\\d.png", "d.svg"},       {"", "gambar.svg"},
        {" . .png", "gambar (2).svg"},     {"C:drive.png", "drive.svg"},   {"tab\there.png", "tab_here.svg"},
        {"caf\xC3\xA9.webp", "caf\xC3\xA9.svg"},
    };
    for (const auto& n : names) EXPECT_EQ(dst(n.name), n.expected) << n.name;
    // Reserved names and files on disk both count; the reservation ignores case.
    EXPECT_EQ(dst("Logo.png"), "Logo.svg");
    EXPECT_EQ(dst("logo.png"), "logo (2).svg");
    write_file(out / "photo.svg", "x");
    EXPECT_EQ(dst("photo.png"), "photo (2).svg");
    write_file(out / "photo (3).svg", "x");
    // Number 2 is reserved by the call before and number 3 lies on disk, so the search has to pass
    // over both kinds to reach 4.
    EXPECT_EQ(dst("photo.png"), "photo (4).svg");
    write_file(out / "pic.eps", "x");
    // A name is free only if it is free for each requested format. The existing pic.eps blocks
    // "pic" here but not below, where only svg is asked for.
    EXPECT_EQ(dst("pic.png", {"svg", "eps"}), "pic (2).svg");
    EXPECT_EQ(dst("pic.png", {"svg"}), "pic.svg");
}

TEST(WebQueue, FriendlyMessagesAndRounding) {
    const std::string long_line(250, 'z');
    // The two known causes are searched for in the whole message, even after a line break.
    // Otherwise the last line that is not empty is shown, cut to 200 characters. A carriage return
    // with newline and the Unicode line separator, the bytes E2 80 A8, also end a line.
    const struct {
        std::string message, shown;
    } cases[] = {
        {"MemoryError: picture too large", "Memori komputer tidak cukup. Tutup aplikasi lain, lalu coba lagi."},
        {"ValueError: x\nMemoryError", "Memori komputer tidak cukup. Tutup aplikasi lain, lalu coba lagi."},
        {"UnidentifiedImageError: cannot identify image file 'a.png'", "File ini bukan gambar yang bisa dibaca."},
        {"OSError: cannot identify image here", "File ini bukan gambar yang bisa dibaca."},
        {"first line\nValueError: second", "Gagal dikonversi: ValueError: second"},
        {"a\r\nb\n", "Gagal dikonversi: b"},
        {"x\xE2\x80\xA8y", "Gagal dikonversi: y"},
        {long_line, "Gagal dikonversi: " + std::string(200, 'z')},
    };
    for (const auto& c : cases) EXPECT_EQ(_friendly(c.message), c.shown) << c.message;
    // Rounding goes by the exact stored value, and true ties go to the even digit: 0.25 gives 0.2
    // and 2.75 gives 2.8. The double for 0.15 lies just below it and gives 0.1, while the one for
    // 1.05 lies just above and gives 1.1. Multiplying by ten first would turn both into false
    // ties.
    const struct {
        double in, out;
    } tenths[] = {{12.345, 12.3}, {0.25, 0.2}, {2.75, 2.8}, {0.15, 0.1}, {0.04, 0.0}, {1.05, 1.1}};
    for (const auto& t : tenths) EXPECT_EQ(round_tenth(t.in), t.out) << t.in;
}

TEST(WebQueue, AnUnusableOutputFolderFailsTheJobAndTheWalkGoesOn) {
    TempDir tmp;
    auto app = app_in(tmp.path());
    // A plain file stands where the folder should be, so neither the folder itself nor one below
    // it can be created.
    write_file(tmp.path() / "blocked", "a file where a folder should be");
    write_file(tmp.path() / "one.png", "x");
    const auto a = app->add(tmp.path() / "one.png", "one.png", "icon", false, tmp.path() / "blocked");
    const auto b = app->add(tmp.path() / "one.png", "two.png", "icon", false, tmp.path() / "blocked" / "sub");
    for (const auto& j : {a, b}) {
        // The record is fetched by id right after adding, with no waiting, so the failure must
        // already be settled when add returns.
        const auto rec = app->job(j->id);
        EXPECT_EQ(rec->status, "failed");
        // Only the start is compared, since the error number and its text differ between the two
        // cases and between systems.
        EXPECT_EQ(rec->message.rfind("Folder hasil tidak bisa dipakai: [Errno ", 0), 0u) << rec->message;
    }
    // A failed start has to give back its place and its reserved name, or the queue would stall
    // and later names would be numbered for nothing.
    EXPECT_EQ(app->running(), 0);
    EXPECT_TRUE(app->reserved().empty());
    EXPECT_FALSE(app->busy());
    app->close();
    app->finish();
}

TEST(WebQueue, TableRules) {
    TempDir tmp;
    auto app = app_in(tmp.path());
    app->set_output(tmp.path() / "blocked");  // every start fails at once: the table alone is tested
    write_file(tmp.path() / "blocked", "x");
    write_file(tmp.path() / "inbox" / "up.png", "x");
    // The job copies these settings when it is added. The change two lines below must not reach
    // it, which the checks of formats, split and remove_bg confirm.
    app->set_formats({"eps"}, true, false, true);
    const auto job = app->add(tmp.path() / "inbox" / "up.png", "up.png", "Icon", true);
    app->set_formats({}, false, false, false);
    const auto rec = app->job(job->id);
    EXPECT_EQ(rec->id.size(), 12u);
    EXPECT_EQ(rec->preset, "auto");
    // Only "eps" was chosen; svg is put in front of it without being asked for.
    EXPECT_EQ(rec->formats, (std::vector<std::string>{"svg", "eps"}));
    EXPECT_TRUE(rec->split);
    EXPECT_TRUE(rec->remove_bg);
    EXPECT_FALSE(rec->out.has_value());
    EXPECT_EQ(rec->status, "failed");
    EXPECT_FALSE(app->cancel(job->id));  // only a queued job can be cancelled
    // Two retries at once make exactly one new job.
    std::shared_ptr<WebJob> r1, r2;
    // Both threads try to replace the same failed record. Finding and removing it has to be one
    // step under a lock, or each could create a job.
    std::thread t1([&] { r1 = app->retry(job->id); }), t2([&] { r2 = app->retry(job->id); });
    t1.join();
    t2.join();
    EXPECT_EQ((r1 != nullptr) + (r2 != nullptr), 1);
    EXPECT_FALSE(app->job(job->id).has_value());
    // The old record goes but its uploaded file stays, because the new job reads the same source.
    EXPECT_TRUE(fs::exists(tmp.path() / "inbox" / "up.png"));
    const auto again = r1 ? r1 : r2;
    // A retry takes the settings of the moment and not those of the failed job, so the eps chosen
    // earlier is gone.
    EXPECT_EQ(app->job(again->id)->formats, (std::vector<std::string>{"svg"}));
    // A source that has gone cannot be retried; the failed record stays.
    fs::remove(tmp.path() / "inbox" / "up.png");
    EXPECT_EQ(app->retry(again->id), nullptr);
    EXPECT_TRUE(app->job(again->id).has_value());
    // Forgetting works once; the second call finds no record and says so.
    EXPECT_TRUE(app->forget(again->id));
    EXPECT_FALSE(app->forget(again->id));
    EXPECT_FALSE(app->busy());
    app->close();
    app->finish();
}

TEST(WebFrame, InboxSweep) {
    TempDir tmp;
    const fs::path inbox = tmp.path() / "inbox";
    const double now = wall_time();
    // Writes the file first and then sets its times back, as writing would make it new again.
    const auto aged = [&](const std::string& name, double age) {
        write_file(inbox / name, "x");
#ifdef _WIN32
        (void)now;
        fs::last_write_time(inbox / name, fs::file_time_type::clock::now() - std::chrono::seconds(static_cast<long long>(age)));
#else
        const timespec times[2] = {{static_cast<time_t>(now - age), 0}, {static_cast<time_t>(now - age), 0}};
        ::utimensat(AT_FDCWD, (inbox / name).c_str(), times, 0);
#endif
    };
    // The limit is one day, 86400 seconds. One file lies a minute beyond it and one a minute
    // short, which leaves room for the time the test itself takes.
    aged("old.png", 86400 + 60);
    aged("young.png", 86400 - 60);
    fs::create_directories(inbox / "folder");
    _clean_inbox(inbox);
    EXPECT_FALSE(fs::exists(inbox / "old.png"));
    EXPECT_TRUE(fs::exists(inbox / "young.png"));
    EXPECT_TRUE(fs::exists(inbox / "folder"));
    _clean_inbox(tmp.path() / "missing");  // no error
    EXPECT_EQ(output_beside("/a/b"), fs::path("/a/b/svg_output"));
}

}  // namespace
}  // namespace velkin::web
