/*
 * Turns one prompt into one answer on standard output, with progress and failures going to the
 * log. The prompt is read and checked before the host is touched, so an empty one costs no model
 * load. Loading must succeed before the conversation starts, and each of the two steps has its own
 * failure line.
 */
#include "one_shot.h"

#include "log_lines.h"
#include "stopwatch.h"

#include <exception>
#include <fcntl.h>
#include <text/text.h>
#include <unistd.h>

namespace runner {

namespace {

std::optional<std::string> readFile(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    auto contents = readToEnd(fd);
    ::close(fd);
    return contents;
}

}  // namespace

std::string readOneShotPrompt(Arguments arguments, int standardInput) {
    const auto path = promptFileArgument(arguments);
    auto contents = path ? readFile(*path) : readToEnd(standardInput);
    // A failed read and ill-formed UTF-8 both become the empty text, which runOneShot reports as
    // an empty prompt with status 2.
    if (!contents || !text::isValidUtf8(*contents)) return {};
    return std::move(*contents);
}

int runOneShot(Arguments arguments, const Settings& settings, ModelHost& host,
               const Streams& streams) {
    const std::string prompt = readOneShotPrompt(arguments, streams.input);
    // A view into `prompt`, which therefore has to stay alive and unchanged until respond returns.
    const std::string_view trimmed = text::trimWhiteSpace(prompt);
    if (trimmed.empty()) {
        logLine(streams, emptyPromptLine());
        return 2;
    }
    const Stopwatch stopwatch;
    logLine(streams, oneShotLoadingLine(settings.modelId));
    try {
        host.load();
    } catch (const std::exception& failure) {
        logLine(streams, loadFailedLine(failure.what()));
        return 1;
    }
    std::string answer;
    try {
        answer = host.startConversation(std::nullopt)->respond(trimmed);
    } catch (const std::exception& failure) {
        logLine(streams, generationFailedLine(failure.what()));
        return 1;
    }
    // Logged before the line feed is appended, so the count covers the answer alone.
    logLine(streams, oneShotDoneLine(answer, stopwatch.seconds()));
    answer.push_back('\n');
    writeOutput(streams, answer);
    return 0;
}

}  // namespace runner
