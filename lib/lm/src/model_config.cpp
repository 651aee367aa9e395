/*
 * Turns a model folder's JSON settings into a checked ModelConfig. readModelConfig parses the two
 * files and parseModelConfig fills the fields in order, since later ones build on earlier ones:
 * the head size on the head count, the attention scale on the head size. Small typed readers look
 * up each key and either apply a fallback or throw, so malformed values stop loading here. Errors
 * separate files that are invalid from models that are merely unsupported.
 */
#include "model_config.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <limits>

#include "lm/error.h"

namespace lm {
namespace {

using nlohmann::json;

[[noreturn]] void fail(const std::string& problem) {
    throw Error(ErrorKind::invalidModelFiles, "config.json: " + problem);
}

int positiveInt(const json& config, const char* key) {
    const auto found = config.find(key);
    if (found == config.end() || found->is_null()) fail(std::string("missing ") + key);
    // The type is tested before the value is read, and the range is checked in 64 bits, so a
    // number too large for int is refused instead of being cut short.
    if (!found->is_number_integer() || found->get<std::int64_t>() <= 0 ||
        found->get<std::int64_t>() > std::numeric_limits<int>::max())
        fail(std::string(key) + " must be a positive whole number");
    return found->get<int>();
}

int positiveIntOr(const json& config, const char* key, int fallback) {
    const auto found = config.find(key);
    // An explicit null counts as absent. A value that is present must still pass positiveInt: the
    // fallback never hides a bad one.
    return found == config.end() || found->is_null() ? fallback : positiveInt(config, key);
}

double numberOr(const json& config, const char* key, double fallback) {
    const auto found = config.find(key);
    if (found == config.end() || found->is_null()) return fallback;
    // Whole numbers pass too, so a factor may be written as 8 or 8.0.
    if (!found->is_number() || !std::isfinite(found->get<double>())) fail(std::string(key) + " must be a number");
    return found->get<double>();
}

bool boolOr(const json& config, const char* key, bool fallback) {
    const auto found = config.find(key);
    if (found == config.end() || found->is_null()) return fallback;
    if (!found->is_boolean()) fail(std::string(key) + " must be true or false");
    return found->get<bool>();
}

Architecture architectureOf(const std::string& modelType) {
    if (modelType == "llama") return Architecture::llama;
    if (modelType == "granite") return Architecture::granite;
    if (modelType == "mistral") return Architecture::mistral;
    if (modelType == "qwen2") return Architecture::qwen2;
    if (modelType == "qwen3") return Architecture::qwen3;
    // A different error kind from fail: the file may be well formed, but its model type is not
    // handled.
    throw Error(ErrorKind::unsupportedModel, "unsupported model type \"" + modelType +
                                                 "\" (supported: granite, llama, mistral, qwen2, qwen3)");
}

QuantizationSpec quantizationSpec(const json& entry, const std::string& where) {
    // Reads one required whole number and applies the caller's test to it; a missing key fails
    // like an unaccepted value, because a quantization entry has no defaults.
    const auto valid = [&](const char* key, auto accepted) {
        const auto found = entry.find(key);
        if (found == entry.end() || !found->is_number_integer() || !accepted(found->get<std::int64_t>()))
            fail("quantization " + where + " has an unsupported " + key);
        return static_cast<int>(found->get<std::int64_t>());
    };
    QuantizationSpec spec;
    spec.bits = valid("bits", [](std::int64_t bits) { return bits == 2 || bits == 4 || bits == 8; });
    spec.groupSize = valid("group_size", [](std::int64_t size) { return size == 32 || size == 64 || size == 128; });
    return spec;
}

void readQuantization(const json& config, ModelConfig& model) {
    auto entry = config.find("quantization");
    // The second key is consulted only when the first is absent or null; with neither, the model
    // stays unquantized.
    if (entry == config.end() || entry->is_null()) entry = config.find("quantization_config");
    if (entry == config.end() || entry->is_null()) return;
    if (!entry->is_object()) fail("quantization must be an object");
    model.quantization = quantizationSpec(*entry, "entry");
    // Module overrides sit beside the default settings in the same object. In {"bits": 4,
    // "group_size": 64, "a": {"bits": 8, "group_size": 64}, "b": false}, the two numbers are
    // passed over here, a gets 8 bits and b gets none.
    for (const auto& [key, value] : entry->items()) {
        if (value.is_object()) {
            model.quantizationOverrides[key] = quantizationSpec(value, "of " + key);
        } else if (value.is_boolean() && !value.get<bool>()) {
            // The stored nullopt means "not quantized", which differs from having no override. A
            // value of true adds nothing, so that module uses the default.
            model.quantizationOverrides[key] = std::nullopt;
        }
    }
}

void readRopeScaling(const json& config, ModelConfig& model) {
    const auto scaling = config.find("rope_scaling");
    if (scaling == config.end() || scaling->is_null()) return;
    if (!scaling->is_object()) fail("rope_scaling must be an object");
    std::string type = "default";
    // rope_type wins over type when both are strings; with neither, the type stays "default" and
    // no scaling is set.
    for (const char* key : {"rope_type", "type"}) {
        if (const auto found = scaling->find(key); found != scaling->end() && found->is_string()) {
            type = found->get<std::string>();
            break;
        }
    }
    if (type == "default") return;
    const double factor = numberOr(*scaling, "factor", 1);
    if (factor <= 0) fail("rope_scaling factor must be positive");
    if (type == "linear") {
        model.linearRopeFactor = factor;
    } else if (type == "llama3") {
        Llama3RopeScaling llama3;
        llama3.factor = factor;
        llama3.lowFrequencyFactor = numberOr(*scaling, "low_freq_factor", 1);
        llama3.highFrequencyFactor = numberOr(*scaling, "high_freq_factor", 4);
        llama3.originalContextLength = numberOr(*scaling, "original_max_position_embeddings", 8192);
        // The high factor must lie strictly above the low one, and both above zero. The defaults 1
        // and 4 satisfy this, but a file giving only a low factor of 4 is refused.
        if (llama3.highFrequencyFactor <= llama3.lowFrequencyFactor || llama3.lowFrequencyFactor <= 0 ||
            llama3.originalContextLength <= 0)
            fail("rope_scaling of type llama3 has inconsistent factors");
        model.llama3RopeScaling = llama3;
    } else {
        throw Error(ErrorKind::unsupportedModel, "unsupported rope_scaling type \"" + type + "\"");
    }
}

void addEndOfSequenceIds(const json& config, std::vector<TokenId>& ids) {
    const auto found = config.find("eos_token_id");
    if (found == config.end()) return;
    // Accepts a single id or a list. Entries that are not whole numbers within TokenId's range,
    // null included, are skipped without an error.
    const auto add = [&](const json& value) {
        if (value.is_number_integer() && value.get<std::int64_t>() >= 0 &&
            value.get<std::int64_t>() <= std::numeric_limits<TokenId>::max())
            ids.push_back(static_cast<TokenId>(value.get<std::int64_t>()));
    };
    if (found->is_array()) {
        for (const json& value : *found) add(value);
    } else {
        add(*found);
    }
}

json readJsonFile(const std::filesystem::path& file, bool required) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        if (required) throw Error(ErrorKind::invalidModelFiles, "cannot read " + file.string());
        // A missing optional file acts as an empty object, so lookups in it find nothing. One that
        // exists but does not parse still throws.
        return json::object();
    }
    // With exceptions turned off, a syntax error comes back as a discarded value, which the next
    // check turns into this library's own error.
    json parsed = json::parse(in, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object())
        throw Error(ErrorKind::invalidModelFiles, file.filename().string() + " is not a valid JSON object");
    return parsed;
}

}  // namespace

std::optional<QuantizationSpec> ModelConfig::quantizationFor(const std::string& module) const {
    // An override is returned even when it holds nullopt; falling through to the default would
    // treat an explicitly unquantized module as quantized.
    if (const auto found = quantizationOverrides.find(module); found != quantizationOverrides.end())
        return found->second;
    return quantization;
}

ModelConfig parseModelConfig(const json& config, const json& generationConfig) {
    ModelConfig model;
    const auto type = config.find("model_type");
    if (type == config.end() || !type->is_string()) fail("missing model_type");
    model.modelType = type->get<std::string>();
    // Resolved before the sizes are read, so an unsupported model is reported as such and not as a
    // missing key.
    model.architecture = architectureOf(model.modelType);

    model.hiddenSize = positiveInt(config, "hidden_size");
    model.intermediateSize = positiveInt(config, "intermediate_size");
    model.layers = positiveInt(config, "num_hidden_layers");
    model.heads = positiveInt(config, "num_attention_heads");
    // Without its own key-value count, a model has one key-value head per attention head.
    model.kvHeads = positiveIntOr(config, "num_key_value_heads", model.heads);
    model.vocabularySize = positiveInt(config, "vocab_size");
    model.contextLength = positiveInt(config, "max_position_embeddings");
    // With 32 heads and 8 key-value heads, 4 heads share each one; 32 and 6 would leave heads
    // over.
    if (model.heads % model.kvHeads != 0) fail("num_attention_heads must be a multiple of num_key_value_heads");
    if (!config.contains("head_dim") && model.hiddenSize % model.heads != 0)
        fail("hidden_size must be a multiple of num_attention_heads");
    // A hidden size of 4096 with 32 heads gives 128 unless head_dim says otherwise.
    model.headDim = positiveIntOr(config, "head_dim", model.hiddenSize / model.heads);
    // Rotary position embeddings turn dimensions in pairs, so an odd size would leave one
    // unpaired.
    if (model.headDim % 2 != 0) fail("head_dim must be even");
    model.rmsNormEpsilon = numberOr(config, "rms_norm_eps", 1e-6);
    model.ropeTheta = numberOr(config, "rope_theta", 10000);
    if (model.ropeTheta <= 0 || model.rmsNormEpsilon < 0) fail("rope_theta and rms_norm_eps must be positive");
    readRopeScaling(config, model);
    if (const auto tied = config.find("tie_word_embeddings"); tied != config.end() && !tied->is_null()) {
        if (!tied->is_boolean()) fail("tie_word_embeddings must be true or false");
        model.tiedEmbeddings = tied->get<bool>();
    }
    // qwen2 has the bias whatever the file says; the others need attention_bias set.
    model.attentionBias = model.architecture == Architecture::qwen2 || boolOr(config, "attention_bias", false);
    model.queryKeyNorm = model.architecture == Architecture::qwen3;
    // The usual scale for dot-product attention: a head size of 64 gives 0.125. Granite may
    // replace it below, with this value as the fallback.
    model.attentionScale = 1.0 / std::sqrt(static_cast<double>(model.headDim));
    if (model.architecture == Architecture::granite) {
        model.embeddingMultiplier = numberOr(config, "embedding_multiplier", 1);
        model.attentionScale = numberOr(config, "attention_multiplier", model.attentionScale);
        model.residualMultiplier = numberOr(config, "residual_multiplier", 1);
        model.logitsScaling = numberOr(config, "logits_scaling", 1);
        if (model.logitsScaling == 0) fail("logits_scaling must not be 0");
    }
    readQuantization(config, model);

    addEndOfSequenceIds(config, model.endOfSequenceIds);
    addEndOfSequenceIds(generationConfig, model.endOfSequenceIds);
    // unique drops only neighbouring duplicates, so the ids are sorted first: 2 and 1 from one
    // file and 2 from the other end as 1, 2.
    std::sort(model.endOfSequenceIds.begin(), model.endOfSequenceIds.end());
    model.endOfSequenceIds.erase(std::unique(model.endOfSequenceIds.begin(), model.endOfSequenceIds.end()),
                                 model.endOfSequenceIds.end());
    return model;
}

ModelConfig readModelConfig(const std::filesystem::path& folder) {
    return parseModelConfig(readJsonFile(folder / "config.json", true),
                            readJsonFile(folder / "generation_config.json", false));
}

}  // namespace lm
