/*
 * Runs both ends of the conversion pool: the parent starts worker processes, hands each at most
 * one task at a time and collects replies, while worker_main is the loop those processes run. A
 * request goes from submit() through the socket to convert_one, and its reply returns through
 * next(), which also turns a worker's end into an outcome. The JSON helpers at the top are shared
 * by both ends, so a field changed in one direction must be changed in the other. One death marks
 * the whole pool broken, yet results of workers still busy can be collected. close() or
 * terminate() comes last and reaps the processes.
 */
#include "batch/pool.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <charconv>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

#include "batch/runner.h"
#include "core/errors.h"
#include "core/parallel.h"
#include "platform/paths.h"
#include "platform/system.h"
#include "upscale/child.h"

namespace velkin::batch {

using json = nlohmann::ordered_json;

namespace detail {

namespace {
constexpr char HEX[] = "0123456789abcdef";

// Accepts both letter cases although encode_text writes lower case; -1 marks any other character,
// which decode_text turns into an error.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}
}  // namespace

// Building a json from a string does not check its bytes, so a trial dump() finds out whether the
// text can travel as it is. Plain text stays a JSON string; the rest becomes an object with the
// single member "hex".
json encode_text(const std::string& s) {
    try {
        // The JSON writer refuses text that is not valid UTF-8.
        (void)json(s).dump();
        return json(s);
    } catch (const json::type_error&) {
        std::string hex;
        hex.reserve(s.size() * 2);
        // The bytes are read as unsigned so that the shift gives an index from 0 to 15: byte 0xE9
        // gives 14 and 9, hence "e9". A negative char would index outside HEX.
        for (unsigned char c : s) {
            hex += HEX[c >> 4];
            hex += HEX[c & 15];
        }
        json o = json::object();
        o["hex"] = hex;
        return o;
    }
}

std::string decode_text(const json& j) {
    if (j.is_string()) return j.get<std::string>();
    // The object must have exactly the shape encode_text makes; an extra member is refused too.
    if (!j.is_object() || j.size() != 1 || !j.contains("hex") || !j["hex"].is_string())
        throw core::ValueError("malformed text on the worker channel");
    const std::string& hex = j["hex"].get_ref<const std::string&>();
    // An even length is what keeps hex[i + 1] in range in the loop below.
    if (hex.size() % 2) throw core::ValueError("malformed text on the worker channel");
    std::string out;
    out.reserve(hex.size() / 2);
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        int hi = hex_value(hex[i]), lo = hex_value(hex[i + 1]);
        if (hi < 0 || lo < 0) throw core::ValueError("malformed text on the worker channel");
        out += static_cast<char>(hi * 16 + lo);
    }
    return out;
}

// Numbers go as they are and texts through encode_text, since paths and messages may hold bytes
// that are not UTF-8 and would make the later dump() throw.
json result_to_json(const JobResult& r) {
    json j = json::object();
    j["src"] = encode_text(r.src);
    j["dst"] = encode_text(r.dst);
    j["ok"] = r.ok;
    j["message"] = encode_text(r.message);
    j["seconds"] = r.seconds;
    j["paths"] = r.paths;
    j["anchors"] = r.anchors;
    j["colors"] = r.colors;
    j["icons"] = r.icons;
    j["preset"] = encode_text(r.preset);
    if (r.tips) {
        json tips = json::array();
        for (const auto& t : *r.tips) tips.push_back(encode_text(t));
        j["tips"] = std::move(tips);
    } else {
        // Null keeps absent tips apart from an empty list, which travels as [].
        j["tips"] = nullptr;
    }
    return j;
}

// A missing key or a wrong type throws, which take_line() treats as a malformed reply and answers
// by ending the worker.
JobResult result_from_json(const json& j) {
    JobResult r;
    r.src = decode_text(j.at("src"));
    r.dst = decode_text(j.at("dst"));
    r.ok = j.at("ok").get<bool>();
    r.message = decode_text(j.at("message"));
    // The JSON writer puts out NaN and infinity as null, so a null here is read as 0.0 and not
    // refused.
    r.seconds = j.at("seconds").is_null() ? 0.0 : j.at("seconds").get<double>();
    r.paths = j.at("paths").get<long long>();
    r.anchors = j.at("anchors").get<long long>();
    r.colors = j.at("colors").get<long long>();
    r.icons = j.at("icons").get<long long>();
    r.preset = decode_text(j.at("preset"));
    const json& tips = j.at("tips");
    if (!tips.is_null()) {
        std::vector<std::string> t;
        for (const auto& e : tips) t.push_back(decode_text(e));
        r.tips = std::move(t);
    }
    return r;
}

}  // namespace detail

namespace {

double now_seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The whole text must be one number: "12" gives 12, while "12x", an empty text, a leading "+" and
// a value too large for long long give nothing. Negative numbers pass, so callers check the range.
std::optional<long long> parse_number(const char* s) {
    if (!s) return std::nullopt;
    long long v = 0;
    const char* end = s + std::strlen(s);
    auto [p, ec] = std::from_chars(s, end, v);
    if (ec != std::errc() || p != end || p == s) return std::nullopt;
    return v;
}

// How often a waiting parent also asks waitpid whether a worker ended.
constexpr int REAP_POLL_MS = 500;

// The worker's end of its channel, and the process group of the outside
// program it runs now (the upscaler, in a group of its own), if any.
std::atomic<int> g_channel{-1};
std::atomic<int> g_child_group{0};
// Held for a whole line, so that a reply and a group notice sent from different threads cannot mix
// on the channel.
std::mutex g_channel_write;

bool send_line(int fd, const std::string& line) {
    std::lock_guard<std::mutex> lk(g_channel_write);
    return platform::write_all(fd, line);
}

// Tells the parent of the upscaler's process group, so that the parent can
// end it when this worker dies (it would outlive a killed worker).
void on_child_group(int pgid, bool running) {
    // Stored before the channel is looked at, because end_orphaned_worker() needs the group even
    // when no notice can be sent.
    g_child_group.store(running ? pgid : 0);
    const int fd = g_channel.load();
    if (fd < 0) return;
    json notice = json::object();
    notice["group"] = pgid;
    notice["running"] = running;
    try {
        (void)send_line(fd, notice.dump() + "\n");
    } catch (const std::exception&) {
    }
}

// A worker whose parent is gone ends at once, and the upscaler it runs and
// everything else in its process group with it: nobody would read its
// result, and files written now would appear after the command has returned.
[[noreturn]] void end_orphaned_worker() { platform::end_orphan(g_child_group.load()); }

// Watched from a thread of its own, so that a worker in the middle of a
// conversion notices too.
void watch_parent(pid_t parent) { platform::watch_parent(parent, end_orphaned_worker); }

}  // namespace

namespace {
// Holds a bare pointer without ownership; the event must outlive its use here or be replaced by
// null first.
std::atomic<const platform::Event*> g_abort{nullptr};

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// GCC announces its sanitizers through these macros.
constexpr bool SANITIZED = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
// Clang is asked through __has_feature. The test sits in an #if of its own because a preprocessor
// without that feature could not parse the call.
constexpr bool SANITIZED = true;
#else
constexpr bool SANITIZED = false;
#endif
#else
constexpr bool SANITIZED = false;
#endif

constexpr std::uint64_t MIN_MEMORY_BOUND = 512ull << 20;
}  // namespace

namespace detail {
// With 8 GiB free and 4 workers each gets 2 GiB. With 1 GiB free the share of 256 MiB is raised to
// 512 MiB, so the bounds together can exceed the free memory.
std::uint64_t memory_bound_for(std::optional<double> free_gb, int workers) {
    if (!free_gb || !std::isfinite(*free_gb) || *free_gb <= 0.0) return 0;
    const double share = *free_gb * 1073741824.0 / std::max(1, workers);
    // Also keeps the cast below defined: 1.8e19 lies just under 2^64, and converting a double
    // beyond the range of the integer type is undefined.
    if (share >= 1.8e19) return 0;  // beyond any address space: no bound
    return std::max(MIN_MEMORY_BOUND, static_cast<std::uint64_t>(share));
}
}  // namespace detail

std::uint64_t worker_memory_bound(int workers) {
    // The sanitizers reserve terabytes of address space for themselves.
    if (SANITIZED) return 0;
    return detail::memory_bound_for(platform::available_ram_gb(), workers);
}

void set_abort_event(const platform::Event* event) { g_abort.store(event); }

const platform::Event* abort_event() { return g_abort.load(); }

bool is_worker_start(int argc, char** argv) {
    return argc >= 2 && argv[1] && std::strcmp(argv[1], WORKER_MARKER) == 0;
}

// Setup runs in a fixed order: arguments, limits, channel, observer, parent watch, and only then
// requests. The argument positions must match the list built in start_one().
int worker_main(int argc, char** argv) {
    if (!is_worker_start(argc, argv) || argc < 4) return 2;
    auto parent = parse_number(argv[2]);
    auto fd_number = parse_number(argv[3]);
    if (!parent || *parent <= 0 || !fd_number || *fd_number < 0) return 2;
    const int fd = platform::adopt_inherited(*fd_number);
    if (fd < 0) return 2;
    // argv[4], when given: this worker's share of the processors.
    if (argc >= 5) {
        auto threads = parse_number(argv[4]);
        if (!threads || *threads < 1) return 2;
        // Capped at 256 before the cast, so a huge number cannot overflow int.
        core::set_thread_budget(static_cast<int>(std::min<long long>(*threads, 256)));
    }
    // argv[5], when given and not 0: the data bound of this worker.
    if (argc >= 6) {
        auto bound = parse_number(argv[5]);
        if (!bound || *bound < 0) return 2;
        if (*bound > 0 && !SANITIZED) {
            platform::limit_data_memory(static_cast<std::uint64_t>(*bound));
        }
    }
    try {
        // Programs this worker starts (the upscaler) must not hold the channel
        // open after it dies.
        platform::set_close_on_exec(fd, true);
    } catch (const std::exception&) {
        return 2;
    }
    // Without this, writing to a parent that has gone would kill the process by SIGPIPE; now
    // send_line() reports the failure and the loop returns 0.
    platform::ignore_broken_pipe();
    // Set before the observer is registered, so that the first group notice already finds the
    // channel.
    g_channel.store(fd);
    upscale::set_child_group_observer(on_child_group);
    watch_parent(static_cast<pid_t>(*parent));

    platform::LineReader reader(fd);
    for (;;) {
        std::optional<std::string> line = reader.read_line();
        if (!line) return 0;  // the parent closed the channel
        // A request can still be waiting in the socket after the parent has died; checking again
        // here avoids starting a conversion nobody waits for.
        if (!platform::parent_alive(static_cast<pid_t>(*parent))) return 0;
        json reply;
        try {
            json req = json::parse(*line);
            std::uint64_t id = req.at("id").get<std::uint64_t>();
            std::string src = detail::decode_text(req.at("src"));
            std::string dst = detail::decode_text(req.at("dst"));
            std::vector<std::string> formats;
            for (const auto& f : req.at("formats")) formats.push_back(detail::decode_text(f));
            // convert_one turns a failed conversion into a result with ok false, so an ordinary
            // failure is answered like a success and the worker lives on for the next request.
            JobResult r = convert_one(src, dst, req.at("options"), formats);
            reply = json::object();
            reply["id"] = id;
            reply["result"] = detail::result_to_json(r);
        } catch (const Interrupted&) {
            return 0;
        } catch (const std::exception&) {
            // The parent sees this status as a worker death, since no reply is sent for the
            // request.
            return 3;
        }
        if (!send_line(fd, reply.dump() + "\n")) return 0;
    }
}

WorkerPool::WorkerPool(int workers, std::filesystem::path program, std::uint64_t memory_bound)
    : program_(std::move(program)), memory_bound_(memory_bound) {
    if (program_.empty()) program_ = platform::self_exec_path();
    const int n = workers < 1 ? 1 : workers;
    // The processors are shared out: each worker's trace spreads over its part.
    thread_share_ = std::max(1, core::thread_budget() / n);
    workers_.reserve(static_cast<std::size_t>(n));
    try {
        for (int i = 0; i < n; ++i) start_one();
    } catch (...) {
        // The destructor does not run for an object whose constructor throws, so the workers
        // started so far must be ended here.
        terminate();
        throw;
    }
}

// May block until busy workers finish their tasks, as close() does; an exception must not leave a
// destructor, so it is dropped.
WorkerPool::~WorkerPool() {
    try {
        close();
    } catch (...) {
    }
}

void WorkerPool::start_one() {
    platform::SocketPair pair = platform::make_socket_pair();
    platform::SpawnRequest launch;
    launch.program = program_;
    std::string argv0 = platform::path_to_text(platform::executable_path());
    if (argv0.empty()) argv0 = platform::path_to_text(program_);
    launch.argv = {argv0, WORKER_MARKER, std::to_string(platform::current_process_id()),
                   std::to_string(platform::inheritable_id(pair.child)),
                   std::to_string(thread_share_), std::to_string(memory_bound_)};
    launch.inherit_fd = pair.child;
    pid_t pid;
    try {
        pid = platform::spawn(launch);
    } catch (...) {
        platform::close_fd(pair.parent);
        platform::close_fd(pair.child);
        throw;
    }
    // The parent must let go of the child's end at once: while it held a copy, the worker's death
    // would not show as end of input.
    platform::close_fd(pair.child);
    Worker w;
    w.pid = pid;
    w.fd = pair.parent;
    w.reader.reset(pair.parent);
    workers_.push_back(std::move(w));
}

// Gives 0 once the pool is broken or closed, whereas busy() goes on counting. That lets a caller
// stop handing out tasks and still drain the remaining results.
int WorkerPool::idle() const {
    if (broken_ || closed_) return 0;
    int n = 0;
    for (const auto& w : workers_) n += (!w.dead && !w.task) ? 1 : 0;
    return n;
}

int WorkerPool::busy() const {
    int n = 0;
    for (const auto& w : workers_) n += (!w.dead && w.task) ? 1 : 0;
    return n;
}

// Keeps the order of the workers; one that has been reaped shows as -1.
std::vector<pid_t> WorkerPool::pids() const {
    std::vector<pid_t> out;
    for (const auto& w : workers_) out.push_back(w.pid);
    return out;
}

void WorkerPool::end_child_group(Worker& w) {
    if (w.child_group > 0) platform::send_group_signal(w.child_group, platform::KILL_SIGNAL);
    // Forgotten at once, so that a later call cannot signal a group id the system has since given
    // to something else.
    w.child_group = 0;
}

std::vector<std::uint64_t> WorkerPool::busy_tasks() const {
    std::vector<std::uint64_t> out;
    for (const auto& w : workers_)
        if (!w.dead && w.task) out.push_back(*w.task);
    return out;
}

// Ends and reaps the worker if that has not happened yet, then marks it for take_death(). A caller
// that has reaped it already must set pid to -1 and fill in `how` itself, as next() does. The task
// stays in place so that the death can name it.
void WorkerPool::bury(Worker& w, const std::string& how_if_alive) {
    if (w.pid > 0) {
        // Whatever it started goes with it; an ended worker keeps its status.
        end_child_group(w);
        platform::send_group_signal(w.pid, platform::KILL_SIGNAL);
        platform::send_signal(w.pid, platform::KILL_SIGNAL);
        platform::ExitStatus st = platform::wait_for_exit(w.pid);
        w.how = how_if_alive.empty() ? st.describe() : how_if_alive;
        w.pid = -1;
    }
    platform::close_fd(w.fd);
    w.dead = true;
    broken_ = true;
}

void WorkerPool::submit(const WorkerTask& task) {
    if (broken_ || closed_) throw core::RuntimeError("the process pool is broken");
    for (auto& w : workers_) {
        if (w.dead || w.task) continue;
        json req = json::object();
        req["id"] = task.id;
        req["src"] = detail::encode_text(task.src);
        req["dst"] = detail::encode_text(task.dst);
        req["options"] = task.options;
        json formats = json::array();
        for (const auto& f : task.formats) formats.push_back(detail::encode_text(f));
        req["formats"] = std::move(formats);
        // Recorded before the write, so that a worker found dead meanwhile is reported together
        // with this task.
        w.task = task.id;
        w.started = now_seconds();
        // A worker gone already shows up as end of input at the next wait.
        (void)platform::write_all(w.fd, req.dump() + "\n");
        return;
    }
    throw core::RuntimeError("no idle worker in the process pool");
}

// Works through the lines already read until one yields an outcome. Group notices are absorbed
// here and do not reach the caller; nothing is returned when the lines run out.
std::optional<WorkerPool::Outcome> WorkerPool::take_line(Worker& w) {
    while (!w.lines.empty()) {
        std::string line = std::move(w.lines.front());
        w.lines.erase(w.lines.begin());
        Outcome o;
        try {
            json j = json::parse(line);
            if (j.is_object() && j.contains("group")) {
                // The worker started (or is done with) an outside program.
                const int group = j.at("group").get<int>();
                // An end notice clears the group only if it names the current one, so a late
                // notice about an earlier program cannot erase a newer group.
                if (j.at("running").get<bool>())
                    w.child_group = group;
                else if (w.child_group == group)
                    w.child_group = 0;
                continue;
            }
            std::uint64_t id = j.at("id").get<std::uint64_t>();
            // A worker holds one task at a time, so a reply with another id, or one while it is
            // idle, means the two ends are out of step.
            if (!w.task || *w.task != id) throw core::ValueError("unexpected reply");
            o.kind = Outcome::Result;
            o.task = id;
            o.result = detail::result_from_json(j.at("result"));
            w.task.reset();
            return o;
        } catch (const std::exception&) {
            bury(w, "a malformed reply");
            return take_death();
        }
    }
    return std::nullopt;
}

// Hands out each death once, guarded by `reported`, in worker order; further deaths wait for later
// calls. An idle worker's death carries no task and 0 seconds.
std::optional<WorkerPool::Outcome> WorkerPool::take_death() {
    for (auto& w : workers_) {
        if (!w.dead || w.reported) continue;
        w.reported = true;
        Outcome o;
        o.kind = Outcome::Died;
        o.task = w.task;
        o.how = w.how;
        o.seconds = w.task ? now_seconds() - w.started : 0.0;
        w.task.reset();
        return o;
    }
    return std::nullopt;
}

// Each round looks at wake events, then received lines, then deaths. Lines go before deaths so
// that a reply sent just before a worker ended still counts as a result.
WorkerPool::Outcome WorkerPool::next(const std::vector<const platform::Event*>& wake) {
    for (;;) {
        for (const auto* e : wake)
            if (e && e->is_set()) return Outcome{};
        for (auto& w : workers_)
            if (auto o = take_line(w)) return *o;
        if (auto o = take_death()) return *o;
        if (busy() == 0) return Outcome{};

        std::vector<int> fds;
        std::vector<Worker*> owners;
        for (auto& w : workers_) {
            if (w.dead) continue;
            fds.push_back(w.fd);
            owners.push_back(&w);
        }
        // Worker descriptors come first, so ready[i] belongs to owners[i]. The wake descriptors
        // behind them merely end the wait; the top of the loop checks the events themselves.
        const std::size_t nworkers = fds.size();
        for (const auto* e : wake)
            if (e) fds.push_back(e->wait_fd());
        std::vector<bool> ready;
        platform::wait_readable(fds, REAP_POLL_MS, ready);
        for (std::size_t i = 0; i < nworkers; ++i) {
            Worker& w = *owners[i];
            // End of input buries the worker only when no line is left. Lines that came with it
            // are handed out first, and a later round meets the end again.
            if (ready[i] && !w.reader.read_some(w.lines) && w.lines.empty()) {
                bury(w, "");
                continue;
            }
            if (!w.dead && w.lines.empty()) {
                // A worker can also end without its channel closing (a
                // descendant still holds it): waitpid sees it.
                if (auto st = platform::try_wait(w.pid)) {
                    // Its process group outlives it while a descendant runs.
                    end_child_group(w);
                    platform::send_group_signal(w.pid, platform::KILL_SIGNAL);
                    // try_wait has reaped the process, so bury() must neither signal nor wait for
                    // this id again.
                    w.pid = -1;
                    w.how = st->describe();
                    bury(w, w.how);
                }
            }
        }
    }
}

void WorkerPool::close() {
    if (closed_) return;
    // Closing the channel is the request to end: an idle worker's read_line() returns nothing, and
    // a busy one finds out after its conversion.
    for (auto& w : workers_) platform::close_fd(w.fd);
    const platform::Event* abort = abort_event();
    for (;;) {
        if (abort && abort->is_set()) {
            terminate();
            return;
        }
        bool waiting = false;
        for (auto& w : workers_) {
            if (w.pid <= 0) continue;
            if (platform::try_wait(w.pid)) {
                // Cleared once reaped, so that terminate(), should the abort request arrive during
                // this wait, passes over an id that may belong to another process by then.
                w.pid = -1;
                w.task.reset();
            } else {
                waiting = true;
            }
        }
        if (!waiting) break;
        // Woken early by the abort request; otherwise a worker's end is
        // looked for again shortly.
        std::vector<int> fds;
        if (abort) fds.push_back(abort->wait_fd());
        std::vector<bool> ready;
        if (fds.empty())
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        else
            platform::wait_readable(fds, 20, ready);
    }
    closed_ = true;
}

// Does not look at closed_, because close() calls it half-way; a second call finds each pid at -1
// and kills nothing more.
void WorkerPool::terminate() {
    for (auto& w : workers_) {
        end_child_group(w);
        if (w.pid > 0) {
            platform::send_group_signal(w.pid, platform::KILL_SIGNAL);
            platform::send_signal(w.pid, platform::KILL_SIGNAL);
            platform::ExitStatus st = platform::wait_for_exit(w.pid);
            // A worker that had ended by itself finished what it held.
            if (w.task && !(st.signal == platform::KILL_SIGNAL)) w.task.reset();
            // What is still held here was cut off by the kill. The runner reads this list to undo
            // half-written output, so a finished task must not get onto it.
            if (w.task && !w.dead) killed_.push_back(*w.task);
            w.pid = -1;
        }
        platform::close_fd(w.fd);
    }
    closed_ = true;
}

}  // namespace velkin::batch
