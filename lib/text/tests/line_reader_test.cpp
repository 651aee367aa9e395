/*
 * Checks line splitting by writing each input to a temporary file, reading it back through its
 * descriptor and comparing the list of lines.
 */
#include "text/line_reader.h"

#include <cstdio>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// Feeds `input` through a file and collects what the reader returns.
std::vector<std::string> readAll(const std::string& input) {
    std::FILE* file = std::tmpfile();
    EXPECT_NE(file, nullptr);
    EXPECT_EQ(std::fwrite(input.data(), 1, input.size(), file), input.size());
    // The reader bypasses stdio, so buffered bytes must reach the file first and the shared offset
    // must go back to 0.
    std::fflush(file);
    ::lseek(::fileno(file), 0, SEEK_SET);
    text::LineReader reader(::fileno(file));
    std::vector<std::string> lines;
    while (auto line = reader.next()) lines.push_back(*line);
    // The reader does not close the descriptor; closing here also deletes the temporary file.
    std::fclose(file);
    return lines;
}

using Lines = std::vector<std::string>;

TEST(LineReader, SplitsAtLfAndCrLf) {
    EXPECT_EQ(readAll("a\nb\r\nc\n"), (Lines{"a", "b", "c"}));
}

TEST(LineReader, KeepsEmptyLinesAndALastLineWithoutLf) {
    EXPECT_EQ(readAll("\n\nx\n\ny"), (Lines{"", "", "x", "", "y"}));
}

TEST(LineReader, EmptyInputHasNoLines) {
    EXPECT_EQ(readAll(""), Lines{});
}

TEST(LineReader, LoneCarriageReturnsStayInTheLine) {
    // Only the one CR right before an LF is dropped, so "\r\r\n" yields "\r".
    EXPECT_EQ(readAll("a\rb\n\r\r\n"), (Lines{"a\rb", "\r"}));
}

TEST(LineReader, LongLinesCrossReadBuffers) {
    // Longer than three reads of 65536 bytes (196608), so the first line end arrives with the
    // fourth at the earliest.
    const std::string longLine(200000, 'x');
    EXPECT_EQ(readAll(longLine + "\r\n" + longLine), (Lines{longLine, longLine}));
}

}  // namespace
