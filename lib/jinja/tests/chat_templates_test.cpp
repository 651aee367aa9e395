// Real chat templates (Granite 3.3 and those shipped with the npm tokenizer
// packages) over a set of conversations, against renders by Jinja2 with
// Hugging Face's settings (tools/goldens/render_templates.py chat).

#include "golden_support.h"

namespace {

// Binary mode keeps line endings as stored. An unreadable file throws, so the test cannot go on
// with an empty template.
std::string readText(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path.string());
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// One template is a plain file; the others are taken from the chat_template string in a tokenizer
// config.
std::string templateSource(const std::string& name) {
    if (name == "granite-3.3") return readText(HBK_CHAT_TEMPLATE_FIXTURES "/granite-3.3-instruct.jinja");
    auto config = jinja::testing::readJson(std::filesystem::path(HBK_TOKENIZER_FIXTURES) / name / "tokenizer_config.json");
    return config["chat_template"].get<std::string>();
}

class ChatTemplate : public ::testing::TestWithParam<std::string> {};

TEST_P(ChatTemplate, EveryConversationMatchesJinja2) {
    const std::string source = templateSource(GetParam());
    int renders = 0;
    for (const auto& entry : jinja::testing::readJson(HBK_JINJA_FIXTURES "/chat_templates.json")) {
        // The golden file mixes all templates, so each test instance picks out its own entries.
        if (entry["template"] != GetParam()) continue;
        ++renders;
        SCOPED_TRACE(entry["conversation"].get<std::string>() +
                     (entry["context"]["add_generation_prompt"].get<bool>() ? ", with generation prompt" : ""));
        jinja::testing::expectGolden(source, entry["context"], entry);
    }
    // Without this, a template name matching no entry would pass without rendering anything.
    EXPECT_GT(renders, 0);
}

// Test names may hold only letters, digits and underscores, so "granite-3.3" is rewritten; the
// other names already qualify.
INSTANTIATE_TEST_SUITE_P(Real, ChatTemplate,
                         ::testing::Values("granite-3.3", "qwen3", "llama3", "llama3_1", "gemma3", "deepseek_v3"),
                         [](const auto& info) { return std::string(info.param == "granite-3.3" ? "granite_3_3" : info.param); });

}  // namespace
