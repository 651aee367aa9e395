/*
 * Forwards the public model and sequence classes to LocalModel and InferenceState, and works out
 * from shapes how many bytes a token reads and a cached position takes.
 */
#include "lm/token_model.h"

#include <variant>

#include "local_model.h"
#include "transformer.h"

namespace lm {
namespace {

std::int64_t floatBytes(kernels::FloatType type) { return type == kernels::FloatType::f32 ? 4 : 2; }

std::int64_t matrixBytes(const kernels::Matrix& matrix) {
    if (const auto* dense = std::get_if<kernels::DenseWeights>(&matrix.weights))
        return matrix.rows * matrix.cols * floatBytes(dense->type);
    const auto& quantized = std::get<kernels::QuantizedWeights>(matrix.weights);
    const std::int64_t groups = matrix.rows * (matrix.cols / quantized.groupSize);
    // Codes plus a scale and a bias per group. A 4096 x 4096 matrix at 4 bits, groups of 64 and
    // F16 scales takes 8388608 + 2 * 262144 * 2 = 9437184 bytes, or 4.5 bits per weight.
    return matrix.rows * matrix.cols * quantized.bits / 8 + 2 * groups * floatBytes(quantized.scaleType);
}

}  // namespace

TokenModel::TokenModel(const std::filesystem::path& folder) : model_(std::make_unique<LocalModel>(folder)) {}

// Defined where LocalModel is a complete type, which unique_ptr needs to delete it.
TokenModel::~TokenModel() = default;

int TokenModel::vocabularySize() const { return model_->config().vocabularySize; }

int TokenModel::contextLength() const { return model_->config().contextLength; }

std::int64_t TokenModel::weightBytesPerToken() const {
    const ModelWeights& weights = model_->transformer().weights();
    // A token reads the whole output head but just its own row of the embedding, even when the two
    // are tied.
    std::int64_t bytes = matrixBytes(weights.outputHead) + matrixBytes(weights.embedding) / weights.embedding.rows;
    for (const LayerWeights& layer : weights.layers)
        for (const kernels::Matrix* matrix :
             {&layer.query, &layer.key, &layer.value, &layer.output, &layer.gate, &layer.up, &layer.down})
            bytes += matrixBytes(*matrix);
    return bytes;
}

std::int64_t TokenModel::cacheBytesPerPosition() const {
    const ModelConfig& config = model_->config();
    // The 2 stands for keys and values, both cached as float: 32 layers, 8 key/value heads and
    // headDim 128 take 262144 bytes.
    return 2 * static_cast<std::int64_t>(config.layers) * config.kvHeads * config.headDim *
           static_cast<std::int64_t>(sizeof(float));
}

TokenSequence::TokenSequence(const TokenModel& model)
    : state_(std::make_unique<InferenceState>(model.model_->transformer())) {}

TokenSequence::~TokenSequence() = default;

std::int64_t TokenSequence::length() const { return state_->length(); }

// The length is clamped to between 0 and the current one, so this cannot extend a sequence.
void TokenSequence::truncate(std::int64_t length) { state_->truncate(length); }

// The span points into the state's logits buffer, which the next append overwrites.
std::span<const float> TokenSequence::append(std::span<const TokenId> tokens, int stepSize,
                                             kernels::ThreadPool& pool) {
    return state_->append(tokens, stepSize, pool);
}

}  // namespace lm
