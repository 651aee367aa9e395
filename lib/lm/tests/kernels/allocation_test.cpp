// Decoding a token must not allocate: a steady stream of small allocations
// from every worker thread contends in the allocator and fragments the heap
// over a long conversation. This binary counts every operator new.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <vector>

#include "lm/kernels.h"
#include "test_matrices.h"

namespace {
std::atomic<long> allocations{0};
}  // namespace

// The replacements pair malloc with free; the compiler takes any operator
// new for the built-in one and would call the free mismatched.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* memory = std::malloc(size == 0 ? 1 : size)) return memory;
    throw std::bad_alloc();
}
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }
#pragma GCC diagnostic pop

namespace lm::kernels {
namespace {

// The calls of one decode step, on a quantized and a dense matrix: once to
// grow the per-thread buffers, then they must allocate nothing. One thread,
// so that which thread first needs its buffers does not depend on
// scheduling; handing work to the pool costs the same at any size.
TEST(DecodeStep, AllocatesNothingOnceWarm) {
    ThreadPool pool(1);
    const auto quantized = fixtures::OwnedMatrix::quantized(64, 256, {8, 64, FloatType::bf16}, 1);
    const auto dense = fixtures::OwnedMatrix::dense(32, 256, FloatType::bf16, 2);
    const auto x = fixtures::randomFloats(256, 3);
    const auto cache = fixtures::randomFloats(9 * 2 * 16, 4);
    const auto longCache = fixtures::randomFloats(300 * 2 * 16, 5);  // taken in spans
    std::vector<float> y(64), gated(64), z(32), gate(512, 0.5f), up(512, 0.25f), attended(4 * 16);
    const Matrix* shared[] = {&quantized.matrix(), &dense.matrix()};
    float* outputs[] = {y.data(), z.data()};
    const auto step = [&] {
        matVec(quantized.matrix(), x.data(), y.data(), pool);
        matVec(dense.matrix(), x.data(), z.data(), pool);
        matVecShared(shared, x.data(), outputs, pool);
        matVecGated(quantized.matrix(), quantized.matrix(), x.data(), y.data(), gated.data(), pool);
        attention({x.data(), cache.data(), cache.data(), 9 * 16, 8, 1, 4, 2, 16, 0.25f}, attended.data(), pool);
        attention({x.data(), longCache.data(), longCache.data(), 300 * 16, 299, 1, 4, 2, 16, 0.25f}, attended.data(),
                  pool);
        rmsNorm(x.data(), x.data(), 1, 256, 1e-6f, gate.data(), pool);
        siluMultiply(gate.data(), up.data(), 512, pool);
        addScaled(gate.data(), up.data(), 512, 0.5f, pool);
    };
    for (int warm = 0; warm < 3; ++warm) step();
    const long before = allocations.load();
    for (int round = 0; round < 20; ++round) step();
    EXPECT_EQ(allocations.load() - before, 0);
}

}  // namespace
}  // namespace lm::kernels
