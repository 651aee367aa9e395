/*
 * Checks how parseModelConfig turns a config.json document, plus a second document that can add
 * end-of-sequence ids, into a ModelConfig. The tests start from one valid Granite configuration
 * and change a few entries, so a different result can be traced to those entries. The first three
 * cover accepted architectures and the entries each one reads or ignores; the parameterized one
 * covers rejected values and the error each must give.
 */
#include "model_config.h"

#include <string>

#include <gtest/gtest.h>

#include "lm/error.h"

namespace lm {
namespace {

using nlohmann::json;

// Returns a new document on each call, so tests can edit theirs freely. It has no head_dim, which
// leaves the parser to derive 64 / 4 = 16. Its quantization entry mixes defaults, an override for
// one layer and a false that exempts lm_head.
json graniteConfig() {
    return json::parse(R"({
      "model_type": "granite", "hidden_size": 64, "intermediate_size": 128, "num_hidden_layers": 2,
      "num_attention_heads": 4, "num_key_value_heads": 2, "vocab_size": 300, "max_position_embeddings": 512,
      "rms_norm_eps": 1e-5, "rope_theta": 500000, "tie_word_embeddings": true,
      "embedding_multiplier": 12.0, "attention_multiplier": 0.25, "residual_multiplier": 0.22,
      "logits_scaling": 8.0, "eos_token_id": 0,
      "quantization": {"group_size": 64, "bits": 4,
                       "model.layers.0.mlp.down_proj": {"group_size": 32, "bits": 8},
                       "lm_head": false}})");
}

TEST(ModelConfig, GraniteEntriesAreRead) {
    // Both documents name end tokens, 0 in the first and 5 and 0 in the second; the result must
    // hold both ids, with the shared 0 only once.
    const ModelConfig config = parseModelConfig(graniteConfig(), json::parse(R"({"eos_token_id": [5, 0]})"));
    EXPECT_EQ(config.architecture, Architecture::granite);
    EXPECT_EQ(config.headDim, 16);
    EXPECT_EQ(config.kvHeads, 2);
    EXPECT_EQ(config.contextLength, 512);
    EXPECT_DOUBLE_EQ(config.ropeTheta, 500000);
    EXPECT_DOUBLE_EQ(config.attentionScale, 0.25);
    EXPECT_DOUBLE_EQ(config.embeddingMultiplier, 12);
    EXPECT_DOUBLE_EQ(config.residualMultiplier, 0.22);
    EXPECT_DOUBLE_EQ(config.logitsScaling, 8);
    EXPECT_EQ(config.tiedEmbeddings, true);
    EXPECT_EQ(config.endOfSequenceIds, (std::vector<TokenId>{0, 5}));

    // A layer with its own entry uses that one (8 bits, groups of 32), a layer without one falls
    // back to the defaults (4 bits, groups of 64), and an entry of false means no quantization at
    // all.
    const auto down = config.quantizationFor("model.layers.0.mlp.down_proj");
    ASSERT_TRUE(down.has_value());
    EXPECT_EQ(down->bits, 8);
    EXPECT_EQ(down->groupSize, 32);
    const auto up = config.quantizationFor("model.layers.0.mlp.up_proj");
    ASSERT_TRUE(up.has_value());
    EXPECT_EQ(up->bits, 4);
    EXPECT_EQ(up->groupSize, 64);
    EXPECT_FALSE(config.quantizationFor("lm_head").has_value());
}

TEST(ModelConfig, LlamaDefaultsAndRopeScaling) {
    // Granite's multipliers stay in the document on purpose: a llama model must ignore the 12 and
    // the 8 and report 1 for both.
    json config = graniteConfig();
    config["model_type"] = "llama";
    config.erase("quantization");
    config.erase("tie_word_embeddings");
    config["eos_token_id"] = json::array({128001, 128008});
    config["rope_scaling"] = json::parse(
        R"({"factor": 32.0, "low_freq_factor": 1.0, "high_freq_factor": 4.0,
            "original_max_position_embeddings": 8192, "rope_type": "llama3"})");
    const ModelConfig parsed = parseModelConfig(config, json::object());
    EXPECT_DOUBLE_EQ(parsed.attentionScale, 0.25);  // 1/sqrt(16): granite's multiplier is not read
    EXPECT_DOUBLE_EQ(parsed.embeddingMultiplier, 1);
    EXPECT_DOUBLE_EQ(parsed.logitsScaling, 1);
    // A missing entry stays unset instead of becoming false, so later code can tell "not stated"
    // from "not tied".
    EXPECT_FALSE(parsed.tiedEmbeddings.has_value());
    EXPECT_FALSE(parsed.quantization.has_value());
    ASSERT_TRUE(parsed.llama3RopeScaling.has_value());
    EXPECT_DOUBLE_EQ(parsed.llama3RopeScaling->factor, 32);
    EXPECT_DOUBLE_EQ(parsed.llama3RopeScaling->originalContextLength, 8192);
    EXPECT_EQ(parsed.endOfSequenceIds, (std::vector<TokenId>{128001, 128008}));
}

TEST(ModelConfig, QwenVariantsSwitchTheirExtras) {
    json config = graniteConfig();
    config["model_type"] = "qwen2";
    EXPECT_TRUE(parseModelConfig(config, json::object()).attentionBias);
    config["model_type"] = "qwen3";
    // An explicit head size wins over the derived one, giving 32 where 64 / 4 would give 16.
    config["head_dim"] = 32;
    const ModelConfig qwen3 = parseModelConfig(config, json::object());
    EXPECT_TRUE(qwen3.queryKeyNorm);
    EXPECT_FALSE(qwen3.attentionBias);
    EXPECT_EQ(qwen3.headDim, 32);
}

struct BadConfig {
    const char* label;
    const char* patch;  // merged into the granite configuration
    ErrorKind kind;
    const char* expectedText;
};

// gtest finds this by argument lookup and prints the label for a failing case instead of the
// struct's raw bytes.
void PrintTo(const BadConfig& value, std::ostream* out) { *out << value.label; }

class BadModelConfig : public ::testing::TestWithParam<BadConfig> {};

TEST_P(BadModelConfig, FailsNamingTheEntry) {
    json config = graniteConfig();
    // A merge patch deletes a member whose value is null, which is how the "no type" and "no
    // hidden size" cases remove entries. Nested objects merge too, so {"quantization": {"bits":
    // 5}} changes the bits and keeps the group size of 64.
    config.merge_patch(json::parse(GetParam().patch));
    try {
        parseModelConfig(config, json::object());
        FAIL() << "no error";
    } catch (const Error& error) {
        EXPECT_EQ(error.kind(), GetParam().kind);
        EXPECT_NE(std::string(error.what()).find(GetParam().expectedText), std::string::npos) << error.what();
    }
}

// The kind separates configurations that are well formed but not supported (gpt_neox, yarn) from
// those with missing or unusable values. Four heads can't be shared evenly among 3 key-value
// heads, and rotary embeddings turn dimensions in pairs, so a head size of 15 can't work. The head
// count given as the text "4" is refused, not converted.
INSTANTIATE_TEST_SUITE_P(
    Cases, BadModelConfig,
    ::testing::Values(
        BadConfig{"unsupported", R"({"model_type": "gpt_neox"})", ErrorKind::unsupportedModel, "\"gpt_neox\""},
        BadConfig{"no type", R"({"model_type": null})", ErrorKind::invalidModelFiles, "missing model_type"},
        BadConfig{"no hidden size", R"({"hidden_size": null})", ErrorKind::invalidModelFiles, "hidden_size"},
        BadConfig{"zero layers", R"({"num_hidden_layers": 0})", ErrorKind::invalidModelFiles, "num_hidden_layers"},
        BadConfig{"text heads", R"({"num_attention_heads": "4"})", ErrorKind::invalidModelFiles,
                  "num_attention_heads"},
        BadConfig{"uneven groups", R"({"num_key_value_heads": 3})", ErrorKind::invalidModelFiles,
                  "num_key_value_heads"},
        BadConfig{"odd head size", R"({"head_dim": 15})", ErrorKind::invalidModelFiles, "head_dim"},
        BadConfig{"bad bits", R"({"quantization": {"bits": 5}})", ErrorKind::invalidModelFiles, "bits"},
        BadConfig{"bad group", R"({"quantization": {"group_size": 48}})", ErrorKind::invalidModelFiles,
                  "group_size"},
        BadConfig{"yarn", R"({"rope_scaling": {"type": "yarn", "factor": 4}})", ErrorKind::unsupportedModel,
                  "\"yarn\""},
        BadConfig{"zero logits scaling", R"({"logits_scaling": 0})", ErrorKind::invalidModelFiles,
                  "logits_scaling"}),
    [](const auto& info) {
        // Spaces aren't allowed in gtest parameter names, so "bad bits" becomes "bad_bits".
        std::string name = info.param.label;
        for (char& c : name)
            if (c == ' ') c = '_';
        return name;
    });

}  // namespace
}  // namespace lm
