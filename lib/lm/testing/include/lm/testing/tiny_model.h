#pragma once
// Deterministic small models for tests and benchmarks: the same options always
// give byte-identical files. A model folder holds config.json,
// generation_config.json, the weights (one safetensors file or shards with an
// index) and a byte-level BPE tokenizer with the Granite chat template.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace lm::testing {

// mistral is llama without rope scaling; qwen2 adds q/k/v biases, qwen3
// per-head query and key norms.
enum class TinyArchitecture { granite, llama, mistral, qwen2, qwen3 };

// f32/f16/bf16: every tensor in that type. q8/q4: linear layers and the
// embedding MLX-quantized, scales, biases and norms in bf16.
enum class TinyWeightFormat { f32, f16, bf16, q8, q4 };

struct TinyModelOptions {
    TinyArchitecture architecture = TinyArchitecture::granite;
    TinyWeightFormat format = TinyWeightFormat::f32;
    int groupSize = 32;
    int shards = 1;
    bool chatTemplate = true;
    // Quantized formats only: layer 0's down projection keeps 8 bits while the
    // rest use the format's width (a per-layer override in config.json).
    bool mixedPrecisionLayer = false;
    // Unset: granite ties the output head to the embedding, llama does not.
    std::optional<bool> tiedEmbeddings;
    int layers = 2;
    int hidden = 128;
    int intermediate = 256;
    int heads = 4;
    int kvHeads = 2;
    int vocabulary = 0;          // 0: exactly the tokenizer's size
    int contextLength = 2048;
    std::uint64_t seed = 1;
};

// Token ids of the generated tokenizer.
int tinyTokenizerSize();
int tinyEndOfTextId();     // "<|end_of_text|>"
int tinyStartOfRoleId();   // "<|start_of_role|>"
int tinyEndOfRoleId();     // "<|end_of_role|>"

// Writes the model into `folder` (created when missing). Throws
// std::invalid_argument for inconsistent sizes and std::runtime_error when a
// file cannot be written.
void writeTinyModel(const std::filesystem::path& folder, const TinyModelOptions& options);

// The options of make-tiny-model's command line ("--arch", "llama", "--shards",
// "2", ...); throws std::invalid_argument naming a bad argument.
TinyModelOptions parseTinyModelArguments(const std::vector<std::string>& arguments);

}  // namespace lm::testing
