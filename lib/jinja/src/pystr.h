#pragma once
// Python's str operations on UTF-8 text. Python counts and indexes code
// points, so everything positional works on decoded code points.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace jinja::detail::pystr {

// Invalid UTF-8 decodes to U+FFFD (template sources are not validated).
std::u32string decode(std::string_view utf8);
std::string encode(std::u32string_view codePoints);
void append(std::string& out, char32_t codePoint);
std::size_t length(std::string_view utf8);
bool isAscii(std::string_view utf8);

bool isSpace(char32_t c);       // str.isspace()
bool isPrintable(char32_t c);   // str.isprintable(), as repr() uses it
bool isAlnumOrUnderscore(char32_t c);  // the \w of Python's re

std::string upper(std::string_view s);
std::string lower(std::string_view s);
std::string title(std::string_view s);        // str.title()
std::string capitalize(std::string_view s);   // str.capitalize()
std::string swapcase(std::string_view s);

enum class Side { both, left, right };
// str.strip(chars); no chars strips white space.
std::string strip(std::string_view s, const std::optional<std::string>& chars, Side side);

// str.split(sep, maxsplit) and str.rsplit; no sep splits at runs of white space.
std::vector<std::string> split(std::string_view s, const std::optional<std::string>& sep, std::int64_t maxsplit);
std::vector<std::string> rsplit(std::string_view s, const std::optional<std::string>& sep, std::int64_t maxsplit);
std::vector<std::string> splitlines(std::string_view s, bool keepends);

// str.replace(old, new, count); count < 0 replaces all.
std::string replace(std::string_view s, std::string_view from, std::string_view to, std::int64_t count);

// str.find / rfind / count with Python's optional start and end (code point indexes).
std::int64_t find(std::string_view s, std::string_view sub, std::optional<std::int64_t> start,
                  std::optional<std::int64_t> end, bool fromRight);
std::int64_t count(std::string_view s, std::string_view sub);

bool isAll(std::string_view s, bool (*predicate)(char32_t));
bool isDigit(char32_t c);
bool isAlpha(char32_t c);
bool isAlnum(char32_t c);
bool isUpperString(std::string_view s);   // str.isupper()
bool isLowerString(std::string_view s);   // str.islower()

std::string center(std::string_view s, std::int64_t width, char32_t fill);

}  // namespace jinja::detail::pystr
