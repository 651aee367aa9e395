#pragma once
// The texts of every line the runner writes to standard error.

#include <string>
#include <string_view>

namespace runner {

enum class ServeMode { chat, resident };

std::string_view modeWord(ServeMode mode);

// User-perceived characters (extended grapheme clusters) of an answer.
std::size_t answerLength(std::string_view answer);

std::string emptyPromptLine();
std::string oneShotLoadingLine(std::string_view modelId);
std::string oneShotDoneLine(std::string_view answer, double seconds);

std::string serveLoadingLine(ServeMode mode, std::string_view modelId);
std::string serveReadyLine(double loadSeconds);
std::string requestDoneLine(ServeMode mode, std::string_view answer, double seconds);
std::string requestFailedLine(ServeMode mode, std::string_view description);
std::string stdinClosedLine(ServeMode mode);

// Lines of the failures whose wording is the runner's own.
std::string loadFailedLine(std::string_view description);
std::string generationFailedLine(std::string_view description);
std::string outputClosedLine();

}  // namespace runner
