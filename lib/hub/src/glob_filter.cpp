/*
 * Selects repository files by shell-style patterns through fnmatch, and tells plain file names
 * from patterns.
 */
#include "glob_filter.h"

#include <fnmatch.h>

#include <algorithm>

namespace hub::detail {

bool matchesAnyPattern(const std::string& path, const std::vector<std::string>& patterns) {
    if (patterns.empty()) return true;
    return std::any_of(patterns.begin(), patterns.end(), [&](std::string pattern) {
        if (pattern.ends_with('/')) pattern += '*';
        // Without FNM_PATHNAME a star also crosses slashes: "*.json" matches "a/b.json".
        return fnmatch(pattern.c_str(), path.c_str(), FNM_NOESCAPE) == 0;
    });
}

bool isLiteralPattern(const std::string& pattern) {
    return !pattern.empty() && !pattern.ends_with('/') && pattern.find_first_of("*?[") == std::string::npos;
}

}  // namespace hub::detail
