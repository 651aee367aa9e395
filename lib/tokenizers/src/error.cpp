/*
 * Turns an error kind into a fixed phrase and puts it before the detail to form the exception's
 * message.
 */
#include "tokenizers/tokenizers.h"

namespace tokenizers {

std::string_view describe(ErrorKind kind) {
    switch (kind) {
    case ErrorKind::missingFile: return "missing tokenizer file";
    case ErrorKind::malformed: return "malformed tokenizer file";
    case ErrorKind::unsupported: return "unsupported tokenizer";
    case ErrorKind::missingChatTemplate: return "no chat template";
    case ErrorKind::templateFailed: return "chat template failed";
    }
    // Reached only by a value outside the listed kinds, so the function still returns a phrase.
    return "tokenizer error";
}

Error::Error(ErrorKind kind, const std::string& detail)
    : std::runtime_error(std::string(describe(kind)) + ": " + detail), kind_(kind) {}

}  // namespace tokenizers
