// Kernel speed as fractions of this machine's limits, all measured in one
// run: matrix-vector products and attention over a long conversation's cache
// against the read bandwidth (decode is memory-bound), the prompt-step
// matrix product against the multiply-add peak, a short prompt step against
// the tiled product it avoids.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "hwy/aligned_allocator.h"
#include "lm/kernels.h"
#include "machine_limits.h"
#include "model_shapes.h"
#include "stopwatch.h"

namespace {

using lm::kernels::FloatType;
using lm::kernels::Matrix;
using lm::kernels::ThreadPool;

constexpr std::size_t kBandwidthBytes = std::size_t{1} << 30;
constexpr std::size_t kWeightSetBytes = std::size_t{1} << 30;  // far past every cache
using bench::kGroupSize;
using bench::kHeadDim;
using bench::kHeads;
using bench::kKvHeads;
using bench::kLayers;

// The model's down projection.
constexpr std::int64_t kRows = bench::kHidden;
constexpr std::int64_t kCols = bench::kIntermediate;
constexpr std::int64_t kPromptRows = 512;

// Fills words with pseudo-random bits on every thread of the pool.
void fillRandom(std::uint32_t* words, std::size_t count, ThreadPool& pool) {
    pool.parallelFor(static_cast<std::int64_t>(count), [&](std::int64_t begin, std::int64_t end) {
        std::uint32_t state = static_cast<std::uint32_t>(begin) * 2654435761u + 1u;
        for (std::int64_t i = begin; i < end; ++i) {
            state ^= state << 13;
            state ^= state >> 17;
            state ^= state << 5;
            words[i] = state;
        }
    });
}

// bf16 values near `centre`, as MLX stores scales and biases.
void fillBf16(std::uint16_t* values, std::size_t count, float centre) {
    for (std::size_t i = 0; i < count; ++i) {
        const float value = centre * (1.0f + static_cast<float>(i % 7) / 8.0f);
        std::uint32_t bits;
        __builtin_memcpy(&bits, &value, sizeof bits);
        values[i] = static_cast<std::uint16_t>(bits >> 16);
    }
}

// Enough quantized (or bf16) matrices of kRows x kCols to exceed the caches.
class WeightSet {
public:
    WeightSet(int bits, std::size_t totalBytes, ThreadPool& pool) : bits_(bits) {
        const std::size_t groups = static_cast<std::size_t>(kRows * kCols / kGroupSize);
        const std::size_t words = static_cast<std::size_t>(kRows * kCols * (bits == 0 ? 16 : bits) / 32);
        bytesPerMatrix_ = words * 4 + (bits == 0 ? 0 : groups * 4);
        count_ = (totalBytes + bytesPerMatrix_ - 1) / bytesPerMatrix_;
        codes_ = hwy::AllocateAligned<std::uint32_t>(words * count_);
        fillRandom(codes_.get(), words * count_, pool);
        if (bits == 0) {
            // bf16 weights: keep the exponent in a sane range.
            auto* halves = reinterpret_cast<std::uint16_t*>(codes_.get());
            pool.parallelFor(static_cast<std::int64_t>(words * 2 * count_), [&](std::int64_t b, std::int64_t e) {
                for (std::int64_t i = b; i < e; ++i) halves[i] = static_cast<std::uint16_t>((halves[i] & 0x807F) | 0x3C00);
            });
        } else {
            scales_.resize(groups * count_);
            biases_.resize(groups * count_);
            fillBf16(scales_.data(), scales_.size(), 0.01f);
            fillBf16(biases_.data(), biases_.size(), -0.05f);
        }
        for (std::size_t m = 0; m < count_; ++m) {
            Matrix matrix{kRows, kCols, lm::kernels::DenseWeights{codes_.get() + m * words, FloatType::bf16}};
            if (bits != 0) {
                matrix.weights = lm::kernels::QuantizedWeights{codes_.get() + m * words, scales_.data() + m * groups,
                                                              biases_.data() + m * groups, FloatType::bf16, bits,
                                                              kGroupSize};
            }
            matrices_.push_back(matrix);
        }
    }

    const std::vector<Matrix>& matrices() const { return matrices_; }
    std::size_t bytesPerMatrix() const { return bytesPerMatrix_; }
    const char* name() const { return bits_ == 8 ? "8-bit" : bits_ == 4 ? "4-bit" : "bf16"; }

private:
    int bits_;
    std::size_t bytesPerMatrix_ = 0;
    std::size_t count_ = 0;
    hwy::AlignedFreeUniquePtr<std::uint32_t[]> codes_;
    std::vector<std::uint16_t> scales_;
    std::vector<std::uint16_t> biases_;
    std::vector<Matrix> matrices_;
};

struct PoolLimits {
    int threads;
    double bandwidth;  // bytes/s
    double peak;       // flop/s
};

// Against the better of the run's first bandwidth figure and one taken just
// before: other work on the machine lowers both alike.
void benchMatVec(const WeightSet& set, ThreadPool& pool, const PoolLimits& limits) {
    std::vector<float> x(kCols, 0.5f), y(kRows);
    const auto& matrices = set.matrices();
    const double bandwidth = std::max(limits.bandwidth, bench::readBandwidth(pool, kBandwidthBytes, 3));
    const double seconds = bench::fastestSeconds(3, [&] {
        for (const auto& matrix : matrices) lm::kernels::matVec(matrix, x.data(), y.data(), pool);
    });
    const double rate = static_cast<double>(set.bytesPerMatrix() * matrices.size()) / seconds;
    std::printf("matVec %-5s %lldx%lld, %d threads: %6.1f GB/s of weights = %.2f of bandwidth (%.1f GB/s)\n",
                set.name(), static_cast<long long>(kRows), static_cast<long long>(kCols), limits.threads, rate / 1e9,
                rate / bandwidth, bandwidth / 1e9);
}

// One thread on the first rows of a matrix, few enough to stay in the
// last-level cache: the rate a core computes at, which bounds what a few
// threads can draw from memory.
void benchMatVecInCache(const WeightSet& set) {
    constexpr std::int64_t kCachedRows = 256;
    ThreadPool single(1);
    std::vector<float> x(kCols, 0.5f), y(kCachedRows);
    Matrix matrix = set.matrices().front();
    matrix.rows = kCachedRows;
    constexpr int kRepeats = 200;
    lm::kernels::matVec(matrix, x.data(), y.data(), single);
    const double seconds = bench::fastestSeconds(3, [&] {
        for (int i = 0; i < kRepeats; ++i) lm::kernels::matVec(matrix, x.data(), y.data(), single);
    });
    const double bytes = static_cast<double>(set.bytesPerMatrix()) * kCachedRows / kRows * kRepeats;
    std::printf("matVec %-5s %lldx%lld, 1 thread, in cache: %6.1f GB/s of weights\n", set.name(),
                static_cast<long long>(kCachedRows), static_cast<long long>(kCols), bytes / seconds / 1e9);
}

// A short prompt step (a chat turn): up to matVecRowLimit rows of X take
// the matrix-vector route, one more row the tiled product. Per row of X,
// the route taken should be the faster one.
void benchFewRows(const WeightSet& set, ThreadPool& pool, const PoolLimits& limits) {
    const auto& matrices = set.matrices();
    const std::int64_t fewRows = lm::kernels::matVecRowLimit(matrices.front());
    std::vector<float> x((fewRows + 1) * kCols, 0.25f), y((fewRows + 1) * kRows);
    const auto secondsPerRow = [&](std::int64_t rows) {
        const double seconds = bench::fastestSeconds(3, [&] {
            for (const auto& matrix : matrices) lm::kernels::matMul(matrix, x.data(), rows, y.data(), pool);
        });
        return seconds / static_cast<double>(rows);
    };
    const double few = secondsPerRow(fewRows);
    const double tiled = secondsPerRow(fewRows + 1);
    std::printf("matMul %-5s %lldx%lldx%lld, %d threads: %.2f of the tiled product's time per row of X (%lld rows)\n",
                set.name(), static_cast<long long>(fewRows), static_cast<long long>(kRows),
                static_cast<long long>(kCols), limits.threads, few / tiled, static_cast<long long>(fewRows + 1));
}

void benchMatMul(const WeightSet& set, ThreadPool& pool, const PoolLimits& limits) {
    std::vector<float> x(kPromptRows * kCols, 0.25f), y(kPromptRows * kRows);
    const Matrix& matrix = set.matrices().front();
    const double seconds =
        bench::fastestSeconds(3, [&] { lm::kernels::matMul(matrix, x.data(), kPromptRows, y.data(), pool); });
    const double flops = 2.0 * kPromptRows * kRows * kCols / seconds;
    std::printf("matMul %-5s %lldx%lldx%lld, %d threads: %7.1f GFLOP/s = %.2f of multiply-add peak\n", set.name(),
                static_cast<long long>(kPromptRows), static_cast<long long>(kRows), static_cast<long long>(kCols),
                limits.threads, flops / 1e9, flops / limits.peak);
}

// Decoding late in a long conversation: one new position attends to
// kCachedPositions earlier ones in each layer of the model. Each layer's keys
// and values are buffers of their own, together far past the caches, so
// attention streams them from memory.
class LongContextCache {
public:
    static constexpr std::int64_t kCachedPositions = 3000;
    static constexpr std::int64_t kLayerFloats = kKvHeads * kCachedPositions * kHeadDim;

    explicit LongContextCache(ThreadPool& pool)
        : keys_(kLayers * kLayerFloats), values_(kLayers * kLayerFloats), query_(kHeads * kHeadDim, 0.1f) {
        pool.parallelFor(static_cast<std::int64_t>(keys_.size()), [&](std::int64_t begin, std::int64_t end) {
            for (std::int64_t i = begin; i < end; ++i) {
                keys_[static_cast<std::size_t>(i)] = static_cast<float>(i % 101) / 101.0f - 0.5f;
                values_[static_cast<std::size_t>(i)] = static_cast<float>(i % 97) / 97.0f - 0.5f;
            }
        });
    }

    // Attention of the new position in every layer.
    void attendAll(ThreadPool& pool, float* out) const {
        const float scale = 1.0f / std::sqrt(static_cast<float>(kHeadDim));
        for (int layer = 0; layer < kLayers; ++layer) {
            const lm::kernels::AttentionInput input{query_.data(), keys_.data() + layer * kLayerFloats,
                                                    values_.data() + layer * kLayerFloats,
                                                    kCachedPositions * kHeadDim, kCachedPositions - 1, 1,
                                                    kHeads, kKvHeads, kHeadDim, scale};
            lm::kernels::attention(input, out, pool);
        }
    }

    std::size_t bytes() const { return (keys_.size() + values_.size()) * sizeof(float); }

private:
    std::vector<float> keys_;
    std::vector<float> values_;
    std::vector<float> query_;
};

void benchAttention(const LongContextCache& cache, ThreadPool& pool, const PoolLimits& limits) {
    std::vector<float> out(kHeads * kHeadDim);
    const double bandwidth = std::max(limits.bandwidth, bench::readBandwidth(pool, kBandwidthBytes, 3));
    const double seconds = bench::fastestSeconds(3, [&] { cache.attendAll(pool, out.data()); });
    const double rate = static_cast<double>(cache.bytes()) / seconds;
    std::printf("attention %d layers x %lld positions, %d threads: %6.1f GB/s of keys and values = %.2f of bandwidth "
                "(%.1f GB/s)\n",
                kLayers, static_cast<long long>(LongContextCache::kCachedPositions),
                limits.threads, rate / 1e9, rate / bandwidth, bandwidth / 1e9);
}

}  // namespace

int main() {
    const int cores = lm::kernels::availableCores();
    std::vector<int> threadCounts{cores};
    if (cores > 2) threadCounts.push_back(2);

    std::vector<PoolLimits> limits;
    for (int threads : threadCounts) {
        ThreadPool pool(threads);
        const double bandwidth = bench::readBandwidth(pool, kBandwidthBytes, 5);
        const double peak = bench::multiplyAddPeak(pool);
        limits.push_back({threads, bandwidth, peak});
        std::printf("read bandwidth, %d threads: %6.1f GB/s; multiply-add peak: %7.1f GFLOP/s\n", threads,
                    bandwidth / 1e9, peak / 1e9);
    }

    ThreadPool fillPool(cores);
    {
        const LongContextCache cache(fillPool);
        for (const auto& poolLimits : limits) {
            ThreadPool pool(poolLimits.threads);
            benchAttention(cache, pool, poolLimits);
        }
    }
    for (int bits : {8, 4, 0}) {
        const WeightSet set(bits, kWeightSetBytes, fillPool);
        for (const auto& poolLimits : limits) {
            ThreadPool pool(poolLimits.threads);
            benchMatVec(set, pool, poolLimits);
        }
        benchMatVecInCache(set);
        for (const auto& poolLimits : limits) {
            ThreadPool pool(poolLimits.threads);
            benchFewRows(set, pool, poolLimits);
            benchMatMul(set, pool, poolLimits);
        }
    }
    return 0;
}
