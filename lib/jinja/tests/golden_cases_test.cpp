// Focused expressions and statements against renders by Jinja2 with
// Hugging Face's settings (tools/goldens/render_templates.py cases). One
// test walks the whole table; a failure names its case.

#include "golden_support.h"

namespace {

TEST(GoldenCases, EveryCaseMatchesJinja2) {
    auto cases = jinja::testing::readJson(HBK_JINJA_FIXTURES "/cases.json");
    ASSERT_GT(cases.size(), 0u);
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry["name"].get<std::string>() + ": " + entry["template"].get<std::string>());
        jinja::testing::expectGolden(entry["template"].get<std::string>(), entry["context"], entry);
    }
}

}  // namespace
