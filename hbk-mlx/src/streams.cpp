/*
 * Wraps POSIX read and write so that callers deal in whole buffers: short transfers and
 * interrupted calls are handled in the loops here. A failed write becomes an exception for output
 * and is ignored for the log.
 */
#include "streams.h"

#include "error.h"

#include <cerrno>
#include <optional>
#include <unistd.h>

namespace runner {

bool writeAll(int fileDescriptor, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fileDescriptor, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        // A write may take fewer bytes than offered: if 4 of 10 go out, the next turn offers the
        // remaining 6.
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

void logLine(const Streams& streams, std::string_view message) {
    std::string line(message);
    line.push_back('\n');
    writeAll(streams.error, line);
}

void writeOutput(const Streams& streams, std::string_view bytes) {
    if (!writeAll(streams.output, bytes)) throw Error(ErrorKind::outputClosed);
}

std::optional<std::string> readToEnd(int fileDescriptor) {
    std::string contents;
    char chunk[65536];
    for (;;) {
        const ssize_t n = ::read(fileDescriptor, chunk, sizeof chunk);
        if (n > 0) {
            contents.append(chunk, static_cast<std::size_t>(n));
        } else if (n == 0) {
            return contents;
        } else if (errno != EINTR) {
            return std::nullopt;
        }
    }
}

}  // namespace runner
