/*
 * Checks and rewrites strings that become cache paths or URL parts. The checks work on bytes,
 * leave the text as it is and reject empty input. normalizeEtag and percentEncode rewrite without
 * checking, so an ETag header has to be normalised before isSafeEtag, which refuses quotes.
 */
#include "names.h"

#include <algorithm>

namespace hub::detail {
namespace {

bool isLowerHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

bool isAsciiAlnum(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool isLowerHexOfLength(std::string_view text, std::size_t length) {
    return text.size() == length && std::all_of(text.begin(), text.end(), isLowerHex);
}

}  // namespace

bool isCommitHash(std::string_view text) { return isLowerHexOfLength(text, 40); }

bool isSha256(std::string_view text) { return isLowerHexOfLength(text, 64); }

bool isSafeEtag(std::string_view text) {
    // Barring a leading dot rules out "." and "..", and the allowed set below has no slash, so the
    // text stays one path component.
    if (text.empty() || text.size() > 128 || text.front() == '.') return false;
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return isAsciiAlnum(c) || c == '.' || c == '_' || c == '-'; });
}

bool isSafeRelativePath(std::string_view text) {
    if (text.empty() || text.size() > 1024) return false;
    std::size_t start = 0;
    while (true) {
        const std::size_t slash = text.find('/', start);
        const std::string_view part = text.substr(start, slash == std::string_view::npos ? text.npos : slash - start);
        // An empty part stands for a leading, trailing or doubled slash: "/a", "a/" and "a//b" all
        // fail here.
        if (part.empty() || part == "." || part == "..") return false;
        for (char c : part) {
            // Unsigned, so that UTF-8 bytes from 0x80 up pass; as negative chars they would count
            // as control characters.
            const auto byte = static_cast<unsigned char>(c);
            if (byte < 0x20 || byte == 0x7f || c == '\\') return false;
        }
        if (slash == std::string_view::npos) return true;
        start = slash + 1;
    }
}

std::string normalizeEtag(std::string_view header) {
    if (header.starts_with("W/")) header.remove_prefix(2);
    // The size test keeps a lone quote from serving as both ends.
    if (header.size() >= 2 && header.front() == '"' && header.back() == '"') {
        header = header.substr(1, header.size() - 2);
    }
    return std::string(header);
}

std::string percentEncode(std::string_view text, bool keepSlash) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string encoded;
    for (char c : text) {
        if (isAsciiAlnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || (keepSlash && c == '/')) {
            encoded += c;
        } else {
            const auto byte = static_cast<unsigned char>(c);
            encoded += '%';
            // Byte 0xC3 gives digits 12 and 3, hence "%C3".
            encoded += hex[byte >> 4];
            encoded += hex[byte & 15];
        }
    }
    return encoded;
}

}  // namespace hub::detail
