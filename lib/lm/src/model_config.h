#pragma once
// The parts of config.json and generation_config.json the runtime acts on.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "lm/tokenizer.h"

namespace lm {

enum class Architecture { llama, granite, mistral, qwen2, qwen3 };

// MLX affine quantization of one linear layer or embedding.
struct QuantizationSpec {
    int bits = 0;
    int groupSize = 0;
};

struct Llama3RopeScaling {
    double factor = 1;
    double lowFrequencyFactor = 1;
    double highFrequencyFactor = 4;
    double originalContextLength = 8192;
};

struct ModelConfig {
    Architecture architecture = Architecture::llama;
    std::string modelType;
    int hiddenSize = 0;
    int intermediateSize = 0;
    int layers = 0;
    int heads = 0;
    int kvHeads = 0;
    int headDim = 0;
    int vocabularySize = 0;
    int contextLength = 0;
    double rmsNormEpsilon = 1e-6;
    double ropeTheta = 10000;
    std::optional<Llama3RopeScaling> llama3RopeScaling;
    double linearRopeFactor = 1;  // positions are divided by it
    // Unset: the output head is tied when the weights have no lm_head.
    std::optional<bool> tiedEmbeddings;
    bool attentionBias = false;   // q, k and v projections carry a bias
    bool queryKeyNorm = false;    // per-head RMS norm of queries and keys
    double embeddingMultiplier = 1;
    double attentionScale = 0;    // applied to q·k
    double residualMultiplier = 1;
    double logitsScaling = 1;     // logits are divided by it

    std::optional<QuantizationSpec> quantization;
    // Per-module overrides: a spec, or none for a module kept in floats.
    std::map<std::string, std::optional<QuantizationSpec>> quantizationOverrides;

    std::vector<TokenId> endOfSequenceIds;

    // The quantization that applies to `module` ("model.layers.0.mlp.up_proj").
    std::optional<QuantizationSpec> quantizationFor(const std::string& module) const;
};

// Throws lm::Error: unsupportedModel for an architecture the runtime does not
// offer, invalidModelFiles for a missing or malformed entry (named).
ModelConfig parseModelConfig(const nlohmann::json& config, const nlohmann::json& generationConfig);

// Reads config.json and, when present, generation_config.json from `folder`.
ModelConfig readModelConfig(const std::filesystem::path& folder);

}  // namespace lm
