#include "runner.h"

#include "error.h"
#include "log_lines.h"
#include "one_shot.h"
#include "serve.h"

namespace runner {

int run(Arguments arguments, const Settings& settings, ModelHost& host, const Streams& streams) {
    try {
        if (hasArgument(arguments, "--chat")) {
            return serveRequests(ServeMode::chat, settings, host, streams);
        }
        if (hasArgument(arguments, "--resident")) {
            return serveRequests(ServeMode::resident, settings, host, streams);
        }
        return runOneShot(arguments, settings, host, streams);
    } catch (const Error&) {
        // Only a closed standard output gets here: nobody is left to answer.
        logLine(streams, outputClosedLine());
        return 1;
    }
}

}  // namespace runner
