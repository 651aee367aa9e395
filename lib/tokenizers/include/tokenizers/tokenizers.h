#pragma once
// Tokenizers read from a model folder the way the Hugging Face tokenizers
// library reads tokenizer.json, with the special tokens, decode clean-up and
// chat template of tokenizer_config.json as transformers applies them.
//
// A Tokenizer is immutable after loading; every operation may be called from
// several threads at once.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace tokenizers {

enum class ErrorKind {
    missingFile,          // a required file of the model folder is absent or unreadable
    malformed,            // a file is not valid JSON, or a field has the wrong shape or value
    unsupported,          // a component kind this library does not implement
    missingChatTemplate,  // the model ships no chat template
    templateFailed,       // the chat template failed to parse or render
};

// The fixed name of a kind, e.g. "malformed tokenizer file".
std::string_view describe(ErrorKind kind);

class Error : public std::runtime_error {
public:
    // The description reads "<kind>: <detail>"; loading errors name the file
    // and the field in `detail`.
    Error(ErrorKind kind, const std::string& detail);
    ErrorKind kind() const noexcept { return kind_; }

private:
    ErrorKind kind_;
};

class Tokenizer {
public:
    // Reads tokenizer.json, tokenizer_config.json (and special_tokens_map.json
    // and chat_template.jinja when present). Every field is checked: anything
    // that is not understood fails with an Error naming the file and field.
    static std::unique_ptr<Tokenizer> fromFolder(const std::filesystem::path& folder);
    ~Tokenizer();

    // Text that is not valid UTF-8 is first repaired (U+FFFD per ill-formed part).
    std::vector<std::int32_t> encode(std::string_view text, bool addSpecialTokens = true) const;
    // Unknown ids are left out, as the Hugging Face library does.
    std::string decode(std::span<const std::int32_t> ids, bool skipSpecialTokens = false) const;

    std::optional<std::int32_t> tokenToId(std::string_view token) const;
    std::optional<std::string> idToToken(std::int32_t id) const;

    std::optional<std::string> bosToken() const;
    std::optional<std::string> eosToken() const;
    std::optional<std::string> unknownToken() const;

    bool hasChatTemplate() const;

    // Renders `messages` (an array of {role, content, ...}) with the model's
    // chat template in the context transformers builds: messages, tools,
    // documents, add_generation_prompt, the special tokens, then the keys of
    // `additionalContext`. Throws Error(missingChatTemplate) without a
    // template and Error(templateFailed) when rendering fails.
    std::string applyChatTemplate(const nlohmann::ordered_json& messages,
                                  const std::optional<nlohmann::ordered_json>& tools,
                                  const std::optional<nlohmann::ordered_json>& additionalContext,
                                  bool addGenerationPrompt = true) const;

    // The rendering encoded without special tokens, as transformers'
    // apply_chat_template(tokenize=True) returns it.
    std::vector<std::int32_t> applyChatTemplateIds(
        const nlohmann::ordered_json& messages,
        const std::optional<nlohmann::ordered_json>& tools,
        const std::optional<nlohmann::ordered_json>& additionalContext,
        bool addGenerationPrompt = true) const;

    struct Parts;
    explicit Tokenizer(std::unique_ptr<Parts> parts);

private:
    std::unique_ptr<Parts> parts_;
};

}  // namespace tokenizers
