#pragma once
// The {"String": ...} / {"Regex": ...} patterns of Split, Replace and the
// Replace decoder.

#include <string>
#include <string_view>
#include <vector>

#include "json_field.h"
#include "regex.h"

namespace tokenizers::detail {

Regex patternFrom(const Field& pattern);

// `text` with every match of `regex` replaced by `content`.
std::string replaceAll(const Regex& regex, std::string_view text, std::string_view content);

}  // namespace tokenizers::detail
