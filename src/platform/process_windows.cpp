#include "platform/process.h"
#include "platform/process_windows.h"

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "core/errors.h"
#include "platform/windows_text.h"

namespace velkin::platform {

namespace {

// The handles of the processes we started, by process id, with the signal
// that send_signal ended each with (Windows has no signals: a terminated
// process only has the exit code TerminateProcess gave it). A child started
// in a group of its own has a job of its own: it and everything it starts,
// ended together by send_group_signal, and when the child is reaped (or this
// process ends) with whatever of it is still left.
struct Child {
    HANDLE handle = nullptr;
    HANDLE group = nullptr;
    int killed_by = 0;
};
std::mutex g_children_lock;
std::map<pid_t, Child> g_children;

// Every started program sits in one job object that kills its members when
// the last handle to it closes, that is when this process ends however it
// ends. The job is made at the first start; this process is not in it.
HANDLE kill_on_close_job() {
    HANDLE j = ::CreateJobObjectW(nullptr, nullptr);
    if (!j) return nullptr;
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION info{};
    info.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (!::SetInformationJobObject(j, JobObjectExtendedLimitInformation, &info, sizeof info)) {
        ::CloseHandle(j);
        return nullptr;
    }
    return j;
}

HANDLE the_job() {
    static HANDLE job = kill_on_close_job();
    return job;
}

// One argument quoted the way CommandLineToArgvW and the C runtime read it
// back: backslashes count only before a quote.
void append_quoted(std::wstring& line, const std::wstring& arg) {
    if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
        line += arg;
        return;
    }
    line += L'"';
    std::size_t backslashes = 0;
    for (wchar_t c : arg) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        if (c == L'"') line.append(backslashes * 2 + 1, L'\\');
        else line.append(backslashes, L'\\');
        backslashes = 0;
        line += c;
    }
    line.append(backslashes * 2, L'\\');
    line += L'"';
}

HANDLE inheritable_copy(HANDLE h) {
    if (h == nullptr || h == INVALID_HANDLE_VALUE) return nullptr;
    HANDLE copy = nullptr;
    if (!::DuplicateHandle(::GetCurrentProcess(), h, ::GetCurrentProcess(), &copy, 0, TRUE, DUPLICATE_SAME_ACCESS))
        return nullptr;
    return copy;
}

HANDLE open_null(bool input) {
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    HANDLE h = ::CreateFileW(L"NUL", input ? GENERIC_READ : GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                             OPEN_EXISTING, 0, nullptr);
    return h == INVALID_HANDLE_VALUE ? nullptr : h;
}

struct Handles {
    std::vector<HANDLE> owned;
    ~Handles() {
        for (HANDLE h : owned)
            if (h) ::CloseHandle(h);
    }
};

HANDLE handle_of(int fd) { return reinterpret_cast<HANDLE>(::_get_osfhandle(fd)); }

// The parent's end of every pipe pair is overlapped and has a reader thread
// of its own that reads ahead into a buffer: a wait for any number of pipes
// (no 64-handle limit) sleeps on one condition until a reader or an Event
// raises the count of arrivals, without polling.
struct Reader {
    HANDLE handle = nullptr;
    std::string buf;
    bool eof = false;      // the other end is gone (or the read failed)
    bool closing = false;  // close_fd waits for the thread to end
    bool done = false;     // the thread has ended
};

struct Readers {
    std::mutex lock;
    std::condition_variable changed;
    unsigned long long arrivals = 0;  // raised on every read, end and Event::set
    std::map<int, std::shared_ptr<Reader>> by_fd;
    std::set<int> event_fds;  // Events' pipes: set() wakes the waits
};

// Never destroyed: reader threads may outlive static destruction at exit.
Readers& readers() {
    static Readers* r = new Readers;
    return *r;
}

std::shared_ptr<Reader> reader_of(int fd) {
    Readers& rs = readers();
    auto it = rs.by_fd.find(fd);
    return it == rs.by_fd.end() ? nullptr : it->second;
}

void read_ahead(std::shared_ptr<Reader> r) {
    Readers& rs = readers();
    HANDLE io = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    std::vector<char> chunk(1 << 16);
    while (io) {
        {
            std::lock_guard<std::mutex> lk(rs.lock);
            if (r->closing) break;
        }
        OVERLAPPED ov{};
        ov.hEvent = io;
        DWORD got = 0;
        BOOL ok = ::ReadFile(r->handle, chunk.data(), static_cast<DWORD>(chunk.size()), nullptr, &ov);
        if (ok || ::GetLastError() == ERROR_IO_PENDING) ok = ::GetOverlappedResult(r->handle, &ov, &got, TRUE);
        std::lock_guard<std::mutex> lk(rs.lock);
        if (!ok) {
            r->eof = true;
        } else {
            r->buf.append(chunk.data(), got);
        }
        ++rs.arrivals;
        rs.changed.notify_all();
        if (r->eof) break;
    }
    if (io) ::CloseHandle(io);
    std::lock_guard<std::mutex> lk(rs.lock);
    r->eof = true;
    r->done = true;
    ++rs.arrivals;
    rs.changed.notify_all();
}

// Waits for an overlapped write on a handle of its own.
bool write_overlapped(HANDLE h, const char* data, DWORD size, DWORD& written, DWORD& err) {
    HANDLE io = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!io) {
        err = ::GetLastError();
        return false;
    }
    OVERLAPPED ov{};
    ov.hEvent = io;
    BOOL ok = ::WriteFile(h, data, size, nullptr, &ov);
    if (ok || ::GetLastError() == ERROR_IO_PENDING) ok = ::GetOverlappedResult(h, &ov, &written, TRUE);
    err = ok ? 0 : ::GetLastError();
    ::CloseHandle(io);
    return ok;
}

}  // namespace

namespace detail {
void wake_waits() noexcept {
    Readers& rs = readers();
    std::lock_guard<std::mutex> lk(rs.lock);
    ++rs.arrivals;
    rs.changed.notify_all();
}

void mark_event_pipe(int fd, bool on) noexcept {
    Readers& rs = readers();
    std::lock_guard<std::mutex> lk(rs.lock);
    try {
        if (on) rs.event_fds.insert(fd);
        else rs.event_fds.erase(fd);
    } catch (...) {
        // Unmarked, a wait on it looks again every few milliseconds.
    }
}
}  // namespace detail

namespace detail {
std::wstring command_line(const std::vector<std::string>& argv) {
    std::wstring line;
    for (std::size_t i = 0; i < argv.size(); ++i) {
        if (i) line += L' ';
        append_quoted(line, widen(argv[i]));
    }
    return line;
}
}  // namespace detail

pid_t spawn(const SpawnRequest& launch) {
    if (launch.argv.empty()) throw core::ValueError("spawn needs argv[0]");
    std::wstring line = detail::command_line(launch.argv);

    // The child inherits exactly its standard handles and the one it is given.
    Handles h;
    HANDLE std_handles[3];
    for (int i = 0; i < 3; ++i) {
        if (launch.null_stdio) {
            std_handles[i] = open_null(i == 0);
        } else {
            static const DWORD ids[3] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
            std_handles[i] = inheritable_copy(::GetStdHandle(ids[i]));
        }
        h.owned.push_back(std_handles[i]);
    }
    std::vector<HANDLE> list;
    for (HANDLE s : std_handles)
        if (s) list.push_back(s);
    HANDLE given = nullptr;
    if (launch.inherit_fd >= 0) {
        given = handle_of(launch.inherit_fd);
        if (given == INVALID_HANDLE_VALUE) throw core::OSError("cannot start a process: no such descriptor");
        if (!::SetHandleInformation(given, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT))
            throw_last_error("cannot start a process", ::GetLastError());
        list.push_back(given);
    }

    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    std::vector<unsigned char> attr_mem(size);
    auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attr_mem.data());
    if (!::InitializeProcThreadAttributeList(attrs, 1, 0, &size))
        throw_last_error("cannot start a process", ::GetLastError());
    struct AttrGuard {
        LPPROC_THREAD_ATTRIBUTE_LIST a;
        ~AttrGuard() { ::DeleteProcThreadAttributeList(a); }
    } attr_guard{attrs};
    if (!list.empty() && !::UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, list.data(),
                                                       list.size() * sizeof(HANDLE), nullptr, nullptr))
        throw_last_error("cannot start a process", ::GetLastError());

    STARTUPINFOEXW si{};
    si.StartupInfo.cb = sizeof si;
    si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    si.StartupInfo.hStdInput = std_handles[0];
    si.StartupInfo.hStdOutput = std_handles[1];
    si.StartupInfo.hStdError = std_handles[2];
    si.lpAttributeList = attrs;

    // No console window for the child, and no console Ctrl+C either: the
    // parent alone answers it and ends its workers.
    DWORD flags = EXTENDED_STARTUPINFO_PRESENT | CREATE_UNICODE_ENVIRONMENT | CREATE_NO_WINDOW | CREATE_SUSPENDED;
    if (launch.own_process_group) flags |= CREATE_NEW_PROCESS_GROUP;

    std::wstring program = launch.program.native();
    const wchar_t* application = launch.search_path ? nullptr : program.c_str();
    if (launch.search_path) {
        // A bare name is looked up the way the command line would (PATH and
        // the .exe ending): CreateProcessW does this with no application name.
        line.clear();
        append_quoted(line, program);
        for (std::size_t i = 1; i < launch.argv.size(); ++i) {
            line += L' ';
            append_quoted(line, widen(launch.argv[i]));
        }
    }
    PROCESS_INFORMATION pi{};
    const BOOL ok = ::CreateProcessW(application, line.data(), nullptr, nullptr, TRUE, flags, nullptr, nullptr,
                                     &si.StartupInfo, &pi);
    const DWORD err = ::GetLastError();
    if (given) ::SetHandleInformation(given, HANDLE_FLAG_INHERIT, 0);
    if (!ok) throw_last_error("cannot start " + narrow(program), err);
    // A group of its own is a job of its own (nested in the one this process
    // may sit in); otherwise the program's job. Both end with this process.
    HANDLE group = launch.own_process_group ? kill_on_close_job() : nullptr;
    if (group && !::AssignProcessToJobObject(group, pi.hProcess)) {
        ::CloseHandle(group);
        group = nullptr;
    }
    if (!group)
        if (HANDLE job = the_job()) ::AssignProcessToJobObject(job, pi.hProcess);
    ::ResumeThread(pi.hThread);
    ::CloseHandle(pi.hThread);
    const pid_t pid = static_cast<pid_t>(pi.dwProcessId);
    std::lock_guard<std::mutex> lk(g_children_lock);
    g_children[pid] = Child{pi.hProcess, group, 0};
    return pid;
}

std::string ExitStatus::describe() const {
    if (exited) return "exit status " + std::to_string(code);
    std::string text = "signal " + std::to_string(signal);
    if (signal == 9) text += " (Killed)";
    if (signal == 15) text += " (Terminated)";
    return text;
}

namespace {

std::optional<ExitStatus> wait_child(pid_t pid, DWORD timeout) {
    HANDLE h;
    {
        std::lock_guard<std::mutex> lk(g_children_lock);
        auto it = g_children.find(pid);
        if (it == g_children.end())
            throw core::OSError("cannot wait for process " + std::to_string(pid) + ": not a child");
        h = it->second.handle;
    }
    const DWORD r = ::WaitForSingleObject(h, timeout);
    if (r == WAIT_TIMEOUT) return std::nullopt;
    if (r != WAIT_OBJECT_0) throw_last_error("cannot wait for process " + std::to_string(pid), ::GetLastError());
    DWORD code = 0;
    ::GetExitCodeProcess(h, &code);
    ExitStatus s;
    std::lock_guard<std::mutex> lk(g_children_lock);
    auto it = g_children.find(pid);
    const int killed_by = it != g_children.end() ? it->second.killed_by : 0;
    if (it != g_children.end()) {
        ::CloseHandle(it->second.handle);
        // What the child started and left running goes with it.
        if (it->second.group) ::CloseHandle(it->second.group);
        g_children.erase(it);
    }
    if (killed_by) {
        s.signal = killed_by;
    } else {
        s.exited = true;
        s.code = static_cast<int>(code);
    }
    return s;
}

}  // namespace

std::optional<ExitStatus> try_wait(pid_t pid) { return wait_child(pid, 0); }

ExitStatus wait_for_exit(pid_t pid) { return *wait_child(pid, INFINITE); }

// Any signal ends the process: SIGINT and SIGTERM have no counterpart that a
// windowless child without a console receives.
bool send_signal(pid_t pid, int sig) {
    if (pid <= 0) return false;
    std::lock_guard<std::mutex> lk(g_children_lock);
    auto it = g_children.find(pid);
    HANDLE h = nullptr;
    bool own = false;
    if (it != g_children.end()) {
        h = it->second.handle;
    } else {
        h = ::OpenProcess(PROCESS_TERMINATE, FALSE, static_cast<DWORD>(pid));
        own = true;
    }
    if (!h) return false;
    if (::WaitForSingleObject(h, 0) == WAIT_OBJECT_0) {
        if (own) ::CloseHandle(h);
        return false;
    }
    const bool ok = ::TerminateProcess(h, 128u + static_cast<unsigned>(sig)) != 0;
    if (ok && !own) it->second.killed_by = sig;
    if (own) ::CloseHandle(h);
    return ok;
}

// The group of a child we started in one is its job: the child and all it
// started. Any other group is its leader alone (what it started goes with
// the leader's job at the latest).
bool send_group_signal(pid_t pgid, int sig) {
    if (pgid <= 0) return false;
    {
        std::lock_guard<std::mutex> lk(g_children_lock);
        auto it = g_children.find(pgid);
        if (it != g_children.end() && it->second.group) {
            const bool running = ::WaitForSingleObject(it->second.handle, 0) == WAIT_TIMEOUT;
            const bool ok = ::TerminateJobObject(it->second.group, 128u + static_cast<unsigned>(sig)) != 0;
            if (ok && running) it->second.killed_by = sig;
            return ok && running;
        }
    }
    return send_signal(pgid, sig);
}

SocketPair make_socket_pair() {
    // A duplex named pipe of one instance, connected at once, local only.
    static std::atomic<unsigned> counter{0};
    const std::wstring name = L"\\\\.\\pipe\\velkinsvg-" + std::to_wstring(::GetCurrentProcessId()) + L"-" +
                              std::to_wstring(counter.fetch_add(1)) + L"-" + std::to_wstring(::GetTickCount64());
    HANDLE server = ::CreateNamedPipeW(name.c_str(),
                                       PIPE_ACCESS_DUPLEX | FILE_FLAG_FIRST_PIPE_INSTANCE | FILE_FLAG_OVERLAPPED,
                                       PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
                                       1, 1 << 16, 1 << 16, 0, nullptr);
    if (server == INVALID_HANDLE_VALUE) throw_last_error("cannot make a pipe", ::GetLastError());
    HANDLE client = ::CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (client == INVALID_HANDLE_VALUE) {
        const DWORD err = ::GetLastError();
        ::CloseHandle(server);
        throw_last_error("cannot make a pipe", err);
    }
    // The client is there already: the connection is made at once.
    OVERLAPPED ov{};
    ov.hEvent = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    DWORD unused = 0;
    const bool connected =
        ov.hEvent && (::ConnectNamedPipe(server, &ov) || ::GetLastError() == ERROR_PIPE_CONNECTED ||
                      (::GetLastError() == ERROR_IO_PENDING && ::GetOverlappedResult(server, &ov, &unused, TRUE)));
    const DWORD connect_err = ::GetLastError();
    if (ov.hEvent) ::CloseHandle(ov.hEvent);
    if (!connected) {
        ::CloseHandle(server);
        ::CloseHandle(client);
        throw_last_error("cannot connect a pipe", connect_err);
    }
    const int a = ::_open_osfhandle(reinterpret_cast<intptr_t>(server), _O_BINARY);
    const int b = ::_open_osfhandle(reinterpret_cast<intptr_t>(client), _O_BINARY);
    if (a < 0 || b < 0) {
        if (a >= 0) ::_close(a);
        else ::CloseHandle(server);
        if (b >= 0) ::_close(b);
        else ::CloseHandle(client);
        throw core::OSError("cannot make a pipe: no descriptor left");
    }
    auto r = std::make_shared<Reader>();
    r->handle = server;
    {
        Readers& rs = readers();
        std::lock_guard<std::mutex> lk(rs.lock);
        rs.by_fd[a] = r;
    }
    try {
        std::thread(read_ahead, r).detach();
    } catch (...) {
        {
            Readers& rs = readers();
            std::lock_guard<std::mutex> lk(rs.lock);
            rs.by_fd.erase(a);
        }
        ::_close(a);
        ::_close(b);
        throw core::OSError("cannot make a pipe: no thread to read it");
    }
    return {a, b};
}

void close_fd(int& fd) noexcept {
    if (fd < 0) return;
    Readers& rs = readers();
    std::unique_lock<std::mutex> lk(rs.lock);
    if (std::shared_ptr<Reader> r = reader_of(fd)) {
        // Its read is cancelled (again, should the thread start another one
        // just then) until the thread has ended.
        r->closing = true;
        while (!r->done) {
            ::CancelIoEx(r->handle, nullptr);
            rs.changed.wait_for(lk, std::chrono::milliseconds(10));
        }
        rs.by_fd.erase(fd);
    }
    lk.unlock();
    ::_close(fd);
    fd = -1;
}

void set_close_on_exec(int fd, bool on) {
    HANDLE h = handle_of(fd);
    if (h == INVALID_HANDLE_VALUE) throw core::OSError("cannot set descriptor flags: no such descriptor");
    if (!::SetHandleInformation(h, HANDLE_FLAG_INHERIT, on ? 0 : HANDLE_FLAG_INHERIT))
        throw_last_error("cannot set descriptor flags", ::GetLastError());
}

long long inheritable_id(int fd) { return static_cast<long long>(::_get_osfhandle(fd)); }

int adopt_inherited(long long id) {
    if (id <= 0) return -1;
    return ::_open_osfhandle(static_cast<intptr_t>(id), _O_BINARY);
}

pid_t current_process_id() { return static_cast<pid_t>(::GetCurrentProcessId()); }

bool process_exists(pid_t pid) {
    if (pid <= 0 || pid > 0xFFFFFFFFll) return false;
    HANDLE h = ::OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
    if (!h) return ::GetLastError() == ERROR_ACCESS_DENIED;
    const bool running = ::WaitForSingleObject(h, 0) == WAIT_TIMEOUT;
    ::CloseHandle(h);
    return running;
}

namespace {
// The parent, opened once: a process id can be given out again after its
// process ended, an open handle keeps telling about the one it was opened on.
HANDLE parent_handle(pid_t parent) {
    static std::mutex lock;
    static std::map<pid_t, HANDLE> opened;
    std::lock_guard<std::mutex> lk(lock);
    auto it = opened.find(parent);
    if (it != opened.end()) return it->second;
    HANDLE h = ::OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(parent));
    opened[parent] = h;
    return h;
}
}  // namespace

bool parent_alive(pid_t parent) {
    HANDLE h = parent_handle(parent);
    return h && ::WaitForSingleObject(h, 0) == WAIT_TIMEOUT;
}

void watch_parent(pid_t parent, void (*on_gone)()) {
    HANDLE h = parent_handle(parent);
    if (!h || ::WaitForSingleObject(h, 0) != WAIT_TIMEOUT) on_gone();
    std::thread([h, on_gone] {
        ::WaitForSingleObject(h, INFINITE);
        on_gone();
    }).detach();
}

// The upscaler's job is ended first; it would go with this process's handles
// to it anyway.
void end_orphan(int child_group) {
    if (child_group > 0) send_group_signal(child_group, KILL_SIGNAL);
    ::TerminateProcess(::GetCurrentProcess(), 0);
    for (;;) ::Sleep(INFINITE);
}

// A job of this process's own, inside the one the parent put it in, bounds
// its committed memory (and that of what it starts, as a POSIX limit is
// inherited); an allocation beyond it fails. Best effort: a system without
// nested jobs leaves the process unbounded.
void limit_data_memory(std::uint64_t bytes) {
    if (bytes == 0) return;
    HANDLE job = ::CreateJobObjectW(nullptr, nullptr);
    if (!job) return;
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION info{};
    info.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_PROCESS_MEMORY;
    info.ProcessMemoryLimit = static_cast<SIZE_T>(bytes);
    if (!::SetInformationJobObject(job, JobObjectExtendedLimitInformation, &info, sizeof info) ||
        !::AssignProcessToJobObject(job, ::GetCurrentProcess()))
        ::CloseHandle(job);
    // Otherwise the job stays open as long as the process runs.
}

// Writes to a broken pipe fail with ERROR_NO_DATA on Windows.
void ignore_broken_pipe() {}

bool write_all(int fd, std::string_view bytes) {
    HANDLE h = handle_of(fd);
    if (h == INVALID_HANDLE_VALUE) throw core::OSError("cannot write to a process: no such descriptor");
    bool overlapped;
    {
        Readers& rs = readers();
        std::lock_guard<std::mutex> lk(rs.lock);
        overlapped = reader_of(fd) != nullptr;
    }
    while (!bytes.empty()) {
        const DWORD chunk = bytes.size() > (1u << 20) ? (1u << 20) : static_cast<DWORD>(bytes.size());
        DWORD written = 0, err = 0;
        const bool ok = overlapped ? write_overlapped(h, bytes.data(), chunk, written, err)
                                   : ::WriteFile(h, bytes.data(), chunk, &written, nullptr) != 0;
        if (!ok) {
            if (!overlapped) err = ::GetLastError();
            if (err == ERROR_BROKEN_PIPE || err == ERROR_NO_DATA || err == ERROR_PIPE_NOT_CONNECTED) return false;
            throw_last_error("cannot write to a process", err);
        }
        bytes.remove_prefix(written);
    }
    return true;
}

namespace detail {
long read_bytes(int fd, char* buf, std::size_t size) {
    {
        // What the reader thread has read ahead.
        Readers& rs = readers();
        std::unique_lock<std::mutex> lk(rs.lock);
        if (std::shared_ptr<Reader> r = reader_of(fd)) {
            rs.changed.wait(lk, [&] { return !r->buf.empty() || r->eof; });
            if (r->buf.empty()) return 0;
            const std::size_t n = std::min(size, r->buf.size());
            r->buf.copy(buf, n);
            r->buf.erase(0, n);
            return static_cast<long>(n);
        }
    }
    HANDLE h = handle_of(fd);
    if (h == INVALID_HANDLE_VALUE) return -1;
    DWORD got = 0;
    const DWORD want = size > (1u << 30) ? (1u << 30) : static_cast<DWORD>(size);
    if (!::ReadFile(h, buf, want, &got, nullptr)) {
        const DWORD err = ::GetLastError();
        if (err == ERROR_BROKEN_PIPE || err == ERROR_HANDLE_EOF || err == ERROR_PIPE_NOT_CONNECTED) return 0;
        return -1;
    }
    return static_cast<long>(got);
}
}  // namespace detail

// Readiness of the pipes with a reader thread is its buffer (or the end);
// any other pipe (an Event's) is peeked. The wait sleeps until a reader or
// an Event raises the count of arrivals, so `-w` has no upper bound; a pipe
// that is neither (the far end of a pair) is peeked again every 10 ms.
bool wait_readable(const std::vector<int>& fds, int timeout_ms, std::vector<bool>& ready) {
    using clock = std::chrono::steady_clock;
    const auto deadline = clock::now() + std::chrono::milliseconds(timeout_ms < 0 ? 0 : timeout_ms);
    ready.assign(fds.size(), false);
    Readers& rs = readers();
    std::unique_lock<std::mutex> lk(rs.lock);
    for (bool last = false;;) {
        const unsigned long long seen = rs.arrivals;
        bool any = false, peek_again = false;
        for (std::size_t i = 0; i < fds.size(); ++i) {
            if (fds[i] < 0) continue;
            if (std::shared_ptr<Reader> r = reader_of(fds[i])) {
                ready[i] = !r->buf.empty() || r->eof;
            } else {
                HANDLE h = handle_of(fds[i]);
                DWORD avail = 0;
                ready[i] = h == INVALID_HANDLE_VALUE || !::PeekNamedPipe(h, nullptr, 0, nullptr, &avail, nullptr) ||
                           avail > 0;
                peek_again = peek_again || !rs.event_fds.count(fds[i]);
            }
            any = any || ready[i];
        }
        if (any) return true;
        if (last) return false;
        const auto arrived = [&] { return rs.arrivals != seen; };
        auto until = timeout_ms < 0 ? clock::time_point::max() : deadline;
        if (peek_again) until = std::min(until, clock::now() + std::chrono::milliseconds(10));
        if (until == clock::time_point::max()) rs.changed.wait(lk, arrived);
        else rs.changed.wait_until(lk, until, arrived);
        last = timeout_ms >= 0 && clock::now() >= deadline;
    }
}

}  // namespace velkin::platform
