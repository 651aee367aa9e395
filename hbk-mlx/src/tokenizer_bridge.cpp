/*
 * Lets the runtime use the tokenizer library through its own tokenizer interface. Most calls are
 * forwarded with arguments and results unchanged. The chat template call does more: it turns the
 * runtime's messages into the JSON the library takes, and translates one kind of library error.
 */
#include "tokenizer_bridge.h"

#include <lm/error.h>

namespace runner {

TokenizerBridge::TokenizerBridge(std::shared_ptr<const tokenizers::Tokenizer> upstream)
    : upstream_(std::move(upstream)) {}

std::vector<lm::TokenId> TokenizerBridge::encode(std::string_view text,
                                                 bool addSpecialTokens) const {
    return upstream_->encode(text, addSpecialTokens);
}

std::string TokenizerBridge::decode(std::span<const lm::TokenId> ids,
                                    bool skipSpecialTokens) const {
    return upstream_->decode(ids, skipSpecialTokens);
}

std::optional<lm::TokenId> TokenizerBridge::tokenToId(std::string_view token) const {
    return upstream_->tokenToId(token);
}

std::optional<std::string> TokenizerBridge::idToToken(lm::TokenId id) const {
    return upstream_->idToToken(id);
}

std::optional<std::string> TokenizerBridge::bosToken() const {
    return upstream_->bosToken();
}

std::optional<std::string> TokenizerBridge::eosToken() const {
    return upstream_->eosToken();
}

std::optional<std::string> TokenizerBridge::unknownToken() const {
    return upstream_->unknownToken();
}

std::vector<lm::TokenId> TokenizerBridge::applyChatTemplate(
    const std::vector<lm::ChatMessage>& messages,
    const std::optional<nlohmann::ordered_json>& tools,
    const std::optional<nlohmann::ordered_json>& additionalContext) const {
    // Made an array explicitly, so an empty message list is passed as [] and not as null.
    nlohmann::ordered_json conversation = nlohmann::ordered_json::array();
    for (const auto& message : messages) {
        // A user message "Hi" is appended as {"role":"user","content":"Hi"}; the ordered type
        // keeps role ahead of content.
        conversation.push_back({{"role", message.role}, {"content", message.content}});
    }
    try {
        return upstream_->applyChatTemplateIds(conversation, tools, additionalContext);
    } catch (const tokenizers::Error& failure) {
        // The bare throw passes on the original exception object, so its type and kind survive.
        if (failure.kind() != tokenizers::ErrorKind::missingChatTemplate) throw;
        throw lm::Error(lm::ErrorKind::missingChatTemplate,
                        "the model's tokenizer has no chat template");
    }
}

}  // namespace runner
