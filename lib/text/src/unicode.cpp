/*
 * Implements the text helpers that need Unicode character data, which ICU supplies, and a number
 * format that ignores the locale. Trimming walks the bytes with the shared UTF-8 decoder, while
 * grapheme counting leaves the walk to an ICU break iterator.
 */
#include "text/text.h"
#include "utf8_step.h"

#include <charconv>
#include <memory>

#include <unicode/ubrk.h>
#include <unicode/uchar.h>
#include <unicode/utext.h>

namespace text {

bool isWhiteSpace(char32_t codePoint) {
    return u_hasBinaryProperty(static_cast<UChar32>(codePoint), UCHAR_WHITE_SPACE);
}

std::string_view trimWhiteSpace(std::string_view utf8) {
    // Ill-formed bytes count as content, never as white space.
    std::size_t begin = utf8.size();
    // begin == size means no content seen yet; end is one past the last content. For "  a b  "
    // they finish as 2 and 5, so the inner space stays.
    std::size_t end = 0;
    for (std::size_t i = 0; i < utf8.size();) {
        const detail::Step step = detail::decodeOne(utf8, i);
        if (!step.valid || !isWhiteSpace(step.codePoint)) {
            if (begin == utf8.size()) begin = i;
            end = i + step.length;
        }
        i += step.length;
    }
    if (begin >= end) return utf8.substr(0, 0);
    // A view into the caller's bytes, valid only as long as they are.
    return utf8.substr(begin, end - begin);
}

std::size_t graphemeCount(std::string_view utf8) {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<UText, decltype(&utext_close)> ut(
        utext_openUTF8(nullptr, utf8.data(), static_cast<int64_t>(utf8.size()), &status),
        utext_close);
    std::unique_ptr<UBreakIterator, decltype(&ubrk_close)> it(
        ubrk_open(UBRK_CHARACTER, "", nullptr, 0, &status), ubrk_close);
    // One check covers both opens, since ICU calls do nothing once status holds a failure. A
    // failure counts as 0.
    if (U_FAILURE(status)) return 0;
    ubrk_setUText(it.get(), ut.get(), &status);
    if (U_FAILURE(status)) return 0;
    std::size_t count = 0;
    ubrk_first(it.get());
    while (ubrk_next(it.get()) != UBRK_DONE) ++count;
    // Each boundary after the start closes one cluster: "a\r\nb" has them at 1, 3 and 4, giving 3.
    return count;
}

std::string formatFixed2(double value) {
    // std::to_chars never consults the locale, unlike printf.
    char buffer[400];  // enough for the largest double in fixed notation
    // At most a sign, 309 digits, the point and 2 decimals, 313 characters, so the buffer cannot
    // run out.
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value,
                                      std::chars_format::fixed, 2);
    return std::string(buffer, result.ptr);
}

}  // namespace text
