/*
 * Builds the runner's log texts by joining pieces behind one shared prefix. The functions only
 * return the text, without a trailing newline, and write nothing themselves.
 */
#include "log_lines.h"

#include <text/text.h>

namespace runner {

namespace {

constexpr std::string_view prefix = "hbk-mlx: ";

// The fold appends the pieces from left to right, so argument order is text order. Each piece must
// be something std::string::append accepts, which is why counts are converted to strings first.
template <typename... Pieces>
std::string join(const Pieces&... pieces) {
    std::string line;
    (line.append(pieces), ...);
    return line;
}

}  // namespace

std::string_view modeWord(ServeMode mode) {
    // Any value other than chat reads as "resident", so a further mode would need its own branch.
    return mode == ServeMode::chat ? "chat" : "resident";
}

std::size_t answerLength(std::string_view answer) {
    // Counting graphemes instead of bytes makes an e followed by a combining accent one character,
    // though it takes three bytes in UTF-8.
    return text::graphemeCount(answer);
}

std::string emptyPromptLine() {
    return join(prefix, "empty prompt");
}

std::string oneShotLoadingLine(std::string_view modelId) {
    return join(prefix, "loading ", modelId, " \u2026");
}

std::string oneShotDoneLine(std::string_view answer, double seconds) {
    return join(prefix, "done (", std::to_string(answerLength(answer)), " chars) in ",
                text::formatFixed2(seconds), "s");
}

std::string serveLoadingLine(ServeMode mode, std::string_view modelId) {
    return join(prefix, modeWord(mode), " mode \u2014 loading ", modelId, " \u2026");
}

std::string serveReadyLine(double loadSeconds) {
    return join(prefix, "model resident, ready for requests (load took ",
                text::formatFixed2(loadSeconds), "s)");
}

std::string requestDoneLine(ServeMode mode, std::string_view answer, double seconds) {
    return join(prefix, modeWord(mode), " request done (", std::to_string(answerLength(answer)),
                " chars) in ", text::formatFixed2(seconds), "s");
}

std::string requestFailedLine(ServeMode mode, std::string_view description) {
    return join(prefix, modeWord(mode), " request failed: ", description);
}

std::string stdinClosedLine(ServeMode mode) {
    return join(prefix, modeWord(mode), " mode \u2014 stdin closed, shutting down");
}

std::string loadFailedLine(std::string_view description) {
    return join(prefix, "model load failed: ", description);
}

std::string generationFailedLine(std::string_view description) {
    return join(prefix, "generation failed: ", description);
}

std::string outputClosedLine() {
    return join(prefix, "standard output closed, stopping");
}

}  // namespace runner
