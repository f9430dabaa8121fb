// The job list the page polls about once a second: /api/jobs with 1,000 jobs
// in the table, answered through a real server on 127.0.0.1 (snapshot under
// the job lock, JSON text, the reply), and the snapshot alone.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "../tests/desktop/rawhttp.h"
#include "web/app.h"
#include "web/handler.h"

namespace {

using namespace velkin;
namespace fs = std::filesystem;

// Times the job list as a full HTTP round trip and as a bare snapshot. Table builds what both
// need: a temporary folder, an app filled with jobs and a server running on its own thread, all
// undone in the destructor. Each benchmark makes its Table before the loop, so set-up and
// tear-down stay out of the timings.
struct Table {
    fs::path root;
    std::shared_ptr<web::App> app;
    std::shared_ptr<desktop::LocalServer> server;
    std::thread loop;

    explicit Table(int jobs) {
        // mkdtemp replaces the trailing XXXXXX in place, so it needs a writable string, and root
        // is taken only afterwards.
        std::string t = (fs::temp_directory_path() / "velkin-bench-web-XXXXXX").string();
        if (!::mkdtemp(t.data())) std::abort();
        root = t;
        web::AppEnv env;
        env.paths = web::WebPaths::from_app_dir(root / "app", root / "inbox", root / "ui");
        app = web::App::create(env, 1);
        // A file where the output folder should be: every job ends at once,
        // then is dressed up as a finished conversion.
        std::ofstream(root / "blocked") << "x";
        std::ofstream(root / "pic.png") << "x";
        app->set_output(root / "blocked");
        for (int i = 0; i < jobs; ++i) {
            const auto job = app->add(root / "pic.png", "picture-" + std::to_string(i) + ".png", "auto", false);
            app->update_job(job->id, [&](web::WebJob& j) {
                // Indices ending in 9 fail: of 1,000 jobs, 100 are failed and 900 done. The status
                // comes first because the message below depends on it.
                j.status = i % 10 == 9 ? "failed" : "done";
                j.seconds = 0.4;
                j.dst = (root / "out" / ("picture-" + std::to_string(i) + ".svg")).string();
                j.paths = 24;
                j.anchors = 310;
                j.colors = 7;
                j.chosen = "icon";
                j.tips = {"Gambar kecil: hasil akan lebih halus bila gambar aslinya lebih besar."};
                j.message = j.status == "failed" ? "Gagal dikonversi: ValueError: something went wrong" : "";
            });
        }
        server = desktop::LocalServer::create(app, web::handler_factory());
        // serve_forever occupies this thread until shutdown; the lambda holds its own shared
        // pointer, which keeps the server alive while the loop runs.
        loop = std::thread([s = server] { s->serve_forever(0.5); });
    }
    ~Table() {
        // The stop request must precede join(), which waits for the loop to return. Joining is
        // required, because destroying a joinable thread ends the program.
        server->shutdown();
        loop.join();
        app->close();
        app->finish();
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        std::error_code ec;
        fs::remove_all(root, ec);
    }
};

void BM_JobsRoute(benchmark::State& state) {
    Table table(static_cast<int>(state.range(0)));
    const int port = table.server->port();
    const std::string req = desktop::testing::request("GET", "/api/jobs", port,
                                                      "X-Velkin-Token: " + table.app->token() + "\r\n");
    std::size_t bytes = 0;
    for (auto _ : state) {
        const auto reply = desktop::testing::roundtrip(port, req);
        if (reply.status != 200) state.SkipWithError("no reply");
        bytes = reply.body.size();
    }
    state.counters["reply_KB"] = static_cast<double>(bytes) / 1024.0;
}
BENCHMARK(BM_JobsRoute)->Arg(1000)->Unit(benchmark::kMillisecond);

void BM_Snapshot(benchmark::State& state) {
    Table table(static_cast<int>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(table.app->snapshot());
}
BENCHMARK(BM_Snapshot)->Arg(1000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
