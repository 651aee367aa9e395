/*
 * Checks whole chat answers from a tiny model written to a temporary folder. A session loads that
 * model with a fake tokenizer, and its text is compared with a reference that runs the transformer
 * directly on the rendered prompt. The fake tokenizer also records the conversations it renders,
 * which shows which messages the session kept. Comparisons with the reference need greedy choice
 * on both sides, and model files must be edited before they are loaded.
 */
#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lm/error.h"
#include "local_model.h"
#include "session_fixture.h"

namespace lm {
namespace {

using testing::TinyModelOptions;

GenerateParameters greedy(int maxTokens) {
    GenerateParameters parameters;
    // Zero temperature makes the session take the top token, the same choice as the reference
    // below.
    parameters.temperature = 0;
    parameters.maxTokens = maxTokens;
    return parameters;
}

// The answer worked out directly on the transformer: top token after top
// token from a fresh cache.
std::vector<TokenId> referenceGreedy(const std::filesystem::path& folder, const std::vector<TokenId>& prompt,
                                     int maxTokens, const std::vector<TokenId>& stopIds) {
    const LocalModel model(folder);
    kernels::ThreadPool pool(1);
    InferenceState state(model.transformer());
    std::span<const float> logits = state.appendWithAllLogits(prompt, pool);
    // The prompt yields one row of logits per token; only the last row predicts the first token of
    // the answer.
    logits = logits.last(model.config().vocabularySize);
    std::vector<TokenId> answer;
    while (static_cast<int>(answer.size()) < maxTokens) {
        // On a tie max_element returns the first maximum, so the lowest token id wins.
        const auto top = static_cast<TokenId>(std::max_element(logits.begin(), logits.end()) - logits.begin());
        // The stop token ends the answer without becoming part of it.
        if (std::find(stopIds.begin(), stopIds.end(), top) != stopIds.end()) break;
        answer.push_back(top);
        // Leaves before feeding the last token back, so an answer of n tokens takes up only n - 1
        // places after the prompt. The context length test counts on this.
        if (static_cast<int>(answer.size()) == maxTokens) break;
        logits = state.append(std::span(&answer.back(), 1), 512, pool);
    }
    return answer;
}

class ChatSessionTest : public ::testing::Test {
protected:
    std::filesystem::path writeModel(TinyModelOptions options = {}, const std::string& name = "model") {
        const auto path = folder_.path() / name;
        testing::writeTinyModel(path, options);
        return path;
    }

    std::shared_ptr<const LoadedModel> load(const std::filesystem::path& model,
                                            FakeTokenizer::Settings settings = {}) {
        FolderDownloader downloader(model);
        // The loader is kept in the fixture so that a test can look at lastTokenizer after
        // loading. Another load replaces it, and with it the record of earlier renderings.
        loader_ = std::make_unique<FakeTokenizerLoader>(std::move(settings));
        return loadModel(downloader, *loader_, ModelConfiguration{"tiny/model"}, [](const DownloadProgress&) {});
    }

    std::vector<TokenId> render(const std::vector<ChatMessage>& messages) const {
        // Uses a fresh tokenizer with default settings, so rendering the expected prompt adds
        // nothing to the record of the session's tokenizer.
        return FakeTokenizer().applyChatTemplate(messages, std::nullopt, std::nullopt);
    }

    std::string decode(const std::vector<TokenId>& ids) const { return FakeTokenizer().decode(ids, true); }

    const std::vector<TokenId> defaultStops_{testing::tinyEndOfTextId()};
    TemporaryFolder folder_;
    std::unique_ptr<FakeTokenizerLoader> loader_;
};

TEST_F(ChatSessionTest, GreedyAnswerIsTheModelsTopTokenAfterTopToken) {
    const auto path = writeModel();
    ChatSession session(load(path), "Be brief.", greedy(24));
    const std::string answer = session.respond("Hello there");

    const std::vector<ChatMessage> expected{{"system", "Be brief."}, {"user", "Hello there"}};
    const auto rendered = loader_->lastTokenizer->renderedConversations();
    ASSERT_EQ(rendered.size(), 1u);
    ASSERT_EQ(rendered[0].size(), 2u);
    EXPECT_EQ(rendered[0][0].role, "system");
    EXPECT_EQ(rendered[0][1].content, "Hello there");
    const auto reference = referenceGreedy(path, render(expected), 24, defaultStops_);
    // Two empty answers would compare equal and prove nothing, so the reference must have produced
    // something.
    EXPECT_FALSE(reference.empty());
    EXPECT_EQ(answer, decode(reference));
}

TEST_F(ChatSessionTest, LaterAnswersFollowTheWholeConversationThroughTheReusedCache) {
    const auto path = writeModel();
    ChatSession session(load(path), std::nullopt, greedy(20));
    const std::string first = session.respond("What is up?");
    const std::string second = session.respond("And then?");
    const std::string third = session.respond("Fine.");

    // The assistant messages are the session's own answers, since those are what its later prompts
    // have to contain.
    const std::vector<ChatMessage> conversation{{"user", "What is up?"}, {"assistant", first},
                                                {"user", "And then?"},   {"assistant", second},
                                                {"user", "Fine."}};
    const auto rendered = loader_->lastTokenizer->renderedConversations();
    ASSERT_EQ(rendered.size(), 3u);
    ASSERT_EQ(rendered[2].size(), conversation.size());
    for (std::size_t i = 0; i < conversation.size(); ++i) {
        EXPECT_EQ(rendered[2][i].role, conversation[i].role);
        EXPECT_EQ(rendered[2][i].content, conversation[i].content);
    }
    // The second answer depends on the first three messages only. The reference starts from an
    // empty cache, so stale or missing entries in the session's cache can show up as different
    // text.
    EXPECT_EQ(second, decode(referenceGreedy(path, render({conversation.begin(), conversation.begin() + 3}), 20,
                                             defaultStops_)));
    EXPECT_EQ(third, decode(referenceGreedy(path, render(conversation), 20, defaultStops_)));
}

TEST_F(ChatSessionTest, SameSeedSamplesTheSameAnswerAndNanTemperatureIsGreedy) {
    const auto path = writeModel();
    const auto model = load(path);
    GenerateParameters sampled = greedy(30);
    sampled.temperature = 0.8f;
    sampled.seed = 42;
    // Both sessions share one loaded model but start their own conversation and random sequence,
    // so nothing from the first may leak into the second.
    EXPECT_EQ(ChatSession(model, std::nullopt, sampled).respond("Hi"),
              ChatSession(model, std::nullopt, sampled).respond("Hi"));

    GenerateParameters notANumber = greedy(16);
    // Every ordered comparison with NaN is false, so a plain test for a temperature at or below
    // zero would not catch it.
    notANumber.temperature = std::numeric_limits<float>::quiet_NaN();
    EXPECT_EQ(ChatSession(model, std::nullopt, notANumber).respond("Hi"),
              decode(referenceGreedy(path, render({{"user", "Hi"}}), 16, defaultStops_)));
}

enum class StopSource { config, generationConfig, tokenizer };

class EndOfSequence : public ChatSessionTest, public ::testing::WithParamInterface<StopSource> {};

TEST_P(EndOfSequence, AnswerStopsAtAnIdFromEachSource) {
    const auto path = writeModel();
    const std::vector<TokenId> prompt = render({{"user", "Say something"}});
    const auto free = referenceGreedy(path, prompt, 40, defaultStops_);
    // The first byte token that the model produces for the first time after
    // a few others becomes a stop id.
    std::size_t stopAt = 0;
    // Zero doubles as "not found", which works because the search starts at 2. With tokens 5, 9,
    // 5, 7 the repeated 5 is passed over and stopAt becomes 3; stopping on 5 would have ended the
    // answer at its first token. Ids below 256 fit the single character used for the tokenizer
    // case.
    for (std::size_t i = 2; i < free.size() && stopAt == 0; ++i)
        if (free[i] < 256 && std::find(free.begin(), free.begin() + i, free[i]) == free.begin() + i) stopAt = i;
    ASSERT_NE(stopAt, 0u) << "the tiny model's answer has no usable stop token: " << ::testing::PrintToString(free);
    const TokenId stopId = free[stopAt];

    FakeTokenizer::Settings settings;
    switch (GetParam()) {
        case StopSource::config: {
            auto config = readJsonFile(path / "config.json");
            // A list of ids: the usual end token stays valid next to the new one.
            config["eos_token_id"] = {testing::tinyEndOfTextId(), stopId};
            writeJsonFile(path / "config.json", config);
            break;
        }
        case StopSource::generationConfig: {
            auto config = readJsonFile(path / "generation_config.json");
            // Here the id is a single number, the other form the setting can take.
            config["eos_token_id"] = stopId;
            writeJsonFile(path / "generation_config.json", config);
            break;
        }
        // The tokenizer names its end token by text, so the id is turned into the one-character
        // string of that byte.
        case StopSource::tokenizer: settings.eosToken = std::string(1, static_cast<char>(stopId)); break;
    }
    ChatSession session(load(path, settings), std::nullopt, greedy(40));
    // The free run shows what the model would go on to say; the session must return just the part
    // before the stop token.
    EXPECT_EQ(session.respond("Say something"), decode({free.begin(), free.begin() + stopAt}));
}

INSTANTIATE_TEST_SUITE_P(Sources, EndOfSequence,
                         ::testing::Values(StopSource::config, StopSource::generationConfig, StopSource::tokenizer));

TEST_F(ChatSessionTest, ConversationPastTheContextFailsAndLeavesTheSessionUsable) {
    TinyModelOptions options;
    options.contextLength = 48;
    const auto path = writeModel(options);
    // The limit of 200 tokens is far above the context of 48, so the context, not maxTokens, has
    // to end the answer.
    ChatSession session(load(path), std::nullopt, greedy(200));
    try {
        session.respond(std::string(60, 'x'));
        FAIL() << "no error";
    } catch (const Error& error) {
        EXPECT_EQ(error.kind(), ErrorKind::contextLengthExceeded);
        // The message has to tell the user the limit itself.
        EXPECT_NE(std::string(error.what()).find("48"), std::string::npos) << error.what();
    }
    // The failed prompt is not part of the conversation; the answer ends
    // where the context does.
    const std::string answer = session.respond("hi");
    const auto rendered = loader_->lastTokenizer->renderedConversations();
    // A single message shows that the rejected one was dropped; otherwise both would be rendered
    // here.
    ASSERT_EQ(rendered.back().size(), 1u);
    EXPECT_EQ(rendered.back()[0].content, "hi");
    const auto prompt = render({{"user", "hi"}});
    // A prompt of 10 tokens would leave room for 39: 10 + 38 fill the 48 places, and the 39th is
    // produced but not stored.
    const int room = 48 - static_cast<int>(prompt.size()) + 1;  // the last token is never fed back
    const auto reference = referenceGreedy(path, prompt, room, defaultStops_);
    // If the model reached a stop token earlier, the comparison below would pass without touching
    // the context's end.
    EXPECT_EQ(reference.size(), static_cast<std::size_t>(room)) << "the answer should run into the context's end";
    EXPECT_EQ(answer, decode(reference));

    // A next prompt that no longer fits fails the same way, keeping the
    // conversation (one exchange) as it was.
    EXPECT_THROW(session.respond("more"), Error);
    // The repeat shows that the first failure left nothing behind: the last rendering has "hi",
    // its answer and one "more", where a kept prompt would make it four messages.
    EXPECT_THROW(session.respond("more"), Error);
    EXPECT_EQ(loader_->lastTokenizer->renderedConversations().back().size(), 3u);
}

TEST_F(ChatSessionTest, MissingChatTemplateIsTheRuntimesOwnError) {
    FakeTokenizer::Settings settings;
    settings.hasChatTemplate = false;
    ChatSession session(load(writeModel(), settings), std::nullopt, greedy(4));
    // Caught by hand because EXPECT_THROW checks only the type, not the kind of error.
    try {
        session.respond("hi");
        FAIL() << "no error";
    } catch (const Error& error) {
        EXPECT_EQ(error.kind(), ErrorKind::missingChatTemplate);
    }
}

TEST_F(ChatSessionTest, ZeroMaximumGivesAnEmptyAnswer) {
    // With a maximum of zero not even the first predicted token may appear in the answer.
    ChatSession session(load(writeModel()), std::nullopt, greedy(0));
    EXPECT_EQ(session.respond("hi"), "");
}

}  // namespace
}  // namespace lm
