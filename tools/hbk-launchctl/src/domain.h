#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

#include "job_definition.h"

namespace launchctl {

// What the supervisor of a loaded job last reported.
struct JobStatus {
    pid_t supervisorPid = 0;
    pid_t pid = 0;          // the running program, 0 when none
    int runs = 0;
    std::optional<int> lastExitStatus;
};

// The user's launchd domain "gui/<uid>", kept as files in a state folder:
//   jobs/<label>.plist    copy of each loaded property list
//   jobs/<label>.source   the path it was bootstrapped from
//   jobs/<label>.status   the supervisor's report (JobStatus)
//   overrides             "<label> enabled|disabled" lines, kept across bootouts
//   lock                  serialises every command
class Domain {
public:
    Domain(std::filesystem::path stateFolder, uid_t uid);

    // The domain's own name, "gui/<uid>".
    const std::string& name() const { return name_; }
    const std::filesystem::path& folder() const { return folder_; }

    // Takes the domain's lock for the life of the process.
    void lock();

    bool isLoaded(const std::string& label) const;
    std::optional<JobDefinition> loadedJob(const std::string& label) const;
    std::string sourcePath(const std::string& label) const;
    void storeJob(const std::string& label, const std::string& plistText, const std::string& sourcePath);
    void removeJob(const std::string& label);

    std::optional<JobStatus> status(const std::string& label) const;
    void writeStatus(const std::string& label, const JobStatus& status) const;

    bool isDisabled(const std::string& label) const;
    std::vector<std::pair<std::string, bool>> overrides() const;  // label, disabled
    void setDisabled(const std::string& label, bool disabled);

private:
    std::filesystem::path jobFile(const std::string& label, const char* extension) const;

    std::filesystem::path folder_;
    std::string name_;
    int lockFd_ = -1;
};

// The state folder for $HOME: ~/.local/state/hbk-launchctl/gui-<uid>.
std::filesystem::path defaultStateFolder(uid_t uid);

}  // namespace launchctl
