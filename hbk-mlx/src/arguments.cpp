/*
 * Searches the arguments by exact match, so "--file=x" is not recognised; a "--file" standing last
 * has no value and gives nullopt.
 */
#include "arguments.h"

#include <algorithm>

namespace runner {

bool hasArgument(Arguments arguments, std::string_view name) {
    return std::ranges::find(arguments, name) != arguments.end();
}

std::optional<std::string> promptFileArgument(Arguments arguments) {
    const auto flag = std::ranges::find(arguments, std::string_view("--file"));
    if (flag == arguments.end() || std::next(flag) == arguments.end()) return std::nullopt;
    return *std::next(flag);
}

}  // namespace runner
