#pragma once
// The Unicode operations of the pipeline, done with ICU.

#include <string>
#include <string_view>

namespace tokenizers::detail {

enum class NormalForm { nfc, nfkc, nfd, nfkd };

std::string normalizeUnicode(std::string_view utf8, NormalForm form);

// Each character replaced by its full lowercase mapping, without context
// (as Rust's char::to_lowercase does).
std::string lowercase(std::string_view utf8);

// Rust's regex \w: Alphabetic, marks, decimal digits, connector punctuation, joiners.
bool isRustWordCharacter(char32_t c);

}  // namespace tokenizers::detail
