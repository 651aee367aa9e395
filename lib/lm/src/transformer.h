#pragma once
// The decoder-only transformer shared by every supported architecture, and
// the per-conversation state it runs on (key/value cache and buffers).

#include <cstdint>
#include <span>
#include <vector>

#include "lm/kernels.h"
#include "lm/tokenizer.h"
#include "model_config.h"
#include "model_weights.h"
#include "rotary.h"

namespace lm {

class Transformer {
public:
    Transformer(ModelConfig config, ModelWeights weights);

    const ModelConfig& config() const { return config_; }
    const ModelWeights& weights() const { return weights_; }
    const Rotary& rotary() const { return rotary_; }

private:
    ModelConfig config_;
    ModelWeights weights_;
    Rotary rotary_;
};

// One conversation's cache of keys and values, positions [0, length()).
// Buffers grow to the largest step seen and are reused after that.
class InferenceState {
public:
    explicit InferenceState(const Transformer& model);

    std::int64_t length() const { return length_; }
    // Forgets every position from `length` on.
    void truncate(std::int64_t length);

    // Appends `tokens` in steps of at most `stepSize`; returns the logits
    // that follow the last token. Throws lm::Error: contextLengthExceeded
    // past the model's context, generationFailed for an id outside the
    // vocabulary; the cache is then unchanged.
    std::span<const float> append(std::span<const TokenId> tokens, int stepSize, kernels::ThreadPool& pool);

    // One step that returns the logits after each of `tokens` (tokens x
    // vocabulary, row-major).
    std::span<const float> appendWithAllLogits(std::span<const TokenId> tokens, kernels::ThreadPool& pool);

private:
    void step(std::span<const TokenId> tokens, bool allLogits, kernels::ThreadPool& pool);
    void reserveTokens(std::int64_t tokens, bool allLogits);
    void reservePositions(std::int64_t positions);

    const Transformer& model_;
    std::int64_t length_ = 0;
    std::int64_t positionCapacity_ = 0;
    std::vector<std::vector<float>> keys_;    // per layer: kvHeads x positionCapacity_ x headDim
    std::vector<std::vector<float>> values_;  // same layout

    std::int64_t tokenCapacity_ = 0;
    std::vector<float> hidden_, normed_, queries_, newKeys_, newValues_, gate_, up_;
    std::vector<float> cosines_, sines_;
    std::vector<float> logits_;
};

}  // namespace lm
