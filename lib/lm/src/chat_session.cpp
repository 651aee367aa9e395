/*
 * Answers prompts in a conversation, rerunning only the tokens that the key/value cache does not
 * already hold. Each call renders the whole conversation with the new prompt into tokens, feeds
 * the part after the shared prefix to the model, samples an answer and decodes it. The turn joins
 * the conversation only once all of that has succeeded. The compute lock covers generation but not
 * the conversation list, so calls on one session must not overlap.
 */
#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "lm/error.h"
#include "lm/lm.h"
#include "loaded_model.h"
#include "sampler.h"
#include "transformer.h"

namespace lm {
namespace {

constexpr int kDefaultPrefillStep = 512;

// The four-iterator mismatch stops at the shorter end, so the lengths may differ: {1, 2, 3} and
// {1, 2, 4, 5} share 2.
std::size_t commonPrefix(const std::vector<TokenId>& a, const std::vector<TokenId>& b) {
    const auto [left, right] = std::mismatch(a.begin(), a.end(), b.begin(), b.end());
    return static_cast<std::size_t>(left - a.begin());
}

}  // namespace

struct ChatSession::State {
    State(std::shared_ptr<const LoadedModel> loaded, GenerateParameters settings)
        : model(std::move(loaded)),
          parameters(settings),
          inference(model->model().transformer()),
          sampler(settings) {}

    std::vector<TokenId> generate(const std::vector<TokenId>& prompt);

    // Must stay declared before the inference state, whose initializer reads this member after the
    // constructor argument has been moved from.
    std::shared_ptr<const LoadedModel> model;
    GenerateParameters parameters;
    std::vector<ChatMessage> conversation;
    InferenceState inference;
    std::vector<TokenId> cachedTokens;  // the tokens whose keys and values `inference` holds
    Sampler sampler;
};

ChatSession::ChatSession(std::shared_ptr<const LoadedModel> model, std::optional<std::string> instructions,
                         GenerateParameters parameters)
    : state_(std::make_unique<State>(std::move(model), parameters)) {
    if (instructions) state_->conversation.push_back({"system", std::move(*instructions)});
}

// Defined here because unique_ptr needs the complete State to destroy it, and the header only
// declares it.
ChatSession::~ChatSession() = default;

std::vector<TokenId> ChatSession::State::generate(const std::vector<TokenId>& prompt) {
    const std::int64_t context = model->model().config().contextLength;
    // An empty prompt would also make prompt.size() - 1 below wrap around.
    if (prompt.empty()) throw Error(ErrorKind::generationFailed, "the chat template produced no tokens");
    if (static_cast<std::int64_t>(prompt.size()) > context)
        throw Error(ErrorKind::contextLengthExceeded,
                    "the conversation needs " + std::to_string(prompt.size()) +
                        " tokens but the model's context holds " + std::to_string(context));

    const std::lock_guard lock(model->computeLock());
    kernels::ThreadPool& pool = model->pool();
    // Keep the keys and values of the shared prefix; at least the last prompt
    // token is run again for the logits that follow it.
    const std::size_t kept = std::min(commonPrefix(cachedTokens, prompt), prompt.size() - 1);
    // With 120 cached tokens and a 150-token prompt sharing 118, the cache is cut to 118 and 32
    // tokens run. Both records are cut before the append, so a failure that leaves them at
    // different lengths can be detected by the caller.
    inference.truncate(static_cast<std::int64_t>(kept));
    cachedTokens.resize(kept);
    const int step = parameters.prefillStepSize > 0 ? parameters.prefillStepSize : kDefaultPrefillStep;
    std::span<const float> logits = inference.append(std::span(prompt).subspan(kept), step, pool);
    cachedTokens = prompt;

    const auto& endIds = model->endOfSequenceIds();
    std::vector<TokenId> generated;
    for (int produced = 0; produced < parameters.maxTokens; ++produced) {
        const TokenId token = sampler.next(logits);
        // The binary search requires the end ids to be sorted. The end token itself is neither
        // returned nor cached.
        if (std::binary_search(endIds.begin(), endIds.end(), token)) break;
        // The last token allowed is returned without being run, since no logits are needed after
        // it. A prompt that exactly fills the context therefore still yields one token.
        generated.push_back(token);
        // The answer ends where the context does.
        if (produced + 1 == parameters.maxTokens || inference.length() == context) break;
        logits = inference.append(std::span(&token, 1), step, pool);
        cachedTokens.push_back(token);
    }
    return generated;
}

std::string ChatSession::respond(std::string_view prompt) {
    // Working on a copy leaves the stored conversation untouched if templating, generation or
    // decoding throws.
    std::vector<ChatMessage> messages = state_->conversation;
    messages.push_back({"user", std::string(prompt)});
    const Tokenizer& tokenizer = state_->model->tokenizer();
    const std::vector<TokenId> promptTokens = tokenizer.applyChatTemplate(messages, std::nullopt, std::nullopt);
    std::vector<TokenId> answerTokens;
    try {
        answerTokens = state_->generate(promptTokens);
    } catch (...) {
        // A cache that no longer matches its token list would corrupt later
        // answers; a failure that reached the cache starts the next one afresh.
        if (state_->inference.length() != static_cast<std::int64_t>(state_->cachedTokens.size())) {
            state_->inference.truncate(0);
            state_->cachedTokens.clear();
        }
        throw;
    }
    std::string answer = tokenizer.decode(answerTokens, true);
    state_->conversation.push_back(std::move(messages.back()));
    state_->conversation.push_back({"assistant", answer});
    return answer;
}

}  // namespace lm
