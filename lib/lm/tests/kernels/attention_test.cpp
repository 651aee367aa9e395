#include "kernels/highway_targets.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <ostream>
#include <vector>

#include "hwy/tests/hwy_gtest.h"
#include "lm/kernels.h"
#include "test_matrices.h"

namespace lm::kernels {
namespace {

struct AttentionCase {
    std::int64_t start;
    std::int64_t count;
    int heads;
    int kvHeads;
    int headDim;
};

std::ostream& operator<<(std::ostream& out, const AttentionCase& c) {
    return out << "start" << c.start << "_count" << c.count << "_heads" << c.heads << "_kv" << c.kvHeads << "_dim"
               << c.headDim;
}

// Softmax-weighted values in double, one query head at a time.
std::vector<double> referenceAttention(const AttentionInput& in) {
    const std::int64_t queryWidth = static_cast<std::int64_t>(in.heads) * in.headDim;
    std::vector<double> out(in.count * queryWidth);
    for (std::int64_t t = 0; t < in.count; ++t) {
        for (int h = 0; h < in.heads; ++h) {
            const float* query = in.queries + t * queryWidth + h * in.headDim;
            const std::int64_t kv = static_cast<std::int64_t>(h / (in.heads / in.kvHeads)) * in.headStride;
            const std::int64_t positions = in.start + t + 1;
            std::vector<double> scores(positions);
            for (std::int64_t p = 0; p < positions; ++p) {
                double dot = 0;
                for (int i = 0; i < in.headDim; ++i) dot += double{query[i]} * in.keys[kv + p * in.headDim + i];
                scores[p] = in.scale * dot;
            }
            const double highest = *std::max_element(scores.begin(), scores.end());
            double total = 0;
            for (double& score : scores) total += score = std::exp(score - highest);
            for (std::int64_t p = 0; p < positions; ++p)
                for (int i = 0; i < in.headDim; ++i)
                    out[t * queryWidth + h * in.headDim + i] +=
                        scores[p] / total * in.values[kv + p * in.headDim + i];
        }
    }
    return out;
}

class AttentionOnEveryTarget : public hwy::TestWithParamTargetAndT<AttentionCase> {
protected:
    ThreadPool pool_{3};
};

// A cache of `kvHeads` heads with room for `capacity` positions, the first
// `positions` of each random and the rest NaN: a read past a head's
// positions shows in every value it touches.
std::vector<float> headRuns(int kvHeads, std::int64_t capacity, std::int64_t positions, int headDim,
                            std::uint32_t seed) {
    const auto random = fixtures::randomFloats(kvHeads * positions * headDim, seed);
    std::vector<float> cache(kvHeads * capacity * headDim, std::nanf(""));
    for (std::int64_t head = 0; head < kvHeads; ++head)
        std::copy_n(random.begin() + head * positions * headDim, positions * headDim,
                    cache.begin() + head * capacity * headDim);
    return cache;
}

// Head sizes with and without a partial vector; multi-head, grouped and
// single key/value head; a first step, a decode step, and a step after a
// cached prefix; each head's positions followed by unused room. Steps of few
// items over long caches, whose positions are taken in spans: two spans, many,
// more than an item may have, and spans of several new positions.
TEST_P(AttentionOnEveryTarget, MatchesTheReference) {
    const AttentionCase c = GetParam();
    const std::int64_t positions = c.start + c.count;
    const std::int64_t capacity = positions + 5;
    const auto queries = fixtures::randomFloats(c.count * c.heads * c.headDim, 1);
    const auto keys = headRuns(c.kvHeads, capacity, positions, c.headDim, 2);
    const auto values = headRuns(c.kvHeads, capacity, positions, c.headDim, 3);
    const AttentionInput input{queries.data(), keys.data(), values.data(), capacity * c.headDim, c.start,
                               c.count,        c.heads,     c.kvHeads,     c.headDim,            0.7f};
    std::vector<float> out(queries.size(), -1.0f);
    attention(input, out.data(), pool_);
    const auto expected = referenceAttention(input);
    for (std::size_t i = 0; i < out.size(); ++i) ASSERT_NEAR(out[i], expected[i], 1e-5) << "value " << i;

    // Written over its own queries, the result is the same.
    std::vector<float> inPlace = queries;
    AttentionInput overwriting = input;
    overwriting.queries = inPlace.data();
    attention(overwriting, inPlace.data(), pool_);
    EXPECT_EQ(inPlace, out);
}

HWY_TARGET_INSTANTIATE_TEST_SUITE_P_T(AttentionOnEveryTarget,
                                      ::testing::Values(AttentionCase{0, 1, 1, 1, 8}, AttentionCase{0, 7, 4, 4, 16},
                                                        AttentionCase{9, 1, 8, 2, 64}, AttentionCase{5, 13, 6, 3, 20},
                                                        AttentionCase{30, 4, 4, 1, 128},
                                                        AttentionCase{0, 70, 2, 1, 67}, AttentionCase{3, 2, 6, 2, 24},
                                                        AttentionCase{2, 3, 8, 1, 36}, AttentionCase{1, 2, 10, 2, 20},
                                                        AttentionCase{127, 2, 10, 2, 36},
                                                        AttentionCase{300, 1, 8, 2, 64},
                                                        AttentionCase{1000, 3, 6, 3, 20},
                                                        AttentionCase{4200, 1, 4, 1, 16},
                                                        AttentionCase{200, 8, 4, 4, 24}));

struct SharpCase {
    std::int64_t positions;
    std::int64_t sharp;     // the position whose key scores far above the rest
    std::int64_t runnerUp;  // a position that scores high, but far below it
};

std::ostream& operator<<(std::ostream& out, const SharpCase& c) {
    return out << "positions" << c.positions << "_sharp" << c.sharp << "_runnerUp" << c.runnerUp;
}

class SharpScores : public ::testing::TestWithParam<SharpCase> {};

// A score far above the others: the output is that position's value,
// without overflow however large the raw scores are, and wherever the two
// high scores fall among a long cache's spans.
TEST_P(SharpScores, PickOnePosition) {
    const SharpCase c = GetParam();
    constexpr int kDim = 16;
    std::vector<float> query(kDim, 0.0f), keys(c.positions * kDim, 0.0f), values(c.positions * kDim);
    query[0] = 1.0f;
    keys[c.sharp * kDim] = 1e4f;
    keys[c.runnerUp * kDim] = 9e3f;
    for (std::int64_t i = 0; i < c.positions * kDim; ++i) values[i] = static_cast<float>(i / kDim + 1);
    std::vector<float> out(kDim);
    ThreadPool pool(2);
    attention({query.data(), keys.data(), values.data(), c.positions * kDim, c.positions - 1, 1, 1, 1, kDim, 1.0f},
              out.data(), pool);
    for (float value : out) EXPECT_FLOAT_EQ(value, static_cast<float>(c.sharp + 1));
}

INSTANTIATE_TEST_SUITE_P(Caches, SharpScores,
                         ::testing::Values(SharpCase{3, 1, 2}, SharpCase{300, 250, 10}, SharpCase{300, 10, 250},
                                           SharpCase{300, 299, 0}));

}  // namespace
}  // namespace lm::kernels
