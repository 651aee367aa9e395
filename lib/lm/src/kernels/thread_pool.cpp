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

inline void cpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

// Waits until `value` differs from `old`: spins a while, then sleeps.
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

// The pool whose parallelFor the current thread is running inside, if any.
thread_local const void* activePool = nullptr;

}  // namespace

struct ThreadPool::Impl {
    std::vector<std::thread> workers;
    std::mutex callMutex;  // one parallelFor at a time from outside threads

    // The current call, published by bumping `generation`.
    const std::function<void(std::int64_t, std::int64_t)>* body = nullptr;
    std::int64_t count = 0;
    int parts = 0;
    bool stopping = false;
    std::atomic<std::uint32_t> generation{0};
    std::atomic<int> unfinished{0};  // workers that have not yet finished the call

    std::mutex errorMutex;
    std::exception_ptr error;

    void runPart(int part) {
        if (part >= parts) return;
        const std::int64_t begin = count * part / parts;
        const std::int64_t end = count * (part + 1) / parts;
        try {
            (*body)(begin, end);
        } catch (...) {
            const std::lock_guard lock(errorMutex);
            if (!error) error = std::current_exception();
        }
    }

    void workerLoop(int part) {
        activePool = this;
        std::uint32_t seen = 0;
        while (true) {
            seen = awaitChange(generation, seen);
            if (stopping) return;
            runPart(part);
            if (unfinished.fetch_sub(1, std::memory_order_acq_rel) == 1) unfinished.notify_one();
        }
    }
};

ThreadPool::ThreadPool(int threads) : impl_(new Impl) {
    const int workers = threads > 1 ? threads - 1 : 0;
    impl_->workers.reserve(static_cast<std::size_t>(workers));
    for (int part = 1; part <= workers; ++part) {
        impl_->workers.emplace_back([this, part] { impl_->workerLoop(part); });
    }
}

ThreadPool::~ThreadPool() {
    impl_->stopping = true;
    impl_->generation.fetch_add(1, std::memory_order_release);
    impl_->generation.notify_all();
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
    pool.body = &body;
    pool.count = count;
    pool.parts = static_cast<int>(std::min<std::int64_t>(count, size()));
    pool.error = nullptr;
    const int workerCount = static_cast<int>(pool.workers.size());
    pool.unfinished.store(workerCount, std::memory_order_relaxed);
    pool.generation.fetch_add(1, std::memory_order_release);
    pool.generation.notify_all();

    const void* outerPool = activePool;
    activePool = impl_;
    pool.runPart(0);
    activePool = outerPool;

    for (int left = pool.unfinished.load(std::memory_order_acquire); left != 0;) {
        left = awaitChange(pool.unfinished, left);
    }
    if (pool.error) std::rethrow_exception(pool.error);
}

}  // namespace lm::kernels
