/*
 * Checks a model's size figures and its cached decoding against tiny models written to disk. The
 * cache tests share one scheme: feed all tokens to one sequence in a single append, feed the same
 * tokens to a second sequence in pieces, and compare the final logits. Both sequences use the same
 * model, so a difference can only come from how the tokens were split, truncated or cached.
 */
#include "lm/token_model.h"

#include <vector>

#include <gtest/gtest.h>

#include "lm/testing/tiny_model.h"
#include "temporary_folder.h"

namespace lm {
namespace {

using testing::TinyModelOptions;
using testing::TinyWeightFormat;

// Sizes of the default tiny model: 2 layers, hidden 128, intermediate 256,
// 4 heads and 2 key/value heads of 32.
constexpr std::int64_t kLayerWeights = 128 * 128 * 2 + 64 * 128 * 2 + 256 * 128 * 3;
constexpr std::int64_t kLayers = 2;
constexpr std::int64_t kHidden = 128;

TEST(TokenModel, CountsTheBytesOneDecodingStepReads) {
    TemporaryFolder folder;
    const std::int64_t vocabulary = testing::tinyTokenizerSize();

    TinyModelOptions dense;
    dense.format = TinyWeightFormat::f32;
    dense.tiedEmbeddings = false;
    testing::writeTinyModel(folder.path() / "dense", dense);
    const TokenModel denseModel(folder.path() / "dense");
    // Four bytes per f32 weight. The untied head adds vocabulary * kHidden weights, and the last
    // kHidden matches a single embedding row, the one looked up for the token.
    EXPECT_EQ(denseModel.weightBytesPerToken(), 4 * (kLayers * kLayerWeights + vocabulary * kHidden + kHidden));
    // A key and a value for each of 2 layers, each 2 heads * 32 = 64 floats: 2 * 2 * 64 * 4 = 1024
    // bytes.
    EXPECT_EQ(denseModel.cacheBytesPerPosition(), 2 * kLayers * 64 * 4);
    EXPECT_EQ(denseModel.vocabularySize(), vocabulary);
    EXPECT_EQ(denseModel.contextLength(), 2048);

    TinyModelOptions quantized;
    quantized.format = TinyWeightFormat::q4;
    quantized.groupSize = 32;
    testing::writeTinyModel(folder.path() / "q4", quantized);
    const TokenModel quantizedModel(folder.path() / "q4");
    // 4 bits per weight plus a bf16 scale and bias per 32 weights; the tied
    // head is the quantized embedding.
    const auto q4 = [](std::int64_t weights) { return weights / 2 + weights / 32 * 4; };
    EXPECT_EQ(quantizedModel.weightBytesPerToken(),
              kLayers * q4(kLayerWeights) + q4(vocabulary * kHidden) + q4(kHidden));
}

TEST(TokenModel, SequencesCacheIndependentlyAndReplayAfterTruncation) {
    TemporaryFolder folder;
    testing::writeTinyModel(folder.path(), TinyModelOptions{});
    const TokenModel model(folder.path());
    kernels::ThreadPool pool(2);
    const std::vector<TokenId> tokens{5, 80, 120, 7, 260, 33, 1, 99};

    TokenSequence whole(model);
    // Copied into a vector so that the expected values do not depend on what happens to the
    // sequence later.
    const std::vector<float> expected = [&] {
        const auto logits = whole.append(tokens, 512, pool);
        return std::vector<float>(logits.begin(), logits.end());
    }();
    EXPECT_EQ(whole.length(), 8);

    TokenSequence stepwise(model);
    stepwise.append(std::span(tokens).first(3), 512, pool);
    stepwise.append(std::span(tokens).subspan(3, 1), 512, pool);
    // Drops the third and fourth of the four cached tokens; the next append supplies them again
    // from index 2, giving 2 + 6 = 8 positions as in the whole run.
    stepwise.truncate(2);
    const auto logits = stepwise.append(std::span(tokens).subspan(2), 4, pool);
    ASSERT_EQ(logits.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_NEAR(logits[i], expected[i], 1e-5f) << i;
}

TEST(TokenModel, KeepsItsCacheWhenTheCacheGrows) {
    // 300 positions: the cache takes 256 at first and grows by half while
    // every one of them is in use.
    TemporaryFolder folder;
    testing::writeTinyModel(folder.path(), TinyModelOptions{});
    const TokenModel model(folder.path());
    kernels::ThreadPool pool(2);
    std::vector<TokenId> tokens(300);
    // 37 and 250 share no factor, so the first 250 ids are all different and the sequence repeats
    // from index 250.
    for (std::size_t i = 0; i < tokens.size(); ++i) tokens[i] = static_cast<TokenId>(i * 37 % 250);

    TokenSequence whole(model);
    const std::vector<float> expected = [&] {
        const auto logits = whole.append(tokens, 512, pool);
        return std::vector<float>(logits.begin(), logits.end());
    }();

    TokenSequence grown(model);
    grown.append(std::span(tokens).first(250), 512, pool);
    // Ten single steps cross the first capacity: p = 256 needs the 257th position. The remaining
    // 40 tokens then follow in one append.
    for (std::size_t p = 250; p < 260; ++p) grown.append(std::span(tokens).subspan(p, 1), 512, pool);
    const auto logits = grown.append(std::span(tokens).subspan(260), 16, pool);
    ASSERT_EQ(logits.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_NEAR(logits[i], expected[i], 1e-4f) << i;
}

}  // namespace
}  // namespace lm
