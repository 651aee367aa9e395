/*
 * Runs the UTF-8 functions over a table of well-formed and ill-formed byte strings, then over a
 * round trip of code points. For each table row, strict validation and decoding must agree with
 * one flag, and repair must give exact bytes.
 */
#include "text/text.h"

#include <gtest/gtest.h>

namespace {

struct Utf8Case {
    const char* name;
    std::string bytes;
    bool valid;
    std::string repaired;
};

const std::string kFFFD = "\xEF\xBF\xBD";

class Utf8Validity : public ::testing::TestWithParam<Utf8Case> {};

// Valid rows expect repair to return the input unchanged; the last check demands that repaired
// output is itself valid.
TEST_P(Utf8Validity, StrictDecodingAndRepair) {
    const Utf8Case& c = GetParam();
    EXPECT_EQ(text::isValidUtf8(c.bytes), c.valid);
    EXPECT_EQ(text::decodeUtf8(c.bytes).has_value(), c.valid);
    EXPECT_EQ(text::repairUtf8(c.bytes), c.repaired);
    EXPECT_TRUE(text::isValidUtf8(text::repairUtf8(c.bytes)));
}

// The number of replacements matters: the cut-off E2 80 is a possible start of a character and
// yields one, while in ED A0 80 the A0 cannot follow ED, so each byte yields its own. Literals
// such as "\xAF" "b" are split because a hex escape would take the b as another digit.
INSTANTIATE_TEST_SUITE_P(
    Table, Utf8Validity,
    ::testing::Values(
        Utf8Case{"Empty", "", true, ""},
        Utf8Case{"Ascii", "hello", true, "hello"},
        Utf8Case{"TwoThreeFourByte", "\xC3\xA9\xE2\x80\x94\xF0\x9F\x98\x80", true,
                 "\xC3\xA9\xE2\x80\x94\xF0\x9F\x98\x80"},
        Utf8Case{"LargestScalar", "\xF4\x8F\xBF\xBF", true, "\xF4\x8F\xBF\xBF"},
        Utf8Case{"OverlongSlash", "a\xC0\xAF" "b", false, "a" + kFFFD + kFFFD + "b"},
        Utf8Case{"OverlongThreeByte", "\xE0\x80\xAF", false, kFFFD + kFFFD + kFFFD},
        Utf8Case{"TruncatedAtEnd", "ab\xE2\x80", false, "ab" + kFFFD},
        Utf8Case{"TruncatedThenAscii", "\xF0\x9F\x98" "x", false, kFFFD + "x"},
        Utf8Case{"LoneHighSurrogate", "\xED\xA0\x80", false, kFFFD + kFFFD + kFFFD},
        Utf8Case{"LoneLowSurrogate", "x\xED\xBF\xBF", false, "x" + kFFFD + kFFFD + kFFFD},
        Utf8Case{"AboveUnicode", "\xF4\x90\x80\x80", false, kFFFD + kFFFD + kFFFD + kFFFD},
        Utf8Case{"StrayContinuation", "\x80" "a", false, kFFFD + "a"},
        Utf8Case{"InvalidLeadFF", "\xFF", false, kFFFD}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Utf8, EncodeRoundTripsEveryPlane) {
    const std::u32string points = {U'A', U'\u00E9', U'\u2014', U'\uFFFD', U'\U0001F600', U'\U0010FFFF'};
    const std::string encoded = text::encodeUtf8(points);
    auto decoded = text::decodeUtf8(encoded);
    // ASSERT ends the test here, so an empty optional is not dereferenced below.
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(*decoded, points);
}

}  // namespace
