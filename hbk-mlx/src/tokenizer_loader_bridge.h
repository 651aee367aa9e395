#pragma once
// The runtime's tokenizer loader: a downloaded model folder to a tokenizer
// built by the tokenizer library.

#include <lm/tokenizer.h>

namespace runner {

class TokenizerLoaderBridge final : public lm::TokenizerLoader {
public:
    // Errors of the tokenizer library (missing, malformed or unsupported
    // files) pass unchanged.
    std::unique_ptr<lm::Tokenizer> load(const std::filesystem::path& modelFolder) const override;
};

}  // namespace runner
