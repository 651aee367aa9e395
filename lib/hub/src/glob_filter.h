#pragma once

#include <string>
#include <vector>

namespace hub::detail {

// fnmatch-style matching as the standard client filters repository files:
// "*" also crosses "/", a pattern ending in "/" means everything below it, and
// no patterns at all means every file.
bool matchesAnyPattern(const std::string& path, const std::vector<std::string>& patterns);

// A pattern without wildcards names one file exactly.
bool isLiteralPattern(const std::string& pattern);

}  // namespace hub::detail
