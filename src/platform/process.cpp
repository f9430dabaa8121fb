/*
 * Cuts a descriptor's bytes into lines: read_some appends one chunk to buf_ and leaves the
 * unfinished tail there, while read_line hands out one line and puts the others back in front of
 * that tail.
 */
#include "platform/process.h"

namespace velkin::platform {

bool LineReader::read_some(std::vector<std::string>& out) {
    if (eof_) return false;
    char chunk[65536];
    const long n = detail::read_bytes(fd_, chunk, sizeof chunk);
    if (n <= 0) {
        eof_ = true;
        return false;
    }
    std::size_t old = buf_.size();
    buf_.append(chunk, static_cast<std::size_t>(n));
    std::size_t start = 0;
    for (std::size_t i = old; i < buf_.size(); ++i) {
        if (buf_[i] != '\n') continue;
        out.emplace_back(buf_, start, i - start);
        start = i + 1;
    }
    // Reading "a\nb\nc" into an empty buffer gives "a" and "b"; start is then 4, so only "c"
    // stays.
    buf_.erase(0, start);
    return true;
}

std::optional<std::string> LineReader::read_line() {
    std::vector<std::string> lines;
    // Lines already buffered come first.
    std::size_t nl = buf_.find('\n');
    if (nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return line;
    }
    while (read_some(lines)) {
        // The chunk held no line feed, so the line goes on in the next one.
        if (lines.empty()) continue;
        // Put back every line after the first.
        std::string rest;
        for (std::size_t i = 1; i < lines.size(); ++i) rest += lines[i] + '\n';
        buf_.insert(0, rest);
        return lines.front();
    }
    return std::nullopt;
}

}  // namespace velkin::platform
