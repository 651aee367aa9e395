/*
 * Carries out one launchctl subcommand against a Domain. runCommand picks a handler by the first
 * argument; the handler checks its arguments, reads or changes the domain's files, and reaches a
 * job's process through the job's supervisor, which it starts, stops or signals by the pid in the
 * status file. Errors go to err, reports to out, and the returned number becomes the exit status
 * of the process. The argument vector still holds the subcommand at index 0, so the counts tested
 * are one higher than the operands. No handler takes the domain's lock: main does that before
 * calling runCommand.
 */
#include "commands.h"

#include <fstream>
#include <ostream>
#include <sstream>
#include <sys/wait.h>

#include "supervisor.h"

namespace launchctl {
namespace {

// launchctl's exit statuses for the failures it reports.
constexpr int kUsage = 64;
constexpr int kNoSuchProcess = 3;
constexpr int kInputOutputError = 5;
constexpr int kNoSuchFile = 2;
constexpr int kServiceNotFound = 113;

struct ServiceTarget {
    std::string domain;
    std::string label;
};

// "gui/<uid>/<label>" with the domain of this user. A label never holds a
// "/" and never starts with ".", so it stays a plain file name in the state.
std::optional<ServiceTarget> parseServiceTarget(const Domain& domain, const std::string& target) {
    const std::string prefix = domain.name() + "/";
    // With position 0, rfind can match only at the start, so this is a prefix test. For uid 501
    // the prefix is "gui/501/": "gui/501/com.example.agent" gives the label "com.example.agent",
    // while "gui/502/com.example.agent" and "gui/501" give nothing.
    if (target.rfind(prefix, 0) != 0) return std::nullopt;
    const std::string label = target.substr(prefix.size());
    if (label.empty() || label.find('/') != std::string::npos || label.front() == '.') return std::nullopt;
    return ServiceTarget{domain.name(), label};
}

int unrecognisedTarget(std::ostream& err) {
    err << "Unrecognized target specifier.\n";
    return kUsage;
}

int serviceNotFound(const std::string& label, std::ostream& err) {
    err << "Could not find service \"" << label << "\" in domain for port\n";
    return kServiceNotFound;
}

int bootstrap(Domain& domain, const std::vector<std::string>& args, std::ostream& err) {
    if (args.size() != 3) {
        err << "Usage: launchctl bootstrap <domain-target> <path>\n";
        return kUsage;
    }
    if (args[1] != domain.name()) return unrecognisedTarget(err);
    std::ifstream file(args[2], std::ios::binary);
    if (!file) {
        err << "Bootstrap failed: 2: No such file or directory\n";
        return kNoSuchFile;
    }
    // The same text is parsed here and stored below. The supervisor later reads the stored copy,
    // so edits to the user's file have no effect until the job is bootstrapped again.
    std::ostringstream text;
    text << file.rdbuf();
    // A parsed job has a label that is not empty, so front() below is valid. The label gets the
    // same tests as in parseServiceTarget, because here too it becomes a file name.
    const auto job = parseJobDefinition(text.str());
    // launchd answers an unreadable plist, a label already loaded and a
    // disabled label all with the same I/O error.
    if (!job || job->label.find('/') != std::string::npos || job->label.front() == '.' ||
        domain.isLoaded(job->label) || domain.isDisabled(job->label)) {
        err << "Bootstrap failed: 5: Input/output error\n";
        return kInputOutputError;
    }
    // Store first, then start: the supervisor loads the definition from the state folder and exits
    // with 1 when there is none.
    domain.storeJob(job->label, text.str(), args[2]);
    startSupervisor(domain, job->label);
    return 0;
}

int bootout(Domain& domain, const std::vector<std::string>& args, std::ostream& err) {
    if (args.size() != 2) {
        err << "Usage: launchctl bootout <service-target>\n";
        return kUsage;
    }
    // Booting out a whole domain would end the user's session: this
    // stand-in never does it.
    if (args[1] == domain.name() || args[1].find('/') == args[1].rfind('/')) {
        // find and rfind agree when the text has at most one "/": "gui/501" ends here, while
        // "gui/501/agent" has two and goes on.
        err << "hbk-launchctl: refusing to boot out the whole domain " << args[1] << "\n";
        return kUsage;
    }
    const auto target = parseServiceTarget(domain, args[1]);
    if (!target) return unrecognisedTarget(err);
    if (!domain.isLoaded(target->label)) {
        err << "Boot-out failed: 3: No such process\n";
        return kNoSuchProcess;
    }
    // The supervisor goes first. Its pid is found through the status file that removeJob deletes,
    // and it may write that file once more while it stops, which the removal then clears away.
    stopSupervisor(domain, target->label);
    domain.removeJob(target->label);
    return 0;
}

// Serves both enable and disable. The override is recorded whether or not the job is loaded, and a
// running program is left alone; bootstrap is the command that consults it.
int setEnabled(Domain& domain, const std::vector<std::string>& args, bool disabled, std::ostream& err) {
    if (args.size() != 2) {
        err << "Usage: launchctl " << args[0] << " <service-target>\n";
        return kUsage;
    }
    const auto target = parseServiceTarget(domain, args[1]);
    if (!target) return unrecognisedTarget(err);
    domain.setDisabled(target->label, disabled);
    return 0;
}

// Flags may stand anywhere. "-p" is accepted without effect, the last other argument is the
// target, and with no target at all the empty text fails to parse and gives the usage status.
int kickstart(Domain& domain, const std::vector<std::string>& args, std::ostream& err) {
    bool kill = false;
    std::string targetText;
    for (std::size_t i = 1; i < args.size(); ++i) {
        if (args[i] == "-k") kill = true;
        else if (args[i] == "-p") continue;
        else targetText = args[i];
    }
    const auto target = parseServiceTarget(domain, targetText);
    if (!target) return unrecognisedTarget(err);
    if (!domain.isLoaded(target->label)) return serviceNotFound(target->label, err);
    auto status = domain.status(target->label);
    // The state files outlive the supervisor process, for example across a reboot, so a loaded job
    // may have none. The status is read again after the start because the old one names the former
    // pid.
    if (!status || !isProcessAlive(status->supervisorPid)) {
        startSupervisor(domain, target->label);
        status = domain.status(target->label);
    }
    // A supervisor blocks these signals before it first writes its status, so a signal sent right
    // after startup stays pending until its loop takes it.
    if (status) ::kill(status->supervisorPid, kill ? kRestartSignal : kStartSignal);
    return 0;
}

// Takes the raw status from waitpid, not an exit code. On Linux exit code 3 arrives as 768 and
// prints as "3"; death by SIGTERM prints as "(signal) 15".
std::string describeExit(const std::optional<int>& waitStatus) {
    if (!waitStatus) return "(never exited)";
    if (WIFSIGNALED(*waitStatus)) return std::string("(signal) ") + std::to_string(WTERMSIG(*waitStatus));
    return std::to_string(WEXITSTATUS(*waitStatus));
}

int print(Domain& domain, const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
    if (args.size() != 2) {
        err << "Usage: launchctl print <service-target>\n";
        return kUsage;
    }
    const auto target = parseServiceTarget(domain, args[1]);
    if (!target) return unrecognisedTarget(err);
    const auto job = domain.loadedJob(target->label);
    if (!job) return serviceNotFound(target->label, err);
    // A loaded job without a status file is shown with the defaults: no pid, 0 runs, never exited.
    const JobStatus status = domain.status(target->label).value_or(JobStatus{});
    // The recorded pid may be out of date if the supervisor died, so the process itself is checked
    // too.
    const bool running = status.pid > 0 && isProcessAlive(status.pid);

    out << args[1] << " = {\n";
    out << "\tactive count = " << (running ? 1 : 0) << "\n";
    out << "\tpath = " << domain.sourcePath(target->label) << "\n";
    out << "\ttype = LaunchAgent\n";
    out << "\tstate = " << (running ? "running" : "not running") << "\n\n";
    // front() is valid because parseJobDefinition refuses a job without arguments.
    out << "\tprogram = " << job->programArguments.front() << "\n";
    out << "\targuments = {\n";
    for (const std::string& arg : job->programArguments) out << "\t\t" << arg << "\n";
    out << "\t}\n\n";
    if (!job->workingDirectory.empty()) out << "\tworking directory = " << job->workingDirectory << "\n\n";
    if (!job->standardOutPath.empty()) out << "\tstdout path = " << job->standardOutPath << "\n";
    if (!job->standardErrorPath.empty()) out << "\tstderr path = " << job->standardErrorPath << "\n";
    out << "\tenvironment = {\n";
    for (const auto& [name, value] : job->environment) out << "\t\t" << name << " => " << value << "\n";
    out << "\t\tXPC_SERVICE_NAME => " << job->label << "\n";
    out << "\t}\n\n";
    out << "\tdomain = " << domain.name() << "\n";
    out << "\truns = " << status.runs << "\n";
    if (running) out << "\tpid = " << status.pid << "\n";
    out << "\tlast exit code = " << describeExit(status.lastExitStatus) << "\n";
    out << "\tthrottle interval = " << job->throttleIntervalSeconds << "\n";
    out << "\tproperties = " << (job->runAtLoad ? "runatload" : "")
        << (job->runAtLoad && job->keepAlive ? " | " : "") << (job->keepAlive ? "keepalive" : "") << "\n";
    out << "}\n";
    return 0;
}

// Lists the recorded overrides, not the loaded jobs: a label appears once enable or disable has
// named it, even if it was never bootstrapped.
int printDisabled(Domain& domain, const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
    if (args.size() != 2) {
        err << "Usage: launchctl print-disabled <domain-target>\n";
        return kUsage;
    }
    if (args[1] != domain.name()) return unrecognisedTarget(err);
    out << "\tdisabled services = {\n";
    for (const auto& [label, disabled] : domain.overrides())
        out << "\t\t\"" << label << "\" => " << (disabled ? "disabled" : "enabled") << "\n";
    out << "\t}\n";
    return 0;
}

}  // namespace

int runCommand(Domain& domain, const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
    const std::string command = args.empty() ? "" : args[0];
    if (command == "bootstrap") return bootstrap(domain, args, err);
    if (command == "bootout") return bootout(domain, args, err);
    if (command == "enable") return setEnabled(domain, args, false, err);
    if (command == "disable") return setEnabled(domain, args, true, err);
    if (command == "kickstart") return kickstart(domain, args, err);
    if (command == "print") return print(domain, args, out, err);
    if (command == "print-disabled") return printDisabled(domain, args, out, err);
    err << "Unrecognized subcommand: " << command << "\n"
        << "Usage: launchctl <bootstrap|bootout|enable|disable|kickstart|print|print-disabled> ...\n";
    return kUsage;
}

}  // namespace launchctl
