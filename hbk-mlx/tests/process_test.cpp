// The runner as its callers meet it: the real executable over pipes, a
// temporary HOME, and a model hub on 127.0.0.1 serving tiny generated models.
#include "support/runner_process.h"

#include <filesystem>
#include <fstream>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <hub/testing/fake_hub.h>
#include <lm/testing/tiny_model.h>
#include <nlohmann/json.hpp>
#include <optional>
#include <text/text.h>

namespace {

namespace fs = std::filesystem;
using runner::testing::ProcessResult;
using runner::testing::ProcessRun;
using runner::testing::splitLines;
using runner::testing::TemporaryFolder;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::MatchesRegex;
using testing::StartsWith;

// Carries a line feed because it is pasted into the input, while the response marker has none
// because it is compared with lines already split.
const std::string requestEnd = "<<<HBK_MLX_REQUEST_END>>>\n";
const std::string responseEnd = "<<<HBK_MLX_RESPONSE_END>>>";

const std::string tinyModel = "hollowbrook/tiny";
const std::string noTemplateModel = "hollowbrook/tiny-no-template";
const std::string corruptModel = "hollowbrook/tiny-corrupt";

// Greedy answers of a random model run on for thousands of tokens. With one
// id in five ending an answer they stay short, and are still the same in
// every run.
void endAnswersEarly(const fs::path& folder) {
    const fs::path path = folder / "generation_config.json";
    // The existing file is read and changed, so its other keys are kept.
    nlohmann::ordered_json config = nlohmann::ordered_json::parse(std::ifstream(path));
    nlohmann::ordered_json ids = nlohmann::ordered_json::array({lm::testing::tinyEndOfTextId()});
    // Adds the ids 2, 7, 12 and so on, up to the size of the tokenizer's vocabulary.
    for (int id = 2; id < lm::testing::tinyTokenizerSize(); id += 5) ids.push_back(id);
    config["eos_token_id"] = ids;
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // a repository is made from the folder.
    std::ofstream(path) << config.dump();
}

// The generated models, written once for the whole suite.
class Models {
public:
    // One options object serves all three models, so the context length applies to each, while the
    // chat template is switched off for the second and on again for the third.
    Models() {
        lm::testing::TinyModelOptions options;
        options.contextLength = 8192;  // room for the longest conversation
        lm::testing::writeTinyModel(folder_.path() / "tiny", options);
        options.chatTemplate = false;
        lm::testing::writeTinyModel(folder_.path() / "no-template", options);
        options.chatTemplate = true;
        lm::testing::writeTinyModel(folder_.path() / "corrupt", options);
        for (const char* name : {"tiny", "no-template", "corrupt"}) {
            endAnswersEarly(folder_.path() / name);
        }
        // Weights cut off in the middle of the tensor data.
        const fs::path weights = folder_.path() / "corrupt" / "model.safetensors";
        // Done on disk before the hub gets the folder, so the hub serves the short file as it is
        // and the failure shows up when the weights are loaded.
        fs::resize_file(weights, fs::file_size(weights) / 2);
    }

    hub::testing::FakeRepository repository(const std::string& name) const {
        // `name` is the folder name, such as "no-template", not the repository id the hub lists it
        // under.
        return hub::testing::FakeRepository::fromFolder(folder_.path() / name);
    }

private:
    TemporaryFolder folder_;
};

// Built on first use and then shared, because generating the models for each test would repeat the
// same work; const keeps tests from changing them.
const Models& models() {
    static const Models instance;
    return instance;
}

// Each test gets its own hub, home folder and environment, so one test's cache cannot help
// another. Runs within one test share them, which the cache tests rely on.
class RunnerProcess : public testing::Test {
protected:
    void SetUp() override {
        hub.addRepository(tinyModel, models().repository("tiny"));
        hub.addRepository(noTemplateModel, models().repository("no-template"));
        hub.addRepository(corruptModel, models().repository("corrupt"));
        // The environment handed to the runner. Temperature 0 makes the answers greedy and so
        // repeatable, which is what lets tests compare the output of separate runs.
        environment = {{"HOME", home.path().string()},
                       {"HF_HOME", (home.path() / "hf").string()},
                       {"HF_ENDPOINT", hub.endpoint()},
                       {"HBK_MLX_MODEL", tinyModel},
                       {"HBK_MLX_TEMPERATURE", "0"}};
    }

    // Runs the program to its end with the test's current environment, so a test changes a
    // variable by editing `environment` before the call.
    ProcessResult run(std::vector<std::string> arguments, const std::string& input = "",
                      const fs::path& program = HBK_MLX_PATH, const fs::path& workingFolder = {}) {
        return runner::testing::runProcess(
            {program, std::move(arguments), environment, input, workingFolder});
    }

    // The answers of a serve-mode output, in order; each without its final line feed.
    static std::vector<std::string> responses(const std::string& output) {
        // Gathers lines until a marker closes the answer: "a", "b", marker gives "a\nb", and a
        // marker alone gives the empty answer.
        std::vector<std::string> result;
        std::string current;
        bool open = false;
        for (const std::string& line : splitLines(output)) {
            if (line == responseEnd) {
                result.push_back(current);
                current.clear();
                open = false;
                continue;
            }
            // `open` rather than a non-empty `current` decides this, so an answer that begins with
            // a blank line keeps it.
            if (open) current.push_back('\n');
            current += line;
            open = true;
        }
        // Lines after the last marker would belong to a response that was never finished.
        EXPECT_FALSE(open) << "output ends inside a response";
        return result;
    }

    hub::testing::FakeHub hub;
    TemporaryFolder home;
    std::map<std::string, std::string> environment;
};

// --- one-shot ------------------------------------------------------------

TEST_F(RunnerProcess, EmptyInputExitsWithStatusTwoBeforeAnyModelWork) {
    const ProcessResult result = run({});
    EXPECT_EQ(result.exitStatus, 2);
    EXPECT_EQ(result.output, "");
    EXPECT_EQ(result.error, "hbk-mlx: empty prompt\n");
    // No hub request at all shows that the prompt is checked before the model is loaded.
    EXPECT_TRUE(hub.requests().empty());
}

TEST_F(RunnerProcess, MissingPromptFileCountsAsEmptyAndLeavesInputUnread) {
    // The input holds a usable prompt, so status 2 shows that a missing file does not fall back to
    // standard input.
    const ProcessResult result = run({"--file", (home.path() / "missing.txt").string()}, "text");
    EXPECT_EQ(result.exitStatus, 2);
    EXPECT_EQ(result.error, "hbk-mlx: empty prompt\n");
    EXPECT_TRUE(result.inputUntouched);
}

TEST_F(RunnerProcess, WhiteSpaceOnlyPromptExitsWithStatusTwo) {
    // Includes a no-break space and a paragraph separator, so trimming has to know Unicode white
    // space and not just ASCII. The unknown argument must not matter.
    const ProcessResult result = run({"unrelated"}, " \n\t\r\n\u00a0\u2029\n");
    EXPECT_EQ(result.exitStatus, 2);
    EXPECT_EQ(result.error, "hbk-mlx: empty prompt\n");
}

TEST_F(RunnerProcess, OneShotPrintsTheAnswerAndCountsItsCharacters) {
    const ProcessResult result = run({}, "\n\nName a colour.\n\n");
    ASSERT_EQ(result.exitStatus, 0) << result.error;
    // Stops the test before back() is called on an empty string.
    ASSERT_FALSE(result.output.empty());
    ASSERT_EQ(result.output.back(), '\n');
    // Drops the line feed the runner adds after the answer, because it is not part of the logged
    // count.
    const std::string answer = result.output.substr(0, result.output.size() - 1);
    // Exactly two log lines are allowed. The count is computed from the real output, while the
    // time varies and is matched only by its form.
    EXPECT_THAT(splitLines(result.error),
                ElementsAre("hbk-mlx: loading hollowbrook/tiny \u2026",
                            MatchesRegex("hbk-mlx: done \\(" +
                                         std::to_string(text::graphemeCount(answer)) +
                                         " chars\\) in [0-9]+\\.[0-9][0-9]s")));
}

TEST_F(RunnerProcess, OneShotPromptSourcesGiveTheSameGreedyAnswer) {
    const fs::path first = home.write("first.txt", "Name a colour.\n");
    // A different prompt, so that reading the second file instead of the first would be expected
    // to change the answer.
    const fs::path second = home.write("second.txt", "Name an animal.\n");
    // The spaces are trimmed away, so this is the same prompt as the first file's and serves as
    // the reference answer.
    const ProcessResult fromInput = run({}, "  Name a colour.  ");
    ASSERT_EQ(fromInput.exitStatus, 0) << fromInput.error;
    // --file last: standard input; two --file: the first; switches anywhere.
    for (const std::vector<std::string>& arguments :
         {std::vector<std::string>{"--file"},
          std::vector<std::string>{"x", "--file", first.string(), "--file", second.string()},
          std::vector<std::string>{"--file", first.string(), "--unknown", "--file"}}) {
        const ProcessResult result = run(arguments, "Name a colour.");
        EXPECT_EQ(result.exitStatus, 0) << result.error;
        EXPECT_EQ(result.output, fromInput.output) << testing::PrintToString(arguments);
    }
}

// --- serve modes ---------------------------------------------------------

TEST_F(RunnerProcess, ResidentFramingAcrossTheProtocolsEdgeCases) {
    // Eight requests in one run. In the seventh, the marker followed by a space is part of the
    // prompt, and the true marker after it ends the request.
    const std::string input = "Name a colour.\n" + requestEnd +  // plain request
                              requestEnd +                       // the marker alone
                              "Name a colour.\r\n<<<HBK_MLX_REQUEST_END>>>\r\n" +  // CR LF
                              " \t\n" + requestEnd +             // white space only
                              "caf\xff\n" + requestEnd +          // invalid UTF-8
                              "caf\uFFFD\n" + requestEnd +
                              "Name a colour.\n<<<HBK_MLX_REQUEST_END>>> \n" + requestEnd +
                              "Name a colour.\n<<<HBK_MLX_REQUEST_END>>>";  // no final LF
    const ProcessResult result = run({"--resident"}, input);
    ASSERT_EQ(result.exitStatus, 0) << result.error;
    const std::vector<std::string> answers = responses(result.output);
    // One answer per end marker, empty requests included; the indexes below follow the order of
    // the input.
    ASSERT_EQ(answers.size(), 8u) << result.output;
    EXPECT_FALSE(answers[0].empty());
    EXPECT_EQ(answers[1], "");
    // The carriage returns must be dropped from both the prompt line and the marker line for this
    // to match the plain request.
    EXPECT_EQ(answers[2], answers[0]);
    EXPECT_EQ(answers[3], "");
    // The stray byte 0xFF is repaired to U+FFFD, which makes the fifth request the same prompt as
    // the sixth.
    EXPECT_EQ(answers[4], answers[5]);
    EXPECT_NE(answers[6], answers[0]);  // the marker with a space was part of the prompt
    // The last marker ends at the end of input without a line feed and still completes its
    // request.
    EXPECT_EQ(answers[7], answers[0]);

    const std::vector<std::string> log = splitLines(result.error);
    // Loading and ready lines, one line for each of the six non-empty requests, and the shutdown
    // line: nine in all.
    ASSERT_EQ(log.size(), 2u + 6u + 1u) << result.error;  // no log line for empty requests
    EXPECT_EQ(log[0], "hbk-mlx: resident mode \u2014 loading hollowbrook/tiny \u2026");
    EXPECT_THAT(log[1], MatchesRegex("hbk-mlx: model resident, ready for requests "
                                     "\\(load took [0-9]+\\.[0-9][0-9]s\\)"));
    EXPECT_THAT(log[2], MatchesRegex("hbk-mlx: resident request done \\(" +
                                     std::to_string(text::graphemeCount(answers[0])) +
                                     " chars\\) in [0-9]+\\.[0-9][0-9]s"));
    EXPECT_EQ(log.back(), "hbk-mlx: resident mode \u2014 stdin closed, shutting down");
}

TEST_F(RunnerProcess, EndOfInputMidRequestWritesNoResponse) {
    // "one" and "two" never get an end marker, so they are dropped, and the run still ends
    // normally with status 0.
    const ProcessResult result = run({"--chat"}, "Name a colour.\n" + requestEnd + "one\ntwo\n");
    EXPECT_EQ(result.exitStatus, 0) << result.error;
    EXPECT_EQ(responses(result.output).size(), 1u);
    EXPECT_EQ(splitLines(result.error).back(),
              "hbk-mlx: chat mode \u2014 stdin closed, shutting down");
}

TEST_F(RunnerProcess, ChatAnswersInOneConversationAndResidentDoesNot) {
    const std::string input = "My name is Ada.\n" + requestEnd + "What is my name?\n" + requestEnd;
    const ProcessResult chat = run({"--resident", "--chat"}, input);  // --chat wins
    const ProcessResult resident = run({"--resident"}, input);
    // The second question asked by itself gives the answer to expect when no earlier exchange is
    // in context.
    const ProcessResult alone = run({"--resident"}, "What is my name?\n" + requestEnd);
    ASSERT_EQ(chat.exitStatus, 0) << chat.error;
    ASSERT_EQ(resident.exitStatus, 0) << resident.error;
    const auto chatAnswers = responses(chat.output);
    const auto residentAnswers = responses(resident.output);
    ASSERT_EQ(chatAnswers.size(), 2u);
    ASSERT_EQ(residentAnswers.size(), 2u);
    // Both modes begin with the same system prompt and no history, so the first answers must
    // agree.
    EXPECT_EQ(chatAnswers[0], residentAnswers[0]);
    // Resident: the second answer does not depend on the first exchange.
    EXPECT_EQ(residentAnswers[1], responses(alone.output).at(0));
    // Chat: it is produced with the first exchange in context.
    EXPECT_NE(chatAnswers[1], residentAnswers[1]);
    EXPECT_THAT(chat.error, StartsWith("hbk-mlx: chat mode \u2014 loading"));
}

TEST_F(RunnerProcess, ModelWithoutChatTemplateAnswersErrorAndKeepsReading) {
    environment["HBK_MLX_MODEL"] = noTemplateModel;
    // An empty request sits between two failing ones: it needs no model and gets just its marker.
    const ProcessResult result =
        run({"--chat"}, "one\n" + requestEnd + requestEnd + "two\n" + requestEnd);
    ASSERT_EQ(result.exitStatus, 0) << result.error;
    const auto answers = responses(result.output);
    ASSERT_EQ(answers.size(), 3u);
    EXPECT_THAT(answers[0], StartsWith("ERROR: "));
    EXPECT_THAT(answers[0], HasSubstr("chat template"));
    EXPECT_EQ(answers[1], "");
    // The conversation is still used after a failure, and the second prompt fails with the same
    // text.
    EXPECT_EQ(answers[2], answers[0]);
    const auto log = splitLines(result.error);
    // Loading, ready, two failures and shutdown; the empty request adds no line.
    ASSERT_EQ(log.size(), 5u);
    // "ERROR: " is seven characters long, so substr(7) leaves the bare description that the log
    // line also carries.
    EXPECT_EQ(log[2], "hbk-mlx: chat request failed: " + answers[0].substr(7));
}

TEST_F(RunnerProcess, OneShotWithoutChatTemplateFailsWithoutAnswer) {
    environment["HBK_MLX_MODEL"] = noTemplateModel;
    const ProcessResult result = run({}, "hello");
    EXPECT_EQ(result.exitStatus, 1);
    // Unlike the serve modes, one-shot never writes an ERROR text to standard output; the status
    // and the log carry the failure.
    EXPECT_EQ(result.output, "");
    EXPECT_THAT(result.error, HasSubstr("chat template"));
}

// --- load failures -------------------------------------------------------

struct LoadFailureCase {
    // Also becomes part of the generated test's name, so it may hold only letters, digits and
    // underscores.
    const char* name;
    std::string modelId;
    const char* description;  // part of what reaches standard error
    // False for ids refused locally, true when the hub has to be asked before the failure shows.
    bool reachesTheHub;
};

void PrintTo(const LoadFailureCase& table, std::ostream* out) { *out << table.name; }

// RunnerProcess already derives from testing::Test, so the parameter comes from
// WithParamInterface; TestWithParam would bring in a second Test base.
class LoadFailure : public RunnerProcess, public testing::WithParamInterface<LoadFailureCase> {};

TEST_P(LoadFailure, EndsTheRunBeforeAnyRequestIsRead) {
    environment["HBK_MLX_MODEL"] = GetParam().modelId;
    for (const char* mode : {"--chat", "--resident"}) {
        const ProcessResult result = run({mode}, "hello\n" + requestEnd);
        EXPECT_EQ(result.exitStatus, 1) << mode;
        EXPECT_EQ(result.output, "") << mode;
        // Requests are read only after a successful load, so the waiting one must still be in the
        // pipe.
        EXPECT_TRUE(result.inputUntouched) << mode;
        EXPECT_THAT(result.error, HasSubstr(GetParam().description)) << mode;
    }
    // One-shot mode reads its prompt before it loads the model, so untouched input is not expected
    // here.
    const ProcessResult oneShot = run({}, "hello");
    EXPECT_EQ(oneShot.exitStatus, 1);
    EXPECT_EQ(oneShot.output, "");
    EXPECT_THAT(oneShot.error, HasSubstr(GetParam().description));
    // The hub has collected the requests of all three runs by now, so false means that none of
    // them contacted it.
    EXPECT_EQ(!hub.requests().empty(), GetParam().reachesTheHub);
}

// The first two ids are refused for their form, the third is well formed but unknown to the hub,
// and the last is served but has cut-off weights. The lambda names each test after its case.
INSTANTIATE_TEST_SUITE_P(
    Cases, LoadFailure,
    testing::Values(LoadFailureCase{"EmptyModelId", "", "\"\" is not a valid repository id", false},
                    LoadFailureCase{"ModelIdWithoutSlash", "granite",
                                    "\"granite\" is not a valid repository id", false},
                    LoadFailureCase{"RepositoryTheHubLacks", "hollowbrook/absent",
                                    "hollowbrook/absent", true},
                    LoadFailureCase{"CorruptWeightFile", corruptModel, "model.safetensors", true}),
    [](const auto& info) { return std::string(info.param.name); });

// --- the cache -----------------------------------------------------------

TEST_F(RunnerProcess, HfHomeAndHfHubCacheMoveTheCache) {
    const std::string folderName = "models--hollowbrook--tiny";
    // The fixture sets HF_HOME to the "hf" folder, so the cache is expected in its "hub"
    // subfolder.
    ASSERT_EQ(run({}, "hi").exitStatus, 0);
    EXPECT_TRUE(fs::is_directory(home.path() / "hf" / "hub" / folderName));
    // Has to be checked before the last run below, which does create this folder.
    EXPECT_FALSE(fs::exists(home.path() / ".cache" / "huggingface"));

    // HF_HOME is still set, so this shows that HF_HUB_CACHE takes precedence; its folder is used
    // directly, with no "hub" level added.
    environment["HF_HUB_CACHE"] = (home.path() / "elsewhere").string();
    ASSERT_EQ(run({}, "hi").exitStatus, 0);
    EXPECT_TRUE(fs::is_directory(home.path() / "elsewhere" / folderName));

    // With both variables gone, the cache falls back to its default place under HOME.
    environment.erase("HF_HUB_CACHE");
    environment.erase("HF_HOME");
    ASSERT_EQ(run({}, "hi").exitStatus, 0);
    EXPECT_TRUE(fs::is_directory(home.path() / ".cache" / "huggingface" / "hub" / folderName));
}

TEST_F(RunnerProcess, SecondRunWithTheHubGoneLoadsFromTheCache) {
    // Held in an optional so that it can be destroyed in the middle of the test, which the
    // fixture's own hub cannot.
    std::optional<hub::testing::FakeHub> ownHub(std::in_place);
    ownHub->addRepository(tinyModel, models().repository("tiny"));
    environment["HF_ENDPOINT"] = ownHub->endpoint();
    const ProcessResult first = run({}, "Name a colour.");
    ASSERT_EQ(first.exitStatus, 0) << first.error;
    // Shuts the hub down while HF_ENDPOINT still names it, so the second run can get the model
    // only from the cache.
    ownHub.reset();
    const ProcessResult second = run({}, "Name a colour.");
    EXPECT_EQ(second.exitStatus, 0) << second.error;
    // Greedy answers repeat, so equal output shows that the cached copy is the same model.
    EXPECT_EQ(second.output, first.output);
}

TEST_F(RunnerProcess, ExecutableCopiedAloneStillRuns) {
    const TemporaryFolder elsewhere;
    const fs::path copy = elsewhere.path() / "hbk-mlx";
    // Copies the executable and nothing else, and the run below also starts in that folder, so any
    // resource looked for beside the program or in the working folder would be missing.
    fs::copy_file(HBK_MLX_PATH, copy);
    const ProcessResult result = run({}, "Name a colour.", copy, elsewhere.path());
    EXPECT_EQ(result.exitStatus, 0) << result.error;
    EXPECT_FALSE(result.output.empty());
}

}  // namespace
