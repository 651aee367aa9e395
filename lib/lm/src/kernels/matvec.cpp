// Matrix-vector products for decoding one token. Weight bytes stream from
// memory once per call; everything else stays in cache, so the loops keep
// the work per weight byte small: quantized codes are converted and
// multiplied with x directly, and the group's scale is applied once per
// group (sum(scale * q + bias) * x = scale * dot(q, x) + bias * sum(x)).

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "kernels/matvec.cpp"
#include "kernels/highway_targets.h"
#include "hwy/foreach_target.h"  // IWYU pragma: keep
#include "hwy/highway.h"

#include <algorithm>
#include <variant>
#include <vector>

#include "kernels/float_types.h"
#include "kernels/weights-inl.h"
#include "kernels/vector_kernels.h"

HWY_BEFORE_NAMESPACE();
namespace lm::kernels::HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

constexpr std::int64_t kRowBlock = 4;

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

template <typename T>
void denseMatVec(const Matrix& w, const T* weights, const float* x, float* y, ThreadPool& pool) {
    const std::int64_t cols = w.cols;
    pool.parallelFor((w.rows + kRowBlock - 1) / kRowBlock, [&](std::int64_t begin, std::int64_t end) {
        std::int64_t row = begin * kRowBlock;
        const std::int64_t rowEnd = std::min(end * kRowBlock, w.rows);
        for (; row + kRowBlock <= rowEnd; row += kRowBlock) {
            denseBlock<kRowBlock>(weights + row * cols, cols, x, y + row);
        }
        for (; row < rowEnd; ++row) denseBlock<1>(weights + row * cols, cols, x, y + row);
    });
}

template <typename T>
HWY_INLINE void convertRow(const T* source, std::int64_t count, float* out) {
    const DF d;
    const auto lanes = static_cast<std::int64_t>(hn::Lanes(d));
    std::int64_t i = 0;
    for (; i + lanes <= count; i += lanes) hn::StoreU(loadWeights(d, source + i), d, out + i);
    for (; i < count; ++i) out[i] = scalarWeight(source + i);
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

// x as the quantized kernels read it, prepared once per call.
struct PreparedInput {
    const float* values;      // x, or for 4 bits x reordered to match the unpacked codes
    const float* groupSums;   // sum of x over each group
};

// Dot products of kRows rows of codes with x, group by group.
// The groups' scales are converted to float for the whole block first, and
// the bias terms are one dot product per row with the group sums of x: the
// loop over groups then costs one broadcast per group and row.
template <int kBits, int kRows, typename ScaleT>
HWY_INLINE void quantizedBlock(const QuantizedWeights& q, std::int64_t cols, const PreparedInput& in,
                               std::int64_t row, float* scaleBuffer, float* y) {
    const DF d;
    const hn::RebindToSigned<DF> di;
    const hn::Rebind<std::uint8_t, DF> du8;
    const auto lanes = static_cast<std::int64_t>(hn::Lanes(d));
    const std::int64_t groupSize = q.groupSize;
    const std::int64_t groups = cols / groupSize;
    const std::int64_t rowBytes = cols * kBits / 8;
    const auto* codes = reinterpret_cast<const std::uint8_t*>(q.codes) + row * rowBytes;

    const auto* scales = static_cast<const ScaleT*>(q.scales) + row * groups;
    const auto* biases = static_cast<const ScaleT*>(q.biases) + row * groups;
    V total[kRows];
    float biasTerm[kRows];
#pragma GCC unroll 16
    for (int r = 0; r < kRows; ++r) {
        total[r] = hn::Zero(d);
        biasTerm[r] = dotRow(biases + r * groups, in.groupSums, groups);
        convertRow(scales + r * groups, groups, scaleBuffer + r * groups);
    }
    for (std::int64_t g = 0; g < groups; ++g) {
        const float* xg = in.values + g * groupSize;
        V part0[kRows];
        V part1[kRows];
#pragma GCC unroll 16
        for (int r = 0; r < kRows; ++r) part0[r] = part1[r] = hn::Zero(d);
        for (std::int64_t i = 0; i < groupSize; i += 2 * lanes) {
            const V x0 = hn::LoadU(d, xg + i);
            const V x1 = hn::LoadU(d, xg + i + lanes);
#pragma GCC unroll 16
            for (int r = 0; r < kRows; ++r) {
                const std::uint8_t* rowCodes = codes + r * rowBytes;
                if constexpr (kBits == 8) {
                    const auto q0 = hn::PromoteTo(di, hn::LoadU(du8, rowCodes + g * groupSize + i));
                    const auto q1 = hn::PromoteTo(di, hn::LoadU(du8, rowCodes + g * groupSize + i + lanes));
                    part0[r] = hn::MulAdd(hn::ConvertTo(d, q0), x0, part0[r]);
                    part1[r] = hn::MulAdd(hn::ConvertTo(d, q1), x1, part1[r]);
                } else {
                    // One byte holds an even code (low nibble) and the next odd one.
                    const auto bytes = hn::PromoteTo(di, hn::LoadU(du8, rowCodes + (g * groupSize + i) / 2));
                    const auto even = hn::And(bytes, hn::Set(di, 0xF));
                    const auto odd = hn::ShiftRight<4>(bytes);
                    part0[r] = hn::MulAdd(hn::ConvertTo(d, even), x0, part0[r]);
                    part1[r] = hn::MulAdd(hn::ConvertTo(d, odd), x1, part1[r]);
                }
            }
        }
#pragma GCC unroll 16
        for (int r = 0; r < kRows; ++r) {
            total[r] = hn::MulAdd(hn::Set(d, scaleBuffer[r * groups + g]), hn::Add(part0[r], part1[r]), total[r]);
        }
    }
#pragma GCC unroll 16
    for (int r = 0; r < kRows; ++r) y[row + r] = hn::GetLane(hn::SumOfLanes(d, total[r])) + biasTerm[r];
}

template <int kBits, typename ScaleT>
void quantizedMatVec(const Matrix& w, const float* x, float* y, ThreadPool& pool) {
    const auto& q = std::get<QuantizedWeights>(w.weights);
    const DF d;
    const auto lanes = static_cast<std::int64_t>(hn::Lanes(d));
    const std::int64_t groups = w.cols / q.groupSize;

    // Grown once and kept: decoding calls this hundreds of times per token.
    thread_local std::vector<float> reordered;
    thread_local std::vector<float> groupSums;
    if (static_cast<std::int64_t>(groupSums.size()) < groups) groupSums.resize(groups);
    for (std::int64_t g = 0; g < groups; ++g) {
        V sum = hn::Zero(d);
        for (std::int64_t i = 0; i < q.groupSize; i += lanes) sum = hn::Add(sum, hn::LoadU(d, x + g * q.groupSize + i));
        groupSums[g] = hn::GetLane(hn::SumOfLanes(d, sum));
    }
    PreparedInput in{x, groupSums.data()};
    if constexpr (kBits == 4) {
        // Each block of 2 * lanes values: the even ones, then the odd ones.
        if (static_cast<std::int64_t>(reordered.size()) < w.cols) reordered.resize(w.cols);
        for (std::int64_t block = 0; block < w.cols; block += 2 * lanes) {
            for (std::int64_t k = 0; k < lanes; ++k) {
                reordered[block + k] = x[block + 2 * k];
                reordered[block + lanes + k] = x[block + 2 * k + 1];
            }
        }
        in.values = reordered.data();
    }
    pool.parallelFor((w.rows + kRowBlock - 1) / kRowBlock, [&](std::int64_t begin, std::int64_t end) {
        thread_local std::vector<float> scaleBuffer;
        if (static_cast<std::int64_t>(scaleBuffer.size()) < kRowBlock * groups) scaleBuffer.resize(kRowBlock * groups);
        std::int64_t row = begin * kRowBlock;
        const std::int64_t rowEnd = std::min(end * kRowBlock, w.rows);
        for (; row + kRowBlock <= rowEnd; row += kRowBlock) {
            quantizedBlock<kBits, kRowBlock, ScaleT>(q, w.cols, in, row, scaleBuffer.data(), y);
        }
        for (; row < rowEnd; ++row) quantizedBlock<kBits, 1, ScaleT>(q, w.cols, in, row, scaleBuffer.data(), y);
    });
}

template <int kBits>
void quantizedMatVecOfBits(FloatType scaleType, const Matrix& w, const float* x, float* y, ThreadPool& pool) {
    switch (scaleType) {
    case FloatType::f32:
        return quantizedMatVec<kBits, float>(w, x, y, pool);
    case FloatType::f16:
        return quantizedMatVec<kBits, hwy::float16_t>(w, x, y, pool);
    case FloatType::bf16:
        return quantizedMatVec<kBits, hwy::bfloat16_t>(w, x, y, pool);
    }
}

void MatVec(const Matrix& w, const float* x, float* y, ThreadPool& pool) {
    if (const auto* dense = std::get_if<DenseWeights>(&w.weights)) {
        switch (dense->type) {
        case FloatType::f32:
            return denseMatVec(w, static_cast<const float*>(dense->data), x, y, pool);
        case FloatType::f16:
            return denseMatVec(w, static_cast<const hwy::float16_t*>(dense->data), x, y, pool);
        case FloatType::bf16:
            return denseMatVec(w, static_cast<const hwy::bfloat16_t*>(dense->data), x, y, pool);
        }
        return;
    }
    const auto& q = std::get<QuantizedWeights>(w.weights);
    if (q.bits == 8) return quantizedMatVecOfBits<8>(q.scaleType, w, x, y, pool);
    quantizedMatVecOfBits<4>(q.scaleType, w, x, y, pool);
}

}  // namespace lm::kernels::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace lm::kernels {

HWY_EXPORT(MatVec);

bool hasVectorMatVec(const Matrix& w) {
    const auto* q = std::get_if<QuantizedWeights>(&w.weights);
    return q == nullptr || q->bits == 4 || q->bits == 8;
}

void vectorMatVec(const Matrix& w, const float* x, float* y, ThreadPool& pool) {
    HWY_DYNAMIC_DISPATCH(MatVec)(w, x, y, pool);
}

}  // namespace lm::kernels
#endif
