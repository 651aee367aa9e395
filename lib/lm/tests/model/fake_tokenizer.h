/*
 * Maps text to ids and back without a vocabulary file, so a test can work out an expected prompt
 * by hand. Text becomes ids in encode, which applyChatTemplate also uses for role names and
 * message contents. A template call that succeeds records its messages under a mutex, and
 * renderedConversations hands the test a copy of that record.
 */
#pragma once
// A tokenizer double for the tiny models: one id per byte, the Granite role
// tokens as specials, and a chat template of the same shape as Granite's.

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "lm/error.h"
#include "lm/testing/tiny_model.h"
#include "lm/tokenizer.h"

namespace lm {

class FakeTokenizer : public Tokenizer {
public:
    struct Settings {
        bool hasChatTemplate = true;
        std::optional<std::string> eosToken = "<|end_of_text|>";
    };

    FakeTokenizer() = default;
    explicit FakeTokenizer(Settings settings) : settings_(std::move(settings)) {}

    // The flag is ignored and no special token is added: "é" in UTF-8 simply becomes the ids 195
    // and 169. The unsigned loop variable keeps bytes from 128 up from turning into negative ids.
    std::vector<TokenId> encode(std::string_view text, bool) const override {
        std::vector<TokenId> ids;
        for (unsigned char c : text) ids.push_back(c);
        return ids;
    }

    std::string decode(std::span<const TokenId> ids, bool skipSpecialTokens) const override {
        std::string text;
        for (TokenId id : ids) {
            // Ids below 256 become raw bytes, so a multi-byte character needs all its ids in one
            // call. Higher ids print as a number, such as <300>, unless they are special and
            // skipping is asked for.
            if (id < 256) {
                text += static_cast<char>(id);
            } else if (!skipSpecialTokens || !isSpecial(id)) {
                text += "<" + std::to_string(id) + ">";
            }
        }
        return text;
    }

    std::optional<TokenId> tokenToId(std::string_view token) const override {
        if (token == "<|start_of_role|>") return testing::tinyStartOfRoleId();
        if (token == "<|end_of_role|>") return testing::tinyEndOfRoleId();
        if (token == "<|end_of_text|>") return testing::tinyEndOfTextId();
        if (token.size() == 1) return static_cast<unsigned char>(token[0]);
        return std::nullopt;
    }

    std::optional<std::string> idToToken(TokenId id) const override {
        if (id >= 0 && id < 256) return std::string(1, static_cast<char>(id));
        return std::nullopt;
    }
    std::optional<std::string> bosToken() const override { return std::nullopt; }
    std::optional<std::string> eosToken() const override { return settings_.eosToken; }
    std::optional<std::string> unknownToken() const override { return std::nullopt; }

    std::vector<TokenId> applyChatTemplate(const std::vector<ChatMessage>& messages,
                                           const std::optional<nlohmann::ordered_json>&,
                                           const std::optional<nlohmann::ordered_json>&) const override {
        // Throwing before the record is made means a refused call leaves no conversation behind.
        if (!settings_.hasChatTemplate)
            throw Error(ErrorKind::missingChatTemplate, "this model has no chat template");
        {
            const std::lock_guard lock(mutex_);
            renderedConversations_.push_back(messages);
        }
        // A single user message "hi" gives 21 ids: 10 for its turn (start, four role bytes, end,
        // two content bytes, end of text, newline) and 11 for the assistant turn, left open for
        // the model to continue.
        std::vector<TokenId> ids;
        const auto turn = [&](const std::string& role) {
            ids.push_back(testing::tinyStartOfRoleId());
            for (TokenId id : encode(role, false)) ids.push_back(id);
            ids.push_back(testing::tinyEndOfRoleId());
        };
        for (const ChatMessage& message : messages) {
            turn(message.role);
            for (TokenId id : encode(message.content, false)) ids.push_back(id);
            ids.push_back(testing::tinyEndOfTextId());
            ids.push_back('\n');
        }
        turn("assistant");
        return ids;
    }

    std::vector<std::vector<ChatMessage>> renderedConversations() const {
        // The copy is made while the lock is held; a reference would be read after its release.
        const std::lock_guard lock(mutex_);
        return renderedConversations_;
    }

private:
    static bool isSpecial(TokenId id) {
        return id == testing::tinyStartOfRoleId() || id == testing::tinyEndOfRoleId() ||
               id == testing::tinyEndOfTextId();
    }

    Settings settings_;
    mutable std::mutex mutex_;
    mutable std::vector<std::vector<ChatMessage>> renderedConversations_;
};

}  // namespace lm
