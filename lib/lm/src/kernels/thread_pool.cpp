#include <algorithm>
#include <atomic>
#include <cstdint>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include "lm/kernels.h"

namespace lm::kernels {
namespace {

// Waiting threads spin this many rounds before sleeping: kernels of one
// token follow each other within microseconds, a sleep and wake-up costs more.
constexpr int kSpinRounds = 4000;

// A call is cut into a few chunks per thread, claimed one by one: a thread
// that the system deschedules holds up at most one chunk, not a fixed share.
constexpr std::int64_t kChunksPerThread = 4;

inline void cpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

// Waits until `value` differs from `old` and returns the new value: spins a
// while, then sleeps until notified.
template <typename T>
T awaitChange(const std::atomic<T>& value, T old) {
    for (int round = 0; round < kSpinRounds; ++round) {
        const T now = value.load(std::memory_order_acquire);
        if (now != old) return now;
        cpuRelax();
    }
    while (true) {
        value.wait(old, std::memory_order_acquire);
        const T now = value.load(std::memory_order_acquire);
        if (now != old) return now;
    }
}

// The claim state of the current call in one word, so that a claim and the
// call it belongs to change together: bits 0-19 the next chunk, bits 20-39
// the number of chunks, bits 40-63 a call counter.
constexpr int kTotalShift = 20;
constexpr int kCallShift = 40;
constexpr std::uint64_t kFieldMask = (std::uint64_t{1} << kTotalShift) - 1;

std::uint64_t nextChunk(std::uint64_t state) { return state & kFieldMask; }
std::uint64_t chunkTotal(std::uint64_t state) { return (state >> kTotalShift) & kFieldMask; }

// The pool whose parallelFor the current thread is running inside, if any.
thread_local const void* activePool = nullptr;

}  // namespace

struct ThreadPool::Impl {
    std::vector<std::thread> workers;
    std::mutex callMutex;  // one parallelFor at a time from outside threads

    // The current call; valid while any of its chunks is unfinished.
    const std::function<void(std::int64_t, std::int64_t)>* body = nullptr;
    std::int64_t count = 0;
    std::atomic<std::uint64_t> state{0};
    std::atomic<std::int64_t> chunksDone{0};
    std::atomic<bool> stopping{false};

    std::mutex errorMutex;
    std::exception_ptr error;

    // Claims and runs chunks of the current call until none is left; returns
    // the state that showed none left.
    std::uint64_t work() {
        std::uint64_t current = state.load(std::memory_order_acquire);
        while (nextChunk(current) < chunkTotal(current)) {
            if (!state.compare_exchange_weak(current, current + 1, std::memory_order_acq_rel,
                                             std::memory_order_acquire)) {
                continue;
            }
            const auto chunk = static_cast<std::int64_t>(nextChunk(current));
            const auto total = static_cast<std::int64_t>(chunkTotal(current));
            try {
                (*body)(count * chunk / total, count * (chunk + 1) / total);
            } catch (...) {
                const std::lock_guard lock(errorMutex);
                if (!error) error = std::current_exception();
            }
            if (chunksDone.fetch_add(1, std::memory_order_acq_rel) + 1 == total) chunksDone.notify_one();
            current = state.load(std::memory_order_acquire);
        }
        return current;
    }

    void workerLoop() {
        activePool = this;
        // The state the pool started with: a call or a shutdown published
        // before this thread got to run is a change.
        std::uint64_t seen = 0;
        while (!stopping.load(std::memory_order_acquire)) {
            seen = awaitChange(state, seen);
            if (stopping.load(std::memory_order_acquire)) return;
            seen = work();
        }
    }
};

ThreadPool::ThreadPool(int threads) : impl_(new Impl) {
    const int workers = threads > 1 ? threads - 1 : 0;
    impl_->workers.reserve(static_cast<std::size_t>(workers));
    for (int i = 0; i < workers; ++i) impl_->workers.emplace_back([this] { impl_->workerLoop(); });
}

ThreadPool::~ThreadPool() {
    impl_->stopping.store(true, std::memory_order_release);
    impl_->state.fetch_add(std::uint64_t{1} << kCallShift, std::memory_order_acq_rel);
    impl_->state.notify_all();
    for (auto& worker : impl_->workers) worker.join();
    delete impl_;
}

int ThreadPool::size() const { return static_cast<int>(impl_->workers.size()) + 1; }

void ThreadPool::parallelFor(std::int64_t count,
                             const std::function<void(std::int64_t begin, std::int64_t end)>& body) {
    if (count <= 0) return;
    // A call from inside a running body (or on a pool without workers) runs
    // on the calling thread: the workers are busy with the outer call.
    if (activePool == impl_ || impl_->workers.empty() || count == 1) {
        body(0, count);
        return;
    }
    const std::lock_guard callLock(impl_->callMutex);
    Impl& pool = *impl_;
    const auto chunks = static_cast<std::uint64_t>(std::min<std::int64_t>(count, size() * kChunksPerThread));
    pool.body = &body;
    pool.count = count;
    pool.error = nullptr;
    pool.chunksDone.store(0, std::memory_order_relaxed);
    const std::uint64_t call = (pool.state.load(std::memory_order_relaxed) >> kCallShift) + 1;
    pool.state.store((call << kCallShift) | (chunks << kTotalShift), std::memory_order_release);
    pool.state.notify_all();

    const void* outerPool = activePool;
    activePool = impl_;
    pool.work();
    activePool = outerPool;

    const auto total = static_cast<std::int64_t>(chunks);
    for (std::int64_t done = pool.chunksDone.load(std::memory_order_acquire); done != total;) {
        done = awaitChange(pool.chunksDone, done);
    }
    if (pool.error) std::rethrow_exception(pool.error);
}

}  // namespace lm::kernels
