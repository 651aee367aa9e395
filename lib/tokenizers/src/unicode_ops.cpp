/*
 * Converts UTF-8 text through ICU: normalization to a chosen form, lowercasing one character at a
 * time, and a test for word characters. Both string functions take a quick route for ASCII, either
 * for the whole input or for each character, and go through UTF-16 only for the rest. Input that
 * needs no change, or cannot be decoded for lowercasing, comes back as a copy of its own bytes.
 * ICU failures in normalization are thrown as std::runtime_error, while a failed lowercase mapping
 * keeps the character as it was.
 */
#include "unicode_ops.h"

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/ustring.h>

#include <algorithm>
#include <stdexcept>

#include "text/text.h"

namespace tokenizers::detail {

namespace {

// The cast matters where char is signed: byte 0xC3 would be negative there and pass as less than
// 0x80. Empty text counts as ASCII.
bool isAscii(std::string_view utf8) {
    return std::all_of(utf8.begin(), utf8.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

const icu::Normalizer2& normalizerFor(NormalForm form) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* normalizer = nullptr;
    switch (form) {
    case NormalForm::nfc: normalizer = icu::Normalizer2::getNFCInstance(status); break;
    case NormalForm::nfkc: normalizer = icu::Normalizer2::getNFKCInstance(status); break;
    case NormalForm::nfd: normalizer = icu::Normalizer2::getNFDInstance(status); break;
    case NormalForm::nfkd: normalizer = icu::Normalizer2::getNFKDInstance(status); break;
    }
    if (U_FAILURE(status) || !normalizer) throw std::runtime_error("ICU normalization data is unavailable");
    return *normalizer;
}

}  // namespace

std::string normalizeUnicode(std::string_view utf8, NormalForm form) {
    // ASCII is the same in all four forms, so this skips the ICU data and both conversions.
    if (isAscii(utf8)) return std::string(utf8);
    const icu::Normalizer2& normalizer = normalizerFor(form);
    UErrorCode status = U_ZERO_ERROR;
    icu::UnicodeString source = icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size())));
    if (normalizer.isNormalized(source, status) && U_SUCCESS(status)) return std::string(utf8);
    // ICU calls return at once when handed a failure status, so an error from the check above must
    // not reach normalize.
    status = U_ZERO_ERROR;
    icu::UnicodeString result = normalizer.normalize(source, status);
    if (U_FAILURE(status)) throw std::runtime_error("Unicode normalization failed");
    std::string out;
    result.toUTF8String(out);
    return out;
}

std::string lowercase(std::string_view utf8) {
    std::string out;
    out.reserve(utf8.size());
    auto decoded = text::decodeUtf8(utf8);
    if (!decoded) return std::string(utf8);
    for (char32_t c : *decoded) {
        if (c < 0x80) {
            out += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
            continue;
        }
        // Characters above U+FFFF take a surrogate pair in UTF-16, hence two units.
        UChar source[2];
        int32_t sourceLength = 0;
        U16_APPEND_UNSAFE(source, sourceLength, static_cast<UChar32>(c));
        UChar lowered[8];
        UErrorCode status = U_ZERO_ERROR;
        // Passing a single character keeps its neighbours from mattering: the capital sigma ending
        // a word becomes σ, not the final form ς.
        int32_t length = u_strToLower(lowered, 8, source, sourceLength, "", &status);
        if (U_FAILURE(status)) {
            text::appendUtf8(out, c);
            continue;
        }
        icu::UnicodeString(lowered, length).toUTF8String(out);
    }
    return out;
}

bool isRustWordCharacter(char32_t c) {
    auto cp = static_cast<UChar32>(c);
    // The joiners U+200C and U+200D are not Alphabetic and have none of the categories below, so
    // they need their own test.
    if (u_hasBinaryProperty(cp, UCHAR_ALPHABETIC) || u_hasBinaryProperty(cp, UCHAR_JOIN_CONTROL)) return true;
    int8_t category = u_charType(cp);
    return category == U_NON_SPACING_MARK || category == U_ENCLOSING_MARK || category == U_COMBINING_SPACING_MARK ||
           category == U_DECIMAL_DIGIT_NUMBER || category == U_CONNECTOR_PUNCTUATION;
}

}  // namespace tokenizers::detail
