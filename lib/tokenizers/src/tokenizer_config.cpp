/*
 * Gathers the settings of a tokenizer folder into one TokenizerConfig and holds the text clean-up
 * used after decoding. fromFolder reads tokenizer_config.json first, then lets
 * special_tokens_map.json fill in what is still unset, and finally lets chat_template.jinja
 * replace the default template. This order decides which source wins, so the steps cannot be
 * swapped. Only the first of the three files is read without checking that it exists.
 */
#include "tokenizer_config.h"

#include <fstream>
#include <sstream>

#include "json_field.h"
#include "text/text.h"

namespace tokenizers::detail {

namespace {

const char* const specialTokenNames[] = {"bos_token", "eos_token", "unk_token", "sep_token",
                                         "pad_token", "cls_token", "mask_token"};

// A special token written as "text" or as {"content": "text", ...}.
std::string tokenText(const Field& field) {
    if (field.json().is_string()) return field.string();
    if (field.json().is_object()) return field["content"].string();
    field.fail(ErrorKind::malformed, "expected a token text or an object with \"content\"");
}

// With overwrite, values found in root replace those in config; without it they only fill gaps. If
// both files name a bos_token, the second call keeps the one from the first. A name that root
// lacks leaves config unchanged in either mode.
void readSpecialTokens(const Field& root, TokenizerConfig& config, bool overwrite) {
    for (const char* name : specialTokenNames) {
        if (!overwrite && config.specialTokens.contains(name)) continue;
        if (auto value = root.optional(name)) config.specialTokens[name] = tokenText(*value);
    }
    // The list is taken as a whole and never merged entry by entry. An empty list from an earlier
    // file counts as unset, so a later file can still supply one.
    if (config.additionalSpecialTokens.empty() || overwrite) {
        if (auto list = root.optional("additional_special_tokens")) {
            config.additionalSpecialTokens.clear();
            for (std::size_t i = 0; i < list->size(); ++i) config.additionalSpecialTokens.push_back(tokenText(list->at(i)));
        }
    }
}

// A single string is stored as "default", a list under the names it gives; if a name occurs twice,
// the later entry wins. Without the field the map stays as it is.
void readChatTemplates(const Field& root, TokenizerConfig& config) {
    auto templates = root.optional("chat_template");
    if (!templates) return;
    if (templates->json().is_string()) {
        config.chatTemplates["default"] = templates->string();
        return;
    }
    if (!templates->json().is_array()) {
        templates->fail(ErrorKind::malformed, "expected a template or a list of {name, template}");
    }
    for (std::size_t i = 0; i < templates->size(); ++i) {
        Field entry = templates->at(i);
        config.chatTemplates[entry["name"].string()] = entry["template"].string();
    }
}

// Returns nullopt only when the file cannot be opened; an empty file gives an empty string. Binary
// mode keeps the line ends as they are.
std::optional<std::string> readTextFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

// The search resumes behind the inserted text, so a replacement is not searched again within the
// same call. from must not be empty, or the loop would not end.
void replaceAll(std::string& text, std::string_view from, std::string_view to) {
    std::size_t at = 0;
    while ((at = text.find(from, at)) != std::string::npos) {
        text.replace(at, from.size(), to);
        at += to.size();
    }
}

}  // namespace

TokenizerConfig TokenizerConfig::fromFolder(const std::filesystem::path& folder) {
    TokenizerConfig config;
    const nlohmann::json json = readJsonFile(folder / "tokenizer_config.json");
    Field root("tokenizer_config.json", json);
    root.expectObject();
    readSpecialTokens(root, config, true);
    config.cleanUpTokenizationSpaces = root.booleanOr("clean_up_tokenization_spaces", false);
    readChatTemplates(root, config);

    // With an error code, exists returns false instead of throwing, so a file whose state cannot
    // be determined counts as absent.
    std::error_code ec;
    if (std::filesystem::exists(folder / "special_tokens_map.json", ec)) {
        const nlohmann::json map = readJsonFile(folder / "special_tokens_map.json");
        Field mapRoot("special_tokens_map.json", map);
        mapRoot.expectObject();
        readSpecialTokens(mapRoot, config, false);
    }
    // A separate template file takes precedence over the one in the configuration.
    if (std::filesystem::exists(folder / "chat_template.jinja", ec)) {
        auto source = readTextFile(folder / "chat_template.jinja");
        if (!source) throw Error(ErrorKind::missingFile, "chat_template.jinja: cannot read it");
        if (!text::isValidUtf8(*source)) throw Error(ErrorKind::malformed, "chat_template.jinja: not valid UTF-8");
        // Only the default is replaced; other named templates from the configuration stay
        // available.
        config.chatTemplates["default"] = *source;
    }
    return config;
}

std::optional<std::string> TokenizerConfig::specialToken(const std::string& name) const {
    auto it = specialTokens.find(name);
    if (it == specialTokens.end()) return std::nullopt;
    return it->second;
}

std::string cleanUpTokenization(std::string text) {
    static const std::pair<std::string_view, std::string_view> replacements[] = {
        {" .", "."},   {" ?", "?"},   {" !", "!"},   {" ,", ","},   {" ' ", "'"},
        {" n't", "n't"}, {" 'm", "'m"}, {" 's", "'s"}, {" 've", "'ve"}, {" 're", "'re"},
    };
    // Each pair runs over the whole text before the next one starts and sees the earlier results.
    // "do n't stop ." first becomes "do n't stop." and then "don't stop."; the pair for " ' "
    // removes the spaces on both sides.
    for (const auto& [from, to] : replacements) replaceAll(text, from, to);
    return text;
}

}  // namespace tokenizers::detail
