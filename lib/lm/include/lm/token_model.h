#pragma once
// A model folder's forward pass driven by token ids, without a tokenizer or
// chat template: for benchmarks and tools that measure or probe the model.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>

#include "lm/kernels.h"
#include "lm/tokenizer.h"

namespace lm {

class LocalModel;
class InferenceState;

class TokenModel {
public:
    // Reads config.json and maps the weights; throws lm::Error as loadModel does.
    explicit TokenModel(const std::filesystem::path& folder);
    ~TokenModel();
    TokenModel(const TokenModel&) = delete;
    TokenModel& operator=(const TokenModel&) = delete;

    int vocabularySize() const;
    int contextLength() const;
    // Weight bytes one decoding step reads: every layer's matrices and the
    // output head once, plus one embedding row.
    std::int64_t weightBytesPerToken() const;
    // Key and value bytes one cached position takes.
    std::int64_t cacheBytesPerPosition() const;

private:
    friend class TokenSequence;
    std::unique_ptr<LocalModel> model_;
};

// The token a greedy answer takes after `logits` (at least one), chosen as
// generation chooses it: the id of the highest logit, the first of equal
// ones. NaN never wins; with every logit NaN, the last id.
TokenId mostLikelyToken(std::span<const float> logits);

// One sequence's key/value cache on a TokenModel (which must outlive it).
class TokenSequence {
public:
    explicit TokenSequence(const TokenModel& model);
    ~TokenSequence();
    TokenSequence(const TokenSequence&) = delete;
    TokenSequence& operator=(const TokenSequence&) = delete;

    std::int64_t length() const;
    void truncate(std::int64_t length);
    // Runs `tokens` after the cached ones in steps of at most `stepSize`
    // (one token: a decoding step) and returns the logits after the last.
    // Throws lm::Error (contextLengthExceeded, generationFailed).
    std::span<const float> append(std::span<const TokenId> tokens, int stepSize, kernels::ThreadPool& pool);

private:
    std::unique_ptr<InferenceState> state_;
};

}  // namespace lm
