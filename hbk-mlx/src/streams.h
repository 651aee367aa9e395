#pragma once
// The runner's three standard streams as file descriptors. Everything is
// written unbuffered, so a line is out of the process once the call returns.

#include <optional>
#include <string>
#include <string_view>

namespace runner {

struct Streams {
    int input = 0;
    int output = 1;
    int error = 2;
};

// Writes all of `bytes`; false when the descriptor refuses them.
bool writeAll(int fileDescriptor, std::string_view bytes);

// logLine: the message and a line feed in one write to standard error.
// A failed log write is not worth ending a run for, so it is ignored.
void logLine(const Streams& streams, std::string_view message);

// Writes to standard output; throws Error(ErrorKind::outputClosed) when the
// reader has gone.
void writeOutput(const Streams& streams, std::string_view bytes);

// The whole input of a descriptor, or nothing when reading fails.
std::optional<std::string> readToEnd(int fileDescriptor);

}  // namespace runner
