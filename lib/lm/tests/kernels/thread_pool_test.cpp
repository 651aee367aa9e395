/*
 * Runs small counting jobs through parallelFor and checks from the counts that the indices are
 * split without gaps or overlaps, whichever thread takes which part. Further cases hold up one
 * thread, nest calls, call from two threads at once and throw from a part. Loop bodies can run at
 * the same time, so shared counts are atomic, while the vector of plain integers is written only
 * at indices of the range a body was given.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <tuple>
#include <vector>

#include "lm/kernels.h"

namespace lm::kernels {
namespace {

// Runs parallelFor and checks that the ranges are non-empty and cover every
// index exactly once.
void expectExactCover(ThreadPool& pool, std::int64_t count) {
    std::vector<std::atomic<int>> hits(static_cast<std::size_t>(count));
    pool.parallelFor(count, [&](std::int64_t begin, std::int64_t end) {
        EXPECT_LT(begin, end);
        for (std::int64_t i = begin; i < end; ++i) hits[static_cast<std::size_t>(i)].fetch_add(1);
    });
    // Reads the counts only after parallelFor has returned. The assertion ends this helper at the
    // first wrong index, not the calling test.
    for (std::int64_t i = 0; i < count; ++i) ASSERT_EQ(hits[static_cast<std::size_t>(i)].load(), 1) << i;
}

class PoolCover : public ::testing::TestWithParam<std::tuple<int, std::int64_t>> {};

TEST_P(PoolCover, EveryIndexOnce) {
    const auto [threads, count] = GetParam();
    ThreadPool pool(threads);
    EXPECT_EQ(pool.size(), threads);
    expectExactCover(pool, count);
}

// The counts include ones below the thread count, such as 1 index for 8 threads, where an even
// split would hand out empty ranges.
INSTANTIATE_TEST_SUITE_P(SizesAndCounts, PoolCover,
                         ::testing::Combine(::testing::Values(1, 2, 3, 8),
                                            ::testing::Values<std::int64_t>(1, 2, 7, 1000)));

TEST(ThreadPool, OthersFinishTheShareOfAThreadThatIsHeldUp) {
    ThreadPool pool(2);
    constexpr std::int64_t kCount = 1000;
    const auto caller = std::this_thread::get_id();
    std::atomic<std::int64_t> done{0};
    std::atomic<int> callerRanges{0};
    std::atomic<bool> othersFinished{true};
    pool.parallelFor(kCount, [&](std::int64_t begin, std::int64_t end) {
        // The calling thread stops in its first range until the worker has
        // done every other index, its own share and the caller's.
        if (std::this_thread::get_id() == caller && callerRanges.fetch_add(1) == 0) {
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            // If the caller's first range has 125 indices, it waits until 875 are done. Its own
            // range is added only after the wait, so waiting for all 1000 would never end.
            while (done.load() < kCount - (end - begin)) {
                if (std::chrono::steady_clock::now() > deadline) {
                    // The time limit turns a pool that doesn't redistribute work into a failed
                    // expectation instead of a hang.
                    othersFinished = false;
                    break;
                }
                std::this_thread::yield();
            }
        }
        done.fetch_add(end - begin);
    });
    EXPECT_TRUE(othersFinished);
    // The count may be 0, since the worker can take everything before the caller gets a range.
    EXPECT_LE(callerRanges.load(), 1);
    EXPECT_EQ(done.load(), kCount);
}

TEST(ThreadPool, NothingToDoCallsNothing) {
    ThreadPool pool(4);
    bool called = false;
    pool.parallelFor(0, [&](std::int64_t, std::int64_t) { called = true; });
    EXPECT_FALSE(called);
}

TEST(ThreadPool, RepeatedCallsSeeEachOthersResults) {
    ThreadPool pool(4);
    std::vector<std::int64_t> values(1024, 0);
    for (int round = 0; round < 2000; ++round) {
        pool.parallelFor(static_cast<std::int64_t>(values.size()), [&](std::int64_t begin, std::int64_t end) {
            // The addition is not atomic: it relies on one round's writes being visible to
            // whichever thread gets the index in the next. Index 3 must end at 6000.
            for (std::int64_t i = begin; i < end; ++i) values[static_cast<std::size_t>(i)] += i;
        });
    }
    for (std::size_t i = 0; i < values.size(); ++i) ASSERT_EQ(values[i], 2000 * static_cast<std::int64_t>(i));
}

TEST(ThreadPool, NestedCallRunsInline) {
    ThreadPool pool(4);
    std::atomic<std::int64_t> total{0};
    pool.parallelFor(8, [&](std::int64_t begin, std::int64_t end) {
        for (std::int64_t i = begin; i < end; ++i) {
            pool.parallelFor(100, [&](std::int64_t b, std::int64_t e) { total.fetch_add(e - b); });
        }
    });
    // Eight outer indices each add 100, however the inner calls are split.
    EXPECT_EQ(total.load(), 800);
}

TEST(ThreadPool, CallsFromTwoThreadsTakeTurns) {
    ThreadPool pool(3);
    auto caller = [&] {
        // Every call has its own counters, so ranges mixed up between the two callers would show
        // as a wrong count.
        for (int round = 0; round < 200; ++round) expectExactCover(pool, 50);
    };
    std::thread other(caller);
    caller();
    other.join();
}

TEST(ThreadPool, ExceptionReachesTheCallerAndThePoolStaysUsable) {
    ThreadPool pool(4);
    EXPECT_THROW(pool.parallelFor(4,
                                  [](std::int64_t begin, std::int64_t) {
                                      // The throw needs a range that starts at 3, which four
                                      // indices on four threads give when each range holds one
                                      // index.
                                      if (begin == 3) throw std::runtime_error("part failed");
                                  }),
                 std::runtime_error);
    expectExactCover(pool, 100);
}

TEST(ThreadPool, DefaultSizeIsTheAvailableCores) {
    ThreadPool pool;
    EXPECT_EQ(pool.size(), availableCores());
}

}  // namespace
}  // namespace lm::kernels
