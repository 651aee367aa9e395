#pragma once
// Unicode helpers shared by the runner's libraries. All text is UTF-8 in
// std::string; code points are char32_t.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace text {

// Strict UTF-8 decoding: no overlong forms, no surrogates (U+D800..U+DFFF),
// nothing above U+10FFFF, no truncated sequences. Returns nothing on invalid input.
std::optional<std::u32string> decodeUtf8(std::string_view bytes);
bool isValidUtf8(std::string_view bytes);

// The input with every ill-formed part replaced by U+FFFD, one replacement
// per maximal ill-formed subpart (the Unicode recommended practice).
std::string repairUtf8(std::string_view bytes);

// Appends the UTF-8 form of `codePoint` (which must be a scalar value).
void appendUtf8(std::string& out, char32_t codePoint);
std::string encodeUtf8(std::u32string_view codePoints);

// True for the characters of the Unicode White_Space property.
bool isWhiteSpace(char32_t codePoint);

// `utf8` without White_Space characters at either end. Expects valid UTF-8.
std::string_view trimWhiteSpace(std::string_view utf8);

// Number of extended grapheme clusters (user-perceived characters).
std::size_t graphemeCount(std::string_view utf8);

// printf("%.2f") with "." as the decimal point whatever the locale.
std::string formatFixed2(double value);

}  // namespace text
