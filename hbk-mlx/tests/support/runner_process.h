#pragma once
// Runs the runner executable as a child process with a given environment and
// standard input, and collects what it leaves behind.

#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace runner::testing {

struct ProcessResult {
    int exitStatus = -1;           // -1 when the child did not exit normally
    std::string output;            // standard output
    std::string error;             // standard error
    bool inputUntouched = false;   // the child read nothing of its standard input
};

struct ProcessRun {
    std::filesystem::path program;
    std::vector<std::string> arguments;             // after the program path
    std::map<std::string, std::string> environment; // the child's whole environment
    std::string input;
    std::filesystem::path workingFolder;            // empty: the test's own
};

ProcessResult runProcess(const ProcessRun& run);

// A folder under /tmp removed with everything in it at the end of its scope.
class TemporaryFolder {
public:
    TemporaryFolder();
    ~TemporaryFolder();
    TemporaryFolder(const TemporaryFolder&) = delete;
    TemporaryFolder& operator=(const TemporaryFolder&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path write(const std::string& name, std::string_view contents) const;

private:
    std::filesystem::path path_;
};

// The lines of `text`, without their line feeds.
std::vector<std::string> splitLines(const std::string& text);

}  // namespace runner::testing
