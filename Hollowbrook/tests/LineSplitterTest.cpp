/*
 * Feeds byte chunks to a LineSplitter and compares the lines its callback receives with the
 * expected ones, covering line ends, empty lines, characters cut between chunks and bytes that are
 * not valid UTF-8.
 */
#include "LineSplitter.h"

#include <QStringList>
#include <gtest/gtest.h>

struct SplitCase {
    const char *name;
    // A border may fall inside a character or between CR and LF: "b\r" followed by "\n" must still
    // give "b".
    std::vector<QByteArray> chunks;
    QStringList lines;
};

// Test names, not bytes, in the output.
[[maybe_unused]] void PrintTo(const SplitCase &c, std::ostream *os)
{
    *os << c.name;
}


class LineSplitting : public ::testing::TestWithParam<SplitCase> {};

TEST_P(LineSplitting, DeliversWholeLines)
{
    QStringList lines;
    LineSplitter splitter([&](const QString &line) { lines << line; });
    for (const QByteArray &chunk : GetParam().chunks)
        splitter.feed(chunk);
    // Ends the input, so that a rest without a line feed still comes out: "a\nb" gives "b" as its
    // last line, and a lone \xC3 becomes U+FFFD.
    splitter.finish();
    EXPECT_EQ(lines, GetParam().lines);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LineSplitting,
    ::testing::Values(
        SplitCase{"oneLine", {"hello\n"}, {"hello"}},
        SplitCase{"lineAcrossChunks", {"hel", "lo\nwor", "ld\n"}, {"hello", "world"}},
        SplitCase{"lastLineWithoutFeed", {"a\nb"}, {"a", "b"}},
        SplitCase{"emptyLinesKept", {"a\n\n\nb\n"}, {"a", "", "", "b"}},
        SplitCase{"crlf", {"a\r\nb\r", "\n"}, {"a", "b"}},
        SplitCase{"loneCrKept", {"a\rb\n"}, {"a\rb"}},
        SplitCase{"twoByteSplit", {"caf\xC3", "\xA9\n"}, {"caf\u00E9"}},
        SplitCase{"threeByteSplitTwice", {"\xE2", "\x80", "\x94\n"}, {"\u2014"}},
        SplitCase{"fourByteSplit", {"\xF0\x9F", "\x98\x80\n"}, {QString::fromUtf8("\xF0\x9F\x98\x80")}},
        SplitCase{"invalidByteReplaced", {"a\xFF" "b\n"}, {"a\uFFFDb"}},
        SplitCase{"truncatedAtEnd", {"end \xC3"}, {"end \uFFFD"}},
        SplitCase{"nothing", {}, {}},
        SplitCase{"onlyFeed", {"\n"}, {""}}),
    [](const auto &info) { return std::string(info.param.name); });
