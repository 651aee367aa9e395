#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "machine_limits.cpp"
#include "hwy/foreach_target.h"  // IWYU pragma: keep
#include "hwy/highway.h"

#include <algorithm>
#include <atomic>
#include <limits>
#include <vector>

#include "hwy/aligned_allocator.h"
#include "hwy/cache_control.h"
#include "machine_limits.h"
#include "stopwatch.h"

HWY_BEFORE_NAMESPACE();
namespace bench::HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

// Sum of `count` floats read as kStreams sequential streams side by side
// (`count` a multiple of 2 * kStreams vectors), two accumulators per stream
// so that loads, not additions, set the pace. With `prefetch`, each stream
// requests its data kPrefetchBytes ahead, as the matrix-vector kernels do.
constexpr std::size_t kPrefetchBytes = 2048;
template <std::size_t kStreams>
float InterleavedSum(const float* data, std::size_t count, bool prefetch) {
    const hn::ScalableTag<float> d;
    const std::size_t lanes = hn::Lanes(d);
    const std::size_t length = count / kStreams;
    const std::size_t ahead = kPrefetchBytes / sizeof(float);
    hn::Vec<decltype(d)> first[kStreams];
    hn::Vec<decltype(d)> second[kStreams];
    for (std::size_t s = 0; s < kStreams; ++s) first[s] = second[s] = hn::Zero(d);
    for (std::size_t i = 0; i < length; i += 2 * lanes) {
#pragma GCC unroll 8
        for (std::size_t s = 0; s < kStreams; ++s) {
            const float* stream = data + s * length;
            if (prefetch && i + ahead < length) hwy::Prefetch(stream + i + ahead);
            first[s] = hn::Add(first[s], hn::Load(d, stream + i));
            second[s] = hn::Add(second[s], hn::Load(d, stream + i + lanes));
        }
    }
    for (std::size_t s = 1; s < kStreams; ++s) first[0] = hn::Add(first[0], hn::Add(first[s], second[s]));
    return hn::GetLane(hn::SumOfLanes(d, hn::Add(first[0], second[0])));
}

// Read pattern `pattern` of kReadPatterns: 1, 2, 4 or 8 streams
// (pattern / 2), without or with software prefetch (pattern % 2).
float ReadPatternSum(int pattern, const float* data, std::size_t count) {
    const bool prefetch = pattern % 2 == 1;
    switch (pattern / 2) {
    case 0:
        return InterleavedSum<1>(data, count, prefetch);
    case 1:
        return InterleavedSum<2>(data, count, prefetch);
    case 2:
        return InterleavedSum<4>(data, count, prefetch);
    default:
        return InterleavedSum<8>(data, count, prefetch);
    }
}

// Runs `iterations` rounds of 12 independent multiply-add chains; returns
// the flops done (and a value that depends on every one of them).
double MultiplyAdds(std::size_t iterations, float seed, float* sink) {
    const hn::ScalableTag<float> d;
    constexpr int kChains = 12;
    hn::Vec<decltype(d)> acc[kChains];
    for (int c = 0; c < kChains; ++c) acc[c] = hn::Set(d, seed + static_cast<float>(c));
    const auto m = hn::Set(d, 0.999999f);
    const auto a = hn::Set(d, 1e-7f);
    for (std::size_t i = 0; i < iterations; ++i) {
#pragma GCC unroll 16
        for (int c = 0; c < kChains; ++c) acc[c] = hn::MulAdd(acc[c], m, a);
    }
    auto total = acc[0];
    for (int c = 1; c < kChains; ++c) total = hn::Add(total, acc[c]);
    *sink = hn::GetLane(hn::SumOfLanes(d, total));
    return 2.0 * static_cast<double>(iterations) * kChains * static_cast<double>(hn::Lanes(d));
}

}  // namespace bench::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace bench {

HWY_EXPORT(ReadPatternSum);
HWY_EXPORT(MultiplyAdds);

constexpr int kReadPatterns = 8;  // see ReadPatternSum

// The buffer is read in parts that any thread of the pool may take, as the
// kernels' rows are, so that one slow thread (in a VM, a core the host
// lends elsewhere for a moment) does not hold up a pass: with one part per
// thread, single passes of 15 threads read so low that decoding beside them
// drew 1.2-1.3 times their bandwidth.
constexpr std::size_t kPartsPerThread = 16;

BandwidthProbe::BandwidthProbe(lm::kernels::ThreadPool& pool, std::size_t bytes, int passes)
    : pool_(pool),
      parts_(static_cast<std::size_t>(pool.size()) * kPartsPerThread),
      // Each part a multiple of 1024 floats: eight streams of two vectors of
      // the widest target.
      perPart_(bytes / sizeof(float) / parts_ / 1024 * 1024),
      buffer_(hwy::AllocateAligned<float>(perPart_ * parts_)),
      fastestSeconds_(std::numeric_limits<double>::infinity()) {
    float* data = buffer_.get();
    pool_.parallelFor(static_cast<std::int64_t>(parts_), [&](std::int64_t begin, std::int64_t end) {
        for (std::int64_t part = begin; part < end; ++part) {
            for (std::size_t i = 0; i < perPart_; ++i) data[part * perPart_ + i] = static_cast<float>(i & 7);
        }
    });
    // How many streams a core reads at its best differs between machines.
    for (int pattern = 0; pattern < kReadPatterns; ++pattern) {
        const double seconds = fastestSeconds(passes, [&] { pass(pattern); });
        if (seconds < fastestSeconds_) {
            fastestSeconds_ = seconds;
            pattern_ = pattern;
        }
    }
}

void BandwidthProbe::pass(int pattern) {
    std::atomic<float> sink{0.0f};
    const float* data = buffer_.get();
    pool_.parallelFor(static_cast<std::int64_t>(parts_), [&](std::int64_t begin, std::int64_t end) {
        for (std::int64_t part = begin; part < end; ++part) {
            const float sum = HWY_DYNAMIC_DISPATCH(ReadPatternSum)(pattern, data + part * perPart_, perPart_);
            sink.store(sum, std::memory_order_relaxed);
        }
    });
}

double BandwidthProbe::bytes() const {
    return static_cast<double>(perPart_ * parts_ * sizeof(float));
}

double BandwidthProbe::fastest() const { return bytes() / fastestSeconds_; }

double BandwidthProbe::read() { return bytes() / fastestSeconds(1, [&] { pass(pattern_); }); }

double readBandwidth(lm::kernels::ThreadPool& pool, std::size_t bytes, int passes) {
    return BandwidthProbe(pool, bytes, passes).fastest();
}

double multiplyAddPeak(lm::kernels::ThreadPool& pool) {
    constexpr std::size_t kIterations = 20'000'000;
    const auto threads = static_cast<std::int64_t>(pool.size());
    std::vector<float> sinks(static_cast<std::size_t>(threads) * 16);
    std::atomic<double> flops{0.0};
    const double seconds = fastestSeconds(3, [&] {
        flops = 0.0;
        pool.parallelFor(threads, [&](std::int64_t begin, std::int64_t end) {
            for (std::int64_t t = begin; t < end; ++t) {
                flops.fetch_add(HWY_DYNAMIC_DISPATCH(MultiplyAdds)(kIterations, static_cast<float>(t),
                                                                    &sinks[static_cast<std::size_t>(t) * 16]));
            }
        });
    });
    return flops.load() / seconds;
}

}  // namespace bench
#endif
