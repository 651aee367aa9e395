#include "transformer.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "lm/error.h"

namespace lm {
namespace {

using kernels::Matrix;
using kernels::ThreadPool;

// The cache grows by half again, in whole blocks, so a long conversation
// moves its keys and values only a few times.
constexpr std::int64_t kCacheBlock = 256;

void project(const Matrix& w, const float* in, std::int64_t count, float* out, ThreadPool& pool) {
    if (count == 1) {
        kernels::matVec(w, in, out, pool);
    } else {
        kernels::matMul(w, in, count, out, pool);
    }
}

void rmsNorm(const float* in, const float* weight, std::int64_t size, double epsilon, float* out) {
    double sum = 0;
    for (std::int64_t i = 0; i < size; ++i) sum += static_cast<double>(in[i]) * in[i];
    const auto inverse = static_cast<float>(1.0 / std::sqrt(sum / static_cast<double>(size) + epsilon));
    for (std::int64_t i = 0; i < size; ++i) out[i] = in[i] * inverse * weight[i];
}

void addBias(float* rows, std::int64_t count, const std::vector<float>& bias) {
    const auto width = static_cast<std::int64_t>(bias.size());
    for (std::int64_t t = 0; t < count; ++t)
        for (std::int64_t i = 0; i < width; ++i) rows[t * width + i] += bias[i];
}

void requireVocabulary(std::span<const TokenId> tokens, int vocabularySize) {
    for (TokenId token : tokens)
        if (token < 0 || token >= vocabularySize)
            throw Error(ErrorKind::generationFailed,
                        "token id " + std::to_string(token) + " is outside the model's vocabulary");
}

void addScaled(float* target, const float* values, std::int64_t size, float scale) {
    for (std::int64_t i = 0; i < size; ++i) target[i] += scale * values[i];
}

float dot(const float* a, const float* b, int size) {
    float sums[4] = {0, 0, 0, 0};
    int i = 0;
    for (; i + 4 <= size; i += 4)
        for (int lane = 0; lane < 4; ++lane) sums[lane] += a[i + lane] * b[i + lane];
    for (; i < size; ++i) sums[0] += a[i] * b[i];
    return (sums[0] + sums[1]) + (sums[2] + sums[3]);
}

}  // namespace

Transformer::Transformer(ModelConfig config, ModelWeights weights)
    : config_(std::move(config)), weights_(std::move(weights)), rotary_(config_) {}

InferenceState::InferenceState(const Transformer& model)
    : model_(model), keys_(model.config().layers), values_(model.config().layers) {}

void InferenceState::truncate(std::int64_t length) { length_ = std::clamp<std::int64_t>(length, 0, length_); }

std::span<const float> InferenceState::append(std::span<const TokenId> tokens, int stepSize, ThreadPool& pool) {
    if (tokens.empty()) throw Error(ErrorKind::generationFailed, "no tokens to process");
    if (length_ + static_cast<std::int64_t>(tokens.size()) > model_.config().contextLength)
        throw Error(ErrorKind::contextLengthExceeded,
                    "the conversation needs " + std::to_string(length_ + static_cast<std::int64_t>(tokens.size())) +
                        " tokens but the model's context holds " + std::to_string(model_.config().contextLength));
    requireVocabulary(tokens, model_.config().vocabularySize);
    const auto step = static_cast<std::size_t>(std::max(stepSize, 1));
    for (std::size_t begin = 0; begin < tokens.size(); begin += step)
        this->step(tokens.subspan(begin, std::min(step, tokens.size() - begin)), false, pool);
    return {logits_.data(), static_cast<std::size_t>(model_.config().vocabularySize)};
}

std::span<const float> InferenceState::appendWithAllLogits(std::span<const TokenId> tokens, ThreadPool& pool) {
    if (tokens.empty()) throw Error(ErrorKind::generationFailed, "no tokens to process");
    if (length_ + static_cast<std::int64_t>(tokens.size()) > model_.config().contextLength)
        throw Error(ErrorKind::contextLengthExceeded, "the tokens do not fit the model's context");
    requireVocabulary(tokens, model_.config().vocabularySize);
    step(tokens, true, pool);
    return {logits_.data(), tokens.size() * static_cast<std::size_t>(model_.config().vocabularySize)};
}

void InferenceState::reserveTokens(std::int64_t tokens, bool allLogits) {
    const ModelConfig& config = model_.config();
    const std::int64_t logitRows = allLogits ? tokens : 1;
    if (static_cast<std::int64_t>(logits_.size()) < logitRows * config.vocabularySize)
        logits_.resize(logitRows * config.vocabularySize);
    if (tokens <= tokenCapacity_) return;
    tokenCapacity_ = tokens;
    const std::int64_t queryWidth = static_cast<std::int64_t>(config.heads) * config.headDim;
    const std::int64_t keyWidth = static_cast<std::int64_t>(config.kvHeads) * config.headDim;
    hidden_.resize(tokens * config.hiddenSize);
    normed_.resize(tokens * config.hiddenSize);
    queries_.resize(tokens * queryWidth);
    newKeys_.resize(tokens * keyWidth);
    newValues_.resize(tokens * keyWidth);
    attended_.resize(tokens * queryWidth);
    projected_.resize(tokens * config.hiddenSize);
    gate_.resize(tokens * config.intermediateSize);
    up_.resize(tokens * config.intermediateSize);
    cosines_.resize(tokens * config.headDim / 2);
    sines_.resize(tokens * config.headDim / 2);
}

void InferenceState::reservePositions(std::int64_t positions) {
    if (positions <= positionCapacity_) return;
    const ModelConfig& config = model_.config();
    std::int64_t capacity = std::max(positions, positionCapacity_ + positionCapacity_ / 2);
    capacity = std::min<std::int64_t>((capacity + kCacheBlock - 1) / kCacheBlock * kCacheBlock, config.contextLength);
    const std::int64_t width = static_cast<std::int64_t>(config.kvHeads) * config.headDim;
    for (int layer = 0; layer < config.layers; ++layer) {
        keys_[layer].resize(capacity * width);
        values_[layer].resize(capacity * width);
    }
    positionCapacity_ = capacity;
}

void InferenceState::step(std::span<const TokenId> tokens, bool allLogits, ThreadPool& pool) {
    const ModelConfig& config = model_.config();
    const ModelWeights& weights = model_.weights();
    const auto count = static_cast<std::int64_t>(tokens.size());
    reserveTokens(count, allLogits);
    reservePositions(length_ + count);

    const std::int64_t hiddenSize = config.hiddenSize;
    const std::int64_t queryWidth = static_cast<std::int64_t>(config.heads) * config.headDim;
    const std::int64_t keyWidth = static_cast<std::int64_t>(config.kvHeads) * config.headDim;
    const auto residualScale = static_cast<float>(config.residualMultiplier);
    const auto embeddingScale = static_cast<float>(config.embeddingMultiplier);

    for (std::int64_t t = 0; t < count; ++t) {
        float* row = hidden_.data() + t * hiddenSize;
        kernels::dequantizeRow(weights.embedding, tokens[t], row);
        if (embeddingScale != 1.0f)
            for (std::int64_t i = 0; i < hiddenSize; ++i) row[i] *= embeddingScale;
    }
    model_.rotary().angles(length_, count, cosines_.data(), sines_.data());
    const int pairs = model_.rotary().pairs();

    for (int layer = 0; layer < config.layers; ++layer) {
        const LayerWeights& w = weights.layers[layer];
        for (std::int64_t t = 0; t < count; ++t)
            rmsNorm(hidden_.data() + t * hiddenSize, w.inputNorm.data(), hiddenSize, config.rmsNormEpsilon,
                    normed_.data() + t * hiddenSize);
        project(w.query, normed_.data(), count, queries_.data(), pool);
        project(w.key, normed_.data(), count, newKeys_.data(), pool);
        project(w.value, normed_.data(), count, newValues_.data(), pool);
        if (config.attentionBias) {
            addBias(queries_.data(), count, w.queryBias);
            addBias(newKeys_.data(), count, w.keyBias);
            addBias(newValues_.data(), count, w.valueBias);
        }
        for (std::int64_t t = 0; t < count; ++t) {
            float* query = queries_.data() + t * queryWidth;
            float* key = newKeys_.data() + t * keyWidth;
            if (config.queryKeyNorm) {
                for (int h = 0; h < config.heads; ++h)
                    rmsNorm(query + h * config.headDim, w.queryNorm.data(), config.headDim, config.rmsNormEpsilon,
                            query + h * config.headDim);
                for (int h = 0; h < config.kvHeads; ++h)
                    rmsNorm(key + h * config.headDim, w.keyNorm.data(), config.headDim, config.rmsNormEpsilon,
                            key + h * config.headDim);
            }
            model_.rotary().apply(query, config.heads, cosines_.data() + t * pairs, sines_.data() + t * pairs);
            model_.rotary().apply(key, config.kvHeads, cosines_.data() + t * pairs, sines_.data() + t * pairs);
        }
        std::memcpy(keys_[layer].data() + length_ * keyWidth, newKeys_.data(), count * keyWidth * sizeof(float));
        std::memcpy(values_[layer].data() + length_ * keyWidth, newValues_.data(), count * keyWidth * sizeof(float));
        attention(layer, count, pool);
        project(w.output, attended_.data(), count, projected_.data(), pool);
        addScaled(hidden_.data(), projected_.data(), count * hiddenSize, residualScale);

        for (std::int64_t t = 0; t < count; ++t)
            rmsNorm(hidden_.data() + t * hiddenSize, w.postAttentionNorm.data(), hiddenSize, config.rmsNormEpsilon,
                    normed_.data() + t * hiddenSize);
        project(w.gate, normed_.data(), count, gate_.data(), pool);
        project(w.up, normed_.data(), count, up_.data(), pool);
        const std::int64_t activations = count * config.intermediateSize;
        for (std::int64_t i = 0; i < activations; ++i) gate_[i] = gate_[i] / (1.0f + std::exp(-gate_[i])) * up_[i];
        project(w.down, gate_.data(), count, projected_.data(), pool);
        addScaled(hidden_.data(), projected_.data(), count * hiddenSize, residualScale);
    }

    const std::int64_t first = allLogits ? 0 : count - 1;
    const std::int64_t rows = count - first;
    for (std::int64_t t = first; t < count; ++t)
        rmsNorm(hidden_.data() + t * hiddenSize, weights.finalNorm.data(), hiddenSize, config.rmsNormEpsilon,
                normed_.data() + (t - first) * hiddenSize);
    project(weights.outputHead, normed_.data(), rows, logits_.data(), pool);
    if (config.logitsScaling != 1) {
        const auto inverse = static_cast<float>(1.0 / config.logitsScaling);
        for (std::int64_t i = 0; i < rows * config.vocabularySize; ++i) logits_[i] *= inverse;
    }
    length_ += count;
}

void InferenceState::attention(int layer, std::int64_t count, ThreadPool& pool) {
    const ModelConfig& config = model_.config();
    // Everything the workers need behind one pointer, so that handing the
    // body to the pool does not allocate.
    struct Job {
        const float* queries;
        const float* keys;
        const float* values;
        float* out;
        std::int64_t start;
        std::int64_t queryWidth;
        std::int64_t keyWidth;
        int heads;
        int headDim;
        int groupSize;
        float scale;
    } const job{queries_.data(),
                keys_[layer].data(),
                values_[layer].data(),
                attended_.data(),
                length_,
                static_cast<std::int64_t>(config.heads) * config.headDim,
                static_cast<std::int64_t>(config.kvHeads) * config.headDim,
                config.heads,
                config.headDim,
                config.heads / config.kvHeads,
                static_cast<float>(config.attentionScale)};

    pool.parallelFor(count * job.heads, [&job](std::int64_t begin, std::int64_t end) {
        // Scores of one query against every earlier position; kept per thread
        // so that steady decoding allocates nothing.
        thread_local std::vector<float> scores;
        const int headDim = job.headDim;
        for (std::int64_t item = begin; item < end; ++item) {
            const std::int64_t t = item / job.heads;
            const int head = static_cast<int>(item % job.heads);
            const std::int64_t positions = job.start + t + 1;  // causal: up to and including itself
            if (static_cast<std::int64_t>(scores.size()) < positions) scores.resize(positions);
            const float* query = job.queries + t * job.queryWidth + static_cast<std::int64_t>(head) * headDim;
            const std::int64_t kvOffset = static_cast<std::int64_t>(head / job.groupSize) * headDim;
            float highest = -std::numeric_limits<float>::infinity();
            for (std::int64_t p = 0; p < positions; ++p) {
                scores[p] = job.scale * dot(query, job.keys + p * job.keyWidth + kvOffset, headDim);
                highest = std::max(highest, scores[p]);
            }
            float total = 0;
            for (std::int64_t p = 0; p < positions; ++p) {
                scores[p] = std::exp(scores[p] - highest);
                total += scores[p];
            }
            float* out = job.out + t * job.queryWidth + static_cast<std::int64_t>(head) * headDim;
            std::fill(out, out + headDim, 0.0f);
            for (std::int64_t p = 0; p < positions; ++p) {
                const float weight = scores[p] / total;
                const float* value = job.values + p * job.keyWidth + kvOffset;
                for (int i = 0; i < headDim; ++i) out[i] += weight * value[i];
            }
        }
    });
}

}  // namespace lm
