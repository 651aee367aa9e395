#pragma once
// The runner's command line: three switches matched as whole arguments,
// wherever they stand, program path included.

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace runner {

using Arguments = std::span<const std::string>;

bool hasArgument(Arguments arguments, std::string_view name);

// The argument right after the first "--file", when there is one.
std::optional<std::string> promptFileArgument(Arguments arguments);

}  // namespace runner
