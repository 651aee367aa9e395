#pragma once
// Picks the next token from logits: greedy, or temperature with nucleus
// (top-p), top-k and min-p filtering.

#include <cstdint>
#include <random>
#include <span>
#include <vector>

#include "lm/lm.h"
#include "lm/tokenizer.h"

namespace lm {

class Sampler {
public:
    explicit Sampler(const GenerateParameters& parameters);

    // Always an id in [0, logits.size()); greedy when the temperature is not
    // positive (or NaN) or the logits hold no usable value.
    TokenId next(std::span<const float> logits);

private:
    // Keeps the smallest set of most probable candidates whose mass reaches
    // `topP` of `total`.
    void keepNucleus(double total);

    float temperature_;
    float topP_;
    int topK_;
    float minP_;
    std::mt19937_64 random_;
    std::vector<float> weights_;      // unnormalised probabilities per id
    std::vector<TokenId> candidates_;
};

}  // namespace lm
