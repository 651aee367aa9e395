/*
 * Checks how a folder of safetensors files is opened as one set of named tensors, and which errors
 * broken folders give. Valid models come from the tiny model writer; the broken or unusual ones
 * are made by overwriting the index or by writing safetensors bytes by hand. Failures while
 * opening go through one helper that returns the message, so each test only looks for the words
 * that identify its own fault.
 */
#include "weight_store.h"

#include <cstring>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "lm/error.h"
#include "lm/testing/tiny_model.h"
#include "temporary_folder.h"

namespace lm {
namespace {

namespace fs = std::filesystem;
using testing::TinyModelOptions;
using testing::TinyWeightFormat;

void writeText(const fs::path& file, const std::string& text) {
    std::ofstream(file, std::ios::binary) << text;
}

// A safetensors file whose header length is left unpadded, so data may start
// at any address.
void writeRawSafetensors(const fs::path& file, const std::string& header, const std::string& data) {
    // The format starts with the header length as 8 little-endian bytes: a length of 300 (0x012C)
    // is stored as 2C 01 and six zeros.
    std::string bytes(8, '\0');
    for (int i = 0; i < 8; ++i) bytes[i] = static_cast<char>(static_cast<std::uint64_t>(header.size()) >> (8 * i));
    writeText(file, bytes + header + data);
}

// Opens the store expecting it to throw, and returns the message. If nothing is thrown, the test
// is marked failed and the empty result also fails the caller's search.
std::string errorOf(const fs::path& folder) {
    try {
        WeightStore store(folder);
    } catch (const Error& error) {
        EXPECT_EQ(error.kind(), ErrorKind::invalidModelFiles);
        return error.what();
    }
    // FAIL() would not compile here, because it returns without a value; ADD_FAILURE() records the
    // failure and goes on.
    ADD_FAILURE() << "no error";
    return {};
}

TEST(WeightStore, ShardedAndSingleFileModelsHoldTheSameTensors) {
    TemporaryFolder folder;
    TinyModelOptions options;
    options.format = TinyWeightFormat::q4;
    testing::writeTinyModel(folder.path() / "single", options);
    // Only the shard count changes between the two writes, so the tensors must come out equal.
    options.shards = 3;
    testing::writeTinyModel(folder.path() / "sharded", options);

    const WeightStore single(folder.path() / "single");
    const WeightStore sharded(folder.path() / "sharded");
    ASSERT_EQ(single.size(), sharded.size());
    for (const char* name : {"model.embed_tokens.weight", "model.embed_tokens.scales", "model.norm.weight",
                             "model.layers.1.mlp.down_proj.biases"}) {
        const TensorView& a = single.require(name);
        const TensorView& b = sharded.require(name);
        EXPECT_EQ(a.type, b.type) << name;
        EXPECT_EQ(a.shape, b.shape) << name;
        // Fatal on a mismatch, because memcmp below reads a.data.size() bytes from both tensors.
        ASSERT_EQ(a.data.size(), b.data.size()) << name;
        EXPECT_EQ(std::memcmp(a.data.data(), b.data.data(), a.data.size()), 0) << name;
    }
    // The head is tied to the embedding in this model, so it has no tensor of its own; find()
    // reports that with null where require() throws.
    EXPECT_EQ(single.find("lm_head.weight"), nullptr);
}

TEST(WeightStore, MissingTensorIsNamed) {
    TemporaryFolder folder;
    // The default model has layers 0 and 1, so a tensor of layer 7 cannot exist. Opening the store
    // still succeeds; only the lookup fails.
    testing::writeTinyModel(folder.path(), TinyModelOptions{});
    const WeightStore store(folder.path());
    try {
        store.require("model.layers.7.self_attn.q_proj.weight");
        FAIL() << "no error";
    } catch (const Error& error) {
        EXPECT_EQ(error.kind(), ErrorKind::invalidModelFiles);
        EXPECT_NE(std::string(error.what()).find("\"model.layers.7.self_attn.q_proj.weight\" is missing"),
                  std::string::npos)
            << error.what();
    }
}

TEST(WeightStore, BrokenShardSetsAreReported) {
    TemporaryFolder folder;
    TinyModelOptions options;
    options.shards = 2;
    const fs::path model = folder.path();
    testing::writeTinyModel(model, options);
    // The index still names the moved shard. It stays away for the rest of the test, so the later
    // indexes refer to the first shard only.
    fs::rename(model / "model-00002-of-00002.safetensors", model / "elsewhere");
    EXPECT_NE(errorOf(model).find("model-00002-of-00002.safetensors"), std::string::npos);

    // A shard name must not lead out of the model folder; the error names the tensor that carried
    // it.
    writeText(model / "model.safetensors.index.json", R"({"weight_map":{"x":"../outside.safetensors"}})");
    EXPECT_NE(errorOf(model).find("invalid file for tensor \"x\""), std::string::npos);

    // Here the shard exists but holds no "ghost.weight", so the index promises a tensor that its
    // file lacks.
    writeText(model / "model.safetensors.index.json",
              R"({"weight_map":{"model.norm.weight":"model-00001-of-00002.safetensors",)"
              R"("ghost.weight":"model-00001-of-00002.safetensors"}})");
    EXPECT_NE(errorOf(model).find("\"ghost.weight\""), std::string::npos);

    writeText(model / "model.safetensors.index.json", "{not json");
    EXPECT_NE(errorOf(model).find("not valid JSON"), std::string::npos);
}

TEST(WeightStore, FolderWithoutWeightsOrWithDuplicatesFails) {
    TemporaryFolder folder;
    EXPECT_NE(errorOf(folder.path()).find("no safetensors weights"), std::string::npos);
    // One F32 value fills bytes 0 to 4 of the data. Both files below define the same "t", and with
    // no index to choose between them the name is ambiguous.
    const std::string header = R"({"t":{"dtype":"F32","shape":[1],"data_offsets":[0,4]}})";
    writeRawSafetensors(folder.path() / "a.safetensors", header, std::string(4, '\0'));
    writeRawSafetensors(folder.path() / "b.safetensors", header, std::string(4, '\0'));
    EXPECT_NE(errorOf(folder.path()).find("\"t\" appears in more than one"), std::string::npos);
}

TEST(WeightStore, UnalignedTensorDataIsServedAligned) {
    TemporaryFolder folder;
    const float values[2] = {1.5f, -2.25f};
    // The one-byte "pad" tensor pushes the floats to data bytes 1 to 9.
    std::string data(1, 'x');
    data.append(reinterpret_cast<const char*>(values), sizeof values);
    std::string header = R"({"pad":{"dtype":"U8","shape":[1],"data_offsets":[0,1]},)"
                         R"("t":{"dtype":"F32","shape":[2],"data_offsets":[1,9]}})";
    // Spaces after the JSON are legal padding: a length of 4k + 1 gets 3 of them, a multiple of 4
    // gets none. The 8-byte length field keeps the data start on a multiple of 4.
    header.append((4 - header.size() % 4) % 4, ' ');  // "t" then starts one byte past a 4-byte boundary
    writeRawSafetensors(folder.path() / "model.safetensors", header, data);
    const WeightStore store(folder.path());
    const TensorView& tensor = store.require("t");
    // Fatal, because the float reads below are only valid at an aligned address.
    ASSERT_EQ(reinterpret_cast<std::uintptr_t>(tensor.data.data()) % alignof(float), 0u);
    EXPECT_EQ(reinterpret_cast<const float*>(tensor.data.data())[0], 1.5f);
    EXPECT_EQ(reinterpret_cast<const float*>(tensor.data.data())[1], -2.25f);
}

}  // namespace
}  // namespace lm
