// The process pool: worker processes that are this executable started again
// with WORKER_MARKER, each talking to its parent over one inherited socket in
// JSON lines, each in its own process group, always reaped.
//
// Wire form (one JSON object per line):
//   parent -> worker  {"id": n, "src": T, "dst": T, "options": {...55 fields}, "formats": [..]}
//   worker -> parent  {"id": n, "result": {src, dst, ok, message, seconds, paths, anchors,
//                                          colors, icons, preset, tips}}
//                     {"group": g, "running": b}  the outside program it started (the
//                     upscaler, process group g) runs / has ended; the parent kills
//                     that group too when the worker dies or is ended
// where a text T that is not valid UTF-8 (a file name in another encoding)
// travels as {"hex": "<its bytes in hexadecimal>"}, so every byte arrives.
// The parent ends a worker by closing its end. A worker watches its parent
// process (a pidfd, else getppid) and ends within about a second of the
// parent's end, also in the middle of a conversion, taking its process group
// with it.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "batch/jobs.h"
#include "platform/event.h"
#include "platform/process.h"

namespace velkin::batch {

// argv[1] of a worker process; argv[2] is the parent's process id, argv[3]
// the descriptor of the socket to it, argv[4] (optional) the threads its
// traces may use, argv[5] (optional) its memory bound in bytes (0: none).
inline constexpr const char* WORKER_MARKER = "--velkin-worker";

// True when this process was started as a worker.
bool is_worker_start(int argc, char** argv);

// A worker's whole life: answers conversion requests with convert_one (and
// the conversion of set_convert_fn) until its parent closes the socket.
// Returns the process exit status: 0 after a normal end, 2 for a malformed
// start, 3 for a malformed request.
int worker_main(int argc, char** argv);

// The process-wide request to end everything at once (SIGTERM or SIGHUP to
// the command line), set by the program's entry; null: none. While it is set,
// close() kills and reaps the workers instead of waiting for their tasks;
// next() leaves it to its caller to pass it among `wake`.
void set_abort_event(const platform::Event* event);
const platform::Event* abort_event();

struct WorkerTask {
    std::uint64_t id = 0;
    std::string src;
    std::string dst;
    nlohmann::ordered_json options;
    std::vector<std::string> formats;
};

class WorkerPool {
public:
    struct Outcome {
        enum Kind { Result, Died, Woken } kind = Woken;
        std::optional<std::uint64_t> task;  // Result: its task; Died: the task it held, if any
        JobResult result;                   // Result only
        std::string how;                    // Died: how the worker ended
        double seconds = 0.0;               // Died: seconds since its task was handed over
    };

    // Starts `workers` (at least 1) processes of `program` (empty: this
    // executable). Throws OSError when one cannot be started (those started
    // are ended and reaped first).
    // `memory_bound` (bytes, 0: none) caps each worker's data (RLIMIT_DATA):
    // a conversion that needs more fails with MemoryError instead of pushing
    // its neighbours out of memory. Builds with sanitizers take no bound.
    explicit WorkerPool(int workers, std::filesystem::path program = {}, std::uint64_t memory_bound = 0);
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    int size() const { return static_cast<int>(workers_.size()); }
    int idle() const;
    int busy() const;
    // A worker has died: the pool takes no more tasks.
    bool broken() const { return broken_; }
    std::vector<pid_t> pids() const;
    // The tasks that workers hold now.
    std::vector<std::uint64_t> busy_tasks() const;
    // The tasks whose workers close() or terminate() killed before they had
    // finished: their output files may be half written.
    const std::vector<std::uint64_t>& killed_tasks() const { return killed_; }

    // Hands the task to an idle worker. Throws RuntimeError when the pool is
    // broken or no worker is idle. A worker found gone while handing over is
    // reported by the next call of next().
    void submit(const WorkerTask& task);

    // Waits for the next result or worker death; Woken as soon as one of
    // `wake` is set (checked first). With nothing busy and nothing dead to
    // report it returns Woken at once.
    Outcome next(const std::vector<const platform::Event*>& wake = {});

    // Closes every channel and waits for every worker to end: a worker busy
    // with a task finishes it (its result is not read), unless abort_event()
    // is or becomes set, which turns the wait into terminate(). Idempotent.
    void close();
    // Kills every worker's process group and reaps them; the tasks they held
    // go to killed_tasks(). Idempotent.
    void terminate();

private:
    struct Worker {
        pid_t pid = -1;
        int fd = -1;
        platform::LineReader reader;
        std::vector<std::string> lines;  // read, not yet handed out
        std::optional<std::uint64_t> task;
        double started = 0.0;
        bool dead = false;       // ended, reaped, not yet reported
        bool reported = false;   // its death was reported
        std::string how;
        int child_group = 0;     // the process group of the program it runs now
    };
    void end_child_group(Worker& w);
    void start_one();
    void bury(Worker& w, const std::string& how_if_alive);
    std::optional<Outcome> take_line(Worker& w);
    std::optional<Outcome> take_death();

    std::filesystem::path program_;
    int thread_share_ = 1;
    std::uint64_t memory_bound_ = 0;
    std::vector<Worker> workers_;
    std::vector<std::uint64_t> killed_;
    bool broken_ = false;
    bool closed_ = false;
};

// The memory bound of one of `workers` workers of the command line's pool:
// the free memory shared out among them; 0 (none) when the free memory is
// unknown or the build runs under the sanitizers.
std::uint64_t worker_memory_bound(int workers);

namespace detail {
// The same from a measured free memory in gibibytes: an equal share, never
// below 512 MiB; 0 for an unknown or meaningless figure.
std::uint64_t memory_bound_for(std::optional<double> free_gb, int workers);

// Text to JSON and back without losing a byte.
nlohmann::ordered_json encode_text(const std::string& s);
std::string decode_text(const nlohmann::ordered_json& j);  // throws on a malformed value
nlohmann::ordered_json result_to_json(const JobResult& r);
JobResult result_from_json(const nlohmann::ordered_json& j);  // throws on a malformed record
}  // namespace detail

}  // namespace velkin::batch
