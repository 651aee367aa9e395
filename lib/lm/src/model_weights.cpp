/*
 * Turns named tensors into the weights a forward pass multiplies with, throwing at the first one
 * whose dtype or shape disagrees with the configuration. bindWeights goes through the embedding,
 * the layers, the final norm and the output head. For each product it calls matrix, which takes
 * either the dense or the quantized form, and for norms and biases floatVector, which decodes to
 * float. Matrices hold bare pointers into the store's tensor data, so those bytes must outlive the
 * returned ModelWeights.
 */
#include "model_weights.h"

#include <cstring>
#include <optional>
#include <sstream>
#include <string>

#include "kernels/float_types.h"
#include "lm/error.h"

namespace lm {
namespace {

using kernels::FloatType;
using kernels::Matrix;

[[noreturn]] void fail(const TensorView& tensor, const std::string& problem) {
    throw Error(ErrorKind::invalidModelFiles, "tensor \"" + tensor.name + "\" " + problem);
}

std::string shapeText(const std::vector<std::int64_t>& shape) {
    std::ostringstream text;
    text << '[';
    for (std::size_t i = 0; i < shape.size(); ++i) text << (i ? ", " : "") << shape[i];
    text << ']';
    return text.str();
}

// Rank counts as well as extents: a [1, 4096] tensor does not pass where [4096] is expected.
void requireShape(const TensorView& tensor, const std::vector<std::int64_t>& expected) {
    if (tensor.shape != expected)
        fail(tensor, "has shape " + shapeText(tensor.shape) + " but the configuration needs " + shapeText(expected));
}

// F64 gives nothing just as the integer types do, because the kernels are handed only these three
// float formats.
std::optional<FloatType> floatTypeOf(TensorType type) {
    switch (type) {
        case TensorType::f32: return FloatType::f32;
        case TensorType::f16: return FloatType::f16;
        case TensorType::bf16: return FloatType::bf16;
        default: return std::nullopt;
    }
}

FloatType requireFloat(const TensorView& tensor) {
    const auto type = floatTypeOf(tensor.type);
    if (!type) fail(tensor, "has dtype " + std::string(tensorTypeName(tensor.type)) + "; expected F32, F16 or BF16");
    return *type;
}

// A row of codes is packed into 32-bit words, and each group of columns shares one scale and one
// bias. With 4096 columns, 4 bits and groups of 64, a row has 4096 * 4 / 32 = 512 words and 4096 /
// 64 = 64 scales and biases.
Matrix quantizedMatrix(const WeightStore& store, const ModelConfig& config, const std::string& module,
                       std::int64_t rows, std::int64_t cols, const TensorView& scales) {
    const TensorView& codes = store.require(module + ".weight");
    const TensorView& biases = store.require(module + ".biases");
    const auto spec = config.quantizationFor(module);
    if (!spec) fail(scales, "belongs to a quantized layer but config.json gives no quantization for it");
    // Both divisions further down must be exact, or the expected shapes would be rounded down and
    // a wrong file could match. For example 100 columns at 4 bits are 400 bits, which is 12.5
    // words, and are refused here.
    if (cols % spec->groupSize != 0 || (cols * spec->bits) % 32 != 0)
        fail(codes, "cannot be quantized with group size " + std::to_string(spec->groupSize));
    if (codes.type != TensorType::u32)
        fail(codes, "has dtype " + std::string(tensorTypeName(codes.type)) + "; quantized codes must be U32");
    requireShape(codes, {rows, cols * spec->bits / 32});
    const FloatType scaleType = requireFloat(scales);
    requireShape(scales, {rows, cols / spec->groupSize});
    // QuantizedWeights has a single float type for scales and biases, so the two must agree.
    if (biases.type != scales.type) fail(biases, "has a dtype other than its scales'");
    requireShape(biases, {rows, cols / spec->groupSize});
    return Matrix{rows, cols,
                  kernels::QuantizedWeights{reinterpret_cast<const std::uint32_t*>(codes.data.data()),
                                            scales.data.data(), biases.data.data(), scaleType, spec->bits,
                                            spec->groupSize}};
}

// The presence of a scales tensor picks the form, not the configuration: without one the module is
// read as dense floats even if config.json gives a quantization. The reverse case, scales without
// a spec, is an error in quantizedMatrix.
Matrix matrix(const WeightStore& store, const ModelConfig& config, const std::string& module, std::int64_t rows,
              std::int64_t cols) {
    if (const TensorView* scales = store.find(module + ".scales"))
        return quantizedMatrix(store, config, module, rows, cols, *scales);
    const TensorView& weight = store.require(module + ".weight");
    const FloatType type = requireFloat(weight);
    requireShape(weight, {rows, cols});
    return Matrix{rows, cols, kernels::DenseWeights{weight.data.data(), type}};
}

std::vector<float> floatVector(const WeightStore& store, const std::string& name, std::int64_t size) {
    const TensorView& tensor = store.require(name);
    const FloatType type = requireFloat(tensor);
    requireShape(tensor, {size});
    std::vector<float> values(static_cast<std::size_t>(size));
    // Values are copied out with memcpy because tensor data starts wherever the header ends and
    // need not be aligned for its type. The checks on type and shape come first, as they fix the
    // element width and the number of elements this loop reads.
    for (std::int64_t i = 0; i < size; ++i) {
        const std::byte* at = tensor.data.data();
        std::uint16_t half = 0;
        switch (type) {
            case FloatType::f32: std::memcpy(&values[i], at + 4 * i, 4); break;
            case FloatType::f16:
                std::memcpy(&half, at + 2 * i, 2);
                values[i] = kernels::floatFromF16(half);
                break;
            case FloatType::bf16:
                std::memcpy(&half, at + 2 * i, 2);
                values[i] = kernels::floatFromBf16(half);
                break;
        }
    }
    return values;
}

LayerWeights layerWeights(const WeightStore& store, const ModelConfig& config, int layer) {
    const std::string prefix = "model.layers." + std::to_string(layer) + ".";
    const std::int64_t hidden = config.hiddenSize;
    // Heads times headDim need not equal the hidden size, so the projection widths are derived
    // from the head counts. With 32 heads, 8 key/value heads and headDim 128, queries are 4096
    // wide and keys 1024. The cast makes the product 64-bit before it can overflow int.
    const std::int64_t queries = static_cast<std::int64_t>(config.heads) * config.headDim;
    const std::int64_t keys = static_cast<std::int64_t>(config.kvHeads) * config.headDim;
    LayerWeights weights;
    weights.query = matrix(store, config, prefix + "self_attn.q_proj", queries, hidden);
    weights.key = matrix(store, config, prefix + "self_attn.k_proj", keys, hidden);
    weights.value = matrix(store, config, prefix + "self_attn.v_proj", keys, hidden);
    weights.output = matrix(store, config, prefix + "self_attn.o_proj", hidden, queries);
    weights.gate = matrix(store, config, prefix + "mlp.gate_proj", config.intermediateSize, hidden);
    weights.up = matrix(store, config, prefix + "mlp.up_proj", config.intermediateSize, hidden);
    weights.down = matrix(store, config, prefix + "mlp.down_proj", hidden, config.intermediateSize);
    weights.inputNorm = floatVector(store, prefix + "input_layernorm.weight", hidden);
    weights.postAttentionNorm = floatVector(store, prefix + "post_attention_layernorm.weight", hidden);
    // Without the flag these vectors stay empty. InferenceState::step tests the same flag before
    // it reads them.
    if (config.attentionBias) {
        weights.queryBias = floatVector(store, prefix + "self_attn.q_proj.bias", queries);
        weights.keyBias = floatVector(store, prefix + "self_attn.k_proj.bias", keys);
        weights.valueBias = floatVector(store, prefix + "self_attn.v_proj.bias", keys);
    }
    // One head's width is enough: step normalizes each head as a row of its own, so all heads of a
    // layer share these weights.
    if (config.queryKeyNorm) {
        weights.queryNorm = floatVector(store, prefix + "self_attn.q_norm.weight", config.headDim);
        weights.keyNorm = floatVector(store, prefix + "self_attn.k_norm.weight", config.headDim);
    }
    return weights;
}

}  // namespace

ModelWeights bindWeights(const WeightStore& store, const ModelConfig& config) {
    ModelWeights weights;
    weights.embedding = matrix(store, config, "model.embed_tokens", config.vocabularySize, config.hiddenSize);
    for (int layer = 0; layer < config.layers; ++layer) weights.layers.push_back(layerWeights(store, config, layer));
    weights.finalNorm = floatVector(store, "model.norm.weight", config.hiddenSize);
    // An explicit setting wins over what the file holds: true ignores an lm_head that is present,
    // false requires one. Looking for the weight tensor covers both forms, since a quantized head
    // keeps its codes under that name.
    const bool tied = config.tiedEmbeddings.value_or(store.find("lm_head.weight") == nullptr);
    // Tying copies the Matrix descriptor, so both roles point at the same tensor bytes.
    weights.outputHead =
        tied ? weights.embedding : matrix(store, config, "lm_head", config.vocabularySize, config.hiddenSize);
    return weights;
}

}  // namespace lm
