#pragma once
// The runtime's tokenizer, answered by the tokenizer library.

#include <lm/tokenizer.h>
#include <memory>
#include <tokenizers/tokenizers.h>

namespace runner {

class TokenizerBridge final : public lm::Tokenizer {
public:
    explicit TokenizerBridge(std::shared_ptr<const tokenizers::Tokenizer> upstream);

    std::vector<lm::TokenId> encode(std::string_view text, bool addSpecialTokens) const override;
    std::string decode(std::span<const lm::TokenId> ids, bool skipSpecialTokens) const override;
    std::optional<lm::TokenId> tokenToId(std::string_view token) const override;
    std::optional<std::string> idToToken(lm::TokenId id) const override;
    std::optional<std::string> bosToken() const override;
    std::optional<std::string> eosToken() const override;
    std::optional<std::string> unknownToken() const override;
    // A model without a chat template fails with the runtime's own
    // lm::ErrorKind::missingChatTemplate; other failures pass unchanged.
    std::vector<lm::TokenId> applyChatTemplate(
        const std::vector<lm::ChatMessage>& messages,
        const std::optional<nlohmann::ordered_json>& tools,
        const std::optional<nlohmann::ordered_json>& additionalContext) const override;

private:
    std::shared_ptr<const tokenizers::Tokenizer> upstream_;
};

}  // namespace runner
