#pragma once

#include <cstddef>
#include <string_view>

namespace text::detail {

// One step of a UTF-8 walk: the code point at a byte offset and its length
// in bytes. An ill-formed sequence gives valid == false, U+FFFD and the length
// of its maximal ill-formed subpart (at least 1).
struct Step {
    char32_t codePoint;
    std::size_t length;
    bool valid;
};

Step decodeOne(std::string_view s, std::size_t offset);

}  // namespace text::detail
