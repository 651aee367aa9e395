/*
 * Checks how switches are found among the arguments and which argument is taken as the prompt
 * file.
 */
#include "arguments.h"

#include <gtest/gtest.h>
#include <vector>

namespace {

using Args = std::vector<std::string>;

TEST(Arguments, MatchWholeArgumentsAnywhereIncludingTheProgramPath) {
    // "--chat" stands where the program path usually is and still counts. The last two are near
    // misses for "--resident": one longer, one shorter.
    const Args args{"--chat", "x", "--resident=1", "--res"};
    EXPECT_TRUE(runner::hasArgument(args, "--chat"));
    EXPECT_FALSE(runner::hasArgument(args, "--resident"));
    EXPECT_FALSE(runner::hasArgument(args, "--CHAT"));
}

struct FileCase {
    Args arguments;
    std::optional<std::string> expected;
};

void PrintTo(const FileCase& table, std::ostream* out) {
    *out << testing::PrintToString(table.arguments);
}

class PromptFile : public testing::TestWithParam<FileCase> {};

TEST_P(PromptFile, IsTheArgumentAfterTheFirstFileSwitch) {
    EXPECT_EQ(runner::promptFileArgument(GetParam().arguments), GetParam().expected);
}

// The argument after "--file" is taken even when it looks like a switch, a trailing "--file" names
// nothing, and the "--file=" form is not recognised.
INSTANTIATE_TEST_SUITE_P(
    Table, PromptFile,
    testing::Values(FileCase{{"hbk-mlx"}, std::nullopt},
                    FileCase{{"hbk-mlx", "--file", "a.txt"}, "a.txt"},
                    FileCase{{"hbk-mlx", "--file", "a.txt", "--file", "b.txt"}, "a.txt"},
                    FileCase{{"hbk-mlx", "--file"}, std::nullopt},
                    FileCase{{"hbk-mlx", "x", "--file", "--chat"}, "--chat"},
                    FileCase{{"hbk-mlx", "--file=a.txt"}, std::nullopt}));

}  // namespace
