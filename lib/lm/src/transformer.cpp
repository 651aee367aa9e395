#include "transformer.h"

#include <algorithm>
#include <array>
#include <string>

#include "lm/error.h"

namespace lm {
namespace {

using kernels::Matrix;
using kernels::ThreadPool;

// The cache grows by half again, in whole blocks, so a long conversation
// moves its keys and values only a few times.
constexpr std::int64_t kCacheBlock = 256;

// Rows of a prompt step that go through the feed-forward block at once: its
// activations are four times the width of the rest, and in slices they take
// a fraction of a large step's memory at little cost in speed.
constexpr std::int64_t kFeedForwardRows = 256;

// Several products with one input; a decode step runs them as one pool job.
template <std::size_t kCount>
void projectShared(const std::array<const Matrix*, kCount>& matrices, const float* in, std::int64_t count,
                   const std::array<float*, kCount>& outs, ThreadPool& pool) {
    if (count == 1) return kernels::matVecShared(matrices, in, outs, pool);
    for (std::size_t i = 0; i < kCount; ++i) kernels::matMul(*matrices[i], in, count, outs[i], pool);
}

void addBias(float* rows, std::int64_t count, const std::vector<float>& bias) {
    const auto width = static_cast<std::int64_t>(bias.size());
    for (std::int64_t t = 0; t < count; ++t)
        for (std::int64_t i = 0; i < width; ++i) rows[t * width + i] += bias[i];
}

// A layer's cached keys (or values) keep each key/value head's positions
// together, `capacity` positions of headDim floats per head, head after head,
// so that attention reads one head's cache as one sequential stream.

// Moves the first `length` positions of each head into a cache of the
// larger `capacity`.
void growHeadRuns(std::vector<float>& cache, int kvHeads, std::int64_t headDim, std::int64_t oldCapacity,
                  std::int64_t capacity, std::int64_t length) {
    std::vector<float> grown(static_cast<std::size_t>(kvHeads * capacity * headDim));
    for (std::int64_t head = 0; head < kvHeads; ++head)
        std::copy_n(cache.data() + head * oldCapacity * headDim, length * headDim,
                    grown.data() + head * capacity * headDim);
    cache = std::move(grown);
}

// Stores `count` rows of kvHeads x headDim floats as positions
// [first, first + count) of each head.
void storeInHeadRuns(const float* rows, std::int64_t count, int kvHeads, std::int64_t headDim,
                     std::int64_t capacity, std::int64_t first, float* cache) {
    for (std::int64_t t = 0; t < count; ++t)
        for (std::int64_t head = 0; head < kvHeads; ++head)
            std::copy_n(rows + (t * kvHeads + head) * headDim, headDim,
                        cache + (head * capacity + first + t) * headDim);
}

// Requests `count` floats at `data` into the calling thread's cache, to be
// read after the product that runs meanwhile. Between a decode step's
// products the calling thread works alone on a few small vectors, and each
// product streams the caches full of its weights. Requested ahead, the
// input norm took 1.2-1.4 µs where it took 2.2-2.7 (its weights came from
// memory), and storing the new key and value 0.9 µs against 1.8.
constexpr std::int64_t kFloatsPerLine = 64 / sizeof(float);
enum class Access { read = 0, write = 1 };
template <Access kAccess = Access::read>
void requestIntoCache(const float* data, std::int64_t count) {
    for (std::int64_t i = 0; i < count; i += kFloatsPerLine) __builtin_prefetch(data + i, static_cast<int>(kAccess), 2);
}

// Requests position `position` of each head of a cache laid out as
// storeInHeadRuns writes it, to be written.
void requestHeadRunsForWriting(float* cache, int kvHeads, std::int64_t headDim, std::int64_t capacity,
                               std::int64_t position) {
    for (std::int64_t head = 0; head < kvHeads; ++head)
        requestIntoCache<Access::write>(cache + (head * capacity + position) * headDim, headDim);
}

void requireVocabulary(std::span<const TokenId> tokens, int vocabularySize) {
    for (TokenId token : tokens)
        if (token < 0 || token >= vocabularySize)
            throw Error(ErrorKind::generationFailed,
                        "token id " + std::to_string(token) + " is outside the model's vocabulary");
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
    gate_.resize(std::min(tokens, kFeedForwardRows) * config.intermediateSize);
    up_.resize(std::min(tokens, kFeedForwardRows) * config.intermediateSize);
    cosines_.resize(tokens * config.headDim / 2);
    sines_.resize(tokens * config.headDim / 2);
}

void InferenceState::reservePositions(std::int64_t positions) {
    if (positions <= positionCapacity_) return;
    const ModelConfig& config = model_.config();
    std::int64_t capacity = std::max(positions, positionCapacity_ + positionCapacity_ / 2);
    capacity = std::min<std::int64_t>((capacity + kCacheBlock - 1) / kCacheBlock * kCacheBlock, config.contextLength);
    for (int layer = 0; layer < config.layers; ++layer) {
        growHeadRuns(keys_[layer], config.kvHeads, config.headDim, positionCapacity_, capacity, length_);
        growHeadRuns(values_[layer], config.kvHeads, config.headDim, positionCapacity_, capacity, length_);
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
    const auto epsilon = static_cast<float>(config.rmsNormEpsilon);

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
        kernels::rmsNorm(hidden_.data(), w.inputNorm.data(), count, hiddenSize, epsilon, normed_.data(), pool);
        if (count == 1) {
            requestHeadRunsForWriting(keys_[layer].data(), config.kvHeads, config.headDim, positionCapacity_, length_);
            requestHeadRunsForWriting(values_[layer].data(), config.kvHeads, config.headDim, positionCapacity_,
                                      length_);
        }
        projectShared<3>({&w.query, &w.key, &w.value}, normed_.data(), count,
                         {queries_.data(), newKeys_.data(), newValues_.data()}, pool);
        if (config.attentionBias) {
            addBias(queries_.data(), count, w.queryBias);
            addBias(newKeys_.data(), count, w.keyBias);
            addBias(newValues_.data(), count, w.valueBias);
        }
        if (config.queryKeyNorm) {
            kernels::rmsNorm(queries_.data(), w.queryNorm.data(), count * config.heads, config.headDim, epsilon,
                             queries_.data(), pool);
            kernels::rmsNorm(newKeys_.data(), w.keyNorm.data(), count * config.kvHeads, config.headDim, epsilon,
                             newKeys_.data(), pool);
        }
        for (std::int64_t t = 0; t < count; ++t) {
            float* query = queries_.data() + t * queryWidth;
            float* key = newKeys_.data() + t * keyWidth;
            model_.rotary().apply(query, config.heads, cosines_.data() + t * pairs, sines_.data() + t * pairs);
            model_.rotary().apply(key, config.kvHeads, cosines_.data() + t * pairs, sines_.data() + t * pairs);
        }
        storeInHeadRuns(newKeys_.data(), count, config.kvHeads, config.headDim, positionCapacity_, length_,
                        keys_[layer].data());
        storeInHeadRuns(newValues_.data(), count, config.kvHeads, config.headDim, positionCapacity_, length_,
                        values_[layer].data());
        kernels::attention({.queries = queries_.data(),
                            .keys = keys_[layer].data(),
                            .values = values_[layer].data(),
                            .headStride = positionCapacity_ * config.headDim,
                            .start = length_,
                            .count = count,
                            .heads = config.heads,
                            .kvHeads = config.kvHeads,
                            .headDim = config.headDim,
                            .scale = static_cast<float>(config.attentionScale)},
                           queries_.data(), pool);
        if (count == 1) requestIntoCache(w.postAttentionNorm.data(), hiddenSize);
        // The attention output replaces the queries, the projections replace
        // their own inputs in normed_: a prompt step needs no more buffers.
        kernels::matMul(w.output, queries_.data(), count, normed_.data(), pool);
        kernels::addScaled(hidden_.data(), normed_.data(), count * hiddenSize, residualScale, pool);

        kernels::rmsNorm(hidden_.data(), w.postAttentionNorm.data(), count, hiddenSize, epsilon, normed_.data(),
                         pool);
        for (std::int64_t first = 0; first < count; first += kFeedForwardRows) {
            const std::int64_t rows = std::min(kFeedForwardRows, count - first);
            float* normed = normed_.data() + first * hiddenSize;
            if (rows == 1) {
                kernels::matVecGated(w.gate, w.up, normed, gate_.data(), up_.data(), pool);
            } else {
                projectShared<2>({&w.gate, &w.up}, normed, rows, {gate_.data(), up_.data()}, pool);
                kernels::siluMultiply(gate_.data(), up_.data(), rows * config.intermediateSize, pool);
            }
            if (count == 1) {
                const bool last = layer + 1 == config.layers;
                requestIntoCache(last ? weights.finalNorm.data() : weights.layers[layer + 1].inputNorm.data(),
                                 hiddenSize);
            }
            kernels::matMul(w.down, gate_.data(), rows, normed, pool);
            kernels::addScaled(hidden_.data() + first * hiddenSize, normed, rows * hiddenSize, residualScale, pool);
        }
    }

    const std::int64_t first = allLogits ? 0 : count - 1;
    const std::int64_t rows = count - first;
    kernels::rmsNorm(hidden_.data() + first * hiddenSize, weights.finalNorm.data(), rows, hiddenSize, epsilon,
                     normed_.data(), pool);
    kernels::matMul(weights.outputHead, normed_.data(), rows, logits_.data(), pool);
    if (config.logitsScaling != 1) {
        const auto inverse = static_cast<float>(1.0 / config.logitsScaling);
        for (std::int64_t i = 0; i < rows * config.vocabularySize; ++i) logits_[i] *= inverse;
    }
    length_ += count;
}

}  // namespace lm
