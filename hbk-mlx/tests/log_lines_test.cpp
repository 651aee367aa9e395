/*
 * Fixes the exact wording of the log lines, including the ellipsis and dash characters, and the
 * way answers are counted in them. Callers that read standard error see these texts, so a change
 * of wording has to be made here too.
 */
#include "log_lines.h"

#include <gtest/gtest.h>

namespace {

using runner::ServeMode;

TEST(LogLines, OneShotTexts) {
    EXPECT_EQ(runner::emptyPromptLine(), "hbk-mlx: empty prompt");
    EXPECT_EQ(runner::oneShotLoadingLine("a/b"), "hbk-mlx: loading a/b \u2026");
    // Seconds are shown with two decimals, so 12.345 is expected as 12.35.
    EXPECT_EQ(runner::oneShotDoneLine("hello", 12.345), "hbk-mlx: done (5 chars) in 12.35s");
}

TEST(LogLines, ServeTexts) {
    EXPECT_EQ(runner::serveLoadingLine(ServeMode::chat, "a/b"),
              "hbk-mlx: chat mode \u2014 loading a/b \u2026");
    EXPECT_EQ(runner::serveReadyLine(3.14159),
              "hbk-mlx: model resident, ready for requests (load took 3.14s)");
    // A very short time keeps both decimals: 0.004 becomes 0.00.
    EXPECT_EQ(runner::requestDoneLine(ServeMode::resident, "ok", 0.004),
              "hbk-mlx: resident request done (2 chars) in 0.00s");
    EXPECT_EQ(runner::requestFailedLine(ServeMode::chat, "no template"),
              "hbk-mlx: chat request failed: no template");
    EXPECT_EQ(runner::stdinClosedLine(ServeMode::resident),
              "hbk-mlx: resident mode \u2014 stdin closed, shutting down");
}

struct LengthCase {
    const char* answer;
    std::size_t characters;
};

// Converting to std::string makes a failure show the text without the address of the pointer.
void PrintTo(const LengthCase& table, std::ostream* out) {
    *out << testing::PrintToString(std::string(table.answer));
}

class AnswerLength : public testing::TestWithParam<LengthCase> {};

TEST_P(AnswerLength, CountsUserPerceivedCharacters) {
    EXPECT_EQ(runner::answerLength(GetParam().answer), GetParam().characters);
}

// The counts are neither bytes nor code points: "cafe" with its combining accent is 6 bytes and 5
// code points but 4 characters, and the joined emoji is 3 code points but 1 character.
INSTANTIATE_TEST_SUITE_P(
    Table, AnswerLength,
    testing::Values(LengthCase{"", 0},
                    LengthCase{"cafe\u0301", 4},           // e + combining acute
                    LengthCase{"he\u0301llo", 5},          // five letters, one accented
                    LengthCase{"a\r\nb", 3},               // CR LF is one character
                    LengthCase{"\U0001F469\u200D\U0001F4BB", 1},  // ZWJ sequence
                    LengthCase{"\U0001F1E9\U0001F1EA", 1}));       // flag

// The same count must reach the finished line: 6 code points here, reported as 5 chars.
TEST(LogLines, DoneLineCountsACombiningAccentAsPartOfItsLetter) {
    EXPECT_EQ(runner::oneShotDoneLine("he\u0301llo", 0.5), "hbk-mlx: done (5 chars) in 0.50s");
}

}  // namespace
