/*
 * Checks tiny models by writing them to a scratch folder and reading the files back as raw bytes,
 * JSON or safetensors headers. The fixture owns the folder, and the command tests inherit it to
 * run the command-line tool in a child process and check its exit code. The plain tests on values
 * need no files: they fill and quantize a row in memory, and compare 16-bit float encodings with
 * known bit patterns.
 */
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "float_encoding.h"
#include "lm/testing/tiny_model.h"
#include "weight_values.h"

namespace lm::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// A file that cannot be opened reads as an empty string. Through readJson that still fails the
// test, because json::parse throws on empty input.
std::string readFile(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

json readJson(const fs::path& file) { return json::parse(readFile(file)); }

// A safetensors file starts with an 8-byte little-endian length, followed by that many bytes of
// JSON. The loop goes from byte 7 down so that byte 0 ends up lowest: bytes 10 01 and six zeros
// give 0x110, or 272. A file shorter than 8 bytes makes at() throw.
json safetensorsHeader(const fs::path& file) {
    const std::string bytes = readFile(file);
    std::uint64_t length = 0;
    for (int i = 7; i >= 0; --i) length = length << 8 | static_cast<unsigned char>(bytes.at(i));
    return json::parse(bytes.substr(8, length));
}

class TinyModelTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id and test name keep tests that run in parallel processes out of each
        // other's folders.
        root_ = fs::temp_directory_path() / ("tiny-model-test-" + std::to_string(::getpid()) + "-" +
                                             ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Clears what an aborted run with the same process id may have left. The folder is not
        // created here, so the code under test has to do that.
        fs::remove_all(root_);
    }
    void TearDown() override { fs::remove_all(root_); }
    fs::path root_;
};

TEST_F(TinyModelTest, SameOptionsGiveIdenticalFilesAndTheSeedChangesWeights) {
    TinyModelOptions options;
    options.format = TinyWeightFormat::q4;
    writeTinyModel(root_ / "a", options);
    writeTinyModel(root_ / "b", options);
    // Only the seed differs from the two runs above, so a difference in the weights must come from
    // it. This needs a default seed other than 2.
    options.seed = 2;
    writeTinyModel(root_ / "c", options);
    for (const char* name : {"config.json", "generation_config.json", "model.safetensors", "tokenizer.json",
                             "tokenizer_config.json"}) {
        EXPECT_EQ(readFile(root_ / "a" / name), readFile(root_ / "b" / name)) << name;
    }
    EXPECT_NE(readFile(root_ / "a" / "model.safetensors"), readFile(root_ / "c" / "model.safetensors"));
}

TEST_F(TinyModelTest, QuantizedTensorsHaveMlxShapesAndTheOverrideIsInTheConfig) {
    TinyModelOptions options;
    options.architecture = TinyArchitecture::llama;
    options.format = TinyWeightFormat::q4;
    options.groupSize = 64;
    options.mixedPrecisionLayer = true;
    writeTinyModel(root_, options);
    const json header = safetensorsHeader(root_ / "model.safetensors");
    const int vocabulary = tinyTokenizerSize();
    EXPECT_EQ(header["model.embed_tokens.weight"]["dtype"], "U32");
    // A row of 128 weights at 4 bits fills 128 * 4 / 32 = 16 words, so the stored width is in
    // 32-bit words and not in weights.
    EXPECT_EQ(header["model.embed_tokens.weight"]["shape"], json::array({vocabulary, 128 * 4 / 32}));
    // One scale per group: 128 weights in groups of 64 make 2.
    EXPECT_EQ(header["model.embed_tokens.scales"]["shape"], json::array({vocabulary, 2}));
    EXPECT_EQ(header["model.embed_tokens.biases"]["dtype"], "BF16");
    EXPECT_EQ(header["lm_head.weight"]["dtype"], "U32");
    // With mixedPrecisionLayer set, layer 0 stores this matrix at 8 bits, 64 words a row, while
    // layer 1 keeps 4 bits and 32 words. The config has to name the exception, which is checked
    // below, as the general entry says 4.
    EXPECT_EQ(header["model.layers.0.mlp.down_proj.weight"]["shape"], json::array({128, 256 * 8 / 32}));
    EXPECT_EQ(header["model.layers.1.mlp.down_proj.weight"]["shape"], json::array({128, 256 * 4 / 32}));
    // The norm stays unquantized even in a q4 model, so it has its full 128 elements and no
    // packing.
    EXPECT_EQ(header["model.norm.weight"]["dtype"], "BF16");
    EXPECT_EQ(header["model.norm.weight"]["shape"], json::array({128}));

    const json config = readJson(root_ / "config.json");
    EXPECT_EQ(config["model_type"], "llama");
    EXPECT_EQ(config["tie_word_embeddings"], false);
    EXPECT_EQ(config["quantization"]["bits"], 4);
    EXPECT_EQ(config["quantization"]["group_size"], 64);
    EXPECT_EQ(config["quantization"]["model.layers.0.mlp.down_proj"]["bits"], 8);
    EXPECT_EQ(config["rope_scaling"]["rope_type"], "llama3");
}

TEST_F(TinyModelTest, TensorDataFollowsTheHeaderWithoutGapsOrOverlaps) {
    TinyModelOptions options;
    options.format = TinyWeightFormat::bf16;
    writeTinyModel(root_, options);
    const json header = safetensorsHeader(root_ / "model.safetensors");
    std::vector<std::pair<std::int64_t, std::int64_t>> ranges;
    for (const auto& [name, entry] : header.items()) {
        if (name == "__metadata__") continue;
        std::int64_t elements = 1;
        for (const auto& dimension : entry["shape"]) elements *= dimension.get<std::int64_t>();
        const auto begin = entry["data_offsets"][0].get<std::int64_t>();
        const auto end = entry["data_offsets"][1].get<std::int64_t>();
        // Two bytes per element holds only because the bf16 format leaves no tensor in another
        // type.
        EXPECT_EQ(end - begin, elements * 2) << name;
        ranges.emplace_back(begin, end);
    }
    // The JSON object yields tensors in name order, which need not be their order in the file.
    // Once sorted by offset, each range must begin where the one before it ended, starting from 0.
    std::sort(ranges.begin(), ranges.end());
    std::int64_t expected = 0;
    for (const auto& [begin, end] : ranges) {
        EXPECT_EQ(begin, expected);
        expected = end;
    }
    const std::string bytes = readFile(root_ / "model.safetensors");
    std::uint64_t length = 0;
    for (int i = 7; i >= 0; --i) length = length << 8 | static_cast<unsigned char>(bytes[i]);
    // The data begins at 8 + length, so a length divisible by 8 keeps it 8-byte aligned.
    EXPECT_EQ(length % 8, 0u);
    // After the loop, expected is the end of the last tensor, so this rules out trailing bytes as
    // well as a cut-off file.
    EXPECT_EQ(bytes.size(), 8 + length + expected);
}

TEST_F(TinyModelTest, ShardsAndTheirIndexHoldEveryTensorOnce) {
    TinyModelOptions single;
    single.format = TinyWeightFormat::q8;
    writeTinyModel(root_ / "single", single);
    TinyModelOptions sharded = single;
    sharded.shards = 3;
    writeTinyModel(root_ / "sharded", sharded);

    EXPECT_FALSE(fs::exists(root_ / "sharded" / "model.safetensors"));
    const json index = readJson(root_ / "sharded" / "model.safetensors.index.json");
    std::set<std::string> shardFiles, tensorsInShards;
    for (const auto& [tensor, file] : index["weight_map"].items()) {
        shardFiles.insert(file.get<std::string>());
        // Checks the index against the shards: the file named for a tensor must hold it. The loop
        // over shardFiles below covers the other direction.
        EXPECT_TRUE(safetensorsHeader(root_ / "sharded" / file.get<std::string>()).contains(tensor)) << tensor;
    }
    EXPECT_EQ(shardFiles, (std::set<std::string>{"model-00001-of-00003.safetensors", "model-00002-of-00003.safetensors",
                                                 "model-00003-of-00003.safetensors"}));
    std::int64_t total = 0;
    for (const std::string& file : shardFiles) {
        const json header = safetensorsHeader(root_ / "sharded" / file);
        for (const auto& [name, entry] : header.items()) {
            if (name == "__metadata__") continue;
            // insert reports false for a name already seen, so a tensor stored in two shards fails
            // here.
            EXPECT_TRUE(tensorsInShards.insert(name).second) << name;
            total += entry["data_offsets"][1].get<std::int64_t>() - entry["data_offsets"][0].get<std::int64_t>();
        }
    }
    // total_size counts tensor data only, without the shards' length fields and JSON headers.
    EXPECT_EQ(index["metadata"]["total_size"], total);
    std::set<std::string> tensorsInSingle;
    const json singleHeader = safetensorsHeader(root_ / "single" / "model.safetensors");
    for (const auto& [name, entry] : singleHeader.items())
        if (name != "__metadata__") tensorsInSingle.insert(name);
    // Comparing with the unsharded model catches a tensor missing from both the shards and the
    // index, which would otherwise agree with each other.
    EXPECT_EQ(tensorsInShards, tensorsInSingle);
}

TEST_F(TinyModelTest, TokenizerIsByteLevelBpeWithGraniteSpecialTokensAndTemplate) {
    writeTinyModel(root_ / "with", TinyModelOptions{});
    TinyModelOptions without;
    without.chatTemplate = false;
    writeTinyModel(root_ / "without", without);

    const json tokenizer = readJson(root_ / "with" / "tokenizer.json");
    const json& vocabulary = tokenizer["model"]["vocab"];
    std::set<int> ids;
    for (const auto& [token, id] : vocabulary.items()) ids.insert(id.get<int>());
    // With no negative ids, N distinct values whose largest is N - 1 must be exactly 0 to N - 1,
    // so these two checks rule out gaps. tokenizerJson makes 256 + 12 + 3 = 271 ids, the largest
    // being 270.
    EXPECT_EQ(ids.size(), static_cast<std::size_t>(tinyTokenizerSize()));
    EXPECT_EQ(*ids.rbegin(), tinyTokenizerSize() - 1);
    EXPECT_EQ(vocabulary["A"], 65);
    EXPECT_EQ(vocabulary["\xc4\xa0"], 32);  // the space byte in GPT-2's alphabet
    // U+0100, the first substitute code point, goes to byte 0.
    EXPECT_EQ(vocabulary["\xc4\x80"], 0);
    EXPECT_EQ(vocabulary["<|end_of_text|>"], tinyEndOfTextId());
    EXPECT_EQ(vocabulary["<|start_of_role|>"], tinyStartOfRoleId());
    EXPECT_EQ(vocabulary["<|end_of_role|>"], tinyEndOfRoleId());
    for (const auto& merge : tokenizer["model"]["merges"]) {
        const std::string text = merge.get<std::string>();
        // The first space is always the separator, because the byte alphabet writes a space byte
        // as "Ġ". For "Ġt he" the vocabulary must hold "Ġt", "he" and "Ġthe".
        const auto space = text.find(' ');
        EXPECT_TRUE(vocabulary.contains(text.substr(0, space)) && vocabulary.contains(text.substr(space + 1)) &&
                    vocabulary.contains(text.substr(0, space) + text.substr(space + 1)))
            << text;
    }
    for (const auto& added : tokenizer["added_tokens"]) EXPECT_TRUE(added["special"].get<bool>());

    const json config = readJson(root_ / "with" / "tokenizer_config.json");
    EXPECT_EQ(config["eos_token"], "<|end_of_text|>");
    // Compares every byte, so even a changed line ending or final newline in the template fails.
    EXPECT_EQ(config["chat_template"], readFile(HBK_GRANITE_TEMPLATE_PATH));
    EXPECT_FALSE(readJson(root_ / "without" / "tokenizer_config.json").contains("chat_template"));
}

// Unpacks the codes the way a reader would and compares them with the input. The row holds 128
// values around 0.1, between about -0.4 and 0.6, in 4 groups of 32.
TEST(TinyModelValues, QuantizedRowDequantizesWithinHalfAStep) {
    for (int bits : {4, 8}) {
        std::vector<float> row(128);
        fillRow(tensorSeed(7, "row"), 3, 0.5f, 0.1f, row);
        std::vector<std::uint32_t> codes(128 * bits / 32);
        std::vector<std::uint16_t> scales(4), biases(4);
        quantizeRow(row, bits, 32, codes, scales, biases);
        for (int i = 0; i < 128; ++i) {
            // Reverses the packing in quantizeRow. At 4 bits, element 9 sits at bit 36, so word 1
            // is shifted by 4 and masked with 15.
            const std::uint32_t code = codes[i * bits / 32] >> (i * bits % 32) & ((1u << bits) - 1);
            const float scale = decodeBfloat16(scales[i / 32]);
            const float value = scale * static_cast<float>(code) + decodeBfloat16(biases[i / 32]);
            // Rounding to a code costs up to half a step. The extra 1e-3 allows for the rounded
            // bias: near -0.4, bf16 values lie 2^-9 apart, so the bias can be off by up to 2^-10,
            // about 0.00098.
            EXPECT_NEAR(value, row[i], scale * 0.5f + 1e-3f) << bits << " bits, element " << i;
        }
    }
}

TEST(TinyModelValues, Float16EncodingRoundsToNearestEven) {
    EXPECT_EQ(encodeFloat16(1.0f), 0x3c00);
    EXPECT_EQ(encodeFloat16(-2.0f), 0xc000);
    // 65504 is the largest finite half-precision value; 1e6 on the next line overflows to
    // infinity.
    EXPECT_EQ(encodeFloat16(65504.0f), 0x7bff);
    EXPECT_EQ(encodeFloat16(1e6f), 0x7c00);
    // 2^-24 is the smallest subnormal, so it must not be flushed to zero.
    EXPECT_EQ(encodeFloat16(0x1.0p-24f), 0x0001);
    EXPECT_EQ(encodeFloat16(1.0f + 0x1.0p-11f), 0x3c00);  // tie to even
    EXPECT_EQ(encodeBfloat16(1.0f), 0x3f80);
    EXPECT_EQ(encodeBfloat16(1.0f + 0x1.0p-8f), 0x3f80);  // tie to even
}

class MakeTinyModelCommand : public TinyModelTest {
protected:
    // Returns the command's exit code, or -1 if it did not exit normally, for example when a
    // signal ended it. A shell splits the arguments, and stderr is dropped to keep expected error
    // messages out of the test log.
    int run(const std::string& arguments) {
        const std::string command = std::string(HBK_MAKE_TINY_MODEL_PATH) + " " + arguments + " 2>/dev/null";
        const int status = std::system(command.c_str());
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
};

TEST_F(MakeTinyModelCommand, WritesTheModelTheOptionsDescribe) {
    // ASSERT stops the test here on failure, since the files read below would not be there. A
    // vocabulary of 300 differs from the tokenizer's own 271 tokens, so the vocab_size check shows
    // that the option was used.
    ASSERT_EQ(run(root_.string() + " --arch llama --dtype q8 --group-size 64 --shards 2 --no-chat-template"
                                   " --layers 3 --hidden 64 --intermediate 128 --heads 4 --kv-heads 1 --vocab 300"),
              0);
    const json config = readJson(root_ / "config.json");
    EXPECT_EQ(config["model_type"], "llama");
    EXPECT_EQ(config["num_hidden_layers"], 3);
    EXPECT_EQ(config["num_key_value_heads"], 1);
    EXPECT_EQ(config["vocab_size"], 300);
    EXPECT_EQ(config["quantization"]["group_size"], 64);
    EXPECT_TRUE(fs::exists(root_ / "model.safetensors.index.json"));
    EXPECT_FALSE(readJson(root_ / "tokenizer_config.json").contains("chat_template"));
}

TEST_F(MakeTinyModelCommand, RejectsBadArgumentsWithUsage) {
    // Exit code 2 stands for a command line that cannot be accepted: no folder, an unknown dtype,
    // an option without its value or a negative count.
    EXPECT_EQ(run(""), 2);
    EXPECT_EQ(run(root_.string() + " --dtype q3"), 2);
    EXPECT_EQ(run(root_.string() + " --layers"), 2);
    EXPECT_EQ(run(root_.string() + " --layers -1"), 2);
    // The arguments are well formed here, but a group size of 48 is refused with code 1 instead of
    // 2.
    EXPECT_EQ(run(root_.string() + " --dtype q4 --group-size 48"), 1);
    // None of the refused runs may leave a weight file behind.
    EXPECT_FALSE(fs::exists(root_ / "model.safetensors"));
}

}  // namespace
}  // namespace lm::testing
