// Matrix-vector products for decoding one token. Weight bytes stream from
// memory once per call; everything else stays in cache, so the loops keep
// the work per weight byte small: quantized codes are multiplied with x
// rounded to 16-bit integers, and the group's scale is applied once per
// group (sum(scale * q + bias) * x = scale * dot(q, x) + bias * sum(x)).

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "kernels/matvec.cpp"
#include "kernels/highway_targets.h"
#include "hwy/foreach_target.h"  // IWYU pragma: keep
#include "hwy/highway.h"

#include <algorithm>
#include <span>
#include <variant>
#include <vector>

#include "hwy/cache_control.h"
#include "kernels/float_types.h"
#include "kernels/quantized_input-inl.h"
#include "kernels/weights-inl.h"
#include "kernels/vector_kernels.h"

HWY_BEFORE_NAMESPACE();
namespace lm::kernels::HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

constexpr std::int64_t kRowBlock = 4;

// Quantized rows are read eight at a time (each rounded input vector serves
// eight rows), and each row's bytes are requested this far ahead of use: a
// row is a short stream (one or two pages) that the hardware prefetchers
// pick up late.
constexpr std::int64_t kQuantizedRowBlock = 8;
constexpr std::int64_t kPrefetchDistance = 1024;

template <int kRows, typename T>
HWY_INLINE void denseBlock(const T* w, std::int64_t cols, const float* x, float* y) {
    const DF d;
    const auto lanes = static_cast<std::int64_t>(hn::Lanes(d));
    V sum0[kRows];
    V sum1[kRows];
#pragma GCC unroll 16
    for (int r = 0; r < kRows; ++r) sum0[r] = sum1[r] = hn::Zero(d);
    std::int64_t c = 0;
    for (; c + 2 * lanes <= cols; c += 2 * lanes) {
        const V x0 = hn::LoadU(d, x + c);
        const V x1 = hn::LoadU(d, x + c + lanes);
#pragma GCC unroll 16
        for (int r = 0; r < kRows; ++r) {
            sum0[r] = hn::MulAdd(loadWeights(d, w + r * cols + c), x0, sum0[r]);
            sum1[r] = hn::MulAdd(loadWeights(d, w + r * cols + c + lanes), x1, sum1[r]);
        }
    }
    for (; c + lanes <= cols; c += lanes) {
        const V x0 = hn::LoadU(d, x + c);
#pragma GCC unroll 16
        for (int r = 0; r < kRows; ++r) sum0[r] = hn::MulAdd(loadWeights(d, w + r * cols + c), x0, sum0[r]);
    }
#pragma GCC unroll 16
    for (int r = 0; r < kRows; ++r) {
        float total = hn::GetLane(hn::SumOfLanes(d, hn::Add(sum0[r], sum1[r])));
        for (std::int64_t tail = c; tail < cols; ++tail) total += scalarWeight(w + r * cols + tail) * x[tail];
        y[r] = total;
    }
}

// One matrix's share of a matrix-vector job: its rows in blocks that any
// thread may run in any order. Plain data and a function pointer, so that
// preparing a job allocates nothing.
struct RowBlocks {
    std::int64_t count = 0;
    void (*run)(const RowBlocks& job, std::int64_t begin, std::int64_t end) = nullptr;  // blocks [begin, end)
    const Matrix* w = nullptr;
    const float* x = nullptr;
    float* y = nullptr;
    QuantizedInput in{};  // x rounded, for quantized weights
};

template <typename T>
void runDenseBlocks(const RowBlocks& job, std::int64_t begin, std::int64_t end) {
    const std::int64_t cols = job.w->cols;
    const auto* weights = static_cast<const T*>(std::get<DenseWeights>(job.w->weights).data);
    std::int64_t row = begin * kRowBlock;
    const std::int64_t rowEnd = std::min(end * kRowBlock, job.w->rows);
    for (; row + kRowBlock <= rowEnd; row += kRowBlock) {
        denseBlock<kRowBlock>(weights + row * cols, cols, job.x, job.y + row);
    }
    for (; row < rowEnd; ++row) denseBlock<1>(weights + row * cols, cols, job.x, job.y + row);
}

template <typename T>
RowBlocks denseRowBlocks(const Matrix& w, const float* x, float* y) {
    return {(w.rows + kRowBlock - 1) / kRowBlock, &runDenseBlocks<T>, &w, x, y};
}

template <typename T>
HWY_INLINE float dotRow(const T* row, const float* values, std::int64_t count) {
    const DF d;
    const auto lanes = static_cast<std::int64_t>(hn::Lanes(d));
    V sum = hn::Zero(d);
    std::int64_t i = 0;
    for (; i + lanes <= count; i += lanes) sum = hn::MulAdd(loadWeights(d, row + i), hn::LoadU(d, values + i), sum);
    float total = hn::GetLane(hn::SumOfLanes(d, sum));
    for (; i < count; ++i) total += scalarWeight(row + i) * values[i];
    return total;
}

// out[g] = scales[g] * inputScales[g]: what one group's integer dot product is worth.
template <typename T>
HWY_INLINE void groupScalesOfRow(const T* scales, const float* inputScales, std::int64_t groups, float* out) {
    const DF d;
    const auto lanes = static_cast<std::int64_t>(hn::Lanes(d));
    std::int64_t g = 0;
    for (; g + lanes <= groups; g += lanes) {
        hn::StoreU(hn::Mul(loadWeights(d, scales + g), hn::LoadU(d, inputScales + g)), d, out + g);
    }
    for (; g < groups; ++g) out[g] = scalarWeight(scales + g) * inputScales[g];
}

// 16-bit lanes as the quantized kernels use them: the widest vectors whose
// step (one vector of 8-bit codes, or two of 4-bit ones) stays in one group.
template <int kBits, int kGroupSize>
using CodeTag = hn::CappedTag<std::int16_t, kBits == 8 ? kGroupSize : kGroupSize / 2>;

// Dot products of kRows rows of codes with the rounded input, group by
// group: within a group the codes (zero-extended to 16 bits) and the inputs
// are multiplied and summed in 32-bit integers, which stay exact (at most
// 128 * 255 * 32767 < 2^31); each group's sum then becomes float once. The
// biases need no codes: per row one dot product with the groups' input sums.
template <int kBits, int kGroupSize, int kRows, typename ScaleT>
HWY_INLINE void quantizedBlock(const QuantizedWeights& q, std::int64_t rows, std::int64_t cols,
                               const QuantizedInput& in, std::int64_t row, float* groupScales, float* y) {
    const CodeTag<kBits, kGroupSize> d16;
    const hn::Repartition<std::int32_t, decltype(d16)> d32;
    const hn::Repartition<float, decltype(d16)> df;
    const hn::Rebind<std::uint8_t, decltype(d16)> du8;
    using VI = hn::Vec<decltype(d32)>;
    using VF = hn::Vec<decltype(df)>;
    const auto lanes = static_cast<std::int64_t>(hn::Lanes(d16));
    constexpr std::int64_t kGroupBytes = kGroupSize * kBits / 8;
    const std::int64_t groups = cols / kGroupSize;
    const std::int64_t rowBytes = cols * kBits / 8;
    const auto* codes = reinterpret_cast<const std::uint8_t*>(q.codes) + row * rowBytes;
    const auto* scales = static_cast<const ScaleT*>(q.scales) + row * groups;
    const auto* biases = static_cast<const ScaleT*>(q.biases) + row * groups;

    VF total[kRows];
    float biasTerm[kRows];
#pragma GCC unroll 16
    for (int r = 0; r < kRows; ++r) {
        total[r] = hn::Zero(df);
        biasTerm[r] = dotRow(biases + r * groups, in.sums, groups);
        groupScalesOfRow(scales + r * groups, in.scales, groups, groupScales + r * groups);
    }
    const auto lowNibble = hn::Set(d16, 0xF);
    // Past its end, a row's prefetches continue in the same row of the next
    // block (the last block fetches itself again).
    const std::uint8_t* const block = codes;
    const std::uint8_t* const next = row + 2 * kRows <= rows ? block + kRows * rowBytes : block;
    const std::int16_t* xg = in.values;
    for (std::int64_t g = 0; g < groups; ++g, xg += kGroupSize, codes += kGroupBytes) {
        VI sum0[kRows];
        VI sum1[kRows];
        const std::int64_t ahead = std::min((g + 1) * kGroupBytes + kPrefetchDistance, 2 * rowBytes - kGroupBytes);
        const std::uint8_t* const fetch = ahead < rowBytes ? block + ahead : next + (ahead - rowBytes);
        const bool newLine = kGroupBytes >= 64 || (g * kGroupBytes) % 64 == 0;
#pragma GCC unroll 16
        for (int r = 0; r < kRows; ++r) {
            sum0[r] = sum1[r] = hn::Zero(d32);
            if (newLine) {
                for (std::int64_t line = 0; line < kGroupBytes; line += 64) hwy::Prefetch(fetch + r * rowBytes + line);
            }
        }
        if constexpr (kBits == 8) {
#pragma GCC unroll 8
            for (std::int64_t i = 0; i < kGroupSize; i += lanes) {
                const auto xv = hn::LoadU(d16, xg + i);
#pragma GCC unroll 16
                for (int r = 0; r < kRows; ++r) {
                    const auto q16 = hn::PromoteTo(d16, hn::LoadU(du8, codes + r * rowBytes + i));
                    sum0[r] = hn::ReorderWidenMulAccumulate(d32, q16, xv, sum0[r], sum1[r]);
                }
            }
        } else {
            // One byte holds an even code (low nibble) and the next odd one.
#pragma GCC unroll 8
            for (std::int64_t i = 0; i < kGroupSize; i += 2 * lanes) {
                const auto xEven = hn::LoadU(d16, xg + i);
                const auto xOdd = hn::LoadU(d16, xg + i + lanes);
#pragma GCC unroll 16
                for (int r = 0; r < kRows; ++r) {
                    const auto bytes = hn::PromoteTo(d16, hn::LoadU(du8, codes + r * rowBytes + i / 2));
                    sum0[r] = hn::ReorderWidenMulAccumulate(d32, hn::And(bytes, lowNibble), xEven, sum0[r], sum1[r]);
                    sum0[r] = hn::ReorderWidenMulAccumulate(d32, hn::ShiftRight<4>(bytes), xOdd, sum0[r], sum1[r]);
                }
            }
        }
#pragma GCC unroll 16
        for (int r = 0; r < kRows; ++r) {
            const VF dot = hn::ConvertTo(df, hn::RearrangeToOddPlusEven(sum0[r], sum1[r]));
            total[r] = hn::MulAdd(dot, hn::Set(df, groupScales[r * groups + g]), total[r]);
        }
    }
#pragma GCC unroll 16
    for (int r = 0; r < kRows; ++r) y[row + r] = hn::GetLane(hn::SumOfLanes(df, total[r])) + biasTerm[r];
}

template <int kBits, int kGroupSize, typename ScaleT>
void runQuantizedBlocks(const RowBlocks& job, std::int64_t begin, std::int64_t end) {
    constexpr std::int64_t kBlock = kQuantizedRowBlock;
    const QuantizedWeights& q = std::get<QuantizedWeights>(job.w->weights);
    const std::int64_t rows = job.w->rows;
    const std::int64_t cols = job.w->cols;
    thread_local std::vector<float> groupScales;
    const std::int64_t groups = cols / kGroupSize;
    if (static_cast<std::int64_t>(groupScales.size()) < kBlock * groups) groupScales.resize(kBlock * groups);
    std::int64_t row = begin * kBlock;
    const std::int64_t rowEnd = std::min(end * kBlock, rows);
    for (; row + kBlock <= rowEnd; row += kBlock) {
        quantizedBlock<kBits, kGroupSize, kBlock, ScaleT>(q, rows, cols, job.in, row, groupScales.data(), job.y);
    }
    for (; row < rowEnd; ++row) {
        quantizedBlock<kBits, kGroupSize, 1, ScaleT>(q, rows, cols, job.in, row, groupScales.data(), job.y);
    }
}

template <int kBits, int kGroupSize, typename ScaleT>
RowBlocks quantizedRowBlocks(const Matrix& w, const float* x, float* y, QuantizedInputBuffers& buffers) {
    const auto lanes = static_cast<std::int64_t>(hn::Lanes(CodeTag<kBits, kGroupSize>()));
    const QuantizedInput in = quantizeInput<kBits>(x, w.cols, kGroupSize, lanes, buffers);
    return {(w.rows + kQuantizedRowBlock - 1) / kQuantizedRowBlock, &runQuantizedBlocks<kBits, kGroupSize, ScaleT>,
            &w, x, y, in};
}

template <int kBits, typename ScaleT>
RowBlocks quantizedRowBlocksOfGroup(const Matrix& w, const float* x, float* y, QuantizedInputBuffers& buffers) {
    switch (std::get<QuantizedWeights>(w.weights).groupSize) {
    case 32:
        return quantizedRowBlocks<kBits, 32, ScaleT>(w, x, y, buffers);
    case 64:
        return quantizedRowBlocks<kBits, 64, ScaleT>(w, x, y, buffers);
    default:
        return quantizedRowBlocks<kBits, 128, ScaleT>(w, x, y, buffers);
    }
}

template <int kBits>
RowBlocks quantizedRowBlocksOfBits(const Matrix& w, const float* x, float* y, QuantizedInputBuffers& buffers) {
    switch (std::get<QuantizedWeights>(w.weights).scaleType) {
    case FloatType::f32:
        return quantizedRowBlocksOfGroup<kBits, float>(w, x, y, buffers);
    case FloatType::f16:
        return quantizedRowBlocksOfGroup<kBits, hwy::float16_t>(w, x, y, buffers);
    case FloatType::bf16:
        break;
    }
    return quantizedRowBlocksOfGroup<kBits, hwy::bfloat16_t>(w, x, y, buffers);
}

// Prepares y = W x (for quantized weights, rounds x into `buffers`).
RowBlocks rowBlocksOf(const Matrix& w, const float* x, float* y, QuantizedInputBuffers& buffers) {
    if (const auto* dense = std::get_if<DenseWeights>(&w.weights)) {
        switch (dense->type) {
        case FloatType::f32:
            return denseRowBlocks<float>(w, x, y);
        case FloatType::f16:
            return denseRowBlocks<hwy::float16_t>(w, x, y);
        case FloatType::bf16:
            break;
        }
        return denseRowBlocks<hwy::bfloat16_t>(w, x, y);
    }
    if (std::get<QuantizedWeights>(w.weights).bits == 8) return quantizedRowBlocksOfBits<8>(w, x, y, buffers);
    return quantizedRowBlocksOfBits<4>(w, x, y, buffers);
}

void MatVec(const Matrix& w, const float* x, float* y, ThreadPool& pool) {
    // Grown once and kept: decoding calls this hundreds of times per token.
    thread_local QuantizedInputBuffers buffers;
    const RowBlocks blocks = rowBlocksOf(w, x, y, buffers);
    pool.parallelFor(blocks.count, [&blocks](std::int64_t begin, std::int64_t end) { blocks.run(blocks, begin, end); });
}

void MatVecShared(std::span<const Matrix* const> matrices, const float* x, std::span<float* const> outputs,
                  ThreadPool& pool) {
    thread_local std::vector<QuantizedInputBuffers> buffers;
    thread_local std::vector<RowBlocks> callerJobs;
    // A lambda does not capture a thread_local: the workers get this
    // thread's jobs through a reference.
    std::vector<RowBlocks>& jobs = callerJobs;
    if (buffers.size() < matrices.size()) buffers.resize(matrices.size());
    jobs.clear();
    std::int64_t total = 0;
    for (std::size_t i = 0; i < matrices.size(); ++i) {
        jobs.push_back(rowBlocksOf(*matrices[i], x, outputs[i], buffers[i]));
        total += jobs.back().count;
    }
    // The matrices' blocks one after another, cut into ranges as one call.
    pool.parallelFor(total, [&](std::int64_t begin, std::int64_t end) {
        std::int64_t first = 0;
        for (const RowBlocks& job : jobs) {
            const std::int64_t from = std::max(begin, first);
            const std::int64_t to = std::min(end, first + job.count);
            if (from < to) job.run(job, from - first, to - first);
            first += job.count;
        }
    });
}

}  // namespace lm::kernels::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace lm::kernels {

HWY_EXPORT(MatVec);
HWY_EXPORT(MatVecShared);

bool hasVectorMatVec(const Matrix& w) {
    const auto* q = std::get_if<QuantizedWeights>(&w.weights);
    if (q == nullptr) return true;
    const bool mlxGroup = q->groupSize == 32 || q->groupSize == 64 || q->groupSize == 128;
    return (q->bits == 4 || q->bits == 8) && mlxGroup;
}

void vectorMatVec(const Matrix& w, const float* x, float* y, ThreadPool& pool) {
    HWY_DYNAMIC_DISPATCH(MatVec)(w, x, y, pool);
}

void vectorMatVecShared(std::span<const Matrix* const> matrices, const float* x, std::span<float* const> outputs,
                        ThreadPool& pool) {
    HWY_DYNAMIC_DISPATCH(MatVecShared)(matrices, x, outputs, pool);
}

}  // namespace lm::kernels
#endif
