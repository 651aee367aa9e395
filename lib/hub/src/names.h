#pragma once
// Checks on names that become paths or URLs: repository parts, commit ids,
// ETags, revisions and file paths, whether typed by a user or sent by a server.

#include <string>
#include <string_view>

namespace hub::detail {

bool isCommitHash(std::string_view text);         // exactly 40 lower-case hex digits
bool isSafeEtag(std::string_view text);           // one path component of [A-Za-z0-9._-]
bool isSafeRelativePath(std::string_view text);   // "a/b.c": no "..", ".", empty, absolute, "\\" or control parts
bool isSha256(std::string_view text);             // exactly 64 lower-case hex digits

// The ETag header value without a weak prefix and quotes.
std::string normalizeEtag(std::string_view header);

// Percent-encodes everything but unreserved characters (and "/" when kept).
std::string percentEncode(std::string_view text, bool keepSlash);

}  // namespace hub::detail
