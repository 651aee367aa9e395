// hbk-mlx: answers prompts with a local language model, once or as a
// resident process behind a line protocol.

#include "runner.h"
#include "runtime_model_host.h"

#include <csignal>
#include <cstdlib>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    // A reader that went away shows as a failed write, which ends the run
    // with a log line instead of a silent signal death.
    std::signal(SIGPIPE, SIG_IGN);
    const std::vector<std::string> arguments(argv, argv + argc);
    const runner::Settings settings = runner::settingsFromEnvironment(
        [](const char* name) { return static_cast<const char*>(std::getenv(name)); });
    runner::RuntimeModelHost host(settings.modelId, settings.temperature);
    return runner::run(arguments, settings, host, runner::Streams{});
}
