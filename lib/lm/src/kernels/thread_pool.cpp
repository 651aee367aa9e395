#include <algorithm>
#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "lm/kernels.h"

namespace lm::kernels {
namespace {

// Waiting threads spin this many rounds before sleeping: kernels of one
// token follow each other within microseconds, a sleep and wake-up costs more.
constexpr int kSpinRounds = 4000;

// A call is cut into chunks, an equal share of them per thread. A thread
// that runs out takes chunks from the back of another's share, so a thread
// that the system deschedules, or that memory serves more slowly, holds up
// at most one small chunk, and every share is still read front to back.
// With 16 chunks per thread rather than 4, the threads of a call finish
// closer together: decoding with 8 threads ran 3-4 % faster, 8-bit decoding
// with 2 threads 2-3 % (4-bit with 2 threads the same).
constexpr std::int64_t kChunksPerThread = 16;

inline void cpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

// Every word that threads exchange in a call is tagged with the call's
// number, so a thread still finishing an earlier call can never take or
// count work of the next one: bits 40-63 the call, and below that two
// 20-bit fields.
constexpr int kHighShift = 20;
constexpr int kCallShift = 40;
constexpr std::uint64_t kFieldMask = (std::uint64_t{1} << kHighShift) - 1;
constexpr std::uint64_t kCallMask = (std::uint64_t{1} << (64 - kCallShift)) - 1;

std::uint64_t tagged(std::uint64_t call, std::uint64_t high, std::uint64_t low) {
    return ((call & kCallMask) << kCallShift) | (high << kHighShift) | low;
}
std::uint64_t callOf(std::uint64_t word) { return word >> kCallShift; }
std::uint64_t highOf(std::uint64_t word) { return (word >> kHighShift) & kFieldMask; }
std::uint64_t lowOf(std::uint64_t word) { return word & kFieldMask; }

// Each thread's share of a call, on a cache line of its own: the thread
// claims its own chunks from the front without contending with the others,
// and only a thread that runs out takes chunks from the back.
struct alignas(64) Lane {
    std::atomic<std::uint64_t> claim{0};     // tagged(call, back, front): chunks [front, back) unclaimed
    std::atomic<std::uint64_t> finished{0};  // tagged(call, 0, chunks this thread ran)
};

// The pool whose parallelFor the current thread is running inside, if any.
thread_local const void* activePool = nullptr;

}  // namespace

struct ThreadPool::Impl {
    explicit Impl(int threads) : threads(threads), lanes(std::make_unique<Lane[]>(threads)) {}

    const int threads;  // the caller and the workers
    std::unique_ptr<Lane[]> lanes;
    std::vector<std::thread> workers;
    std::mutex callMutex;  // one parallelFor at a time from outside threads

    // The current call; valid while any of its chunks is unfinished.
    const RangeFunction* body = nullptr;
    std::int64_t count = 0;
    std::int64_t chunks = 0;
    alignas(64) std::atomic<std::uint64_t> call{0};  // number of the latest call
    std::atomic<int> sleepers{0};
    std::atomic<bool> stopping{false};

    std::mutex errorMutex;
    std::exception_ptr error;

    // A chunk of `callNumber` from the front of `lane`, or from its back,
    // or -1 when it has none left for that call.
    std::int64_t claim(Lane& lane, std::uint64_t callNumber, bool fromBack) {
        constexpr std::uint64_t kOneBack = std::uint64_t{1} << kHighShift;
        std::uint64_t current = lane.claim.load(std::memory_order_acquire);
        while (callOf(current) == (callNumber & kCallMask) && lowOf(current) < highOf(current)) {
            const std::uint64_t claimed = fromBack ? current - kOneBack : current + 1;
            if (lane.claim.compare_exchange_weak(current, claimed, std::memory_order_acq_rel,
                                                 std::memory_order_acquire)) {
                return static_cast<std::int64_t>(fromBack ? highOf(current) - 1 : lowOf(current));
            }
        }
        return -1;
    }

    void run(std::int64_t chunk) {
        try {
            (*body)(count * chunk / chunks, count * (chunk + 1) / chunks);
        } catch (...) {
            const std::lock_guard lock(errorMutex);
            if (!error) error = std::current_exception();
        }
    }

    // Runs chunks of `callNumber` as thread `self`, its own share first,
    // then what is left of the others'; then reports how many it ran.
    void work(int self, std::uint64_t callNumber) {
        std::uint64_t ran = 0;
        for (int offset = 0; offset < threads; ++offset) {
            Lane& lane = lanes[(self + offset) % threads];
            const bool fromBack = offset != 0;
            for (std::int64_t chunk = claim(lane, callNumber, fromBack); chunk >= 0;
                 chunk = claim(lane, callNumber, fromBack)) {
                run(chunk);
                ++ran;
            }
        }
        lanes[self].finished.store(tagged(callNumber, 0, ran), std::memory_order_release);
    }

    std::uint64_t awaitCall(std::uint64_t seen) {
        for (int round = 0; round < kSpinRounds; ++round) {
            const std::uint64_t now = call.load(std::memory_order_acquire);
            if (now != seen) return now;
            cpuRelax();
        }
        sleepers.fetch_add(1, std::memory_order_seq_cst);
        std::uint64_t now = call.load(std::memory_order_seq_cst);
        while (now == seen) {
            call.wait(seen, std::memory_order_acquire);
            now = call.load(std::memory_order_acquire);
        }
        sleepers.fetch_sub(1, std::memory_order_relaxed);
        return now;
    }

    void workerLoop(int self) {
        activePool = this;
        std::uint64_t seen = 0;
        while (true) {
            seen = awaitCall(seen);
            if (stopping.load(std::memory_order_acquire)) return;
            work(self, seen);
        }
    }

    void publish(std::uint64_t callNumber) {
        call.store(callNumber, std::memory_order_seq_cst);
        if (sleepers.load(std::memory_order_seq_cst) > 0) call.notify_all();
    }

    bool allFinished(std::uint64_t callNumber) const {
        std::uint64_t ran = 0;
        for (int lane = 0; lane < threads; ++lane) {
            const std::uint64_t word = lanes[lane].finished.load(std::memory_order_acquire);
            if (callOf(word) == (callNumber & kCallMask)) ran += lowOf(word);
        }
        return ran == static_cast<std::uint64_t>(chunks);
    }
};

ThreadPool::ThreadPool(int threads) : impl_(new Impl(std::max(threads, 1))) {
    impl_->workers.reserve(static_cast<std::size_t>(impl_->threads - 1));
    for (int i = 1; i < impl_->threads; ++i) impl_->workers.emplace_back([this, i] { impl_->workerLoop(i); });
}

ThreadPool::~ThreadPool() {
    impl_->stopping.store(true, std::memory_order_release);
    impl_->call.fetch_add(1, std::memory_order_seq_cst);
    impl_->call.notify_all();
    for (auto& worker : impl_->workers) worker.join();
    delete impl_;
}

int ThreadPool::size() const { return impl_->threads; }

void ThreadPool::parallelFor(std::int64_t count, RangeFunction body) {
    if (count <= 0) return;
    // A call from inside a running body (or on a pool without workers) runs
    // on the calling thread: the workers are busy with the outer call.
    if (activePool == impl_ || impl_->workers.empty() || count == 1) {
        body(0, count);
        return;
    }
    const std::lock_guard callLock(impl_->callMutex);
    Impl& pool = *impl_;
    const std::uint64_t callNumber = pool.call.load(std::memory_order_relaxed) + 1;
    pool.body = &body;
    pool.count = count;
    pool.chunks = std::min<std::int64_t>(count, pool.threads * kChunksPerThread);
    pool.error = nullptr;
    for (int lane = 0; lane < pool.threads; ++lane) {
        const auto begin = static_cast<std::uint64_t>(pool.chunks * lane / pool.threads);
        const auto end = static_cast<std::uint64_t>(pool.chunks * (lane + 1) / pool.threads);
        pool.lanes[lane].claim.store(tagged(callNumber, end, begin), std::memory_order_release);
    }
    pool.publish(callNumber);

    const void* outerPool = activePool;
    activePool = impl_;
    pool.work(0, callNumber);
    activePool = outerPool;

    for (int round = 0; !pool.allFinished(callNumber); ++round) {
        if (round < kSpinRounds) {
            cpuRelax();
        } else {
            std::this_thread::yield();
        }
    }
    if (pool.error) std::rethrow_exception(pool.error);
}

}  // namespace lm::kernels
