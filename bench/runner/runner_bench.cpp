// Runner benchmark on a synthetic 1B-class model (8-bit MLX weights):
//  - one-shot wall time from start to answer, split into load and generation;
//  - how much of the weight file is resident once the model is loaded (the
//    weights are mapped, not read, so the load must not fault them all in);
//  - --resident serving 100 requests: resident memory after the first and
//    after the last request.
// Every figure is measured in this one run; the machine decides the absolute
// values, the ratios are what to compare.
//
//   runner_bench <path of hbk-mlx> [requests]

#include <hub/testing/fake_hub.h>
#include <lm/testing/tiny_model.h>
#include <text/line_reader.h>

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <spawn.h>
#include <stdexcept>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const std::string repository = "bench/synthetic-1b-8bit";
const std::string requestEnd = "<<<HBK_MLX_REQUEST_END>>>\n";
// No newline here, unlike requestEnd: this mark is compared with a line from LineReader, while
// requestEnd is written to the pipe as it stands.
const std::string responseEnd = "<<<HBK_MLX_RESPONSE_END>>>";
const std::string prompt = "Describe the water of a hollow brook in a few words.";

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Adds up file sizes on disk, directly inside the folder and not below it. The sum is the base of
// the "x weights" ratios that main prints.
std::uint64_t weightBytes(const fs::path& folder) {
    std::uint64_t total = 0;
    for (const auto& entry : fs::directory_iterator(folder)) {
        if (entry.path().extension() == ".safetensors") total += entry.file_size();
    }
    return total;
}

// Sampling with a high temperature is near uniform, so with one id in 16
// ending the answer, answers are short and their length does not depend on
// what the random weights happen to prefer.
void addEndOfSequenceIds(const fs::path& folder) {
    const fs::path path = folder / "generation_config.json";
    nlohmann::ordered_json config = nlohmann::ordered_json::parse(std::ifstream(path));
    nlohmann::ordered_json ids = nlohmann::ordered_json::array();
    // Yields 0, 16, 32 and so on below the vocabulary size. The list replaces whatever
    // eos_token_id held, so the tokenizer's own end id is added back after the loop.
    for (int id = 0; id < lm::testing::tinyTokenizerSize(); id += 16) ids.push_back(id);
    ids.push_back(lm::testing::tinyEndOfTextId());
    config["eos_token_id"] = ids;
    std::ofstream(path) << config.dump(2);
}

std::vector<std::string> environmentFor(const fs::path& home, const std::string& endpoint) {
    // This is the child's whole environment, since spawn passes it in place of the parent's.
    // HF_HOME lies under the scratch home, so runs given the same list share one model cache, and
    // it goes away with the scratch folder.
    return {"HOME=" + home.string(), "HF_HOME=" + (home / "hf").string(),
            "HF_ENDPOINT=" + endpoint, "HBK_MLX_MODEL=" + repository,
            "HBK_MLX_TEMPERATURE=50", "PATH=/usr/bin:/bin"};
}

// The result points into the strings of `texts`, so that vector must outlive it and stay
// unchanged. The closing null pointer is how posix_spawn finds the end of an argument or
// environment list.
std::vector<char*> pointers(std::vector<std::string>& texts) {
    std::vector<char*> result;
    for (auto& text : texts) result.push_back(text.data());
    result.push_back(nullptr);
    return result;
}

struct ChildPipes {
    pid_t pid = 0;
    int input = -1;   // the child's standard input
    int output = -1;  // the child's standard output
    int error = -1;   // the child's standard error
};

// Starts `program` with its three standard streams on pipes. The caller owns the returned
// descriptors and has to close them and wait for the pid.
ChildPipes spawn(const fs::path& program, std::vector<std::string> arguments,
                 std::vector<std::string> environment) {
    int in[2], out[2], err[2];
    if (::pipe(in) || ::pipe(out) || ::pipe(err)) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    // File actions run in the order they were added, so the copies onto 0, 1 and 2 exist before
    // the originals are closed. If the child kept in[1], it would hold its own input open and
    // never see the end of it.
    for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) {
        posix_spawn_file_actions_addclose(&actions, fd);
    }
    // Has to come before pointers(): inserting moves the strings and would leave earlier pointers
    // dangling.
    arguments.insert(arguments.begin(), program.string());
    auto argv = pointers(arguments);
    auto envp = pointers(environment);
    ChildPipes child;
    if (posix_spawn(&child.pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) {
        throw std::runtime_error("cannot start " + program.string());
    }
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    // The parent's copies of the child's ends are closed by now. With out[1] or err[1] still open
    // here, readAll would wait forever for an end of file.
    child.input = in[1];
    child.output = out[0];
    child.error = err[0];
    return child;
}

// A pipe may accept fewer bytes than offered, so the part already written is cut off and the rest
// is offered again.
void writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n <= 0) throw std::runtime_error("the runner stopped reading");
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

// Returns once read reports the end of the stream, which needs every write end closed, or an
// error; in both cases it hands back what has arrived so far.
std::string readAll(int fd) {
    std::string all;
    char buffer[65536];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) all.append(buffer, n);
    return all;
}

struct OneShotRun {
    double wallSeconds = 0;
    std::string log;
    long maxResidentKiB = 0;
    long minorFaults = 0;
    long majorFaults = 0;
};

// Runs the program once without arguments. The prompt needs no end mark here, because closing the
// input ends it. The clock starts before the spawn and stops after the child is reaped, so
// start-up and exit both count.
OneShotRun runOneShot(const fs::path& program, const std::vector<std::string>& environment) {
    const auto start = Clock::now();
    ChildPipes child = spawn(program, {}, environment);
    writeAll(child.input, prompt);
    ::close(child.input);
    const std::string answer = readAll(child.output);
    OneShotRun run;
    run.log = readAll(child.error);
    int status = 0;
    rusage usage{};
    ::wait4(child.pid, &status, 0, &usage);
    run.wallSeconds = secondsSince(start);
    ::close(child.output);
    ::close(child.error);
    // A clean exit with no answer counts as a failure too, so a run that generated nothing cannot
    // enter the timings.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || answer.empty()) {
        throw std::runtime_error("one-shot run failed:\n" + run.log);
    }
    run.maxResidentKiB = usage.ru_maxrss;
    run.minorFaults = usage.ru_minflt;
    run.majorFaults = usage.ru_majflt;
    return run;
}

// VmRSS of a live process, in bytes.
std::uint64_t residentBytes(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        // Skips the six characters of the label; stoull then passes over the blanks and stops at
        // the unit. "VmRSS:   2048 kB" gives 2048 * 1024 = 2097152 bytes.
        if (line.starts_with("VmRSS:")) return std::stoull(line.substr(6)) * 1024;
    }
    // Reached when the process is gone, or has exited and is not yet reaped, as its status then
    // has no such line.
    throw std::runtime_error("no VmRSS for the runner");
}

// Searches anywhere in the line, so text before the match does no harm. The first group of the
// pattern must be the number of seconds.
double secondsIn(const std::string& line, const std::regex& pattern) {
    std::smatch match;
    if (!std::regex_search(line, match, pattern)) {
        throw std::runtime_error("unexpected log line: " + line);
    }
    return std::stod(match[1]);
}

double mib(std::uint64_t bytes) { return static_cast<double>(bytes) / (1024.0 * 1024.0); }

struct ResidentRun {
    double loadSeconds = 0;
    double firstRequestSeconds = 0;
    double meanRequestSeconds = 0;
    std::uint64_t residentAfterLoad = 0;
    std::uint64_t residentAfterFirst = 0;
    // Leaves out the first request, so it stays 0 when there is just one.
    std::uint64_t residentMaxAfterFirst = 0;
    std::uint64_t residentAfterLast = 0;
};

// Drives one process through all requests in lockstep: send a prompt, read its log line, drain its
// answer, sample its memory. The log must hold exactly one line per request after the two load
// lines; an extra line makes secondsIn throw.
ResidentRun runResident(const fs::path& program, const std::vector<std::string>& environment,
                        int requests) {
    static const std::regex loadTook("load took ([0-9.]+)s");
    // "request done (12 chars) in 0.84s" yields 0.84.
    static const std::regex requestTook("request done \\([0-9]+ chars\\) in ([0-9.]+)s");
    ChildPipes child = spawn(program, {"--resident"}, environment);
    text::LineReader log(child.error), output(child.output);
    auto nextLogLine = [&] {
        auto line = log.next();
        if (!line) throw std::runtime_error("the runner ended early");
        return *line;
    };
    ResidentRun run;
    nextLogLine();  // loading …
    run.loadSeconds = secondsIn(nextLogLine(), loadTook);
    // Sampled before any request is sent, so the figure shows what the load alone brought into
    // memory.
    run.residentAfterLoad = residentBytes(child.pid);
    double totalSeconds = 0;
    for (int i = 0; i < requests; ++i) {
        // The newline after the prompt puts the end mark on a line of its own.
        writeAll(child.input, prompt + "\n" + requestEnd);
        const double seconds = secondsIn(nextLogLine(), requestTook);
        // Discards the answer up to its end mark, so the next round starts at a fresh answer. The
        // loop also stops if the output ends.
        for (auto line = output.next(); line && *line != responseEnd; line = output.next()) {}
        const std::uint64_t resident = residentBytes(child.pid);
        totalSeconds += seconds;
        if (i == 0) {
            run.firstRequestSeconds = seconds;
            run.residentAfterFirst = resident;
        } else {
            run.residentMaxAfterFirst = std::max(run.residentMaxAfterFirst, resident);
        }
        run.residentAfterLast = resident;
    }
    // The mean includes the first request. `requests` has to be at least 1, as it is the divisor.
    run.meanRequestSeconds = totalSeconds / requests;
    ::close(child.input);
    int status = 0;
    ::waitpid(child.pid, &status, 0);
    ::close(child.output);
    ::close(child.error);
    return run;
}

class ScratchFolder {
public:
    ScratchFolder() {
        // A writable array, because mkdtemp replaces the Xs in place with the name it chose.
        char pattern[] = "/tmp/hbk-runner-bench-XXXXXX";
        if (!::mkdtemp(pattern)) throw std::runtime_error("cannot create a scratch folder");
        path_ = pattern;
    }
    ~ScratchFolder() { fs::remove_all(path_); }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

}  // namespace

// With the try around the whole body, locals are destroyed before the handler runs, so the scratch
// folder is removed after a failure as well.
int main(int argc, char** argv) try {
    if (argc < 2) {
        std::fprintf(stderr, "usage: runner_bench <path of hbk-mlx> [requests]\n");
        return 2;
    }
    const fs::path program = fs::absolute(argv[1]);
    const int requests = argc > 2 ? std::atoi(argv[2]) : 100;
    const ScratchFolder scratch;
    const fs::path home = scratch.path() / "home";
    fs::create_directories(home);

    lm::testing::TinyModelOptions options;
    // The printf below repeats the layer count, sizes and bit width as plain text, so change both
    // together.
    options.format = lm::testing::TinyWeightFormat::q8;
    options.groupSize = 64;
    options.layers = 16;
    options.hidden = 2048;
    options.intermediate = 8192;
    options.heads = 32;
    options.kvHeads = 8;
    options.contextLength = 8192;
    const fs::path modelFolder = scratch.path() / "model";
    auto start = Clock::now();
    lm::testing::writeTinyModel(modelFolder, options);
    addEndOfSequenceIds(modelFolder);
    // Must be taken before the model folder is deleted further down; the later ratios divide by
    // it.
    const std::uint64_t weights = weightBytes(modelFolder);
    std::printf("synthetic model: granite, 16 layers, hidden 2048, intermediate 8192, 8-bit; "
                "weights %.0f MiB (written in %.1f s)\n", mib(weights), secondsSince(start));

    // The first run downloads into the cache; the measured runs find every
    // file there and ask the hub (on 127.0.0.1) only for the revision.
    hub::testing::FakeHub hub;
    hub.addRepository(repository, hub::testing::FakeRepository::fromFolder(modelFolder));
    fs::remove_all(modelFolder);
    const auto environment = environmentFor(home, hub.endpoint());
    const OneShotRun first = runOneShot(program, environment);
    std::printf("first one-shot run, download included: %.2f s\n", first.wallSeconds);

    std::vector<OneShotRun> runs;
    for (int i = 0; i < 3; ++i) runs.push_back(runOneShot(program, environment));
    std::sort(runs.begin(), runs.end(),
              [](const auto& a, const auto& b) { return a.wallSeconds < b.wallSeconds; });
    // The middle of three runs sorted by wall time. Memory and fault counts come from this same
    // run and are not medians of their own. Another number of runs needs another index and a new
    // "median of 3" text.
    const OneShotRun& median = runs[1];
    std::printf("\none-shot, model in the cache (median of 3): %.2f s start to answer; "
                "peak resident %.0f MiB = %.2f x weights; %ld minor, %ld major faults\n",
                median.wallSeconds, median.maxResidentKiB / 1024.0,
                median.maxResidentKiB * 1024.0 / static_cast<double>(weights),
                median.minorFaults, median.majorFaults);

    const ResidentRun resident = runResident(program, environment, requests);
    // The shares are of load plus first answer in the resident process, not of the one-shot wall
    // time. A load of 2 s and an answer of 6 s print as 25 % and 75 %.
    const double split = resident.loadSeconds + resident.firstRequestSeconds;
    std::printf("split (from the runner's own timings): load %.2f s (%.0f %%), first answer "
                "%.2f s (%.0f %%)\n",
                resident.loadSeconds, 100.0 * resident.loadSeconds / split,
                resident.firstRequestSeconds, 100.0 * resident.firstRequestSeconds / split);
    std::printf("resident right after the load: %.0f MiB = %.3f x weights (mapped, not read)\n",
                mib(resident.residentAfterLoad),
                static_cast<double>(resident.residentAfterLoad) / static_cast<double>(weights));
    std::printf("\n--resident, %d requests (mean %.2f s each):\n", requests,
                resident.meanRequestSeconds);
    std::printf("  resident after request 1: %.0f MiB; highest after it: %.0f MiB; after "
                "request %d: %.0f MiB\n",
                mib(resident.residentAfterFirst), mib(resident.residentMaxAfterFirst), requests,
                mib(resident.residentAfterLast));
    // With 500 MiB after the first request and a later high of 510 MiB this prints 1.0200. For a
    // single request the maximum is still 0, and taking residentAfterLast into account makes the
    // result 1.0000.
    std::printf("  growth after the first request: %.4f x (1.0000 = none)\n",
                static_cast<double>(std::max(resident.residentMaxAfterFirst,
                                             resident.residentAfterLast)) /
                    static_cast<double>(resident.residentAfterFirst));
    return 0;
} catch (const std::exception& failure) {
    std::fprintf(stderr, "runner_bench: %s\n", failure.what());
    return 1;
}
