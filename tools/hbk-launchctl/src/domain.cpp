/*
 * Keeps the state of the domain in small files, so that separate launchctl processes and the
 * supervisors can share it. A job counts as loaded while its .plist file exists; the other files
 * of the job only add to that. Each write replaces a whole file by rename, which lets supervisors
 * report their status without holding the lock that commands take. Nothing is cached: every query
 * reads the disk again.
 */
#include "domain.h"

#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/file.h>
#include <unistd.h>

namespace launchctl {
namespace fs = std::filesystem;
namespace {

std::optional<std::string> readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Readers never see a half-written file: write aside, then rename.
void writeFileAtomically(const fs::path& path, const std::string& text) {
    // The pid keeps a command and a supervisor from writing to the same temporary file. It lies
    // beside the target because rename cannot cross file systems.
    const fs::path temporary = path.string() + ".tmp." + std::to_string(::getpid());
    {
        // The inner block closes the stream, and so flushes it, before the rename makes the file
        // visible.
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out << text;
    }
    fs::rename(temporary, path);
}

}  // namespace

fs::path defaultStateFolder(uid_t uid) {
    const char* home = std::getenv("HOME");
    return fs::path(home ? home : "/") / ".local/state/hbk-launchctl" / ("gui-" + std::to_string(uid));
}

Domain::Domain(fs::path stateFolder, uid_t uid)
    : folder_(std::move(stateFolder)), name_("gui/" + std::to_string(uid)) {
    fs::create_directories(folder_ / "jobs");
}

void Domain::lock() {
    // O_CLOEXEC matters: a supervisor forked from this process shares the lock until its exec
    // closes the descriptor. Otherwise it would hold the lock for its whole life and block every
    // later command.
    lockFd_ = ::open((folder_ / "lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lockFd_ >= 0) ::flock(lockFd_, LOCK_EX);
}

fs::path Domain::jobFile(const std::string& label, const char* extension) const {
    return folder_ / "jobs" / (label + extension);
}

bool Domain::isLoaded(const std::string& label) const {
    return fs::exists(jobFile(label, ".plist"));
}

std::optional<JobDefinition> Domain::loadedJob(const std::string& label) const {
    const auto text = readFile(jobFile(label, ".plist"));
    if (!text) return std::nullopt;
    return parseJobDefinition(*text);
}

std::string Domain::sourcePath(const std::string& label) const {
    return readFile(jobFile(label, ".source")).value_or("");
}

void Domain::storeJob(const std::string& label, const std::string& plistText, const std::string& source) {
    // The .plist comes last because it marks the job as loaded; by then the source path is in
    // place.
    writeFileAtomically(jobFile(label, ".source"), source);
    writeFileAtomically(jobFile(label, ".plist"), plistText);
}

void Domain::removeJob(const std::string& label) {
    // With an error code, remove does not throw, and a job that never got a status file is removed
    // like others.
    std::error_code ignored;
    fs::remove(jobFile(label, ".plist"), ignored);
    fs::remove(jobFile(label, ".source"), ignored);
    fs::remove(jobFile(label, ".status"), ignored);
}

std::optional<JobStatus> Domain::status(const std::string& label) const {
    const auto text = readFile(jobFile(label, ".status"));
    if (!text) return std::nullopt;
    JobStatus status;
    std::istringstream lines(*text);
    std::string key;
    long long value = 0;
    // Reads pairs such as "runs 3" in whatever order they come and passes over unknown keys.
    // Without an "exit" line lastExitStatus stays empty, which means the program has not exited
    // yet.
    while (lines >> key >> value) {
        if (key == "supervisor") status.supervisorPid = static_cast<pid_t>(value);
        else if (key == "pid") status.pid = static_cast<pid_t>(value);
        else if (key == "runs") status.runs = static_cast<int>(value);
        else if (key == "exit") status.lastExitStatus = static_cast<int>(value);
    }
    return status;
}

void Domain::writeStatus(const std::string& label, const JobStatus& status) const {
    std::ostringstream text;
    text << "supervisor " << status.supervisorPid << "\npid " << status.pid << "\nruns " << status.runs << "\n";
    if (status.lastExitStatus) text << "exit " << *status.lastExitStatus << "\n";
    writeFileAtomically(jobFile(label, ".status"), text.str());
}

std::vector<std::pair<std::string, bool>> Domain::overrides() const {
    std::vector<std::pair<std::string, bool>> result;
    std::istringstream lines(readFile(folder_ / "overrides").value_or(""));
    std::string label, state;
    while (lines >> label >> state) result.emplace_back(label, state == "disabled");
    return result;
}

bool Domain::isDisabled(const std::string& label) const {
    // An "enabled" entry and no entry at all both give false.
    for (const auto& [name, disabled] : overrides())
        if (name == label) return disabled;
    return false;
}

void Domain::setDisabled(const std::string& label, bool disabled) {
    auto entries = overrides();
    bool found = false;
    // An existing entry is changed in place, so a label keeps its one line and its position;
    // enabling rewrites the line instead of deleting it.
    for (auto& [name, state] : entries)
        if (name == label) { state = disabled; found = true; }
    if (!found) entries.emplace_back(label, disabled);
    std::ostringstream text;
    for (const auto& [name, state] : entries) text << name << ' ' << (state ? "disabled" : "enabled") << '\n';
    writeFileAtomically(folder_ / "overrides", text.str());
}

}  // namespace launchctl
