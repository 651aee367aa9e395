#pragma once
// A downloaded model folder: configuration read, weights mapped and bound.

#include <filesystem>

#include "model_config.h"
#include "transformer.h"
#include "weight_store.h"

namespace lm {

class LocalModel {
public:
    // Throws lm::Error (unsupportedModel, invalidModelFiles).
    explicit LocalModel(const std::filesystem::path& folder);
    LocalModel(const LocalModel&) = delete;
    LocalModel& operator=(const LocalModel&) = delete;

    const Transformer& transformer() const { return transformer_; }
    const ModelConfig& config() const { return transformer_.config(); }

private:
    ModelConfig config_;  // read first: an unsupported model fails before its weights are mapped
    WeightStore store_;
    Transformer transformer_;
};

}  // namespace lm
