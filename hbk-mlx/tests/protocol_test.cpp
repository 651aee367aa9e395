// The runner's modes driven in-process with a scripted model, over real
// file descriptors, so every protocol rule can be checked exactly.
#include "runner.h"
#include "support/runner_process.h"

#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdexcept>
#include <unistd.h>
#include <vector>

namespace {

using testing::ElementsAre;
using testing::MatchesRegex;
using runner::testing::splitLines;
using runner::testing::TemporaryFolder;

// Answers "turn <n>: <prompt>", n counting the prompts its conversation has
// seen, so chat and resident modes give different answers. A prompt that
// starts with "fail" fails.
class ScriptedHost : public runner::ModelHost {
public:
    // Set this before a run to make load() throw; the runner then has no model to ask.
    bool failLoad = false;
    // Counts attempts, not successes: load() raises it before it can throw, so 0 proves that the
    // runner never tried.
    int loads = 0;
    // Holds one entry for each conversation started, so its length counts the conversations and a
    // nullopt entry marks one opened without a system prompt.
    std::vector<std::optional<std::string>> instructions;
    // Shared by the conversations of this host, in the order asked. Prompts that go on to fail are
    // listed too.
    std::vector<std::string> prompts;

    void load() override {
        ++loads;
        if (failLoad) throw std::runtime_error("repository not found: a/b");
    }

    std::unique_ptr<runner::Conversation> startConversation(
        const std::optional<std::string>& systemPrompt) override {
        instructions.push_back(systemPrompt);
        // The conversation keeps a reference to this host, so the host has to outlive it.
        return std::make_unique<ScriptedConversation>(*this);
    }

private:
    class ScriptedConversation : public runner::Conversation {
    public:
        explicit ScriptedConversation(ScriptedHost& host) : host_(host) {}
        std::string respond(std::string_view prompt) override {
            // Recording comes before the failure check, so a test can see that a failing prompt
            // did reach the model.
            host_.prompts.emplace_back(prompt);
            // Throwing here leaves turns_ as it was: after two failures in one conversation, "hi"
            // still gets "turn 1: hi".
            if (prompt.starts_with("fail")) throw std::runtime_error("no chat template");
            return "turn " + std::to_string(++turns_) + ": " + std::string(prompt);
        }

    private:
        ScriptedHost& host_;
        int turns_ = 0;
    };
};

// A file-backed descriptor that can be read back after the run.
class TemporaryStream {
public:
    // The runner reads the descriptor directly and would not see bytes still in the stdio buffer,
    // hence the flush. The rewind then puts the offset back to 0, so that reading starts at the
    // first byte.
    explicit TemporaryStream(std::string_view contents = {}) : file_(std::tmpfile()) {
        if (!contents.empty()) std::fwrite(contents.data(), 1, contents.size(), file_);
        std::fflush(file_);
        ::lseek(fd(), 0, SEEK_SET);
    }
    // Closes the descriptor along with the stream, and the temporary file disappears with it.
    ~TemporaryStream() { std::fclose(file_); }
    int fd() const { return ::fileno(file_); }
    // Rewinds and reads through to the end, which moves the offset that position() reports. Ask
    // for position() first when it matters.
    std::string contents() const {
        std::string all;
        char buffer[4096];
        ::lseek(fd(), 0, SEEK_SET);
        for (ssize_t n; (n = ::read(fd(), buffer, sizeof buffer)) > 0;) all.append(buffer, n);
        return all;
    }
    // Seeking by 0 from the current place moves nothing and returns the offset, which is how many
    // bytes the runner has taken from an input stream.
    off_t position() const { return ::lseek(fd(), 0, SEEK_CUR); }

private:
    std::FILE* file_;
};

const std::string marker = "<<<HBK_MLX_RESPONSE_END>>>";
// Unlike marker, this carries its line feed, so requests can be joined by plain concatenation.
const std::string end = "<<<HBK_MLX_REQUEST_END>>>\n";

struct Outcome {
    int status;
    std::string output;
    std::vector<std::string> log;
};

class Runner : public testing::Test {
protected:
    // Runs the mode chosen by the arguments to its end, in this process. The streams close when
    // this returns, so the result holds copies of their texts.
    Outcome run(std::vector<std::string> arguments, std::string_view input) {
        TemporaryStream in(input), out, err;
        const int status = runner::run(arguments, settings, host, {in.fd(), out.fd(), err.fd()});
        // An empty input also leaves the offset at 0, which would prove nothing, so it doesn't
        // count as unread.
        inputLeftUnread = in.position() == 0 && !input.empty();
        return {status, out.contents(), splitLines(err.contents())};
    }

    // The values differ from the defaults, so that the model id in the log and "Be exact." in
    // host.instructions can only come from here.
    runner::Settings settings{"ns/tiny", 0.0f, "Be exact."};
    // GoogleTest builds a new fixture for each test, so counts and lists start empty every time.
    ScriptedHost host;
    bool inputLeftUnread = false;
};

// --- serve modes ---------------------------------------------------------

TEST_F(Runner, AnswersOneRequestThenShutsDownAtEndOfInput) {
    const Outcome outcome = run({"hbk-mlx", "--resident"}, "hello\n" + end);
    EXPECT_EQ(outcome.status, 0);
    // An answer is followed by a line feed, then the marker on a line of its own.
    EXPECT_EQ(outcome.output, "turn 1: hello\n" + marker + "\n");
    // ElementsAre fixes the number and order of the lines, and MatchesRegex has to match a whole
    // line. Only the times may vary. The 13 characters are those of "turn 1: hello", 8 for the
    // prefix and 5 for the prompt, without the line feed or the marker.
    EXPECT_THAT(outcome.log,
                ElementsAre("hbk-mlx: resident mode \u2014 loading ns/tiny \u2026",
                            MatchesRegex("hbk-mlx: model resident, ready for requests "
                                         "\\(load took [0-9]+\\.[0-9][0-9]s\\)"),
                            MatchesRegex("hbk-mlx: resident request done \\(13 chars\\) in "
                                         "[0-9]+\\.[0-9][0-9]s"),
                            "hbk-mlx: resident mode \u2014 stdin closed, shutting down"));
    EXPECT_EQ(host.loads, 1);
}

// One input stream with the exact bytes and prompts it must lead to. The name becomes part of the
// test name, so it must be made of letters and digits.
struct FramingCase {
    const char* name;
    std::string input;
    std::string output;
    std::vector<std::string> prompts;
};

// GoogleTest finds this by argument type and prints the name instead of the raw bytes of the
// struct.
void PrintTo(const FramingCase& table, std::ostream* out) { *out << table.name; }

// Runner already derives from testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class Framing : public Runner, public testing::WithParamInterface<FramingCase> {};

TEST_P(Framing, SplitsRequestsAtExactMarkerLines) {
    const Outcome outcome = run({"hbk-mlx", "--resident"}, GetParam().input);
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.output, GetParam().output);
    EXPECT_EQ(host.prompts, GetParam().prompts);
    // Every case ends through the normal shutdown, even one that drops an unfinished request or
    // has no input.
    EXPECT_EQ(outcome.log.back(), "hbk-mlx: resident mode \u2014 stdin closed, shutting down");
}

// Resident mode starts afresh each time, so every answer here says "turn 1". A marker line with a
// trailing space is ordinary text, and trimming the prompt then removes that space. In the invalid
// UTF-8 case, 0xff can't begin a character and 0xc3 lacks its second byte, so each becomes one
// U+FFFD while the "(" after them survives. A request counts only once its marker line is seen,
// though that line may lack its line feed.
INSTANTIATE_TEST_SUITE_P(
    Cases, Framing,
    testing::Values(
        FramingCase{"MarkerAloneGetsTheMarkerAlone", end, marker + "\n", {}},
        FramingCase{"WhiteSpaceOnlyIsNotAsked", " \t\n\u00a0\n" + end, marker + "\n", {}},
        FramingCase{"CrLfLineEnds", "a\r\nb\r\n<<<HBK_MLX_REQUEST_END>>>\r\n",
                    "turn 1: a\nb\n" + marker + "\n", {"a\nb"}},
        FramingCase{"MarkerWithTrailingSpaceIsText",
                    "a\n<<<HBK_MLX_REQUEST_END>>> \n" + end,
                    "turn 1: a\n<<<HBK_MLX_REQUEST_END>>>\n" + marker + "\n",
                    {"a\n<<<HBK_MLX_REQUEST_END>>>"}},
        FramingCase{"MarkerWithoutFinalLineFeed", "a\n<<<HBK_MLX_REQUEST_END>>>",
                    "turn 1: a\n" + marker + "\n", {"a"}},
        FramingCase{"EndOfInputMidRequestDropsIt", "a\nb\n", "", {}},
        FramingCase{"EndOfInputAfterAnAnswerDropsOnlyTheRest", "a\n" + end + "b\n",
                    "turn 1: a\n" + marker + "\n", {"a"}},
        FramingCase{"ThreeRequestsAtOnceAnsweredInOrder", "one\n" + end + "two\n" + end +
                                                              "three\n" + end,
                    "turn 1: one\n" + marker + "\nturn 1: two\n" + marker +
                        "\nturn 1: three\n" + marker + "\n",
                    {"one", "two", "three"}},
        FramingCase{"PromptIsTrimmedButInnerLinesKept", "\n  x\n\n y \n\n" + end,
                    "turn 1: x\n\n y\n" + marker + "\n", {"x\n\n y"}},
        FramingCase{"InvalidUtf8BecomesReplacementCharacters", "a\xff\xc3(\n" + end,
                    "turn 1: a\uFFFD\uFFFD(\n" + marker + "\n", {"a\uFFFD\uFFFD("}},
        FramingCase{"NoInputAtAll", "", "", {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Runner, FailedRequestAnswersErrorAndTheNextRequestIsRead) {
    const Outcome outcome =
        run({"hbk-mlx", "--chat"}, "fail now\n" + end + "fail again\n" + end + "hi\n" + end);
    EXPECT_EQ(outcome.status, 0);
    // A failure takes the place of the answer and still ends with the marker, so a client waiting
    // for the marker is not left hanging. The last answer is "turn 1" because failed prompts don't
    // advance the count.
    EXPECT_EQ(outcome.output, "ERROR: no chat template\n" + marker + "\nERROR: no chat template\n" +
                                  marker + "\nturn 1: hi\n" + marker + "\n");
    // The loading and ready lines take indexes 0 and 1, so the first request logs at index 2.
    EXPECT_EQ(outcome.log[2], "hbk-mlx: chat request failed: no chat template");
    EXPECT_EQ(outcome.log[3], "hbk-mlx: chat request failed: no chat template");
}

TEST_F(Runner, ChatKeepsOneConversationWithTheSystemPrompt) {
    const Outcome outcome = run({"hbk-mlx", "--chat"}, "a\n" + end + "b\n" + end);
    EXPECT_EQ(outcome.output, "turn 1: a\n" + marker + "\nturn 2: b\n" + marker + "\n");
    // A single entry for two requests shows that both went to the same conversation, as does "turn
    // 2" in the output.
    EXPECT_EQ(host.instructions, (std::vector<std::optional<std::string>>{"Be exact."}));
    EXPECT_EQ(outcome.log.front(), "hbk-mlx: chat mode \u2014 loading ns/tiny \u2026");
}

TEST_F(Runner, ResidentStartsAFreshConversationForEveryNonEmptyRequest) {
    // The second marker follows the first directly, which makes an empty request between "a" and
    // "b". It gets a bare marker and starts no conversation, so three requests leave two entries
    // in host.instructions.
    const Outcome outcome = run({"hbk-mlx", "--resident"}, "a\n" + end + end + "b\n" + end);
    EXPECT_EQ(outcome.output, "turn 1: a\n" + marker + "\n" + marker + "\nturn 1: b\n" + marker + "\n");
    EXPECT_EQ(host.instructions,
              (std::vector<std::optional<std::string>>{"Be exact.", "Be exact."}));
}

class ModeChoice : public Runner,
                   public testing::WithParamInterface<std::vector<std::string>> {};

TEST_P(ModeChoice, ChatWinsWheneverItIsGiven) {
    // With no input the run ends at once, and the first log line already names the chosen mode.
    const Outcome outcome = run(GetParam(), "");
    EXPECT_EQ(outcome.log.front(), "hbk-mlx: chat mode \u2014 loading ns/tiny \u2026");
}

// The flag counts at any position: before or after --resident, where --file would expect its path,
// and even first in the list, where the program name normally stands.
INSTANTIATE_TEST_SUITE_P(Orders, ModeChoice,
                         testing::Values(std::vector<std::string>{"hbk-mlx", "--chat", "--resident"},
                                         std::vector<std::string>{"hbk-mlx", "--resident", "--chat"},
                                         std::vector<std::string>{"hbk-mlx", "--file", "--chat"},
                                         std::vector<std::string>{"--chat"}));

TEST_F(Runner, LoadFailureInServeModeReadsNoRequestAndWritesNothing) {
    host.failLoad = true;
    const Outcome outcome = run({"hbk-mlx", "--chat"}, "a\n" + end);
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.output, "");
    // The offset is still 0, so the model is loaded before the first read and a failed load
    // consumes none of the input.
    EXPECT_TRUE(inputLeftUnread);
    EXPECT_THAT(outcome.log, ElementsAre("hbk-mlx: chat mode \u2014 loading ns/tiny \u2026",
                                         "hbk-mlx: model load failed: repository not found: a/b"));
}

TEST_F(Runner, ClosedStandardOutputEndsTheRunWithOneLogLine) {
    // Writing to a pipe that has no reader raises SIGPIPE, which would kill the whole test
    // process. Ignored, it lets the write fail with an error the runner can handle. The setting
    // stays in force for later tests in this process.
    std::signal(SIGPIPE, SIG_IGN);
    int pipeEnds[2];
    ASSERT_EQ(::pipe(pipeEnds), 0);
    ::close(pipeEnds[0]);
    // The run() helper always supplies a file as output, so this test calls the runner itself to
    // pass in the broken pipe.
    TemporaryStream in("a\n" + end + "b\n" + end), err;
    const int status =
        runner::run(std::vector<std::string>{"hbk-mlx", "--resident"}, settings, host,
                    {in.fd(), pipeEnds[1], err.fd()});
    ::close(pipeEnds[1]);
    EXPECT_EQ(status, 1);
    // Writing the first answer fails, and "b" is never asked although it is waiting in the input.
    EXPECT_EQ(host.prompts, std::vector<std::string>{"a"});
    EXPECT_EQ(splitLines(err.contents()).back(), "hbk-mlx: standard output closed, stopping");
}

// --- one-shot mode -------------------------------------------------------

TEST_F(Runner, OneShotAnswersTheTrimmedPromptWithoutInstructions) {
    const Outcome outcome = run({"hbk-mlx"}, "\n\n  what is 2+2?\t\n\n");
    EXPECT_EQ(outcome.status, 0);
    // One-shot output is the answer and a line feed, with no marker.
    EXPECT_EQ(outcome.output, "turn 1: what is 2+2?\n");
    EXPECT_EQ(host.prompts, std::vector<std::string>{"what is 2+2?"});
    // One conversation was started, and without "Be exact.": the system prompt in the settings
    // applies to the serve modes only.
    EXPECT_EQ(host.instructions, std::vector<std::optional<std::string>>{std::nullopt});
    // The 20 characters are 8 for "turn 1: " and 12 for the trimmed question.
    EXPECT_THAT(outcome.log, ElementsAre("hbk-mlx: loading ns/tiny \u2026",
                                         MatchesRegex("hbk-mlx: done \\(20 chars\\) in "
                                                      "[0-9]+\\.[0-9][0-9]s")));
}

struct EmptyPromptCase {
    const char* name;
    std::vector<std::string> arguments;  // "FOLDER" stands for a temporary folder
    std::string input;
};

void PrintTo(const EmptyPromptCase& table, std::ostream* out) { *out << table.name; }

class EmptyPrompt : public Runner, public testing::WithParamInterface<EmptyPromptCase> {};

TEST_P(EmptyPrompt, ExitsWithStatusTwoBeforeAnyModelWork) {
    TemporaryFolder folder;
    // U+2028, the line separator, has to count as white space for this file to be blank.
    folder.write("blank.txt", " \n\t\u2028\n");
    // In UTF-8, 0xe9 opens a three-byte character, so at the end of the file it is invalid.
    folder.write("latin1.txt", "caf\xe9");
    // A copy, because the parameter is constant and the folder's path is known only at run time.
    std::vector<std::string> arguments = GetParam().arguments;
    for (auto& argument : arguments) {
        // Replaces just the six letters, so "FOLDER/blank.txt" keeps its "/blank.txt".
        if (argument.starts_with("FOLDER")) argument.replace(0, 6, folder.path().string());
    }
    const Outcome outcome = run(arguments, GetParam().input);
    EXPECT_EQ(outcome.status, 2);
    EXPECT_EQ(outcome.output, "");
    // The missing "loading" line and the load count of 0 both show that the prompt is checked
    // before the model is touched.
    EXPECT_THAT(outcome.log, ElementsAre("hbk-mlx: empty prompt"));
    EXPECT_EQ(host.loads, 0);
}

// Invalid UTF-8 makes a one-shot prompt empty, whereas the serve modes replace the bad bytes and
// go on. A --file that can't be read doesn't fall back to standard input, even when real text is
// waiting there.
INSTANTIATE_TEST_SUITE_P(
    Cases, EmptyPrompt,
    testing::Values(EmptyPromptCase{"NoInput", {"hbk-mlx"}, ""},
                    EmptyPromptCase{"WhiteSpaceOnly", {"hbk-mlx"}, "\n \u3000\r\n\u0085"},
                    EmptyPromptCase{"InvalidUtf8Input", {"hbk-mlx"}, "abc\xff"},
                    EmptyPromptCase{"MissingFileIgnoresInput",
                                    {"hbk-mlx", "--file", "FOLDER/missing.txt"}, "real text"},
                    EmptyPromptCase{"FolderInsteadOfFile", {"hbk-mlx", "--file", "FOLDER"},
                                    "real text"},
                    EmptyPromptCase{"BlankFile", {"hbk-mlx", "--file", "FOLDER/blank.txt"}, "x"},
                    EmptyPromptCase{"FileNotUtf8", {"hbk-mlx", "--file", "FOLDER/latin1.txt"},
                                    "x"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Runner, OneShotReadsTheFirstFileNamedAndIgnoresInput) {
    TemporaryFolder folder;
    const std::string first = folder.write("first.txt", "from first\n").string();
    const std::string second = folder.write("second.txt", "from second\n").string();
    // The stray "x" is skipped, and the second --file has no effect.
    const Outcome outcome = run({"hbk-mlx", "x", "--file", first, "--file", second}, "from input");
    EXPECT_EQ(outcome.output, "turn 1: from first\n");
}

TEST_F(Runner, OneShotWithFileAsLastArgumentReadsInput) {
    // With no path after it, --file is treated as if it had not been given.
    const Outcome outcome = run({"hbk-mlx", "--file"}, "from input");
    EXPECT_EQ(outcome.output, "turn 1: from input\n");
}

TEST_F(Runner, OneShotLoadFailureExitsWithStatusOneAndNoAnswer) {
    host.failLoad = true;
    const Outcome outcome = run({"hbk-mlx"}, "hi");
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.output, "");
    EXPECT_THAT(outcome.log, ElementsAre("hbk-mlx: loading ns/tiny \u2026",
                                         "hbk-mlx: model load failed: repository not found: a/b"));
}

// Unlike in the serve modes, a failed answer ends the run with status 1, and the error goes to the
// log alone, leaving standard output empty.
TEST_F(Runner, OneShotGenerationFailureExitsWithStatusOneAndNoAnswer) {
    const Outcome outcome = run({"hbk-mlx"}, "fail please");
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.output, "");
    EXPECT_THAT(outcome.log, ElementsAre("hbk-mlx: loading ns/tiny \u2026",
                                         "hbk-mlx: generation failed: no chat template"));
}

}  // namespace
