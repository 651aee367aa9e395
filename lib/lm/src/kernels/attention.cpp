// Causal attention for one step of new positions. Work is split by (key/value
// head, new position): the query heads that share a key/value head read each
// cached key and value once between them, every item of a decode step (one
// per key/value head) costs the same, and in a prompt step consecutive items
// share one head's keys and values, which then stay in the core's cache.
// A head's cached keys (and values) lie one after another: read position by
// position, they are one sequential stream, where rows of all heads
// interleaved would touch a new page every few positions.
//
// A decode step has fewer such items than a machine has cores (one per
// key/value head), and each reads its head's whole cache. So a step with few
// items also splits each item's positions into spans: every span yields its
// softmax's largest score, sum and weighted values, and the thread that
// finishes an item's last span merges them. With 15 threads, spans and the
// requests for keys below took a decode step over 3000 cached positions
// from 0.37-0.47 of the memory bandwidth to 0.65-0.73, and one over 400
// from 37-40 µs a layer to 29-32.

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "kernels/attention.cpp"
#include "kernels/highway_targets.h"
#include "hwy/foreach_target.h"  // IWYU pragma: keep
#include "hwy/highway.h"
#include "hwy/contrib/math/math-inl.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <memory>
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
// Keys are requested this many bytes ahead of their scores: with 15
// threads the hardware prefetchers alone drew some 45 GB/s of a long
// conversation's keys and values, with the requests about 65. The values
// are requested alongside, so that the weighted sum after the scores finds
// them in the cache: a decode step's span of some 70 positions then took
// 7.7-7.9 µs against 8.5-8.9 (requests from the weighted sum itself had
// gained nothing). Requests further ahead gained nothing either.
constexpr std::int64_t kKeysAhead = 2048;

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
using Block = hn::Vec<hn::Full128<float>>;

// v's halves added until four lanes remain.
template <class D>
HWY_INLINE Block foldToBlock(D d, hn::Vec<D> v) {
    if constexpr (hn::MaxLanes(d) > 4) {
        const hn::Half<D> half;
        return foldToBlock(half, hn::Add(hn::LowerHalf(half, v), hn::UpperHalf(half, v)));
    } else {
        return v;
    }
}

// The sums of the lanes of a, b, c and e, in lanes 0 to 3. Each folds to
// four lanes, and the four then transpose as they add, with shuffles within
// 128 bits: the 512-bit two-source shuffles that reduced them before were
// most of the time a decode step's scores took on Zen 4.
HWY_INLINE Block sumsOfFour(V a, V b, V c, V e) {
    const DF d;
    const hn::Full128<float> d4;
    const Block a4 = foldToBlock(d, a);
    const Block b4 = foldToBlock(d, b);
    const Block c4 = foldToBlock(d, c);
    const Block e4 = foldToBlock(d, e);
    // Lanes a0+a2, b0+b2, a1+a3, b1+b3, and the same of c and e.
    const Block ab = hn::Add(hn::InterleaveLower(d4, a4, b4), hn::InterleaveUpper(d4, a4, b4));
    const Block ce = hn::Add(hn::InterleaveLower(d4, c4, e4), hn::InterleaveUpper(d4, c4, e4));
    return hn::Add(hn::ConcatLowerLower(d4, ce, ab), hn::ConcatUpperUpper(d4, ce, ab));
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
    const hn::Full128<float> d4;
    const Block totals = sumsOfFour(sums[0], sums[1], sums[2], sums[3]);
    if (i == size) {
        // Taken from the register: stored and read back, each score waited
        // for a wide store to forward to a narrow load, which on Zen 4 cost
        // more than the rest of the scores.
        const Block scaled = hn::Mul(totals, hn::Set(d4, scale));
        scores[0] = hn::ExtractLane(scaled, 0);
        scores[stride] = hn::ExtractLane(scaled, 1);
        scores[2 * stride] = hn::ExtractLane(scaled, 2);
        scores[3 * stride] = hn::ExtractLane(scaled, 3);
        return;
    }
    HWY_ALIGN float withTails[4];
    hn::Store(totals, d4, withTails);
    for (int h = 0; h < 4; ++h) {
        for (int tail = i; tail < size; ++tail) withTails[h] += queries[h * size + tail] * key[tail];
        scores[h * stride] = scale * withTails[h];
    }
}
#endif

struct Exponentials {
    float highest;  // the largest score, which every exponent is taken relative to
    float total;    // the sum of the exponentials
};

// scores[p] = exp(scores[p] - highest) over `count` > 0 scores.
HWY_INLINE Exponentials exponentiate(float* scores, std::int64_t count) {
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
    return {highest, total};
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

// Items (key/value head, new position) below this many split their
// positions into spans. It does not depend on the pool, so a result does not
// depend on the number of threads.
constexpr std::int64_t kSplitBelowItems = 64;
// Spans of about this many positions, and at most this many per item, which
// bounds the merge.
constexpr std::int64_t kSpanPositions = 64;
constexpr std::int64_t kMostSpans = 64;

// scores[h * (to - from) + p - from] = scale * dot(query h, key p) for the
// `group` query heads that read one key/value head, over positions [from, to);
// the values of those positions are requested on the way.
HWY_INLINE void scoresOf(const float* queries, const float* keys, const float* values, std::int64_t from,
                         std::int64_t to, int group, int headDim, float scale, float* scores) {
    const std::int64_t span = to - from;
    const std::int64_t rowBytes = headDim * static_cast<std::int64_t>(sizeof(float));
    for (std::int64_t p = from; p < to; ++p) {
        const float* key = keys + p * headDim;
        for (std::int64_t line = 0; line < rowBytes; line += 64) {
            requestIntoL2(key, kKeysAhead + line);
            requestIntoL2(values + p * headDim, kKeysAhead + line);
        }
        float* score = scores + (p - from);
        int h = 0;
#if HWY_TARGET != HWY_SCALAR
        for (; h + 4 <= group; h += 4) fourScores(queries + h * headDim, key, headDim, scale, score + h * span, span);
#endif
        for (; h < group; ++h) score[h * span] = scale * dot(queries + h * headDim, key, headDim);
    }
}

// The softmax-weighted values of `group` query heads over positions
// [from, to), into out (group x headDim). Normalised, they are the heads'
// attention; a span of an item instead leaves them unnormalised and writes
// each head's largest score and sum to `spanSums` (highest[group] then
// total[group]).
HWY_INLINE void attendOver(const float* queries, const float* keys, const float* values, std::int64_t from,
                           std::int64_t to, int group, int headDim, float scale, float* out, float* spanSums) {
    // Kept per thread so that steady decoding allocates nothing.
    thread_local std::vector<float> scores;
    const std::int64_t span = to - from;
    if (static_cast<std::int64_t>(scores.size()) < group * span) scores.resize(group * span);
    scoresOf(queries, keys, values, from, to, group, headDim, scale, scores.data());
    for (int first = 0; first < group; first += kHeadsAtOnce) {
        const int heads = std::min(kHeadsAtOnce, group - first);
        float* weights = scores.data() + first * span;
        float factors[kHeadsAtOnce];
        for (int h = 0; h < heads; ++h) {
            const Exponentials e = exponentiate(weights + h * span, span);
            if (spanSums == nullptr) {
                factors[h] = 1.0f / e.total;
            } else {
                factors[h] = 1.0f;
                spanSums[first + h] = e.highest;
                spanSums[group + first + h] = e.total;
            }
        }
        weightedValuesOfHeads(heads, weights, span, values + from * headDim, headDim, factors,
                              out + first * headDim);
    }
}

// One item's attention from its spans' results, each `group` x headDim
// weighted values followed by the heads' largest scores and sums: every
// span's share rescaled to the largest score of all.
void mergeSpans(const float* spanResults, std::int64_t spans, int group, int headDim, float* out) {
    const std::int64_t stride = static_cast<std::int64_t>(group) * (headDim + 2);
    const float* sums = spanResults + static_cast<std::int64_t>(group) * headDim;
    for (int h = 0; h < group; ++h) {
        float highest = sums[h];
        for (std::int64_t s = 1; s < spans; ++s) highest = std::max(highest, sums[s * stride + h]);
        float rescale[kMostSpans];
        float total = 0;
        for (std::int64_t s = 0; s < spans; ++s) {
            rescale[s] = std::exp(sums[s * stride + h] - highest);
            total += sums[s * stride + group + h] * rescale[s];
        }
        float* row = out + static_cast<std::int64_t>(h) * headDim;
        std::fill_n(row, headDim, 0.0f);
        for (std::int64_t s = 0; s < spans; ++s) {
            const float weight = rescale[s] / total;
            const float* values = spanResults + s * stride + static_cast<std::int64_t>(h) * headDim;
            for (int i = 0; i < headDim; ++i) row[i] += weight * values[i];
        }
    }
}

// Per calling thread, grown once: the spans' results of a call, and per
// item the number of its spans finished.
struct SpanScratch {
    std::vector<float> results;
    std::unique_ptr<std::atomic<int>[]> finished;
    std::int64_t items = 0;

    void reserve(std::int64_t itemCount, std::int64_t floats) {
        if (static_cast<std::int64_t>(results.size()) < floats) results.resize(floats);
        if (items < itemCount) {
            finished = std::make_unique<std::atomic<int>[]>(itemCount);
            items = itemCount;
        }
        for (std::int64_t i = 0; i < itemCount; ++i) finished[i].store(0, std::memory_order_relaxed);
    }
};

void Attention(const AttentionInput& in, float* out, ThreadPool& pool) {
    const int group = in.heads / in.kvHeads;
    const std::int64_t queryWidth = static_cast<std::int64_t>(in.heads) * in.headDim;
    const std::int64_t items = in.count * in.kvHeads;
    // Spans are cut from the longest item's positions; every item holds at
    // least as many positions as spans, as fewer than 64 new positions are
    // at most 63 apart.
    const std::int64_t longest = in.start + in.count;
    const std::int64_t spans =
        items < kSplitBelowItems
            ? std::min(kMostSpans, std::max<std::int64_t>(1, longest / kSpanPositions))
            : 1;
    const std::int64_t spanFloats = static_cast<std::int64_t>(group) * (in.headDim + 2);
    thread_local SpanScratch callerScratch;
    // A lambda does not capture a thread_local: the workers get the
    // caller's scratch through a reference.
    SpanScratch& scratch = callerScratch;
    if (spans > 1) scratch.reserve(items, items * spans * spanFloats);

    pool.parallelFor(items * spans, [&](std::int64_t begin, std::int64_t end) {
        for (std::int64_t piece = begin; piece < end; ++piece) {
            const std::int64_t item = piece / spans;
            const std::int64_t span = piece % spans;
            const auto kvHead = static_cast<int>(item / in.count);
            const std::int64_t t = item % in.count;
            const std::int64_t positions = in.start + t + 1;
            const float* queries = in.queries + t * queryWidth + static_cast<std::int64_t>(kvHead) * group * in.headDim;
            const float* keys = in.keys + kvHead * in.headStride;
            const float* values = in.values + kvHead * in.headStride;
            float* outHeads = out + t * queryWidth + static_cast<std::int64_t>(kvHead) * group * in.headDim;
            if (spans == 1) {
                attendOver(queries, keys, values, 0, positions, group, in.headDim, in.scale, outHeads, nullptr);
                continue;
            }
            float* itemResults = scratch.results.data() + item * spans * spanFloats;
            float* result = itemResults + span * spanFloats;
            attendOver(queries, keys, values, positions * span / spans, positions * (span + 1) / spans, group,
                       in.headDim, in.scale, result, result + static_cast<std::int64_t>(group) * in.headDim);
            // The item's last span to finish sees the others' results and
            // merges them; until then no thread writes the item's output,
            // which may be its queries.
            if (scratch.finished[item].fetch_add(1, std::memory_order_acq_rel) == spans - 1)
                mergeSpans(itemResults, spans, group, in.headDim, outHeads);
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
