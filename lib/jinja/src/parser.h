#pragma once

#include <string_view>

#include "ast.h"

namespace jinja::detail {

// Parses a whole template; throws Error(syntax) with the line of the fault.
Body parseTemplate(std::string_view source);

}  // namespace jinja::detail
