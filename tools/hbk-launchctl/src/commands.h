#pragma once

#include <iosfwd>
#include <string>
#include <vector>

#include "domain.h"

namespace launchctl {

// Runs one launchctl command (the arguments after the program name) against
// the domain, writing what launchctl would print, and returns its exit status.
int runCommand(Domain& domain, const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace launchctl
