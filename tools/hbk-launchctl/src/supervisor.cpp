/*
 * Runs each loaded job under its own detached supervisor process. A command forks and executes
 * this program again, waits until the status file names a live supervisor, and from then on talks
 * to it by signals alone. The supervisor blocks those signals and takes them one at a time in
 * superviseJob's loop, so starts, exits and stops never interrupt each other. The answers travel
 * back through the status file, which the supervisor rewrites when the program starts or exits.
 */
#include "supervisor.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace launchctl {
namespace {

using Clock = std::chrono::steady_clock;

// launchd hands agents a small environment of its own, not the caller's.
std::vector<std::string> jobEnvironment(const JobDefinition& job) {
    std::vector<std::string> env = {"PATH=/usr/bin:/bin:/usr/sbin:/sbin"};
    for (const char* name : {"HOME", "USER", "LOGNAME", "SHELL", "TMPDIR"})
        if (const char* value = std::getenv(name)) env.push_back(std::string(name) + "=" + value);
    env.push_back("XPC_SERVICE_NAME=" + job.label);
    for (const auto& [name, value] : job.environment) {
        // The "=" is part of the comparison, so setting PATH replaces "PATH=..." but leaves
        // "PATH_X=..." alone. The plist thus overrides the defaults above, and a repeated name
        // keeps its last value.
        const std::string prefix = name + "=";
        std::erase_if(env, [&](const std::string& entry) { return entry.rfind(prefix, 0) == 0; });
        env.push_back(prefix + value);
    }
    return env;
}

void redirect(int target, const std::string& path) {
    if (path.empty()) return;
    // Appending keeps the output of earlier runs. If the file cannot be opened, the descriptor
    // stays as inherited, which is /dev/null under a supervisor.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (fd < 0) return;
    ::dup2(fd, target);
    ::close(fd);
}

pid_t spawnProgram(const JobDefinition& job) {
    const std::vector<std::string> env = jobEnvironment(job);
    const pid_t pid = ::fork();
    if (pid != 0) return pid;

    // The blocked signals of the supervisor would survive exec, and the program would then not
    // react to SIGTERM. The new process group set next is what stopProgram signals through the
    // negative pid.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::setpgid(0, 0);
    // Done before the redirects, so relative log paths start from the working directory.
    if (!job.workingDirectory.empty() && ::chdir(job.workingDirectory.c_str()) != 0) ::_exit(78);
    redirect(STDOUT_FILENO, job.standardOutPath);
    redirect(STDERR_FILENO, job.standardErrorPath);

    std::vector<char*> argv;
    for (const std::string& arg : job.programArguments) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const std::string& entry : env) envp.push_back(const_cast<char*>(entry.c_str()));
    envp.push_back(nullptr);
    // execvp takes no environment, so it is set here; the search for a program without a "/" then
    // uses the job's PATH as well.
    environ = envp.data();
    ::execvp(argv[0], argv.data());
    ::_exit(78);  // EX_CONFIG, as launchd reports a job it cannot spawn
}

// Polls because the supervisor is not a child of the calling command, so waitpid cannot wait for
// it.
bool waitForExit(pid_t pid, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
        if (!isProcessAlive(pid)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return !isProcessAlive(pid);
}

}  // namespace

bool isProcessAlive(pid_t pid) {
    // Zero and negative numbers mean process groups to kill, so they are turned away first. Signal
    // 0 delivers nothing and only probes.
    if (pid <= 0 || ::kill(pid, 0) != 0) return false;
    // A finished process that nobody has reaped yet counts as gone.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    // The third field is the state: "812 (run) Z" is a zombie and counts as gone. If the file
    // cannot be read, the answer from kill stands.
    std::string skipPid, skipName, state;
    if (stat >> skipPid >> skipName >> state) return state != "Z";
    return true;
}

void startSupervisor(const Domain& domain, const std::string& label) {
    const pid_t first = ::fork();
    if (first == 0) {
        ::setsid();
        // The middle process exits at once and is reaped by the waitpid below, so the supervisor
        // is orphaned and the command can end without it.
        if (::fork() != 0) ::_exit(0);
        const int devnull = ::open("/dev/null", O_RDWR);
        for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) ::dup2(devnull, fd);
        ::close(devnull);
        const std::string folder = domain.folder().string();
        // "gui/1000" becomes "1000", from which main builds the same domain name again.
        const std::string uid = domain.name().substr(domain.name().find('/') + 1);
        ::execl("/proc/self/exe", "hbk-launchctl", "__supervise", folder.c_str(), uid.c_str(),
                label.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    int ignored = 0;
    ::waitpid(first, &ignored, 0);

    // The status file names the supervisor once it runs.
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    // A status left by a dead supervisor does not end the wait, because its pid must be alive.
    // After five seconds the function returns anyway, so callers read the status themselves.
    while (Clock::now() < deadline) {
        const auto status = domain.status(label);
        if (status && isProcessAlive(status->supervisorPid)) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

void stopSupervisor(const Domain& domain, const std::string& label) {
    const auto status = domain.status(label);
    if (!status || !isProcessAlive(status->supervisorPid)) return;
    ::kill(status->supervisorPid, SIGTERM);
    // Ten seconds leave room for the five that stopProgram grants the program before it turns to
    // SIGKILL. A shorter limit could kill the supervisor first and leave the program running.
    if (!waitForExit(status->supervisorPid, std::chrono::seconds(10)))
        ::kill(status->supervisorPid, SIGKILL);
}

int superviseJob(Domain& domain, const std::string& label) {
    const auto job = domain.loadedJob(label);
    if (!job) return 1;

    sigset_t handled;
    sigemptyset(&handled);
    // Blocking must come before the first writeStatus: once the pid is visible, a command may
    // signal it, and the default action of SIGUSR1 and SIGUSR2 would end the supervisor.
    for (int sig : {SIGCHLD, SIGTERM, SIGINT, SIGHUP, kRestartSignal, kStartSignal}) sigaddset(&handled, sig);
    ::sigprocmask(SIG_BLOCK, &handled, nullptr);

    JobStatus status;
    status.supervisorPid = ::getpid();
    // Counted from start to start. With 10 seconds, a program started at 100 that exits at 103
    // starts again at 110; one that exits at 130 starts at once. Negative values count as 0.
    const auto throttle = std::chrono::seconds(std::max(0, job->throttleIntervalSeconds));
    std::optional<Clock::time_point> lastStart;
    // The time of the next wanted start; empty means none is planned, and the loop then sleeps
    // until a signal comes.
    std::optional<Clock::time_point> startAt;
    if (job->runAtLoad) startAt = Clock::now();
    domain.writeStatus(label, status);

    const auto stopProgram = [&] {
        if (status.pid <= 0) return;
        ::kill(-status.pid, SIGTERM);
        const auto deadline = Clock::now() + std::chrono::seconds(5);
        int exitStatus = 0;
        // Reaping the program here also keeps KeepAlive out of it: the SIGCHLD that follows finds
        // no matching pid and plans no restart.
        while (::waitpid(status.pid, &exitStatus, WNOHANG) == 0) {
            if (Clock::now() >= deadline) ::kill(-status.pid, SIGKILL);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        status.lastExitStatus = exitStatus;
        status.pid = 0;
    };

    for (;;) {
        if (startAt && status.pid == 0 && Clock::now() >= *startAt) {
            status.pid = spawnProgram(*job);
            ++status.runs;
            lastStart = Clock::now();
            startAt.reset();
            domain.writeStatus(label, status);
        }

        siginfo_t info;
        int sig;
        if (startAt && status.pid == 0) {
            // A start that is already due gives zero, not a negative timeout. A wait of 9.25 s
            // splits into 9 seconds and 250,000,000 nanoseconds.
            const auto wait = std::max(Clock::duration::zero(), *startAt - Clock::now());
            const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(wait).count();
            timespec timeout{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
            sig = ::sigtimedwait(&handled, &info, &timeout);
        } else {
            sig = ::sigwaitinfo(&handled, &info);
        }
        if (sig < 0) continue;  // timed out or interrupted: look again

        if (sig == SIGCHLD) {
            int exitStatus = 0;
            pid_t done;
            // Several exits can merge into one SIGCHLD, so every finished child is collected.
            while ((done = ::waitpid(-1, &exitStatus, WNOHANG)) > 0) {
                if (done != status.pid) continue;
                status.pid = 0;
                status.lastExitStatus = exitStatus;
                // KeepAlive restarts, but never sooner than the throttle
                // interval after the previous start.
                if (job->keepAlive) startAt = *lastStart + throttle;
                domain.writeStatus(label, status);
            }
        } else if (sig == kRestartSignal) {
            stopProgram();
            startAt = Clock::now();
        } else if (sig == kStartSignal) {
            // Ignored while the program runs; otherwise it also brings forward a restart that is
            // waiting for the throttle.
            if (status.pid == 0) startAt = Clock::now();
        } else {  // SIGTERM, SIGINT, SIGHUP: the job is being booted out
            stopProgram();
            // Zero tells later commands that no supervisor is left. The status is written only
            // while the job is loaded, so a removed job does not get its file back.
            status.supervisorPid = 0;
            if (domain.isLoaded(label)) domain.writeStatus(label, status);
            return 0;
        }
    }
}

}  // namespace launchctl
