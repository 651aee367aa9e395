/*
 * Generates a complete small model folder from a set of options. After validation, modules turns
 * the options into a flat list of weight modules, and that one list drives both config.json and
 * the weights, so the two agree on names and bit widths. tensorSources turns each module into one
 * or three tensors with a known size and a callback that produces the data row by row.
 * writeWeights then spreads these over one or more files, and the callbacks run only at that
 * point. The command-line parser at the end fills the same options structure but leaves checks
 * between sizes to validate.
 */
#include "lm/testing/tiny_model.h"

#include <algorithm>
#include <charconv>
#include <functional>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <stdexcept>
#include <vector>

#include <nlohmann/json.hpp>

#include "float_encoding.h"
#include "safetensors_writer.h"
#include "tokenizer_files.h"
#include "weight_values.h"

namespace lm::testing {
namespace {

using Json = nlohmann::ordered_json;

// Granite's extra scales, chosen so that each one visibly moves the logits of
// a small random model.
constexpr double kEmbeddingMultiplier = 12.0;
constexpr double kAttentionMultiplier = 0.25;
constexpr double kResidualMultiplier = 0.5;
constexpr double kLogitsScaling = 0.125;
constexpr double kRopeTheta = 10000.0;
// Divides the range of Granite's embedding values in valueRange. It is not written to config.json,
// unlike the multipliers above.
constexpr float kGraniteEmbeddingShrink = 16.0f;

// Selects the value range of a module. Bias also changes the tensor's suffix and its seed.
enum class Role { embedding, linear, outputHead, norm, bias };

// One weight matrix or vector before it is split into tensors. The name has no suffix, so a qwen2
// projection and its bias are two modules with the same name, told apart by role.
struct Module {
    std::string name;
    Role role;
    std::int64_t rows;
    std::int64_t cols;  // 0 for a vector
    int bits = 0;       // 0: stored as floats
};

bool quantized(TinyWeightFormat format) {
    return format == TinyWeightFormat::q8 || format == TinyWeightFormat::q4;
}

// Gives 4 for any format other than q8, float formats included, so callers test quantized first.
int formatBits(TinyWeightFormat format) { return format == TinyWeightFormat::q8 ? 8 : 4; }

bool tiesEmbeddings(const TinyModelOptions& options) {
    // An explicit choice wins over the architecture's default. When this is true, modules creates
    // no lm_head.
    return options.tiedEmbeddings.value_or(options.architecture == TinyArchitecture::granite);
}

int vocabularySize(const TinyModelOptions& options) {
    return options.vocabulary > 0 ? options.vocabulary : tokenizerSize();
}

// Needs heads to be at least 1. The division is exact once validate has passed: 128 / 4 = 32 with
// the default options.
int headDim(const TinyModelOptions& options) { return options.hidden / options.heads; }

std::string mixedPrecisionModule() { return "model.layers.0.mlp.down_proj"; }

// These names serve as model_type in config.json and as the values that parseArchitecture accepts,
// so changing one changes both.
const char* architectureName(TinyArchitecture architecture) {
    switch (architecture) {
        case TinyArchitecture::granite: return "granite";
        case TinyArchitecture::llama: return "llama";
        case TinyArchitecture::mistral: return "mistral";
        case TinyArchitecture::qwen2: return "qwen2";
        case TinyArchitecture::qwen3: return "qwen3";
    }
    // Reached only by a value outside the enum, since the switch covers each enumerator.
    return "llama";
}

const char* architectureClass(TinyArchitecture architecture) {
    switch (architecture) {
        case TinyArchitecture::granite: return "GraniteForCausalLM";
        case TinyArchitecture::llama: return "LlamaForCausalLM";
        case TinyArchitecture::mistral: return "MistralForCausalLM";
        case TinyArchitecture::qwen2: return "Qwen2ForCausalLM";
        case TinyArchitecture::qwen3: return "Qwen3ForCausalLM";
    }
    return "LlamaForCausalLM";
}

// Runs before anything is written. The order of the checks matters: the head counts must be known
// to be at least 1 before they are used as divisors in the remainder checks and in headDim.
void validate(const TinyModelOptions& options) {
    auto require = [](bool condition, const char* message) {
        if (!condition) throw std::invalid_argument(message);
    };
    require(options.layers >= 1 && options.hidden >= 2 && options.intermediate >= 1, "sizes must be positive");
    require(options.heads >= 1 && options.kvHeads >= 1, "head counts must be positive");
    require(options.hidden % options.heads == 0, "hidden size must be a multiple of the head count");
    require(options.heads % options.kvHeads == 0, "head count must be a multiple of the key/value head count");
    // Rotary position encoding turns the elements of a head in pairs, so an odd size would leave
    // one without a partner.
    require(headDim(options) % 2 == 0, "head size must be even");
    require(options.vocabulary == 0 || options.vocabulary >= tokenizerSize(),
            "vocabulary must hold the tokenizer's tokens");
    require(options.contextLength >= 1, "context length must be positive");
    require(options.shards >= 1, "shard count must be positive");
    if (quantized(options.format)) {
        require(options.groupSize == 32 || options.groupSize == 64 || options.groupSize == 128,
                "group size must be 32, 64 or 128");
        // Hidden and intermediate are the column counts of the quantized matrices, so this
        // guarantees that each row splits into whole groups.
        require(options.hidden % options.groupSize == 0 && options.intermediate % options.groupSize == 0,
                "hidden and intermediate sizes must be multiples of the group size");
    }
}

// Lists the modules in model order; tensorSources sorts the resulting tensors by name later.
// Matrices are given as output rows by input columns. With the default options the head size is
// 32, so queries is 4 * 32 = 128, keys is 2 * 32 = 64, and k_proj becomes 64 x 128.
std::vector<Module> modules(const TinyModelOptions& options) {
    const std::int64_t hidden = options.hidden;
    const std::int64_t queries = static_cast<std::int64_t>(options.heads) * headDim(options);
    const std::int64_t keys = static_cast<std::int64_t>(options.kvHeads) * headDim(options);
    const int bits = quantized(options.format) ? formatBits(options.format) : 0;
    std::vector<Module> result;
    result.push_back({"model.embed_tokens", Role::embedding, vocabularySize(options), hidden, bits});
    for (int layer = 0; layer < options.layers; ++layer) {
        const std::string prefix = "model.layers." + std::to_string(layer) + ".";
        result.push_back({prefix + "input_layernorm", Role::norm, hidden, 0});
        result.push_back({prefix + "self_attn.q_proj", Role::linear, queries, hidden, bits});
        result.push_back({prefix + "self_attn.k_proj", Role::linear, keys, hidden, bits});
        result.push_back({prefix + "self_attn.v_proj", Role::linear, keys, hidden, bits});
        result.push_back({prefix + "self_attn.o_proj", Role::linear, hidden, queries, bits});
        if (options.architecture == TinyArchitecture::qwen2) {
            // These share the name of the projections above and differ in role, which later gives
            // them the suffix .bias instead of .weight.
            result.push_back({prefix + "self_attn.q_proj", Role::bias, queries, 0});
            result.push_back({prefix + "self_attn.k_proj", Role::bias, keys, 0});
            result.push_back({prefix + "self_attn.v_proj", Role::bias, keys, 0});
        }
        if (options.architecture == TinyArchitecture::qwen3) {
            // The norms span a single head, not the full projection width.
            result.push_back({prefix + "self_attn.q_norm", Role::norm, headDim(options), 0});
            result.push_back({prefix + "self_attn.k_norm", Role::norm, headDim(options), 0});
        }
        result.push_back({prefix + "post_attention_layernorm", Role::norm, hidden, 0});
        result.push_back({prefix + "mlp.gate_proj", Role::linear, options.intermediate, hidden, bits});
        result.push_back({prefix + "mlp.up_proj", Role::linear, options.intermediate, hidden, bits});
        result.push_back({prefix + "mlp.down_proj", Role::linear, hidden, options.intermediate, bits});
    }
    result.push_back({"model.norm", Role::norm, hidden, 0});
    if (!tiesEmbeddings(options)) result.push_back({"lm_head", Role::outputHead, vocabularySize(options), hidden, bits});
    // Has no effect on float formats, where bits is 0. With q8 the module already has 8 bits, so
    // only q4 really gets a mixed model.
    if (options.mixedPrecisionLayer && bits != 0) {
        for (Module& module : result)
            if (module.name == mixedPrecisionModule()) module.bits = 8;
    }
    return result;
}

// Value range of a module's weights: unit-variance activations through the
// linears. Granite's embedding, after its multiplier, stays small beside what
// the layers add: a tied output head would otherwise mostly repeat the
// current token.
void valueRange(const Module& module, const TinyModelOptions& options, float& scale, float& offset) {
    // Uniform values in [-s, s] have standard deviation s / sqrt(3), so multiplying the range by
    // sqrt(3) brings the deviation to 1.
    const float uniformToUnitStd = std::sqrt(3.0f);
    offset = 0.0f;
    switch (module.role) {
        case Role::norm: scale = 0.1f; offset = 1.0f; break;
        case Role::bias: scale = 0.5f; break;
        case Role::embedding:
            // For Granite the divisor is 12 * 16 = 192, which gives a scale of about 0.009. The
            // other architectures use sqrt(3), about 1.73, directly.
            scale = uniformToUnitStd / (options.architecture == TinyArchitecture::granite
                                            ? static_cast<float>(kEmbeddingMultiplier) * kGraniteEmbeddingShrink
                                            : 1.0f);
            break;
        case Role::linear:
        // A sum over cols products grows with the square root of cols, which this divides out: 128
        // columns give 1.732 / 11.31, about 0.153. Norms and biases have cols 0 and must not get
        // here.
        case Role::outputHead: scale = uniformToUnitStd / std::sqrt(static_cast<float>(module.cols)); break;
    }
}

const char* floatDtype(TinyWeightFormat format) {
    switch (format) {
        case TinyWeightFormat::f32: return "F32";
        case TinyWeightFormat::f16: return "F16";
        default: return "BF16";
    }
}

std::int64_t floatBytes(TinyWeightFormat format) { return format == TinyWeightFormat::f32 ? 4 : 2; }

// Writes one row in the chosen float format. The caller owns halves and passes it in again for
// each row, so the conversion buffer is not allocated anew each time.
void writeFloats(std::ostream& out, const std::vector<float>& values, TinyWeightFormat format,
                 std::vector<std::uint16_t>& halves) {
    if (format == TinyWeightFormat::f32) {
        out.write(reinterpret_cast<const char*>(values.data()), static_cast<std::streamsize>(values.size() * 4));
        return;
    }
    halves.resize(values.size());
    for (std::size_t i = 0; i < values.size(); ++i)
        halves[i] = format == TinyWeightFormat::f16 ? encodeFloat16(values[i]) : encodeBfloat16(values[i]);
    out.write(reinterpret_cast<const char*>(halves.data()), static_cast<std::streamsize>(halves.size() * 2));
}

enum class QuantizedPart { codes, scales, biases };

// Describes the tensors without producing their values. A module stored as floats yields one
// tensor, and a quantized one yields three: codes, scales and biases. The callbacks run later,
// from writeSafetensors, so they capture their inputs by value; references to the loop's locals
// would dangle by then.
std::vector<TensorSource> tensorSources(const std::vector<Module>& list, const TinyModelOptions& options) {
    std::vector<TensorSource> sources;
    for (const Module& module : list) {
        const bool bias = module.role == Role::bias;
        // The suffix gives a qwen2 bias a different seed input from the projection whose name it
        // shares.
        const std::uint64_t seed = tensorSeed(options.seed, bias ? module.name + ".bias" : module.name);
        float scale = 0, offset = 0;
        valueRange(module, options, scale, offset);
        const std::int64_t rows = module.rows;
        // A vector is generated as a single row: a norm of 128 values has rowCount 1 and cols 128,
        // while its shape still lists one dimension.
        const std::int64_t cols = module.cols == 0 ? module.rows : module.cols;
        const std::int64_t rowCount = module.cols == 0 ? 1 : module.rows;
        // Quantized models keep their float tensors in bf16, as MLX writes them.
        const TinyWeightFormat floatFormat = quantized(options.format) ? TinyWeightFormat::bf16 : options.format;
        if (module.bits == 0) {
            TensorSource source;
            source.name = module.name + (bias ? ".bias" : ".weight");
            source.dtype = floatDtype(floatFormat);
            source.shape = module.cols == 0 ? std::vector<std::int64_t>{rows} : std::vector<std::int64_t>{rows, cols};
            // Has to equal what the callback writes, since writeSafetensors compares the two. A 64
            // x 128 matrix in f32 takes 64 * 128 * 4 = 32768 bytes.
            source.byteSize = rowCount * cols * floatBytes(floatFormat);
            source.writeData = [=](std::ostream& out) {
                // Only one row is held in memory at a time.
                std::vector<float> row(cols);
                std::vector<std::uint16_t> halves;
                for (std::int64_t r = 0; r < rowCount; ++r) {
                    fillRow(seed, r, scale, offset, row);
                    writeFloats(out, row, floatFormat, halves);
                }
            };
            sources.push_back(std::move(source));
            continue;
        }
        const int bits = module.bits;
        const int groupSize = options.groupSize;
        // With 128 columns, 4 bits and groups of 32, a row has 16 words and 4 groups. Both
        // divisions are exact because validate requires the column counts to be multiples of a
        // group size of at least 32.
        const std::int64_t words = cols * bits / 32;
        const std::int64_t groups = cols / groupSize;
        for (QuantizedPart part : {QuantizedPart::codes, QuantizedPart::scales, QuantizedPart::biases}) {
            TensorSource source;
            const bool codes = part == QuantizedPart::codes;
            source.name = module.name + (codes ? ".weight" : part == QuantizedPart::scales ? ".scales" : ".biases");
            source.dtype = codes ? "U32" : "BF16";
            source.shape = {rows, codes ? words : groups};
            source.byteSize = rows * (codes ? words * 4 : groups * 2);
            source.writeData = [=](std::ostream& out) {
                std::vector<float> row(cols);
                std::vector<std::uint32_t> packed(words);
                std::vector<std::uint16_t> rowScales(groups), rowBiases(groups);
                for (std::int64_t r = 0; r < rows; ++r) {
                    // Each of the three parts generates and quantizes the rows again and keeps
                    // just its own output. They fit together only while all three use the same
                    // seed, range, bits and group size, so a change here must not depend on part.
                    fillRow(seed, r, scale, offset, row);
                    quantizeRow(row, bits, groupSize, packed, rowScales, rowBiases);
                    if (part == QuantizedPart::codes)
                        out.write(reinterpret_cast<const char*>(packed.data()), words * 4);
                    else
                        out.write(reinterpret_cast<const char*>(part == QuantizedPart::scales ? rowScales.data()
                                                                                             : rowBiases.data()),
                                  groups * 2);
                }
            };
            sources.push_back(std::move(source));
        }
    }
    // This order decides both the layout within a file and which tensors share a shard. It
    // compares text, so layer 10 comes before layer 2. Names are unique, which leaves no ties for
    // the unstable sort to order freely.
    std::sort(sources.begin(), sources.end(),
              [](const TensorSource& a, const TensorSource& b) { return a.name < b.name; });
    return sources;
}

// The top level holds the default group size and bits. A module whose width differs adds an entry
// under its own name: with q4 and mixed precision, layer 0's down projection is listed with 8
// bits.
Json quantizationJson(const std::vector<Module>& list, const TinyModelOptions& options) {
    Json entry{{"group_size", options.groupSize}, {"bits", formatBits(options.format)}};
    for (const Module& module : list) {
        if (module.bits != 0 && module.bits != formatBits(options.format))
            entry[module.name] = Json{{"group_size", options.groupSize}, {"bits", module.bits}};
    }
    return entry;
}

Json configJson(const std::vector<Module>& list, const TinyModelOptions& options) {
    const bool granite = options.architecture == TinyArchitecture::granite;
    Json config;
    config["architectures"] = Json::array({architectureClass(options.architecture)});
    config["model_type"] = architectureName(options.architecture);
    config["hidden_size"] = options.hidden;
    config["intermediate_size"] = options.intermediate;
    config["num_hidden_layers"] = options.layers;
    config["num_attention_heads"] = options.heads;
    config["num_key_value_heads"] = options.kvHeads;
    config["head_dim"] = headDim(options);
    config["max_position_embeddings"] = options.contextLength;
    config["rms_norm_eps"] = 1e-5;
    config["rope_theta"] = kRopeTheta;
    // The resolved size, so the option value 0 never reaches the file. It matches the row count of
    // the embedding.
    config["vocab_size"] = vocabularySize(options);
    config["tie_word_embeddings"] = tiesEmbeddings(options);
    config["hidden_act"] = "silu";
    config["attention_bias"] = false;
    config["mlp_bias"] = false;
    config["bos_token_id"] = endOfTextId();
    config["eos_token_id"] = endOfTextId();
    config["pad_token_id"] = endOfTextId();
    if (granite) {
        config["embedding_multiplier"] = kEmbeddingMultiplier;
        config["attention_multiplier"] = kAttentionMultiplier;
        config["residual_multiplier"] = kResidualMultiplier;
        config["logits_scaling"] = kLogitsScaling;
        config["rope_scaling"] = nullptr;
    } else if (options.architecture == TinyArchitecture::llama) {
        // Low frequencies are stretched within the short sequences tests use.
        config["rope_scaling"] = Json{{"factor", 8.0},
                                      {"low_freq_factor", 1.0},
                                      {"high_freq_factor", 4.0},
                                      {"original_max_position_embeddings", 64},
                                      {"rope_type", "llama3"}};
    } else {
        config["rope_scaling"] = nullptr;
    }
    // Quantized formats report bfloat16, the type tensorSources gives their float tensors.
    config["torch_dtype"] = options.format == TinyWeightFormat::f32   ? "float32"
                            : options.format == TinyWeightFormat::f16 ? "float16"
                                                                      : "bfloat16";
    if (quantized(options.format)) {
        config["quantization"] = quantizationJson(list, options);
        // Both keys hold the same object, so a reader gets the same answer from either.
        config["quantization_config"] = config["quantization"];
    }
    return config;
}

void writeJson(const std::filesystem::path& file, const Json& json) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    // Writing to a stream that failed to open does nothing and leaves it failed, so the check
    // below covers that case too.
    out << json.dump(2) << '\n';
    if (!out) throw std::runtime_error("cannot write " + file.string());
}

TinyArchitecture parseArchitecture(const std::string& text) {
    // A new architecture has to be added to this list as well as to the two name switches, or the
    // command line will not accept it.
    for (TinyArchitecture architecture : {TinyArchitecture::granite, TinyArchitecture::llama, TinyArchitecture::mistral,
                                          TinyArchitecture::qwen2, TinyArchitecture::qwen3})
        if (text == architectureName(architecture)) return architecture;
    throw std::invalid_argument("unknown architecture: " + text);
}

TinyWeightFormat parseWeightFormat(const std::string& text) {
    static const std::map<std::string, TinyWeightFormat> formats{
        {"f32", TinyWeightFormat::f32}, {"f16", TinyWeightFormat::f16}, {"bf16", TinyWeightFormat::bf16},
        {"q8", TinyWeightFormat::q8},   {"q4", TinyWeightFormat::q4}};
    const auto found = formats.find(text);
    if (found == formats.end()) throw std::invalid_argument("unknown weight format: " + text);
    return found->second;
}

std::string shardName(int index, int count) {
    char name[64];
    // Indexes start at 1, so the first of two shards is model-00001-of-00002.safetensors. The
    // buffer has room even for two ten-digit numbers.
    std::snprintf(name, sizeof name, "model-%05d-of-%05d.safetensors", index, count);
    return name;
}

// Writes either a single model.safetensors without an index or numbered shards with one. The files
// hold pointers into sources, which must stay alive and unchanged until the last one is written.
void writeWeights(const std::filesystem::path& folder, const std::vector<TensorSource>& sources, int shards) {
    if (shards == 1) {
        std::vector<const TensorSource*> all;
        for (const TensorSource& source : sources) all.push_back(&source);
        writeSafetensors(folder / "model.safetensors", all);
        return;
    }
    // The loop below takes at least one tensor per shard without checking first, so it needs this
    // guarantee to stay inside sources.
    if (static_cast<std::size_t>(shards) > sources.size())
        throw std::invalid_argument("more shards than tensors");
    std::int64_t total = 0;
    for (const TensorSource& source : sources) total += source.byteSize;
    // Consecutive tensors, cut where the running size passes each shard's share;
    // every shard gets at least one tensor.
    std::vector<std::vector<const TensorSource*>> files(shards);
    std::int64_t running = 0;
    std::size_t next = 0;
    for (int shard = 0; shard < shards; ++shard) {
        // The limit is cumulative, like running: with 100 bytes in 2 shards, the first ends at 50
        // and the second at 100. Tensor sizes 30, 30, 20, 20 give 60 and 40 bytes.
        const std::int64_t limit = total * (shard + 1) / shards;
        // Number of tensors held back for the shards still to come. With sizes 10, 10, 10, 70 and
        // two shards, the first stops at 30 bytes, short of its limit of 50, because the last
        // tensor is reserved.
        const std::size_t mustLeave = static_cast<std::size_t>(shards - shard - 1);
        do {
            running += sources[next].byteSize;
            // The last shard ignores the limit and takes whatever remains.
            files[shard].push_back(&sources[next++]);
        } while (next + mustLeave < sources.size() && (running < limit || shard == shards - 1));
    }
    Json weightMap = Json::object();
    for (int shard = 0; shard < shards; ++shard) {
        const std::string name = shardName(shard + 1, shards);
        writeSafetensors(folder / name, files[shard]);
        for (const TensorSource* source : files[shard]) weightMap[source->name] = name;
    }
    // Written after the shards. The total counts tensor data only, without the file headers.
    writeJson(folder / "model.safetensors.index.json",
              Json{{"metadata", Json{{"total_size", total}}}, {"weight_map", weightMap}});
}

}  // namespace

int tinyTokenizerSize() { return tokenizerSize(); }
int tinyEndOfTextId() { return endOfTextId(); }
int tinyStartOfRoleId() { return startOfRoleId(); }
int tinyEndOfRoleId() { return endOfRoleId(); }

void writeTinyModel(const std::filesystem::path& folder, const TinyModelOptions& options) {
    // Comes before the folder is created, so options rejected here leave nothing on disk.
    validate(options);
    std::filesystem::create_directories(folder);
    const std::vector<Module> list = modules(options);
    writeJson(folder / "config.json", configJson(list, options));
    writeJson(folder / "generation_config.json",
              Json{{"bos_token_id", endOfTextId()}, {"eos_token_id", endOfTextId()}, {"pad_token_id", endOfTextId()}});
    // The temporary list of sources lives until writeWeights returns, which keeps the pointers
    // taken into it valid.
    writeWeights(folder, tensorSources(list, options), options.shards);
    writeTokenizerFiles(folder, options.chatTemplate);
}

TinyModelOptions parseTinyModelArguments(const std::vector<std::string>& arguments) {
    TinyModelOptions options;
    // Accepts digits that fill the whole text and fit an int: "12x", an empty text and 3000000000
    // are all refused. Zero passes, since it is meaningful for --vocab; where it is not, validate
    // rejects it later.
    const auto number = [](const std::string& flag, const std::string& text) {
        int value = 0;
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
        if (error != std::errc() || end != text.data() + text.size() || value < 0)
            throw std::invalid_argument(flag + " needs a non-negative whole number, got \"" + text + "\"");
        return value;
    };
    // The handlers change options by reference as the arguments are read, so a repeated flag
    // overrides the earlier one, and --tied followed by --untied ends up untied. Each handler gets
    // the flag's name for its error message.
    const std::map<std::string, std::function<void(const std::string&, const std::string&)>> withValue{
        {"--arch", [&](auto&, auto& v) { options.architecture = parseArchitecture(v); }},
        {"--dtype", [&](auto&, auto& v) { options.format = parseWeightFormat(v); }},
        {"--group-size", [&](auto& f, auto& v) { options.groupSize = number(f, v); }},
        {"--shards", [&](auto& f, auto& v) { options.shards = number(f, v); }},
        {"--layers", [&](auto& f, auto& v) { options.layers = number(f, v); }},
        {"--hidden", [&](auto& f, auto& v) { options.hidden = number(f, v); }},
        {"--intermediate", [&](auto& f, auto& v) { options.intermediate = number(f, v); }},
        {"--heads", [&](auto& f, auto& v) { options.heads = number(f, v); }},
        {"--kv-heads", [&](auto& f, auto& v) { options.kvHeads = number(f, v); }},
        {"--vocab", [&](auto& f, auto& v) { options.vocabulary = number(f, v); }},
        {"--context", [&](auto& f, auto& v) { options.contextLength = number(f, v); }},
        {"--seed", [&](auto& f, auto& v) { options.seed = static_cast<std::uint64_t>(number(f, v)); }},
    };
    const std::map<std::string, std::function<void()>> switches{
        {"--no-chat-template", [&] { options.chatTemplate = false; }},
        {"--mixed-precision", [&] { options.mixedPrecisionLayer = true; }},
        {"--tied", [&] { options.tiedEmbeddings = true; }},
        {"--untied", [&] { options.tiedEmbeddings = false; }},
    };
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        if (const auto found = switches.find(argument); found != switches.end()) {
            found->second();
        } else if (const auto flag = withValue.find(argument); flag != withValue.end()) {
            if (i + 1 >= arguments.size()) throw std::invalid_argument(argument + " needs a value");
            // Consumes the value whatever it looks like, so in "--arch --tied" the second word is
            // taken as an architecture name and refused. The reference argument still names the
            // flag after i has moved on.
            flag->second(argument, arguments[++i]);
        } else {
            throw std::invalid_argument("unexpected argument \"" + argument + "\"");
        }
    }
    return options;
}

}  // namespace lm::testing
