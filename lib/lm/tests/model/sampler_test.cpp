/*
 * Checks how a Sampler turns logits into a token id, from greedy choice to seeded random draws
 * narrowed by top-k, top-p and min-p. Seeds are fixed, so even the statistical tests give the same
 * counts each run. The strictest test compares the sampler with plainDraw, a slow version of the
 * same rules, one draw at a time from equal seeds. The remaining tests feed ties, NaN and
 * infinities, where ordinary comparisons and softmax arithmetic break down.
 */
#include "sampler.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <random>
#include <span>
#include <vector>

#include <gtest/gtest.h>

#include "lm/token_model.h"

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
    // Id 1 must win by a small margin over id 2, with NaN and minus infinity never chosen.
    // Repeating the call shows that no randomness is involved.
    const std::vector<float> logits{0.1f, 2.0f, 1.9f, kNaN, -kInfinity};
    for (int i = 0; i < 20; ++i) EXPECT_EQ(sampler.next(logits), 1);
}

INSTANTIATE_TEST_SUITE_P(ZeroNegativeOrNan, GreedyTemperature, ::testing::Values(0.0f, -1.0f, kNaN));

// The lanes of the search and the values after them, at every place the
// highest logit can stand, against the plain definition: the first of the
// highest, NaN never winning.
TEST(MostLikelyToken, FindsTheFirstHighestWhereverItStands) {
    // The sizes lie just below, at and just above multiples of 16, so both full blocks and
    // leftover values get searched.
    for (std::size_t size : {1u, 15u, 16u, 17u, 33u, 49u}) {
        for (std::size_t top = 0; top < size; ++top) {
            std::vector<float> logits(size);
            // Filler values run from -10 to -6, well below the 3 that marks the top.
            for (std::size_t i = 0; i < size; ++i) logits[i] = static_cast<float>((i * 7) % 5) - 10.0f;
            // A NaN right before the top catches a search that keeps NaN as its best value, since
            // no later comparison with it would be true.
            if (top > 0) logits[top - 1] = kNaN;
            logits[top] = 3.0f;
            for (std::size_t i = top + 1; i < size; i += 3) logits[i] = 3.0f;  // later ties lose
            EXPECT_EQ(mostLikelyToken(logits), static_cast<TokenId>(top)) << "size " << size << ", top " << top;
        }
    }
    // With nothing but NaN the answer is the last id, 19 of 20; with nothing but minus infinity it
    // is the first.
    EXPECT_EQ(mostLikelyToken(std::vector<float>(20, kNaN)), 19);
    EXPECT_EQ(mostLikelyToken(std::vector<float>(20, -kInfinity)), 0);
}

// Sampled ids over many draws with logits whose softmax is 0.5, 0.45 and a
// 0.05 tail spread over 50 ids: top-p 0.9 keeps only the first two.
TEST(Sampler, NucleusDropsTheTail) {
    // The probabilities add up to 1, so softmax of their logarithms gives them back, 0.001 for
    // each tail id. The running sum is 0.5 and then 0.95, which passes 0.9 at the second id.
    std::vector<float> logits(52, std::log(0.05f / 50));
    logits[3] = std::log(0.5f);
    logits[40] = std::log(0.45f);
    GenerateParameters parameters = withTemperature(1.0f);
    Sampler sampler(parameters);
    std::map<TokenId, int> counts;
    for (int i = 0; i < 2000; ++i) ++counts[sampler.next(logits)];
    // The size is checked first because looking up a missing id in the map would add it. Rescaled
    // by 0.95, the expected counts are about 1053 and 947, so the bounds leave ample room for
    // chance.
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
    // Turning top-p off leaves top-k as the only filter; below, top-k goes to 0 for the same
    // reason.
    parameters.topP = 1.0f;
    parameters.topK = 2;
    Sampler topK(parameters);
    for (int i = 0; i < 200; ++i) EXPECT_LT(topK.next(logits), 2);

    parameters.topK = 0;
    // Id 1 has exp(-0.1) = 0.905 of the top's probability and stays; id 2 has exp(-0.2) = 0.819
    // and goes.
    parameters.minP = 0.85f;  // keeps ids within exp(-0.16) of the top's probability
    Sampler minP(parameters);
    for (int i = 0; i < 200; ++i) EXPECT_LT(minP.next(logits), 2);
}

TEST(Sampler, SameSeedSameDraws) {
    const std::vector<float> logits{0.3f, 0.2f, 0.25f, 0.1f};
    Sampler a(withTemperature(1.5f, 99)), b(withTemperature(1.5f, 99));
    // The calls alternate, so two samplers sharing one random generator would drift apart here.
    for (int i = 0; i < 50; ++i) EXPECT_EQ(a.next(logits), b.next(logits));
}

// The sampler's definition written plainly: every weight, every candidate
// sorted. Draws from the same seed must match the sampler's draw for draw.
TokenId plainDraw(std::span<const float> logits, const GenerateParameters& parameters, std::mt19937_64& random) {
    // Subtracting the highest logit makes the largest weight exactly 1, so the exponential can't
    // overflow. The logits must be non-empty and the temperature positive.
    const float highest = *std::max_element(logits.begin(), logits.end());
    std::vector<float> weights(logits.size());
    std::vector<TokenId> candidates;
    double total = 0;
    for (std::size_t i = 0; i < logits.size(); ++i) {
        weights[i] = std::exp((logits[i] - highest) / parameters.temperature);
        // Weights too small for a float are dropped: at temperature 0.2, a logit 21 below the top
        // gives exp(-105), which rounds to 0.
        if (weights[i] > 0) {
            candidates.push_back(static_cast<TokenId>(i));
            total += weights[i];
        }
    }
    // Ties go to the lower id, which gives the sort one possible result; without that, equal
    // weights could change which id a draw lands on.
    const auto byWeight = [&](TokenId a, TokenId b) {
        return weights[a] > weights[b] || (weights[a] == weights[b] && a < b);
    };
    if (parameters.topK > 0 && static_cast<std::size_t>(parameters.topK) < candidates.size()) {
        std::nth_element(candidates.begin(), candidates.begin() + parameters.topK, candidates.end(),
                         [&](TokenId a, TokenId b) { return weights[a] > weights[b]; });
        candidates.resize(parameters.topK);
        // The total is taken again over the survivors, so top-p is a share of what top-k left and
        // not of the whole vocabulary.
        total = 0;
        for (TokenId id : candidates) total += weights[id];
    }
    if (parameters.topP > 0 && parameters.topP < 1) {
        std::sort(candidates.begin(), candidates.end(), byWeight);
        double cumulative = 0;
        for (std::size_t i = 0; i < candidates.size(); ++i) {
            cumulative += weights[candidates[i]];
            // The candidate that crosses the threshold is kept: weights 0.5, 0.3 and 0.2 with
            // top-p 0.7 keep two, because 0.5 falls short and 0.8 doesn't.
            if (cumulative >= static_cast<double>(parameters.topP) * total) {
                candidates.resize(i + 1);
                break;
            }
        }
    }
    double mass = 0;
    for (TokenId id : candidates) mass += weights[id];
    // One random number is used per draw, and the walk follows the candidates' order. With weights
    // 1 and 0.5, a point of 1.2 passes the first (0.2 left) and lands on the second.
    double point = std::uniform_real_distribution<double>(0.0, mass)(random);
    for (TokenId id : candidates) {
        point -= weights[id];
        if (point < 0) return id;
    }
    // Rounding can leave the point at zero or just above after the last subtraction, so the last
    // candidate takes it.
    return candidates.back();
}

// Large vocabularies, a confident and a flat distribution, the nucleus
// narrow and wide or off, with and without top-k: the shortcut (no
// exponential far below the top) changes no draw.
TEST(Sampler, DrawsAsThePlainDefinition) {
    struct Case {
        float temperature;
        float topP;
        int topK;
        float spread;  // standard deviation of the logits
    };
    const Case cases[] = {{0.2f, 0.9f, 0, 3.0f}, {0.7f, 0.9f, 0, 3.0f}, {1.0f, 0.99f, 0, 0.5f},
                          {1.5f, 0.95f, 0, 0.05f}, {0.7f, 1.0f, 0, 3.0f}, {0.9f, 0.9f, 40, 2.0f}};
    for (const Case& c : cases) {
        // The seed comes from temperature and top-k, so the two cases at 0.7 share their logits
        // and differ only in top-p.
        std::mt19937 generator(static_cast<unsigned>(c.temperature * 100 + c.topK));
        std::normal_distribution<float> normal(0.0f, c.spread);
        std::vector<float> logits(20000);
        for (float& logit : logits) logit = normal(generator);
        GenerateParameters parameters = withTemperature(c.temperature, 31);
        parameters.topP = c.topP;
        parameters.topK = c.topK;
        Sampler sampler(parameters);
        // This must start from the sampler's seed, and plainDraw advances it by reference. Both
        // sides have to use up random numbers at the same rate, or every draw after the first
        // difference is meaningless.
        std::mt19937_64 random(31);
        for (int draw = 0; draw < 20; ++draw)
            ASSERT_EQ(sampler.next(logits), plainDraw(logits, parameters, random))
                << "temperature " << c.temperature << ", top-p " << c.topP << ", draw " << draw;
    }
}

TEST(Sampler, UnusableLogitsStillGiveAnIdInRange) {
    Sampler sampler(withTemperature(0.7f));
    // Infinity minus infinity is NaN, so several of these rows spoil the weights themselves. One
    // sampler handles them all, which also shows that a bad row doesn't upset the next.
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
    // A single infinite logit is still a clear winner, although its distance from itself is NaN.
    EXPECT_EQ(sampler.next(std::vector<float>{1.0f, kInfinity, 2.0f}), 1);
}

}  // namespace
}  // namespace lm
