#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace launchctl {

// What a LaunchAgent property list asks of launchd, as far as this stand-in
// carries it out.
struct JobDefinition {
    std::string label;
    std::vector<std::string> programArguments;  // the first names the program
    bool runAtLoad = false;
    bool keepAlive = false;
    int throttleIntervalSeconds = 10;           // launchd's default
    std::vector<std::pair<std::string, std::string>> environment;  // in file order
    std::string workingDirectory;
    std::string standardOutPath;
    std::string standardErrorPath;
    std::string processType;
};

// Reads an XML property list. Returns nothing for anything launchd would
// refuse to load: malformed XML, a root that is not a dictionary, no Label,
// neither Program nor ProgramArguments.
std::optional<JobDefinition> parseJobDefinition(const std::string& xml);

}  // namespace launchctl
