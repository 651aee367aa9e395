#pragma once
// Compute kernels of the runtime: matrix-vector and matrix-matrix products
// over dense or MLX-quantized weights, and the thread pool they run on.
// Weights are used in place (they usually point into a memory-mapped file).

#include <cstdint>
#include <type_traits>
#include <span>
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

// A borrowed reference to a callable taking (begin, end): handing a lambda
// with captures to the pool allocates nothing, which std::function would.
// The callable must outlive the call it is passed to.
class RangeFunction {
public:
    template <typename F>
        requires(!std::is_same_v<std::decay_t<F>, RangeFunction>)
    RangeFunction(const F& callable)  // implicit, so a lambda can be passed directly
        : callable_(&callable), call_([](const void* c, std::int64_t begin, std::int64_t end) {
              (*static_cast<const F*>(c))(begin, end);
          }) {}

    void operator()(std::int64_t begin, std::int64_t end) const { call_(callable_, begin, end); }

private:
    const void* callable_;
    void (*call_)(const void*, std::int64_t, std::int64_t);
};

// A fixed set of worker threads. parallelFor splits [0, count) into
// contiguous ranges and returns when every range is done.
class ThreadPool {
public:
    explicit ThreadPool(int threads = availableCores());
    ~ThreadPool();
    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;

    int size() const;
    void parallelFor(std::int64_t count, RangeFunction body);

private:
    struct Impl;
    Impl* impl_;
};

// y[rows] = W x, x has cols floats. For 4- and 8-bit codes in groups of 32,
// 64 or 128, x is rounded per weight group to 16-bit integers first: with
// m = max |x| over the group, to multiples of the step m / 32767, so each
// element moves by half a step at most (groups with m below FLT_MIN count as
// zero). The biases see x unrounded.
void matVec(const Matrix& w, const float* x, float* y, ThreadPool& pool);

// outputs[i] = matrices[i] x for matrices of the same column count that
// share one input (the query, key and value projections; gate and up), as
// one job on the pool: its threads start and finish once, not per matrix.
void matVecShared(std::span<const Matrix* const> matrices, const float* x, std::span<float* const> outputs,
                  ThreadPool& pool);

// The gated projections of a feed-forward block: upOut = W_up x and
// gateOut = silu(W_gate x) * upOut, as siluMultiply gives it. One job on the
// pool, in which the thread that computes a row of both matrices also
// activates it, rather than the caller activating every row afterwards.
void matVecGated(const Matrix& gate, const Matrix& up, const float* x, float* gateOut, float* upOut,
                 ThreadPool& pool);

// Y = X W^T: X is n x cols (row-major), Y is n x rows (row-major). Up to
// matVecRowLimit(w) rows, each row of X is taken as matVec takes x (rounded
// for 4- and 8-bit codes), W still read once; more rows run as a tiled
// product with X as it is.
void matMul(const Matrix& w, const float* x, std::int64_t n, float* y, ThreadPool& pool);
std::int64_t matVecRowLimit(const Matrix& w);

// Causal attention over a cache of keys and values for `count` new
// positions that follow `start` cached ones: the query at new position t
// attends to positions [0, start + t]. Query head h reads key/value head
// h / (heads / kvHeads) (grouped-query attention). The cache holds each
// key/value head's positions together, headStride floats apart, so that a
// head's keys and values are each one sequential read.
struct AttentionInput {
    const float* queries;  // count x heads x headDim
    const float* keys;     // kvHeads x positions x headDim, head k from k * headStride
    const float* values;   // same layout as keys
    std::int64_t headStride = 0;  // at least (start + count) * headDim
    std::int64_t start = 0;
    std::int64_t count = 0;
    int heads = 0;
    int kvHeads = 0;
    int headDim = 0;
    float scale = 1.0f;  // multiplies every query-key dot product
};

// out: count x heads x headDim; it may be the queries themselves.
void attention(const AttentionInput& input, float* out, ThreadPool& pool);

// Each of `rows` rows of `size` values divided by its root mean square
// (with `epsilon` added to the mean square) and multiplied by `weight`.
// `in` and `out` may be the same buffer.
void rmsNorm(const float* in, const float* weight, std::int64_t rows, std::int64_t size, float epsilon, float* out,
             ThreadPool& pool);

// Rotary position embedding, in place: in each of `headCount` heads of
// 2 * pairs values, the pair (i, i + pairs) turned by the angle whose cosine
// and sine are cosines[i] and sines[i].
void rotatePairs(float* heads, int headCount, int pairs, const float* cosines, const float* sines);

// gate[i] = silu(gate[i]) * up[i], the gated activation of the feed-forward
// block.
void siluMultiply(float* gate, const float* up, std::int64_t count, ThreadPool& pool);

// target[i] += scale * values[i] (residual connections).
void addScaled(float* target, const float* values, std::int64_t count, float scale, ThreadPool& pool);

// Row `row` of W as floats (embedding lookup).
void dequantizeRow(const Matrix& w, std::int64_t row, float* out);

}  // namespace lm::kernels
