#pragma once

#include <stdexcept>
#include <string>

namespace lm {

enum class ErrorKind {
    missingChatTemplate,     // the tokenizer has no chat template
    unsupportedModel,        // model_type the runtime does not offer
    invalidModelFiles,       // config.json, safetensors or tensors missing or malformed
    contextLengthExceeded,   // the conversation no longer fits the model's context
    generationFailed,        // anything else while answering
};

// Every failure of the runtime carries a fixed, readable description.
class Error : public std::runtime_error {
public:
    Error(ErrorKind kind, const std::string& description)
        : std::runtime_error(description), kind_(kind) {}
    ErrorKind kind() const noexcept { return kind_; }

private:
    ErrorKind kind_;
};

}  // namespace lm
