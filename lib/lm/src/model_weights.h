#pragma once
// The model's tensors bound to their roles, checked against the
// configuration. Matrices point into the mapped files; only the small
// vectors (norms, biases) are converted to float copies.

#include <vector>

#include "lm/kernels.h"
#include "model_config.h"
#include "weight_store.h"

namespace lm {

struct LayerWeights {
    kernels::Matrix query, key, value, output;
    kernels::Matrix gate, up, down;
    std::vector<float> inputNorm, postAttentionNorm;
    std::vector<float> queryBias, keyBias, valueBias;  // with attention bias only
    std::vector<float> queryNorm, keyNorm;             // with query/key norms only
};

struct ModelWeights {
    kernels::Matrix embedding;
    kernels::Matrix outputHead;  // the embedding itself when tied
    std::vector<LayerWeights> layers;
    std::vector<float> finalNorm;
};

// Throws lm::Error (invalidModelFiles) naming a missing tensor or one whose
// shape or dtype does not fit the configuration.
ModelWeights bindWeights(const WeightStore& store, const ModelConfig& config);

}  // namespace lm
