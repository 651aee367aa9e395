#pragma once
// The serve modes: load once, then answer requests framed by marker lines
// until standard input ends.

#include "log_lines.h"
#include "model_host.h"
#include "settings.h"
#include "streams.h"

#include <optional>
#include <string>
#include <text/line_reader.h>

namespace runner {

// The lines up to the next request end marker, joined with line feeds and
// with ill-formed UTF-8 replaced by U+FFFD; nothing when the input ends
// first (an unfinished request is dropped).
std::optional<std::string> readRequest(text::LineReader& reader);

// Returns the exit status: 0 when standard input ended, 1 when the model
// failed to load. Throws Error(ErrorKind::outputClosed) when a response
// cannot be written.
int serveRequests(ServeMode mode, const Settings& settings, ModelHost& host,
                  const Streams& streams);

}  // namespace runner
