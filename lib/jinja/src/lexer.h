#pragma once
// Splits a template into text and the tokens inside its tags, applying
// Hugging Face's whitespace settings (trim_blocks, lstrip_blocks) and the
// "-" / "+" markers.

#include <string>
#include <string_view>
#include <vector>

namespace jinja::detail {

struct Token {
    enum class Type { text, printBegin, printEnd, blockBegin, blockEnd, name, string, integer, floating, op, end };
    Type type;
    std::string value;   // text, name, decoded string literal, number literal or operator
    int line;
};

// Throws Error(syntax) for unterminated tags, strings and comments and
// characters that cannot start a token.
std::vector<Token> tokenize(std::string_view source);

}  // namespace jinja::detail
