#pragma once
// What tokenizer_config.json (with special_tokens_map.json and
// chat_template.jinja) adds to tokenizer.json: the named special tokens, the
// decode clean-up and the chat templates.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tokenizers::detail {

struct TokenizerConfig {
    // bos_token, eos_token, unk_token, sep_token, pad_token, cls_token,
    // mask_token: the ones that are set, by name.
    std::map<std::string, std::string> specialTokens;
    std::vector<std::string> additionalSpecialTokens;
    bool cleanUpTokenizationSpaces = false;
    // Chat templates by name; a single template is named "default".
    std::map<std::string, std::string> chatTemplates;

    static TokenizerConfig fromFolder(const std::filesystem::path& folder);
    std::optional<std::string> specialToken(const std::string& name) const;
};

// transformers' clean_up_tokenization: drops the space before punctuation
// and English contractions.
std::string cleanUpTokenization(std::string text);

}  // namespace tokenizers::detail
