/*
 * Converts between UTF-8 bytes and code points. Decoding, validation and repair share one loop: a
 * single-step decoder reports a code point or an ill-formed part, and the caller advances by the
 * reported length. They differ only in their reaction to a bad step: give up, or write a
 * replacement. That length is at least 1, so the loops always end.
 */
#include "text/text.h"
#include "utf8_step.h"

#include <cstdint>

namespace text::detail {

// Follows Table 3-7 of the Unicode standard, which defines exactly which
// second bytes may follow each lead byte.
Step decodeOne(std::string_view s, std::size_t i) {
    // Requires i < s.size(). The cast matters because char may be signed, which would make bytes
    // from 0x80 up compare as negative.
    const auto byte = [&](std::size_t k) { return static_cast<std::uint8_t>(s[k]); };
    const std::uint8_t b0 = byte(i);
    if (b0 < 0x80) return {b0, 1, true};

    std::size_t need;
    char32_t cp;
    std::uint8_t lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 1; cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 2; cp = b0 & 0x0F;
        // These four limits shut out overlong forms (E0, F0), surrogates (ED) and values above
        // U+10FFFF (F4).
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 3; cp = b0 & 0x07;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        // A stray continuation byte, C0, C1 or F5 and above can start no sequence.
        return {0xFFFD, 1, false};
    }
    for (std::size_t k = 1; k <= need; ++k) {
        if (i + k >= s.size()) return {0xFFFD, k, false};
        const std::uint8_t b = byte(i + k);
        const std::uint8_t min = (k == 1) ? lo : 0x80;
        const std::uint8_t max = (k == 1) ? hi : 0xBF;
        // The length k leaves out the offending byte, which may start a character itself: E2 82 41
        // gives a bad part of 2 bytes, then "A".
        if (b < min || b > max) return {0xFFFD, k, false};
        // Each continuation byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
        cp = (cp << 6) | (b & 0x3F);
    }
    return {cp, need + 1, true};
}

}  // namespace text::detail

namespace text {

using detail::decodeOne;
using detail::Step;

std::optional<std::u32string> decodeUtf8(std::string_view bytes) {
    std::u32string out;
    // An upper bound, as each code point takes at least one byte.
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        const Step step = decodeOne(bytes, i);
        if (!step.valid) return std::nullopt;
        out.push_back(step.codePoint);
        i += step.length;
    }
    return out;
}

bool isValidUtf8(std::string_view bytes) {
    for (std::size_t i = 0; i < bytes.size();) {
        const Step step = decodeOne(bytes, i);
        if (!step.valid) return false;
        i += step.length;
    }
    return true;
}

std::string repairUtf8(std::string_view bytes) {
    std::string out;
    // Only a first estimate: a single bad byte grows to the three bytes of U+FFFD, so "a\xFF"
    // becomes 4 bytes.
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        const Step step = decodeOne(bytes, i);
        if (step.valid)
            out.append(bytes.substr(i, step.length));
        else
            appendUtf8(out, 0xFFFD);
        i += step.length;
    }
    return out;
}

// The size of the value picks 1 to 4 bytes; the lead byte takes the top bits and each further byte
// six more. U+00E9 gives C3 A9, U+1F44D gives F0 9F 91 8D. Surrogates are not rejected here.
void appendUtf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

std::string encodeUtf8(std::u32string_view codePoints) {
    std::string out;
    out.reserve(codePoints.size());
    for (char32_t cp : codePoints) appendUtf8(out, cp);
    return out;
}

}  // namespace text
