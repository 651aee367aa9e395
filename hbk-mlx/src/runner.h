#pragma once
// The runner from start-up to exit status: picks the mode from the
// arguments and runs it.

#include "arguments.h"
#include "model_host.h"
#include "settings.h"
#include "streams.h"

namespace runner {

// "--chat" wins over "--resident"; neither means one-shot. Returns the
// process's exit status.
int run(Arguments arguments, const Settings& settings, ModelHost& host, const Streams& streams);

}  // namespace runner
