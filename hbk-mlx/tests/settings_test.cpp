/*
 * Checks how the runner's settings are made from text: first the temperature parser alone, then
 * whole settings built from a scripted environment, then the fixed texts. The parser takes a text
 * only if all of it is one number and otherwise yields 0.2. Environment tests go through
 * settingsWith, which passes a lookup in a map, so the real environment of the test process plays
 * no part.
 */
#include "settings.h"

#include <cmath>
#include <gtest/gtest.h>
#include <map>
#include <text/text.h>

namespace {

struct TemperatureCase {
    const char* text;
    float expected;
};

// PrintToString quotes and escapes the text, so cases such as "\t0.5" and "\v0.5" can be told
// apart in a report.
void PrintTo(const TemperatureCase& table, std::ostream* out) {
    *out << testing::PrintToString(std::string(table.text));
}

class TemperatureParsing : public testing::TestWithParam<TemperatureCase> {};

TEST_P(TemperatureParsing, ReadsTheWholeTextAsOneNumberOrFallsBack) {
    // The comparison is exact, with no tolerance. That works for infinities but not for NaN, which
    // equals nothing, so NaN has its own test.
    EXPECT_EQ(runner::parseTemperature(GetParam().text), GetParam().expected)
        << "text: \"" << GetParam().text << "\"";
}

// Hexadecimal is accepted: 0x1p-2 is 1 times 2 to the power -2, or 0.25. A number too large for a
// float, such as 1e50, becomes infinity and is not refused. White space on either side is enough
// for the default.
INSTANTIATE_TEST_SUITE_P(
    Table, TemperatureParsing,
    testing::Values(TemperatureCase{"0.0", 0.0f}, TemperatureCase{"0.7", 0.7f},
                    TemperatureCase{"1e-1", 0.1f}, TemperatureCase{"-0.5", -0.5f},
                    TemperatureCase{"+1.5", 1.5f}, TemperatureCase{".5", 0.5f},
                    TemperatureCase{"2.", 2.0f}, TemperatureCase{"0x1p-2", 0.25f},
                    TemperatureCase{"1e50", INFINITY}, TemperatureCase{"INFINITY", INFINITY},
                    TemperatureCase{"-Inf", -INFINITY},
                    // Refused: the default 0.2 instead.
                    TemperatureCase{"", 0.2f}, TemperatureCase{" 0.5", 0.2f},
                    TemperatureCase{"\t0.5", 0.2f}, TemperatureCase{"\n0.5", 0.2f},
                    TemperatureCase{"\v0.5", 0.2f}, TemperatureCase{"\f0.5", 0.2f},
                    TemperatureCase{"\r0.5", 0.2f}, TemperatureCase{"0.5 ", 0.2f},
                    TemperatureCase{"0,5", 0.2f}, TemperatureCase{"warm", 0.2f},
                    TemperatureCase{"0.5x", 0.2f}, TemperatureCase{"-", 0.2f},
                    TemperatureCase{"e5", 0.2f}));

TEST(TemperatureParsing, ReadsNotANumberInAnyCase) {
    EXPECT_TRUE(std::isnan(runner::parseTemperature("nan")));
    EXPECT_TRUE(std::isnan(runner::parseTemperature("NaN")));
    EXPECT_TRUE(std::isnan(runner::parseTemperature("nan(123)")));
}

// Returns a null pointer for a name that isn't in the map, as getenv does for an unset variable.
// The other pointers lead into the map, which is gone once the call is over, so the settings must
// hold their own copies of the texts.
runner::Settings settingsWith(std::map<std::string, std::string> environment) {
    return runner::settingsFromEnvironment([&](const char* name) -> const char* {
        const auto found = environment.find(name);
        return found == environment.end() ? nullptr : found->second.c_str();
    });
}

TEST(Settings, FallBackToTheDefaultsWhenNothingIsSet) {
    const runner::Settings settings = settingsWith({});
    EXPECT_EQ(settings.modelId, "mlx-community/granite-3.3-8b-instruct-8bit");
    EXPECT_EQ(settings.temperature, 0.2f);
    EXPECT_EQ(settings.systemPrompt, runner::defaultSystemPrompt);
}

TEST(Settings, TakeTheModelIdUnchangedEvenWhenEmpty) {
    // An empty model id is kept, so set-but-empty differs from unset here, unlike for the system
    // prompt below.
    EXPECT_EQ(settingsWith({{"HBK_MLX_MODEL", ""}}).modelId, "");
    EXPECT_EQ(settingsWith({{"HBK_MLX_MODEL", " a/b "}}).modelId, " a/b ");
}

TEST(Settings, EmptySystemPromptCountsAsAbsentButBlanksAreKept) {
    EXPECT_EQ(settingsWith({{"HBK_MLX_SYSTEM_PROMPT", ""}}).systemPrompt,
              runner::defaultSystemPrompt);
    // Only a length of zero means absent; blanks are not trimmed away first.
    EXPECT_EQ(settingsWith({{"HBK_MLX_SYSTEM_PROMPT", "   "}}).systemPrompt, "   ");
    EXPECT_EQ(settingsWith({{"HBK_MLX_SYSTEM_PROMPT", "Be brief."}}).systemPrompt, "Be brief.");
}

TEST(Settings, ParseTheTemperatureFromTheEnvironment) {
    EXPECT_EQ(settingsWith({{"HBK_MLX_TEMPERATURE", "0.0"}}).temperature, 0.0f);
    EXPECT_EQ(settingsWith({{"HBK_MLX_TEMPERATURE", "hot"}}).temperature, 0.2f);
}

TEST(Constants, HaveTheirExactTexts) {
    // Bytes are counted here and visible characters on the next line. The em dash takes three
    // bytes but is one character, which explains 298 against 296.
    EXPECT_EQ(runner::defaultSystemPrompt.size(), 298u);
    EXPECT_EQ(text::graphemeCount(runner::defaultSystemPrompt), 296u);
    EXPECT_NE(runner::defaultSystemPrompt.find("fence \u2014 no preamble"), std::string_view::npos);
    EXPECT_EQ(runner::defaultModelId.size(), 42u);
    // Neither marker's length includes a line feed.
    EXPECT_EQ(runner::requestEndMarker.size(), 25u);
    EXPECT_EQ(runner::responseEndMarker.size(), 26u);
}

}  // namespace
