#pragma once
// The one-shot mode: one prompt from a file or standard input, one answer.

#include "arguments.h"
#include "model_host.h"
#include "settings.h"
#include "streams.h"

#include <string>

namespace runner {

// The prompt named by the first "--file" (when an argument follows it),
// else all of standard input. Unreadable or not UTF-8: the empty text.
std::string readOneShotPrompt(Arguments arguments, int standardInput);

// Returns the exit status: 0 answered, 2 empty prompt, 1 load or generation
// failed. Throws Error(ErrorKind::outputClosed) when the answer cannot be written.
int runOneShot(Arguments arguments, const Settings& settings, ModelHost& host,
               const Streams& streams);

}  // namespace runner
