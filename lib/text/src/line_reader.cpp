#include "text/line_reader.h"

#include <cerrno>
#include <unistd.h>

namespace text {

LineReader::LineReader(int fileDescriptor) : fd_(fileDescriptor) {}

bool LineReader::fill() {
    if (ended_) return false;
    // Drop what has been handed out before growing the buffer.
    buffer_.erase(0, start_);
    start_ = 0;
    char chunk[65536];
    for (;;) {
        const ssize_t n = ::read(fd_, chunk, sizeof chunk);
        if (n > 0) {
            buffer_.append(chunk, static_cast<std::size_t>(n));
            return true;
        }
        if (n < 0 && errno == EINTR) continue;
        ended_ = true;
        return false;
    }
}

std::optional<std::string> LineReader::next() {
    std::size_t searchFrom = start_;
    for (;;) {
        const std::size_t newline = buffer_.find('\n', searchFrom);
        if (newline != std::string::npos) {
            std::size_t end = newline;
            if (end > start_ && buffer_[end - 1] == '\r') --end;
            std::string line = buffer_.substr(start_, end - start_);
            start_ = newline + 1;
            return line;
        }
        const std::size_t scanned = buffer_.size() - start_;
        if (!fill()) break;
        searchFrom = start_ + scanned;
    }
    if (start_ < buffer_.size()) {
        // The last line of the input, without its line feed. A carriage
        // return here ends no line, so it stays.
        std::string line = buffer_.substr(start_);
        start_ = buffer_.size();
        return line;
    }
    return std::nullopt;
}

}  // namespace text
