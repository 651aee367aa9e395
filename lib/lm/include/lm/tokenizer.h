#pragma once
// The runtime's view of a tokenizer. The runner adapts the tokenizer library
// to this interface; the runtime never sees that library directly.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace lm {

using TokenId = std::int32_t;

// One turn of a conversation as the chat template sees it.
struct ChatMessage {
    std::string role;     // "system", "user" or "assistant"
    std::string content;
};

class Tokenizer {
public:
    virtual ~Tokenizer() = default;

    virtual std::vector<TokenId> encode(std::string_view text, bool addSpecialTokens) const = 0;
    virtual std::string decode(std::span<const TokenId> ids, bool skipSpecialTokens) const = 0;
    virtual std::optional<TokenId> tokenToId(std::string_view token) const = 0;
    virtual std::optional<std::string> idToToken(TokenId id) const = 0;
    virtual std::optional<std::string> bosToken() const = 0;
    virtual std::optional<std::string> eosToken() const = 0;
    virtual std::optional<std::string> unknownToken() const = 0;

    // Renders the conversation with the model's chat template, followed by
    // the generation prompt, and encodes it. Throws lm::Error with
    // ErrorKind::missingChatTemplate when the model has no template.
    virtual std::vector<TokenId> applyChatTemplate(
        const std::vector<ChatMessage>& messages,
        const std::optional<nlohmann::ordered_json>& tools,
        const std::optional<nlohmann::ordered_json>& additionalContext) const = 0;
};

// Builds the tokenizer of a downloaded model folder.
class TokenizerLoader {
public:
    virtual ~TokenizerLoader() = default;
    virtual std::unique_ptr<Tokenizer> load(const std::filesystem::path& modelFolder) const = 0;
};

}  // namespace lm
