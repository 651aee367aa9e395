/*
 * Renders a conversation to prompt text, or to token ids, with one of the model's chat templates.
 * A template is picked by whether tools are given, a context object is filled with the standard
 * variables and then the caller's, and the Jinja engine renders it. The id variant encodes that
 * same rendering.
 */
#include "jinja/jinja.h"
#include "parts.h"

namespace tokenizers {

namespace {

// transformers' choice among named templates: "tool_use" when tools are
// given and it exists, else "default".
const std::string& chooseTemplate(const detail::TokenizerConfig& config, bool withTools) {
    const auto& templates = config.chatTemplates;
    if (templates.empty()) throw Error(ErrorKind::missingChatTemplate, "the model ships no chat template");
    if (withTools) {
        if (auto it = templates.find("tool_use"); it != templates.end()) return it->second;
    }
    if (auto it = templates.find("default"); it != templates.end()) return it->second;
    throw Error(ErrorKind::missingChatTemplate, "the model has several chat templates and none is named \"default\"");
}

}  // namespace

std::string Tokenizer::applyChatTemplate(const nlohmann::ordered_json& messages,
                                         const std::optional<nlohmann::ordered_json>& tools,
                                         const std::optional<nlohmann::ordered_json>& additionalContext,
                                         bool addGenerationPrompt) const {
    const detail::TokenizerConfig& config = parts_->config;
    // A JSON null for `tools` counts as no tools, so it does not select "tool_use".
    const std::string& source = chooseTemplate(config, tools.has_value() && !tools->is_null());
    if (additionalContext && !additionalContext->is_object() && !additionalContext->is_null()) {
        throw Error(ErrorKind::templateFailed, "the additional template context is not an object");
    }
    nlohmann::ordered_json context = nlohmann::ordered_json::object();
    context["messages"] = messages;
    // `tools` and `documents` are set even when there are none, so a template sees null instead of
    // an undefined name.
    context["tools"] = tools ? *tools : nlohmann::ordered_json();
    context["documents"] = nullptr;
    context["add_generation_prompt"] = addGenerationPrompt;
    for (const char* name : {"bos_token", "eos_token", "unk_token", "sep_token", "pad_token", "cls_token", "mask_token"}) {
        // A token the model does not configure is left out of the context altogether.
        if (auto token = config.specialToken(name)) context[name] = *token;
    }
    if (!config.additionalSpecialTokens.empty()) context["additional_special_tokens"] = config.additionalSpecialTokens;
    if (additionalContext && additionalContext->is_object()) {
        // The caller's keys come last and replace standard ones of the same name, for example the
        // null `documents`.
        for (const auto& [key, value] : additionalContext->items()) context[key] = value;
    }
    try {
        // Parse and render errors both surface here and become templateFailed, with the engine's
        // message as the detail.
        return jinja::Template(source).render(context);
    } catch (const jinja::Error& error) {
        throw Error(ErrorKind::templateFailed, error.what());
    }
}

std::vector<std::int32_t> Tokenizer::applyChatTemplateIds(const nlohmann::ordered_json& messages,
                                                          const std::optional<nlohmann::ordered_json>& tools,
                                                          const std::optional<nlohmann::ordered_json>& additionalContext,
                                                          bool addGenerationPrompt) const {
    // The template writes the special tokens it wants into the text itself; passing true could add
    // them a second time.
    return encode(applyChatTemplate(messages, tools, additionalContext, addGenerationPrompt), false);
}

}  // namespace tokenizers
