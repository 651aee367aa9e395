#pragma once
// Compute kernels of the runtime: matrix-vector and matrix-matrix products
// over dense or MLX-quantized weights, and the thread pool they run on.
// Weights are used in place (they usually point into a memory-mapped file).

#include <cstdint>
#include <functional>
#include <variant>

namespace lm::kernels {

enum class FloatType { f32, f16, bf16 };

struct DenseWeights {
    const void* data;   // rows x cols, row-major, of `type`
    FloatType type;
};

// MLX affine quantization: each row holds cols/groupSize groups; a weight is
// scale * code + bias with the group's scale and bias. Codes are unsigned,
// `bits` wide, packed little-endian into uint32 words along the row.
struct QuantizedWeights {
    const std::uint32_t* codes;  // rows x (cols * bits / 32)
    const void* scales;          // rows x (cols / groupSize), of `scaleType`
    const void* biases;          // rows x (cols / groupSize), of `scaleType`
    FloatType scaleType;
    int bits;                    // 4 or 8 (and any other width MLX writes that divides 32)
    int groupSize;               // 32, 64 or 128
};

struct Matrix {
    std::int64_t rows = 0;
    std::int64_t cols = 0;
    std::variant<DenseWeights, QuantizedWeights> weights;
};

// Number of cores this process may run on: CPU affinity and cgroup quota,
// not the machine's count.
int availableCores();

// A fixed set of worker threads. parallelFor splits [0, count) into
// contiguous ranges and returns when every range is done.
class ThreadPool {
public:
    explicit ThreadPool(int threads = availableCores());
    ~ThreadPool();
    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;

    int size() const;
    void parallelFor(std::int64_t count,
                     const std::function<void(std::int64_t begin, std::int64_t end)>& body);

private:
    struct Impl;
    Impl* impl_;
};

// y[rows] = W x, x has cols floats.
void matVec(const Matrix& w, const float* x, float* y, ThreadPool& pool);

// Y = X W^T: X is n x cols (row-major), Y is n x rows (row-major).
void matMul(const Matrix& w, const float* x, std::int64_t n, float* y, ThreadPool& pool);

// Row `row` of W as floats (embedding lookup).
void dequantizeRow(const Matrix& w, std::int64_t row, float* out);

}  // namespace lm::kernels
