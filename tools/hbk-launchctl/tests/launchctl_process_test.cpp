// The stand-in as the app meets it: a separate process, run with a
// temporary HOME, whose jobs really run.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// What one finished child process left behind. exitCode stays -1 when the child ended by a signal,
// so it can't match an expected code such as 0, 3 or 113.
struct Result {
    int exitCode = -1;
    std::string out;
    std::string err;
};

// A file that can't be opened reads as an empty string, which lets polling conditions call this
// before a job has created its output.
std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

class LaunchctlProcess : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/hbk-launchctl-test-XXXXXX";
        // mkdtemp replaces the X characters in place, so the pattern has to be a writable array
        // rather than a string literal.
        home_ = ::mkdtemp(pattern);
        domain_ = "gui/" + std::to_string(::getuid());
    }

    // Booting out comes before the removal because run() puts its capture files in home_. Exit
    // codes are ignored, so a label that is already gone does no harm.
    void TearDown() override {
        // Leave no job running behind the test.
        for (const std::string& label : loaded_) run({"bootout", domain_ + "/" + label});
        fs::remove_all(home_);
    }

    // Blocks until the child exits. Output goes to files rather than pipes, so the child can't
    // stall on a full pipe while nobody reads.
    Result run(const std::vector<std::string>& args) {
        // Shared by every thread and test in the process. The atomic increment gives each call its
        // own number, so a third call writes out3 and err3 even when calls overlap.
        static std::atomic<int> counter = 0;
        const int n = ++counter;
        const fs::path outFile = home_ / ("out" + std::to_string(n));
        const fs::path errFile = home_ / ("err" + std::to_string(n));
        // Everything the child needs is prepared before fork: tests run
        // several launchctl processes from threads at once.
        std::vector<char*> argv{const_cast<char*>(HBK_LAUNCHCTL_PATH)};
        // The pointers borrow the strings in args, which the caller keeps alive until run()
        // returns.
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        const std::string homeEntry = "HOME=" + home_.string();
        // This replaces the inherited environment entirely: the child sees this HOME and PATH and
        // no other variable of the test runner.
        char* envp[] = {const_cast<char*>(homeEntry.c_str()), const_cast<char*>("PATH=/usr/bin:/bin"), nullptr};
        // Close-on-exec matters because another thread may fork while these descriptors are open,
        // and its child would otherwise keep them. The copies made by dup2 don't carry the flag,
        // so stdout and stderr survive execve.
        const int out = ::open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        const int err = ::open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        const pid_t pid = ::fork();
        // Between fork and execve the child makes only async-signal-safe calls, since another
        // thread may have held the allocator lock at the fork. _exit is reached only if execve
        // fails, and skips the exit handlers and stdio buffers copied from the parent.
        if (pid == 0) {
            ::dup2(out, STDOUT_FILENO);
            ::dup2(err, STDERR_FILENO);
            ::execve(HBK_LAUNCHCTL_PATH, argv.data(), envp);
            ::_exit(127);
        }
        ::close(out);
        ::close(err);
        int status = 0;
        ::waitpid(pid, &status, 0);
        return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, readFile(outFile), readFile(errFile)};
    }

    // A job whose program records its environment and folder, then stays up.
    fs::path writeJob(const std::string& label, const std::string& model, bool keepAlive = true,
                      const std::string& programBody = "sleep 300", int throttle = 10) {
        // Each start of the script appends one line to the .record file, so counting its lines
        // counts the starts. Standard output goes separately to the .out file named in the plist.
        const fs::path script = home_ / (label + ".sh");
        std::ofstream(script) << "#!/bin/sh\n"
                              << "echo \"model=$HBK_MLX_MODEL pwd=$(pwd) home=$HOME\" >> '"
                              << (home_ / (label + ".record")).string() << "'\n"
                              << "echo started\n"
                              << programBody << "\n";
        // The plist names the script itself as the program, so it needs its execute bit. The
        // temporary stream above has already flushed and closed the file.
        fs::permissions(script, fs::perms::owner_all);
        const fs::path plist = home_ / (label + ".plist");
        // Values are inserted without XML escaping, so labels, models and paths must not contain
        // characters such as & or <.
        std::ofstream(plist)
            << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
            << "<key>Label</key><string>" << label << "</string>\n"
            << "<key>ProgramArguments</key><array><string>" << script.string() << "</string></array>\n"
            << "<key>RunAtLoad</key><true/>\n"
            << "<key>KeepAlive</key>" << (keepAlive ? "<true/>" : "<false/>") << "\n"
            << "<key>ThrottleInterval</key><integer>" << throttle << "</integer>\n"
            << "<key>EnvironmentVariables</key><dict><key>HBK_MLX_MODEL</key><string>" << model
            << "</string></dict>\n"
            << "<key>WorkingDirectory</key><string>" << home_.string() << "</string>\n"
            << "<key>StandardOutPath</key><string>" << (home_ / (label + ".out")).string() << "</string>\n"
            << "</dict>\n</plist>\n";
        return plist;
    }

    // Records the label only when loading succeeded, so TearDown boots out just what this helper
    // loaded.
    Result bootstrap(const fs::path& plist, const std::string& label) {
        Result r = run({"bootstrap", domain_, plist.string()});
        if (r.exitCode == 0) loaded_.push_back(label);
        return r;
    }

    // Polls `condition` for up to `limit`.
    template <typename F>
    bool eventually(F condition, std::chrono::milliseconds limit = 5s) {
        // The limit is checked between calls, so a slow condition can run past it. The steady
        // clock ignores changes to the wall time.
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            if (condition()) return true;
            std::this_thread::sleep_for(20ms);
        }
        // One last check catches a condition that came true during the final sleep.
        return condition();
    }

    // Returns 0 when print shows no pid, which includes an unknown label. The searched text is 7
    // characters long, so "\tpid = 4321\n" is read from the 4 and stoi stops at the newline.
    int pidOf(const std::string& label) {
        const std::string text = run({"print", domain_ + "/" + label}).out;
        const auto at = text.find("\tpid = ");
        return at == std::string::npos ? 0 : std::stoi(text.substr(at + 7));
    }

    fs::path home_;
    std::string domain_;
    std::vector<std::string> loaded_;
};

TEST_F(LaunchctlProcess, UnknownServiceIsNotFound) {
    const Result r = run({"print", domain_ + "/com.example.none"});
    EXPECT_EQ(r.exitCode, 113);
    EXPECT_EQ(r.err, "Could not find service \"com.example.none\" in domain for port\n");
    EXPECT_EQ(run({"kickstart", "-k", domain_ + "/com.example.none"}).exitCode, 113);
    const Result bootout = run({"bootout", domain_ + "/com.example.none"});
    EXPECT_EQ(bootout.exitCode, 3);
    EXPECT_EQ(bootout.err, "Boot-out failed: 3: No such process\n");
}

TEST_F(LaunchctlProcess, BootstrapRunsTheJobWithItsEnvironmentFolderAndLog) {
    const fs::path plist = writeJob("com.example.run", "org/model-a");
    const Result r = bootstrap(plist, "com.example.run");
    ASSERT_EQ(r.exitCode, 0) << r.err;

    // Polled because the script runs independently of the bootstrap command. It writes its record
    // before "started", so the record is complete once this text appears.
    ASSERT_TRUE(eventually([&] { return readFile(home_ / "com.example.run.out") == "started\n"; }));
    EXPECT_EQ(readFile(home_ / "com.example.run.record"),
              "model=org/model-a pwd=" + home_.string() + " home=" + home_.string() + "\n");

    const Result printed = run({"print", domain_ + "/com.example.run"});
    EXPECT_EQ(printed.exitCode, 0);
    EXPECT_NE(printed.out.find("\tstate = running\n"), std::string::npos) << printed.out;
    EXPECT_NE(printed.out.find("\t\tHBK_MLX_MODEL => org/model-a\n"), std::string::npos);
    EXPECT_NE(printed.out.find("\tpath = " + plist.string() + "\n"), std::string::npos);
    EXPECT_GT(pidOf("com.example.run"), 0);
}

TEST_F(LaunchctlProcess, ASecondBootstrapOfALoadedLabelFails) {
    const fs::path plist = writeJob("com.example.twice", "m/one");
    ASSERT_EQ(bootstrap(plist, "com.example.twice").exitCode, 0);
    const Result again = run({"bootstrap", domain_, plist.string()});
    EXPECT_EQ(again.exitCode, 5);
    EXPECT_EQ(again.err, "Bootstrap failed: 5: Input/output error\n");
}

TEST_F(LaunchctlProcess, BootoutStopsTheProgramAndForgetsTheJob) {
    ASSERT_EQ(bootstrap(writeJob("com.example.stop", "m/x"), "com.example.stop").exitCode, 0);
    ASSERT_TRUE(eventually([&] { return pidOf("com.example.stop") > 0; }));
    // Taken before the bootout, since print can't report the pid once the job is forgotten.
    const int pid = pidOf("com.example.stop");

    EXPECT_EQ(run({"bootout", domain_ + "/com.example.stop"}).exitCode, 0);
    loaded_.clear();
    // Signal 0 delivers nothing and only tests whether the pid exists. An unreaped zombie still
    // counts as existing, so this also waits for the process to be reaped.
    EXPECT_TRUE(eventually([&] { return ::kill(pid, 0) != 0; }));
    EXPECT_EQ(run({"print", domain_ + "/com.example.stop"}).exitCode, 113);
}

TEST_F(LaunchctlProcess, TheWholeDomainIsNeverBootedOut) {
    ASSERT_EQ(bootstrap(writeJob("com.example.keep", "m/x"), "com.example.keep").exitCode, 0);
    // Covers a target with no label part and one whose label is empty after the slash.
    for (const std::string& target : {domain_, domain_ + "/"}) {
        const Result r = run({"bootout", target});
        EXPECT_NE(r.exitCode, 0) << target;
    }
    EXPECT_EQ(run({"print", domain_ + "/com.example.keep"}).exitCode, 0);
}

TEST_F(LaunchctlProcess, KickstartKillRestartsTheProgram) {
    ASSERT_EQ(bootstrap(writeJob("com.example.kick", "m/x"), "com.example.kick").exitCode, 0);
    ASSERT_TRUE(eventually([&] { return pidOf("com.example.kick") > 0; }));
    const int first = pidOf("com.example.kick");

    EXPECT_EQ(run({"kickstart", "-k", domain_ + "/com.example.kick"}).exitCode, 0);
    // A zero pid is rejected because print may show none between the old program's end and the new
    // start.
    EXPECT_TRUE(eventually([&] { const int now = pidOf("com.example.kick"); return now > 0 && now != first; }));
    EXPECT_TRUE(eventually([&] { return ::kill(first, 0) != 0; }));
}

TEST_F(LaunchctlProcess, KeepAliveRestartsNoSoonerThanTheThrottleInterval) {
    // The program ends at once; with a 1 s throttle it may run about once a second.
    ASSERT_EQ(bootstrap(writeJob("com.example.flap", "m/x", true, "exit 3", 1), "com.example.flap").exitCode, 0);
    const auto runs = [&] {
        const std::string record = readFile(home_ / "com.example.flap.record");
        return std::count(record.begin(), record.end(), '\n');
    };
    ASSERT_TRUE(eventually([&] { return runs() >= 2; }, 5s));
    std::this_thread::sleep_for(1500ms);
    const auto afterWait = runs();
    // Two starts were seen, and the extra 1.5 s is longer than the 1 s throttle, so a third is
    // due. Starts near 0, 1 and 2 s give 3; the upper bound leaves slack for a slow machine.
    EXPECT_GE(afterWait, 3);
    EXPECT_LE(afterWait, 6);  // never a tight loop
    EXPECT_NE(run({"print", domain_ + "/com.example.flap"}).out.find("last exit code = 3"), std::string::npos);
}

TEST_F(LaunchctlProcess, WithoutKeepAliveAFinishedProgramStaysDown) {
    // With a throttle of 0, an unwanted restart would show within the short wait below instead of
    // being hidden by the interval.
    ASSERT_EQ(bootstrap(writeJob("com.example.once", "m/x", false, "exit 0", 0), "com.example.once").exitCode, 0);
    ASSERT_TRUE(eventually([&] { return !readFile(home_ / "com.example.once.record").empty(); }));
    std::this_thread::sleep_for(300ms);
    // The first newline being the last character means exactly one line, hence a single start.
    EXPECT_EQ(readFile(home_ / "com.example.once.record").find('\n'),
              readFile(home_ / "com.example.once.record").size() - 1);
    EXPECT_NE(run({"print", domain_ + "/com.example.once"}).out.find("state = not running"), std::string::npos);
}

TEST_F(LaunchctlProcess, DisabledLabelsRefuseBootstrapUntilEnabledAcrossBootouts) {
    const fs::path plist = writeJob("com.example.off", "m/x");
    EXPECT_EQ(run({"disable", domain_ + "/com.example.off"}).exitCode, 0);
    // Calls run() directly, as a refusal is expected; the code is the same 5 as for a label that
    // is already loaded.
    EXPECT_EQ(run({"bootstrap", domain_, plist.string()}).exitCode, 5);

    const Result listed = run({"print-disabled", domain_});
    EXPECT_EQ(listed.exitCode, 0);
    EXPECT_NE(listed.out.find("\"com.example.off\" => disabled"), std::string::npos) << listed.out;

    EXPECT_EQ(run({"enable", domain_ + "/com.example.off"}).exitCode, 0);
    ASSERT_EQ(bootstrap(plist, "com.example.off").exitCode, 0);
    EXPECT_EQ(run({"bootout", domain_ + "/com.example.off"}).exitCode, 0);
    loaded_.clear();
    // The label stays listed as enabled after the bootout rather than dropping out of the list.
    EXPECT_NE(run({"print-disabled", domain_}).out.find("\"com.example.off\" => enabled"), std::string::npos);
}

TEST_F(LaunchctlProcess, BadPlistsAndTargetsFailAsLaunchctlDoes) {
    std::ofstream(home_ / "broken.plist") << "<plist><dict><key>Label</key>";
    // An unparsable plist gives 5, while a missing one gives 2.
    EXPECT_EQ(run({"bootstrap", domain_, (home_ / "broken.plist").string()}).exitCode, 5);
    EXPECT_EQ(run({"bootstrap", domain_, (home_ / "missing.plist").string()}).exitCode, 2);
    EXPECT_EQ(run({"bootstrap", "gui/99999999", writeJob("com.example.t", "m").string()}).exitCode, 64);
    EXPECT_EQ(run({"print", "system/com.example.t"}).exitCode, 64);
    EXPECT_EQ(run({"frobnicate"}).exitCode, 64);
}

TEST_F(LaunchctlProcess, ConcurrentBootstrapsLoadTheJobOnce) {
    const fs::path plist = writeJob("com.example.race", "m/x");
    std::vector<std::future<Result>> attempts;
    // The async policy forces a thread per attempt; a deferred call would run only at get(), one
    // after another. Capturing by reference works because the loop below waits for every attempt
    // before plist goes away.
    for (int i = 0; i < 4; ++i)
        attempts.push_back(std::async(std::launch::async, [&] { return run({"bootstrap", domain_, plist.string()}); }));
    int successes = 0;
    for (auto& attempt : attempts) successes += attempt.get().exitCode == 0 ? 1 : 0;
    // Added once by hand after the threads finish, because loaded_ has no lock and the attempts
    // bypass bootstrap().
    loaded_.push_back("com.example.race");
    EXPECT_EQ(successes, 1);
}

}  // namespace
