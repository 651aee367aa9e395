/*
 * Checks trimming, grapheme counting and number formatting. The first two are driven by tables
 * whose first column becomes the test name, so it must be unique and made of letters and digits.
 * Inputs are spelled as UTF-8 bytes in hex escapes. An escape takes in every hex digit that
 * follows, so the text after one must not start with a digit or a letter from a to f.
 */
#include "text/text.h"

#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <stdlib.h>
#include <gtest/gtest.h>

namespace {

struct TrimCase {
    const char* name;
    std::string input;
    std::string trimmed;
};

class Trim : public ::testing::TestWithParam<TrimCase> {};

TEST_P(Trim, RemovesUnicodeWhiteSpaceAtBothEnds) {
    EXPECT_EQ(text::trimWhiteSpace(GetParam().input), GetParam().trimmed);
}

// The cases cover two-byte spaces (U+0085, U+00A0) and three-byte ones (U+2028, U+2029, U+3000,
// U+2003). U+200B lacks the White_Space property and stays, as does the invalid byte FF.
INSTANTIATE_TEST_SUITE_P(
    Table, Trim,
    ::testing::Values(
        TrimCase{"Empty", "", ""},
        TrimCase{"AsciiBlanks", " \t\n\v\f\rhi \r\n", "hi"},
        TrimCase{"NextLine", "\xC2\x85hi\xC2\x85", "hi"},
        TrimCase{"NoBreakSpace", "\xC2\xA0hi\xC2\xA0", "hi"},
        TrimCase{"LineAndParagraphSeparators", "\xE2\x80\xA8hi\xE2\x80\xA9", "hi"},
        TrimCase{"IdeographicAndEmSpace", "\xE3\x80\x80\xE2\x80\x83hi", "hi"},
        TrimCase{"InnerSpaceKept", "  a b  ", "a b"},
        TrimCase{"ZeroWidthSpaceIsNotWhiteSpace", "\xE2\x80\x8Bhi", "\xE2\x80\x8Bhi"},
        TrimCase{"OnlyWhiteSpace", " \xC2\xA0\n\xE2\x80\xA8", ""},
        TrimCase{"IllFormedBytesAreContent", " \xFF ", "\xFF"}),
    [](const auto& info) { return std::string(info.param.name); });

struct GraphemeCase {
    const char* name;
    std::string input;
    std::size_t count;
};

class Graphemes : public ::testing::TestWithParam<GraphemeCase> {};

TEST_P(Graphemes, CountsUserPerceivedCharacters) {
    EXPECT_EQ(text::graphemeCount(GetParam().input), GetParam().count);
}

// Clusters can span several code points: "cafe", U+0301 and "s" are 6 code points but 5 clusters,
// three emoji joined by U+200D are one, and four regional indicators pair up into two flags.
INSTANTIATE_TEST_SUITE_P(
    Table, Graphemes,
    ::testing::Values(
        GraphemeCase{"Empty", "", 0},
        GraphemeCase{"Ascii", "hello", 5},
        GraphemeCase{"CombiningAccent", "cafe\xCC\x81s", 5},
        GraphemeCase{"PrecomposedAccent", "caf\xC3\xA9", 4},
        GraphemeCase{"ZwjFamily", "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7", 1},
        GraphemeCase{"SkinTone", "\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD!", 2},
        GraphemeCase{"TwoFlags", "\xF0\x9F\x87\xAB\xF0\x9F\x87\xB7\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA", 2},
        GraphemeCase{"CrLfIsOne", "a\r\nb", 3},
        GraphemeCase{"HangulJamo", "\xE1\x84\x80\xE1\x85\xA1\xE1\x86\xA8", 1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FormatFixed2, RoundsToTwoDecimals) {
    EXPECT_EQ(text::formatFixed2(3.14159), "3.14");
    EXPECT_EQ(text::formatFixed2(0.0), "0.00");
    // Rounding carries into the integer part.
    EXPECT_EQ(text::formatFixed2(2.999), "3.00");
    EXPECT_EQ(text::formatFixed2(12345.678), "12345.68");
}

TEST(FormatFixed2, IgnoresADecimalCommaLocale) {
    // Compile a German locale into a private folder, so that the test does
    // not depend on which locales the machine has generated.
    char folder[] = "/tmp/hbk-locale-XXXXXX";
    // mkdtemp() replaces the X's in place, which is why the path is a writable array.
    ASSERT_NE(::mkdtemp(folder), nullptr);
    const std::string command = std::string("localedef -i de_DE -f UTF-8 ") + folder +
                                "/de_DE.UTF-8 >/dev/null 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0);
    ::setenv("LOCPATH", folder, 1);
    // LOCPATH has to be set by now, because glibc looks there for the locale files.
    ASSERT_NE(std::setlocale(LC_ALL, "de_DE.UTF-8"), nullptr);
    // Proves that the comma is in force; without it the check below would pass under any locale.
    ASSERT_STREQ(std::localeconv()->decimal_point, ",");

    EXPECT_EQ(text::formatFixed2(3.14159), "3.14");

    // The locale belongs to the whole process, so it is put back for the tests that run later.
    std::setlocale(LC_ALL, "C");
    ::unsetenv("LOCPATH");
    std::filesystem::remove_all(folder);
}

}  // namespace
