// Focused expressions and statements against renders by Jinja2 with
// Hugging Face's settings (tools/goldens/render_templates.py cases).

#include "golden_support.h"

namespace {

struct Case {
    std::string name;
    nlohmann::ordered_json entry;
};

std::vector<Case> loadCases() {
    std::vector<Case> cases;
    for (const auto& entry : jinja::testing::readJson(HBK_JINJA_FIXTURES "/cases.json"))
        cases.push_back({entry["name"].get<std::string>(), entry});
    return cases;
}

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class GoldenCase : public ::testing::TestWithParam<Case> {};

TEST_P(GoldenCase, MatchesJinja2) {
    const auto& entry = GetParam().entry;
    jinja::testing::expectGolden(entry["template"].get<std::string>(), entry["context"], entry);
}

std::string testName(const ::testing::TestParamInfo<Case>& info) {
    std::string name;
    for (char c : info.param.name) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    return name + "_" + std::to_string(info.index);
}

INSTANTIATE_TEST_SUITE_P(Jinja2, GoldenCase, ::testing::ValuesIn(loadCases()), testName);

}  // namespace
