#pragma once
// Rotary position embedding on the pairs (i, i + d/2) of each head.

#include <cstdint>
#include <vector>

#include "model_config.h"

namespace lm {

class Rotary {
public:
    explicit Rotary(const ModelConfig& config);

    // cos and sin of every pair for positions [first, first + count),
    // count x headDim/2 values each.
    void angles(std::int64_t first, std::int64_t count, float* cosines, float* sines) const;

    // Rotates `heads` consecutive heads of one token in place.
    void apply(float* heads, int headCount, const float* cosines, const float* sines) const;

    int pairs() const { return static_cast<int>(inverseFrequencies_.size()); }

private:
    std::vector<double> inverseFrequencies_;
    double positionScale_;
};

}  // namespace lm
