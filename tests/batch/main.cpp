// The test program is also its own worker: the pool starts this executable
// with the worker marker, and then only the worker loop runs. Started with
// POOL_PARENT_MARKER it plays a main process that holds a busy pool (see
// pool_test.cpp).
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <optional>
#include <thread>

#include "batch/pool.h"
#include "fake_convert.h"
#include "platform/paths.h"
#include "tracing/options.h"

namespace {

// argv: marker, folder, worker count. Makes the pool on a thread that ends
// at once (as the web application makes its pool on a request thread), hands
// each worker a job hold<i>.png of the folder, writes the worker ids to
// <folder>/pids and then waits to be killed.
int pool_parent_main(int argc, char** argv) {
    if (argc < 4) return 2;
    const std::filesystem::path dir =
        velkin::platform::path_from_text(velkin::platform::program_arguments(argc, argv)[2]);
    const int n = std::atoi(argv[3]);
    std::optional<velkin::batch::WorkerPool> pool;
    std::thread([&] {
        pool.emplace(n);
        for (int i = 0; i < n; ++i) {
            const std::string src = velkin::platform::path_to_text(dir / ("hold" + std::to_string(i) + ".png"));
            pool->submit({static_cast<std::uint64_t>(i), src,
                          velkin::platform::path_to_text(dir / ("hold" + std::to_string(i) + ".svg")),
                          velkin::tracing::TraceOptions().to_json(), {"svg"}});
        }
    }).join();
    {
        std::ofstream f(dir / "pids.part");
        for (pid_t pid : pool->pids()) f << pid << "\n";
    }
    std::filesystem::rename(dir / "pids.part", dir / "pids");
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

}  // namespace

int main(int argc, char** argv) {
    if (velkin::batch::is_worker_start(argc, argv)) {
        velkin::batch::set_convert_fn(velkin::batch::testing::fake_convert);
        return velkin::batch::worker_main(argc, argv);
    }
    velkin::batch::set_convert_fn(velkin::batch::testing::fake_convert);
    if (argc >= 2 && std::strcmp(argv[1], velkin::batch::testing::POOL_PARENT_MARKER) == 0)
        return pool_parent_main(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
