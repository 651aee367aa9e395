#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "machine_limits.cpp"
#include "hwy/foreach_target.h"  // IWYU pragma: keep
#include "hwy/highway.h"

#include <algorithm>
#include <atomic>
#include <limits>
#include <vector>

#include "hwy/aligned_allocator.h"
#include "machine_limits.h"
#include "stopwatch.h"

HWY_BEFORE_NAMESPACE();
namespace bench::HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

// Sum of `count` floats (a multiple of 4 vectors) with four independent
// accumulators so that loads, not additions, set the pace.
float StreamSum(const float* data, std::size_t count) {
    const hn::ScalableTag<float> d;
    const std::size_t lanes = hn::Lanes(d);
    auto s0 = hn::Zero(d), s1 = hn::Zero(d), s2 = hn::Zero(d), s3 = hn::Zero(d);
    for (std::size_t i = 0; i < count; i += 4 * lanes) {
        s0 = hn::Add(s0, hn::Load(d, data + i));
        s1 = hn::Add(s1, hn::Load(d, data + i + lanes));
        s2 = hn::Add(s2, hn::Load(d, data + i + 2 * lanes));
        s3 = hn::Add(s3, hn::Load(d, data + i + 3 * lanes));
    }
    return hn::GetLane(hn::SumOfLanes(d, hn::Add(hn::Add(s0, s1), hn::Add(s2, s3))));
}

// The same sum read as kStreams sequential streams side by side (`count` a
// multiple of kStreams vectors), as the matrix-vector kernels read their
// rows: some machines serve several streams per core faster than one.
constexpr std::size_t kStreams = 8;
float InterleavedStreamSum(const float* data, std::size_t count) {
    const hn::ScalableTag<float> d;
    const std::size_t lanes = hn::Lanes(d);
    const std::size_t length = count / kStreams;
    hn::Vec<decltype(d)> sums[kStreams];
    for (auto& sum : sums) sum = hn::Zero(d);
    for (std::size_t i = 0; i < length; i += lanes) {
#pragma GCC unroll 8
        for (std::size_t s = 0; s < kStreams; ++s) sums[s] = hn::Add(sums[s], hn::Load(d, data + s * length + i));
    }
    for (std::size_t s = 1; s < kStreams; ++s) sums[0] = hn::Add(sums[0], sums[s]);
    return hn::GetLane(hn::SumOfLanes(d, sums[0]));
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

HWY_EXPORT(StreamSum);
HWY_EXPORT(InterleavedStreamSum);
HWY_EXPORT(MultiplyAdds);

double readBandwidth(lm::kernels::ThreadPool& pool, std::size_t bytes, int passes) {
    const std::size_t parts = static_cast<std::size_t>(pool.size());
    // Each part a multiple of 1024 floats: four vectors, or eight streams of
    // whole vectors, of the widest target.
    const std::size_t perPart = bytes / sizeof(float) / parts / 1024 * 1024;
    auto buffer = hwy::AllocateAligned<float>(perPart * parts);
    float* data = buffer.get();
    // Touch the pages from the threads that will read them.
    pool.parallelFor(static_cast<std::int64_t>(parts), [&](std::int64_t begin, std::int64_t end) {
        for (std::int64_t part = begin; part < end; ++part) {
            for (std::size_t i = 0; i < perPart; ++i) data[part * perPart + i] = static_cast<float>(i & 7);
        }
    });
    std::atomic<float> sink{0.0f};
    // The faster of one stream per thread and several.
    double seconds = std::numeric_limits<double>::infinity();
    for (auto* sum : {HWY_DYNAMIC_DISPATCH(StreamSum), HWY_DYNAMIC_DISPATCH(InterleavedStreamSum)}) {
        const double pattern = fastestSeconds(passes, [&] {
            pool.parallelFor(static_cast<std::int64_t>(parts), [&](std::int64_t begin, std::int64_t end) {
                for (std::int64_t part = begin; part < end; ++part) {
                    sink.store(sum(data + part * perPart, perPart), std::memory_order_relaxed);
                }
            });
        });
        seconds = std::min(seconds, pattern);
    }
    return static_cast<double>(perPart * parts * sizeof(float)) / seconds;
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
