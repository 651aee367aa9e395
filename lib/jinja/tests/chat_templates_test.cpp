// Real chat templates (Granite 3.3 and those shipped with the npm tokenizer
// packages) over a set of conversations, against renders by Jinja2 with
// Hugging Face's settings (tools/goldens/render_templates.py chat).

#include "golden_support.h"

namespace {

struct Render {
    std::string name;
    nlohmann::ordered_json entry;
};

void PrintTo(const Render& render, std::ostream* os) { *os << render.name; }

std::string readText(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path.string());
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

const std::string& templateSource(const std::string& name) {
    static std::map<std::string, std::string> sources;
    auto it = sources.find(name);
    if (it != sources.end()) return it->second;
    std::string source;
    if (name == "granite-3.3") {
        source = readText(HBK_CHAT_TEMPLATE_FIXTURES "/granite-3.3-instruct.jinja");
    } else {
        auto config = jinja::testing::readJson(std::filesystem::path(HBK_TOKENIZER_FIXTURES) / name / "tokenizer_config.json");
        source = config["chat_template"].get<std::string>();
    }
    return sources.emplace(name, std::move(source)).first->second;
}

std::vector<Render> loadRenders() {
    std::vector<Render> renders;
    for (const auto& entry : jinja::testing::readJson(HBK_JINJA_FIXTURES "/chat_templates.json")) {
        std::string name = entry["template"].get<std::string>() + " " + entry["conversation"].get<std::string>() +
                           (entry["context"]["add_generation_prompt"].get<bool>() ? " prompted" : "");
        renders.push_back({name, entry});
    }
    return renders;
}

class ChatTemplate : public ::testing::TestWithParam<Render> {};

TEST_P(ChatTemplate, MatchesJinja2) {
    const auto& entry = GetParam().entry;
    jinja::testing::expectGolden(templateSource(entry["template"].get<std::string>()), entry["context"], entry);
}

std::string testName(const ::testing::TestParamInfo<Render>& info) {
    std::string name;
    for (char c : info.param.name) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    return name;
}

INSTANTIATE_TEST_SUITE_P(Real, ChatTemplate, ::testing::ValuesIn(loadRenders()), testName);

}  // namespace
