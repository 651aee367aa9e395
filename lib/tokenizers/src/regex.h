#pragma once
// Compiled PCRE2 patterns (UTF, Unicode properties, JIT) that behave like the
// regex engines of the Hugging Face library: Oniguruma for the patterns found
// in tokenizer.json, Rust's regex crate for its built-in patterns.

#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "pieces.h"

namespace tokenizers::detail {

enum class RegexDialect {
    oniguruma,  // \s is White_Space, \w is letters, marks, numbers and connectors
    rust,       // \s is White_Space, \w is Alphabetic, marks, decimal digits, connectors, joiners
};

class RegexError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class Regex {
public:
    Regex(std::string_view pattern, RegexDialect dialect);  // throws RegexError
    static Regex literal(std::string_view text);
    ~Regex();
    Regex(Regex&&) noexcept;
    Regex& operator=(Regex&&) noexcept;

    // Fills `spans` with the matches in `text` and the gaps between them,
    // covering `text` (a single gap when nothing matches). An empty match
    // right after the previous match is skipped, as Oniguruma's iterator does.
    // `text` must be valid UTF-8.
    void findSpans(std::string_view text, std::vector<Span>& spans) const;

private:
    struct Compiled;
    std::unique_ptr<Compiled> compiled_;
};

// The pattern with \s \S \w \W \d \D rewritten as the dialect defines them.
std::string translateClasses(std::string_view pattern, RegexDialect dialect);

}  // namespace tokenizers::detail
