#pragma once

#include <optional>
#include <string>

namespace text {

// Reads lines from a file descriptor. A line ends at LF; the LF and a CR
// right before it are removed, so LF and CR LF both end a line. The last line
// may lack its LF. Bytes are returned as read (see repairUtf8).
class LineReader {
public:
    explicit LineReader(int fileDescriptor);

    // The next line, or nothing once the input has ended (or failed).
    std::optional<std::string> next();

private:
    bool fill();

    int fd_;
    std::string buffer_;
    std::size_t start_ = 0;
    bool ended_ = false;
};

}  // namespace text
