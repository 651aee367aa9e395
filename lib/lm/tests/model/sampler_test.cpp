#include "sampler.h"

#include <cmath>
#include <limits>
#include <map>
#include <vector>

#include <gtest/gtest.h>

namespace lm {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInfinity = std::numeric_limits<float>::infinity();

GenerateParameters withTemperature(float temperature, std::uint64_t seed = 7) {
    GenerateParameters parameters;
    parameters.temperature = temperature;
    parameters.seed = seed;
    return parameters;
}

class GreedyTemperature : public ::testing::TestWithParam<float> {};

TEST_P(GreedyTemperature, PicksTheHighestLogit) {
    Sampler sampler(withTemperature(GetParam()));
    const std::vector<float> logits{0.1f, 2.0f, 1.9f, kNaN, -kInfinity};
    for (int i = 0; i < 20; ++i) EXPECT_EQ(sampler.next(logits), 1);
}

INSTANTIATE_TEST_SUITE_P(ZeroNegativeOrNan, GreedyTemperature, ::testing::Values(0.0f, -1.0f, kNaN));

// Sampled ids over many draws with logits whose softmax is 0.5, 0.45 and a
// 0.05 tail spread over 50 ids: top-p 0.9 keeps only the first two.
TEST(Sampler, NucleusDropsTheTail) {
    std::vector<float> logits(52, std::log(0.05f / 50));
    logits[3] = std::log(0.5f);
    logits[40] = std::log(0.45f);
    GenerateParameters parameters = withTemperature(1.0f);
    Sampler sampler(parameters);
    std::map<TokenId, int> counts;
    for (int i = 0; i < 2000; ++i) ++counts[sampler.next(logits)];
    EXPECT_EQ(counts.size(), 2u);
    EXPECT_GT(counts[3], 850);
    EXPECT_GT(counts[40], 750);

    parameters.topP = 1.0f;  // off: the tail shows up (about 100 times)
    Sampler everything(parameters);
    std::map<TokenId, int> all;
    for (int i = 0; i < 2000; ++i) ++all[everything.next(logits)];
    EXPECT_GT(all.size(), 10u);
}

TEST(Sampler, TopKAndMinPNarrowTheChoice) {
    std::vector<float> logits{1.0f, 0.9f, 0.8f, 0.7f, 0.6f};
    GenerateParameters parameters = withTemperature(1.0f);
    parameters.topP = 1.0f;
    parameters.topK = 2;
    Sampler topK(parameters);
    for (int i = 0; i < 200; ++i) EXPECT_LT(topK.next(logits), 2);

    parameters.topK = 0;
    parameters.minP = 0.85f;  // keeps ids within exp(-0.16) of the top's probability
    Sampler minP(parameters);
    for (int i = 0; i < 200; ++i) EXPECT_LT(minP.next(logits), 2);
}

TEST(Sampler, SameSeedSameDraws) {
    const std::vector<float> logits{0.3f, 0.2f, 0.25f, 0.1f};
    Sampler a(withTemperature(1.5f, 99)), b(withTemperature(1.5f, 99));
    for (int i = 0; i < 50; ++i) EXPECT_EQ(a.next(logits), b.next(logits));
}

TEST(Sampler, UnusableLogitsStillGiveAnIdInRange) {
    Sampler sampler(withTemperature(0.7f));
    const std::vector<std::vector<float>> cases{
        {kNaN, kNaN, kNaN},
        {-kInfinity, -kInfinity},
        {kInfinity, 1.0f, kInfinity},
        {1e30f, -1e30f, 1e30f},
        {5.0f},
    };
    for (const auto& logits : cases) {
        for (int i = 0; i < 20; ++i) {
            const TokenId id = sampler.next(logits);
            EXPECT_GE(id, 0);
            EXPECT_LT(id, static_cast<TokenId>(logits.size()));
        }
    }
    EXPECT_EQ(sampler.next(std::vector<float>{1.0f, kInfinity, 2.0f}), 1);
}

}  // namespace
}  // namespace lm
