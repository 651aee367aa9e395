// Causal attention for one step of new positions. Work is split by (key/value
// head, new position): the query heads that share a key/value head read each
// cached key and value once between them, every item of a decode step (one
// per key/value head) costs the same, and in a prompt step consecutive items
// share one head's keys and values, which then stay in the core's cache.
// A head's cached keys (and values) lie one after another: read position by
// position, they are one sequential stream, where rows of all heads
// interleaved would touch a new page every few positions.

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "kernels/attention.cpp"
#include "kernels/highway_targets.h"
#include "hwy/foreach_target.h"  // IWYU pragma: keep
#include "hwy/highway.h"
#include "hwy/contrib/math/math-inl.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "kernels/weights-inl.h"
#include "lm/kernels.h"

HWY_BEFORE_NAMESPACE();
namespace lm::kernels::HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

// Value vectors accumulated in registers at once, for this many query
// heads of a group at once: each cached value row is read once for all of
// them (accumulators, values and weights fit the 32 registers of AVX-512 and
// NEON; 16 elsewhere).
constexpr int kValueVectors = 4;
#if HWY_TARGET == HWY_AVX3 || HWY_TARGET == HWY_AVX3_DL || HWY_TARGET == HWY_NEON
constexpr int kHeadsAtOnce = 4;
#else
constexpr int kHeadsAtOnce = 2;
#endif

HWY_INLINE float dot(const float* a, const float* b, int size) {
    const DF d;
    const int lanes = static_cast<int>(hn::Lanes(d));
    V sum0 = hn::Zero(d);
    V sum1 = hn::Zero(d);
    int i = 0;
    for (; i + 2 * lanes <= size; i += 2 * lanes) {
        sum0 = hn::MulAdd(hn::LoadU(d, a + i), hn::LoadU(d, b + i), sum0);
        sum1 = hn::MulAdd(hn::LoadU(d, a + i + lanes), hn::LoadU(d, b + i + lanes), sum1);
    }
    for (; i + lanes <= size; i += lanes) sum0 = hn::MulAdd(hn::LoadU(d, a + i), hn::LoadU(d, b + i), sum0);
    float total = hn::GetLane(hn::SumOfLanes(d, hn::Add(sum0, sum1)));
    for (; i < size; ++i) total += a[i] * b[i];
    return total;
}

#if HWY_TARGET != HWY_SCALAR  // vectors of at least four lanes
// The sums of the lanes of a, b, c and e, in lanes 0 to 3: the four
// reductions share their shuffles. Halves of a and b fold into one vector,
// halves of c and e into another; then neighbouring lanes are added until
// each vector's sum takes one lane.
HWY_INLINE V sumsOfFour(V a, V b, V c, V e) {
    const DF d;
    const V ab = hn::Add(hn::ConcatUpperUpper(d, b, a), hn::ConcatLowerLower(d, b, a));
    const V ce = hn::Add(hn::ConcatUpperUpper(d, e, c), hn::ConcatLowerLower(d, e, c));
    V sums = hn::Add(hn::ConcatEven(d, ce, ab), hn::ConcatOdd(d, ce, ab));
    for (std::size_t lanesEach = hn::Lanes(d) / 4; lanesEach > 1; lanesEach /= 2) {
        sums = hn::Add(hn::ConcatEven(d, sums, sums), hn::ConcatOdd(d, sums, sums));
    }
    return sums;
}

// scores[h * stride] = scale * dot(queries + h * size, key, size) for four
// heads h, which read the key once.
HWY_INLINE void fourScores(const float* queries, const float* key, int size, float scale, float* scores,
                           std::int64_t stride) {
    const DF d;
    const int lanes = static_cast<int>(hn::Lanes(d));
    V sums[4] = {hn::Zero(d), hn::Zero(d), hn::Zero(d), hn::Zero(d)};
    int i = 0;
    for (; i + lanes <= size; i += lanes) {
        const V k = hn::LoadU(d, key + i);
#pragma GCC unroll 4
        for (int h = 0; h < 4; ++h) sums[h] = hn::MulAdd(hn::LoadU(d, queries + h * size + i), k, sums[h]);
    }
    HWY_ALIGN float totals[hn::MaxLanes(d)];
    hn::Store(sumsOfFour(sums[0], sums[1], sums[2], sums[3]), d, totals);
    for (int h = 0; h < 4; ++h) {
        for (int tail = i; tail < size; ++tail) totals[h] += queries[h * size + tail] * key[tail];
        scores[h * stride] = scale * totals[h];
    }
}
#endif

// scores[p] = exp(scores[p] - max); returns the sum.
HWY_INLINE float exponentiate(float* scores, std::int64_t count) {
    const DF d;
    const auto lanes = static_cast<std::int64_t>(hn::Lanes(d));
    V largest = hn::Set(d, scores[0]);
    std::int64_t p = 0;
    for (; p + lanes <= count; p += lanes) largest = hn::Max(largest, hn::LoadU(d, scores + p));
    float highest = hn::GetLane(hn::MaxOfLanes(d, largest));
    for (; p < count; ++p) highest = std::max(highest, scores[p]);
    const V shift = hn::Set(d, highest);
    V sum = hn::Zero(d);
    p = 0;
    for (; p + lanes <= count; p += lanes) {
        const V e = hn::Exp(d, hn::Sub(hn::LoadU(d, scores + p), shift));
        hn::StoreU(e, d, scores + p);
        sum = hn::Add(sum, e);
    }
    float total = hn::GetLane(hn::SumOfLanes(d, sum));
    for (; p < count; ++p) {
        scores[p] = std::exp(scores[p] - highest);
        total += scores[p];
    }
    return total;
}

// For each head h < kHeads and i in the first kVectors vectors:
// out[h * outStride + i] = factors[h] * sum over p of weights[h * count + p] *
// values[p * stride + i].
template <int kHeads, int kVectors>
HWY_INLINE void weightedSums(const float* weights, std::int64_t count, const float* values, std::int64_t stride,
                             const float* factors, float* out, std::int64_t outStride) {
    const DF d;
    const auto lanes = static_cast<std::int64_t>(hn::Lanes(d));
    V sums[kHeads][kVectors];
#pragma GCC unroll 8
    for (int h = 0; h < kHeads; ++h) {
#pragma GCC unroll 8
        for (int j = 0; j < kVectors; ++j) sums[h][j] = hn::Zero(d);
    }
    for (std::int64_t p = 0; p < count; ++p) {
        const float* row = values + p * stride;
        V value[kVectors];
#pragma GCC unroll 8
        for (int j = 0; j < kVectors; ++j) value[j] = hn::LoadU(d, row + j * lanes);
#pragma GCC unroll 8
        for (int h = 0; h < kHeads; ++h) {
            const V weight = hn::Set(d, weights[h * count + p]);
#pragma GCC unroll 8
            for (int j = 0; j < kVectors; ++j) sums[h][j] = hn::MulAdd(weight, value[j], sums[h][j]);
        }
    }
#pragma GCC unroll 8
    for (int h = 0; h < kHeads; ++h) {
        const V scale = hn::Set(d, factors[h]);
#pragma GCC unroll 8
        for (int j = 0; j < kVectors; ++j) hn::StoreU(hn::Mul(sums[h][j], scale), d, out + h * outStride + j * lanes);
    }
}

// For each head h < kHeads, row h of out (width floats each) = factors[h] *
// sum over p of weights[h * count + p] * values[p * width + i].
template <int kHeads>
void weightedValues(const float* weights, std::int64_t count, const float* values, int width, const float* factors,
                    float* out) {
    const DF d;
    const int lanes = static_cast<int>(hn::Lanes(d));
    int i = 0;
    for (; i + kValueVectors * lanes <= width; i += kValueVectors * lanes)
        weightedSums<kHeads, kValueVectors>(weights, count, values + i, width, factors, out + i, width);
    for (; i + lanes <= width; i += lanes)
        weightedSums<kHeads, 1>(weights, count, values + i, width, factors, out + i, width);
    for (; i < width; ++i) {
        for (int h = 0; h < kHeads; ++h) {
            float sum = 0;
            for (std::int64_t p = 0; p < count; ++p) sum += weights[h * count + p] * values[p * width + i];
            out[h * width + i] = factors[h] * sum;
        }
    }
}

// weightedValues for `heads` heads, 1 to kHeadsAtOnce.
void weightedValuesOfHeads(int heads, const float* weights, std::int64_t count, const float* values, int width,
                           const float* factors, float* out) {
    if (heads == 1) return weightedValues<1>(weights, count, values, width, factors, out);
    if (heads == 2) return weightedValues<2>(weights, count, values, width, factors, out);
    if constexpr (kHeadsAtOnce == 4) {
        if (heads == 3) return weightedValues<3>(weights, count, values, width, factors, out);
        weightedValues<4>(weights, count, values, width, factors, out);
    }
}

void Attention(const AttentionInput& in, float* out, ThreadPool& pool) {
    const int group = in.heads / in.kvHeads;
    const std::int64_t queryWidth = static_cast<std::int64_t>(in.heads) * in.headDim;
    pool.parallelFor(in.count * in.kvHeads, [&](std::int64_t begin, std::int64_t end) {
        // Kept per thread so that steady decoding allocates nothing.
        thread_local std::vector<float> scores;
        for (std::int64_t item = begin; item < end; ++item) {
            const auto kvHead = static_cast<int>(item / in.count);
            const std::int64_t t = item % in.count;
            const std::int64_t positions = in.start + t + 1;
            if (static_cast<std::int64_t>(scores.size()) < group * positions) scores.resize(group * positions);
            const float* queries = in.queries + t * queryWidth + static_cast<std::int64_t>(kvHead) * group * in.headDim;
            const float* keys = in.keys + kvHead * in.headStride;
            for (std::int64_t p = 0; p < positions; ++p) {
                const float* key = keys + p * in.headDim;
                int h = 0;
#if HWY_TARGET != HWY_SCALAR
                for (; h + 4 <= group; h += 4) {
                    fourScores(queries + h * in.headDim, key, in.headDim, in.scale, scores.data() + h * positions + p,
                               positions);
                }
#endif
                for (; h < group; ++h)
                    scores[h * positions + p] = in.scale * dot(queries + h * in.headDim, key, in.headDim);
            }
            const float* values = in.values + kvHead * in.headStride;
            float* outHeads = out + t * queryWidth + static_cast<std::int64_t>(kvHead) * group * in.headDim;
            for (int first = 0; first < group; first += kHeadsAtOnce) {
                const int heads = std::min(kHeadsAtOnce, group - first);
                float* weights = scores.data() + first * positions;
                float factors[kHeadsAtOnce];
                for (int h = 0; h < heads; ++h) factors[h] = 1.0f / exponentiate(weights + h * positions, positions);
                weightedValuesOfHeads(heads, weights, positions, values, in.headDim, factors,
                                      outHeads + first * in.headDim);
            }
        }
    });
}

}  // namespace lm::kernels::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace lm::kernels {

HWY_EXPORT(Attention);

void attention(const AttentionInput& input, float* out, ThreadPool& pool) {
    HWY_DYNAMIC_DISPATCH(Attention)(input, out, pool);
}

}  // namespace lm::kernels
#endif
