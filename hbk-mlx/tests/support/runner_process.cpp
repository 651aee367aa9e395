/*
 * Runs the real program as a child process with files as its three standard streams, and offers a
 * temporary folder and a line splitter to the tests. runProcess fills the input file, starts the
 * child, waits for it to end and only then reads the files back. Using files instead of pipes
 * means that no output can fill a pipe and block the child while the parent waits.
 */
#include "runner_process.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <spawn.h>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

namespace runner::testing {

namespace {

// An unnamed file: written before the run, read back after it.
class ScratchFile {
public:
    explicit ScratchFile(std::string_view contents = {}) : file_(std::tmpfile()) {
        if (!file_) throw std::runtime_error("cannot create a scratch file");
        if (!contents.empty()) std::fwrite(contents.data(), 1, contents.size(), file_);
        std::fflush(file_);
        ::lseek(fd(), 0, SEEK_SET);
    }
    ~ScratchFile() { std::fclose(file_); }
    int fd() const { return ::fileno(file_); }
    off_t position() const { return ::lseek(fd(), 0, SEEK_CUR); }
    // The child's writes moved the shared offset to the end, so reading back has to rewind first.
    std::string contents() const {
        std::string all;
        char buffer[65536];
        ::lseek(fd(), 0, SEEK_SET);
        for (ssize_t n; (n = ::read(fd(), buffer, sizeof buffer)) > 0;) {
            all.append(buffer, static_cast<std::size_t>(n));
        }
        return all;
    }

private:
    std::FILE* file_;
};

}  // namespace

ProcessResult runProcess(const ProcessRun& run) {
    // A file as standard input shares its offset with the child, which shows
    // afterwards how far the child read.
    ScratchFile input(run.input), output, error;

    // All texts are in place before any pointer is taken, because a growing vector moves its
    // strings and would leave argv dangling. The same holds for environmentTexts and envp.
    std::vector<std::string> argumentTexts{run.program.string()};
    argumentTexts.insert(argumentTexts.end(), run.arguments.begin(), run.arguments.end());
    std::vector<char*> argv;
    for (auto& argument : argumentTexts) argv.push_back(argument.data());
    argv.push_back(nullptr);

    // The child gets only these entries and inherits nothing else from the test process.
    std::vector<std::string> environmentTexts;
    for (const auto& [name, value] : run.environment) environmentTexts.push_back(name + "=" + value);
    // The sanitizer settings of the test run reach the runner too.
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
        // A value given by the test wins over the inherited one, so no name is passed twice.
        if (const char* value = std::getenv(name); value && !run.environment.contains(name)) {
            environmentTexts.push_back(std::string(name) + "=" + value);
        }
    }
    std::vector<char*> envp;
    for (auto& entry : environmentTexts) envp.push_back(entry.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // These steps run in the child just before the program starts, so the parent's own streams and
    // working folder stay unchanged.
    posix_spawn_file_actions_adddup2(&actions, input.fd(), 0);
    posix_spawn_file_actions_adddup2(&actions, output.fd(), 1);
    posix_spawn_file_actions_adddup2(&actions, error.fd(), 2);
    if (!run.workingFolder.empty()) {
        posix_spawn_file_actions_addchdir_np(&actions, run.workingFolder.c_str());
    }
    pid_t child = 0;
    // The path is used as given, without a search through PATH. Failure comes back as an error
    // number in the result, not through errno.
    const int spawned = posix_spawn(&child, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) throw std::runtime_error("cannot start " + run.program.string());

    int status = 0;
    // A signal can interrupt the wait, so it is repeated until the child's status arrives.
    while (::waitpid(child, &status, 0) < 0) {}
    ProcessResult result;
    // Exit statuses run from 0 to 255, so -1 clearly marks a child ended by a signal.
    result.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    // This is also true when the input was empty.
    result.inputUntouched = input.position() == 0;
    result.output = output.contents();
    result.error = error.contents();
    return result;
}

TemporaryFolder::TemporaryFolder() {
    // mkdtemp replaces the X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/hbk-mlx-test-XXXXXX";
    if (!::mkdtemp(pattern)) throw std::runtime_error("cannot create a temporary folder");
    path_ = pattern;
}

TemporaryFolder::~TemporaryFolder() {
    // With an error code remove_all reports failures instead of throwing them, which matters in a
    // destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

std::filesystem::path TemporaryFolder::write(const std::string& name,
                                             std::string_view contents) const {
    const auto file = path_ / name;
    // Lets a name contain folders, such as "a/b.txt".
    std::filesystem::create_directories(file.parent_path());
    // The temporary stream closes at the end of this statement, so the file is complete before its
    // path is returned.
    std::ofstream(file, std::ios::binary) << contents;
    return file;
}

// Empty lines are kept, but a final line feed adds none: "a\n\nb\n" gives "a", "" and "b", and an
// empty text gives no lines.
std::vector<std::string> splitLines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
        lines.push_back(text.substr(start, end - start));
    }
    if (start < text.size()) lines.push_back(text.substr(start));
    return lines;
}

}  // namespace runner::testing
