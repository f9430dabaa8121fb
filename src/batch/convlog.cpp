/*
 * Turns a batch's results into CSV text and appends it to one log in the output folder. write_log
 * takes a single stamp, has log_row build the rows, and hands everything to the stream in one
 * write. Stream errors go through write_failed, which picks the exception type from errno.
 */
#include "batch/convlog.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <system_error>

#include "core/errors.h"
#include "core/format.h"
#include "platform/fileio.h"

namespace fs = std::filesystem;

namespace velkin::batch {

namespace detail {

namespace {
std::string quoted_csv(const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"') out += '"';
        out += c;
    }
    out += '"';
    return out;
}

std::string quoted_message(const std::string& s) {
    std::string out = "\"";
    for (char c : s) out += c == '"' ? '\'' : c == '\n' ? ' ' : c;
    out += '"';
    return out;
}
}  // namespace

// The column order must match LOG_HEADER: the header goes only into a new file, so a changed order
// would mix layouts in an existing log.
std::string log_row(const std::string& stamp, const JobResult& r) {
    std::string row = stamp;
    row += r.ok ? ",ok," : ",error,";
    row += quoted_csv(r.src) + "," + quoted_csv(r.dst) + ",";
    row += core::format_fixed(r.seconds, 2) + ",";
    row += core::format_int(r.paths) + "," + core::format_int(r.anchors) + "," + core::format_int(r.colors) + ",";
    row += quoted_message(r.message);
    return row;
}

}  // namespace detail

namespace {

std::string local_stamp() {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    if (!::localtime_r(&now, &tm)) throw core::OSError("cannot read the local time");
    char buf[64];
    std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    return std::string(buf, n);
}

[[noreturn]] void write_failed(const fs::path& p, int err) {
    std::string text = "cannot write the conversion log '" + p.string() + "': " + std::strerror(err);
    if (err == EACCES || err == EPERM) throw core::PermissionError(text);
    if (err == ENOENT) throw core::FileNotFoundError(text);
    throw core::OSError(text);
}

}  // namespace

std::optional<fs::path> write_log(const fs::path& output_dir, const std::vector<JobResult>& results) {
    if (results.empty()) return std::nullopt;
    const fs::path log = output_dir / LOG_NAME;
    // An empty output_dir leaves the log without a parent, and "." stands in because an empty path
    // cannot be created.
    fs::create_directories(log.parent_path().empty() ? fs::path(".") : log.parent_path());
    std::error_code ec;
    // Asked before the open, because append mode creates a missing file.
    const bool fresh = !fs::exists(log, ec);
    const std::string stamp = local_stamp();

    std::FILE* f = platform::open_stream(log, "ab");
    if (!f) write_failed(log, errno);
    std::string text;
    if (fresh) text += std::string(LOG_HEADER) + "\n";
    for (const JobResult& r : results) text += detail::log_row(stamp, r) + "\n";
    const bool written = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    // Saved before fclose, which may overwrite errno. fclose can fail by itself when it flushes
    // buffered bytes; a failed fwrite is the one reported if both fail.
    int err = errno;
    if (std::fclose(f) != 0 && written) write_failed(log, errno);
    if (!written) write_failed(log, err);
    return log;
}

}  // namespace velkin::batch
