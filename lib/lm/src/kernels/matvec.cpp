// Matrix-vector products for decoding one token, and for prompt steps of a
// few tokens (one vector each). Weight bytes stream from memory once per
// call; everything else stays in cache, so the loops keep the work per
// weight byte small: quantized codes are multiplied with x rounded to 16-bit
// integers, and the group's scale is applied once per group
// (sum(scale * q + bias) * x = scale * dot(q, x) + bias * sum(x)).

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "kernels/matvec.cpp"
#include "kernels/highway_targets.h"
#include "hwy/foreach_target.h"  // IWYU pragma: keep
#include "hwy/highway.h"

#include <algorithm>
#include <cstdint>
#include <span>
#include <type_traits>
#include <variant>
#include <vector>

#if HWY_TARGET == HWY_AVX3_DL
#include <immintrin.h>
#endif
#include "kernels/float_types.h"
#include "kernels/quantized_input-inl.h"
#include "kernels/weights-inl.h"
#include "kernels/vector_kernels.h"

HWY_BEFORE_NAMESPACE();
#if HWY_TARGET == HWY_AVX3_DL
// Highway's target string names the 256-bit VNNI only and leaves out GFNI;
// every CPU of this target (Ice Lake and later, Zen 4 and later) has both.
#pragma GCC target("avx512vnni,gfni")
#endif
namespace lm::kernels::HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

// Rows are read in blocks spread across the matrix: block b holds rows b,
// b + S, b + 2S, ... (S = rows / block size), and each row past the last
// whole stride is a block of its own. A range of blocks then reads one
// sequential stream per row of a block, which the prefetchers follow; rows
// next to each other in a block jump at every block instead. Block sizes as
// measured best: dense rows four at a time; in prompt steps and on targets
// without byte dot products, 8-bit rows three at a time (decoding: below)
// and 4-bit rows two at a time (each rounded input vector serves the block's
// rows; with two threads on Zen 5 and codes requested into L1, 8-bit rows
// drew some 5 % more from memory with three streams per thread than with
// two, 4-bit gained nothing, and four streams drew less for both).
constexpr std::int64_t kDenseRowBlock = 4;
template <int kBits>
constexpr int kQuantizedRowBlock = kBits == 8 ? 3 : 2;
// With byte dot products a 4-bit row costs fewer instructions per line;
// there, one core drew about 20 % more from memory with three rows per block
// than with two, and less with four.
constexpr int kByteDotRowBlock = 3;
// Decoding reads 4-bit rows of kLongRowCols codes and more (a down
// projection's) four at a time: their rounded input, 16 KB and more, is
// then read once per four rows' lines of codes rather than three. With two
// threads such rows drew 6-9 % more from memory this way, while rows of
// 4096 drew 7-10 % less.
constexpr int kLongRowBlock = 4;
constexpr std::int64_t kLongRowCols = 8192;
// Decoding reads 8-bit rows four at a time, whatever their length. With two
// threads on Zen 4 and codes requested into L2, rows of 2048 drew some
// 49 GB/s against 45 with three rows per block, rows of 8192 45 against 42 (on
// Zen 5, before requests into L2, rows of 8192 had gained 2-5 %).
constexpr int kEightBitDecodeRowBlock = 4;

constexpr std::int64_t spreadBlockCount(std::int64_t rows, std::int64_t blockSize) {
    const std::int64_t stride = rows / blockSize;
    return stride + rows - blockSize * stride;
}

// Calls runBlock(rowsInBlock, firstRow, stride) for blocks [begin, end) of
// `rows` rows, rowsInBlock as a std::integral_constant.
template <int kBlockSize, typename RunBlock>
HWY_INLINE void forSpreadBlocks(std::int64_t rows, std::int64_t begin, std::int64_t end, const RunBlock& runBlock) {
    const std::int64_t stride = rows / kBlockSize;
    for (std::int64_t b = begin; b < std::min(end, stride); ++b) {
        runBlock(std::integral_constant<int, kBlockSize>(), b, stride);
    }
    for (std::int64_t b = std::max(begin, stride); b < end; ++b) {
        runBlock(std::integral_constant<int, 1>(), b - stride + kBlockSize * stride, 0);
    }
}

// A block reads one stream per row (see kDenseRowBlock). Each stream's
// weights (a quantized row's codes) are requested this many bytes ahead of
// use, and a quantized row's scales and biases this many rows ahead: the
// hardware prefetchers alone fall behind.
constexpr std::int64_t kPrefetchDistance = 2048;
constexpr std::int64_t kScalePrefetchRows = 2;

// Requests kBytes of each of kRows rows (dense weights or codes),
// kPrefetchDistance past byte `offset` of each.
template <int kRows, std::int64_t kBytes, typename T>
HWY_INLINE void requestRowsAhead(const T* const* rows, std::int64_t offset) {
#pragma GCC unroll 16
    for (int r = 0; r < kRows; ++r) {
        for (std::int64_t line = 0; line < kBytes; line += 64) {
            requestIntoL2(rows[r], offset + kPrefetchDistance + line);
        }
    }
}

// Rows row, row + stride, ... of w. Each row's weights are requested ahead
// as quantized codes are: with two threads on Zen 4, bf16 rows drew some
// 32 GB/s from memory without the requests and 40 with them.
template <int kRows, typename T>
HWY_INLINE void denseBlock(const T* w, std::int64_t cols, const float* x, std::int64_t row, std::int64_t stride,
                           float* y) {
    const DF d;
    const auto lanes = static_cast<std::int64_t>(hn::Lanes(d));
    const T* rows[kRows];
    V sum0[kRows];
    V sum1[kRows];
#pragma GCC unroll 16
    for (int r = 0; r < kRows; ++r) {
        rows[r] = w + (row + r * stride) * cols;
        sum0[r] = sum1[r] = hn::Zero(d);
    }
    constexpr std::int64_t kStepBytes = 2 * hn::MaxLanes(DF()) * sizeof(T);
    std::int64_t c = 0;
    for (; c + 2 * lanes <= cols; c += 2 * lanes) {
        requestRowsAhead<kRows, kStepBytes>(rows, c * static_cast<std::int64_t>(sizeof(T)));
        const V x0 = hn::LoadU(d, x + c);
        const V x1 = hn::LoadU(d, x + c + lanes);
#pragma GCC unroll 16
        for (int r = 0; r < kRows; ++r) {
            sum0[r] = hn::MulAdd(loadWeights(d, rows[r] + c), x0, sum0[r]);
            sum1[r] = hn::MulAdd(loadWeights(d, rows[r] + c + lanes), x1, sum1[r]);
        }
    }
    for (; c + lanes <= cols; c += lanes) {
        const V x0 = hn::LoadU(d, x + c);
#pragma GCC unroll 16
        for (int r = 0; r < kRows; ++r) sum0[r] = hn::MulAdd(loadWeights(d, rows[r] + c), x0, sum0[r]);
    }
#pragma GCC unroll 16
    for (int r = 0; r < kRows; ++r) {
        float total = hn::GetLane(hn::SumOfLanes(d, hn::Add(sum0[r], sum1[r])));
        for (std::int64_t tail = c; tail < cols; ++tail) total += scalarWeight(rows[r] + tail) * x[tail];
        y[row + r * stride] = total;
    }
}

// One matrix's share of a matrix-vector job: its rows in blocks that any
// thread may run in any order. Plain data and a function pointer, so that
// preparing a job allocates nothing. x may have several rows (`inputs`,
// cols apart); y then has as many, w.rows apart. A block multiplies its rows
// of W with each of them while those rows are still in the cache, so W is
// read from memory once whatever the number of inputs.
struct RowBlocks {
    std::int64_t count = 0;
    std::int64_t blockRows = 1;  // rows per block, spread as forSpreadBlocks spreads them
    void (*run)(const RowBlocks& job, std::int64_t begin, std::int64_t end) = nullptr;  // blocks [begin, end)
    const Matrix* w = nullptr;
    const float* x = nullptr;
    float* y = nullptr;
    std::int64_t inputs = 1;
    const QuantizedInput* rounded = nullptr;  // each row of x rounded, for quantized weights
};

// Calls run(first, end) for each run [first, end) of consecutive rows that
// blocks [begin, end) of a job hold: one per row of a whole block, and one
// for the blocks of a single row past the last whole stride.
template <typename Run>
HWY_INLINE void forRowRuns(const RowBlocks& job, std::int64_t begin, std::int64_t end, const Run& run) {
    const std::int64_t stride = job.w->rows / job.blockRows;
    if (begin < stride) {
        const std::int64_t last = std::min(end, stride);
        for (std::int64_t k = 0; k < job.blockRows; ++k) run(begin + k * stride, last + k * stride);
    }
    // Block b past the stride holds row b - stride + blockRows * stride.
    const std::int64_t leftover = (job.blockRows - 1) * stride;
    if (end > stride) run(std::max(begin, stride) + leftover, end + leftover);
}

// Calls block(i) for each input of a job. The first call stands outside the
// loop: decoding has a single input, and its block compiled without a loop
// around it ran a few percent faster.
template <typename Block>
HWY_INLINE void forEachInput(const RowBlocks& job, const Block& block) {
    block(0);
    for (std::int64_t i = 1; i < job.inputs; ++i) block(i);
}

template <typename T>
void runDenseBlocks(const RowBlocks& job, std::int64_t begin, std::int64_t end) {
    const std::int64_t cols = job.w->cols;
    const auto* weights = static_cast<const T*>(std::get<DenseWeights>(job.w->weights).data);
    forSpreadBlocks<kDenseRowBlock>(job.w->rows, begin, end, [&](auto rows, std::int64_t row, std::int64_t stride) {
        forEachInput(job, [&](std::int64_t i) {
            denseBlock<decltype(rows)::value>(weights, cols, job.x + i * cols, row, stride, job.y + i * job.w->rows);
        });
    });
}

template <typename T>
RowBlocks denseRowBlocks(const Matrix& w, const float* x, std::int64_t inputs, float* y) {
    return {spreadBlockCount(w.rows, kDenseRowBlock), kDenseRowBlock, &runDenseBlocks<T>, &w, x, y, inputs};
}

// Starts a row's total with its groups' biases times their input sums, so
// that one reduction at the end of the row sums both. The groups past the
// last whole vector take one vector too, padded with zeros (as the sums are).
template <class D, typename T>
HWY_INLINE hn::Vec<D> totalOfBiases(D d, const T* biases, const float* sums, std::int64_t groups) {
    const auto lanes = static_cast<std::int64_t>(hn::Lanes(d));
    auto total = hn::Zero(d);
    std::int64_t g = 0;
    for (; g + lanes <= groups; g += lanes) total = hn::MulAdd(loadWeights(d, biases + g), hn::LoadU(d, sums + g), total);
    if (g < groups) total = hn::MulAdd(loadFirstWeights(d, biases + g, groups - g), hn::LoadU(d, sums + g), total);
    return total;
}

// out[g] = scales[g] * inputScales[g]: what one group's integer dot product
// is worth. Writes whole vectors: up to a vector's worth of zeros past groups.
template <typename T>
HWY_INLINE void groupScalesOfRow(const T* scales, const float* inputScales, std::int64_t groups, float* out) {
    const DF d;
    const auto lanes = static_cast<std::int64_t>(hn::Lanes(d));
    std::int64_t g = 0;
    for (; g + lanes <= groups; g += lanes) {
        hn::StoreU(hn::Mul(loadWeights(d, scales + g), hn::LoadU(d, inputScales + g)), d, out + g);
    }
    if (g < groups) {
        hn::StoreU(hn::Mul(loadFirstWeights(d, scales + g, groups - g), hn::LoadU(d, inputScales + g)), d, out + g);
    }
}

// 16-bit lanes as the quantized kernels use them: the widest vectors whose
// step (one vector of 8-bit codes, or two of 4-bit ones) stays in one group.
template <int kBits, int kGroupSize>
using CodeTag = hn::CappedTag<std::int16_t, kBits == 8 ? kGroupSize : kGroupSize / 2>;

// A block's group scales are prepared this many groups at a time into a
// table with a fixed row stride, so every row finds its scale at a constant
// offset from one pointer, converted from the scale type a vector at a time.
constexpr std::int64_t kScaleChunk = 32;

template <typename ScaleT>
struct QuantizedRow {
    const std::uint8_t* codes;
    const ScaleT* scales;
    const ScaleT* biases;
};

// Where row `index` of q starts. Also requests the scales and biases of the
// row kScalePrefetchRows further on.
template <typename ScaleT>
HWY_INLINE QuantizedRow<ScaleT> startQuantizedRow(const QuantizedWeights& q, std::int64_t index, std::int64_t groups,
                                                 std::int64_t rowBytes) {
    const std::int64_t scaleBytes = groups * static_cast<std::int64_t>(sizeof(ScaleT));
    const std::int64_t ahead = (index + kScalePrefetchRows) * scaleBytes;
    for (std::int64_t line = 0; line < scaleBytes; line += 64) {
        requestIntoL2(q.scales, ahead + line);
        requestIntoL2(q.biases, ahead + line);
    }
    return {reinterpret_cast<const std::uint8_t*>(q.codes) + index * rowBytes,
            static_cast<const ScaleT*>(q.scales) + index * groups, static_cast<const ScaleT*>(q.biases) + index * groups};
}

// Dot products of kRows rows of codes with kInputs rounded inputs, group by
// group: within a group the codes (zero-extended to 16 bits) and the inputs
// are multiplied and summed in 32-bit integers, which stay exact (at most
// 128 * 255 * 32767 < 2^31); each group's sum then becomes float once. The
// biases need no codes: per row a dot product with the groups' input sums,
// which starts the row's total.
// The rows are row, row + stride, row + 2 * stride, ...; the products with
// input t go to y + t * yStride. Codes unpacked once serve every input.
template <int kBits, int kGroupSize, int kRows, int kInputs, typename ScaleT>
HWY_INLINE void quantizedBlock(const QuantizedWeights& q, std::int64_t cols, const QuantizedInput* in,
                               std::int64_t row, std::int64_t stride, float* y, std::int64_t yStride) {
    const CodeTag<kBits, kGroupSize> d16;
    const hn::Repartition<std::int32_t, decltype(d16)> d32;
    const hn::Repartition<float, decltype(d16)> df;
    const hn::Rebind<std::uint8_t, decltype(d16)> du8;
    using VF = hn::Vec<decltype(df)>;
    const auto lanes = static_cast<std::int64_t>(hn::Lanes(d16));
    constexpr std::int64_t kGroupBytes = kGroupSize * kBits / 8;
    constexpr int kSums = kRows * kInputs;  // row r, input t at r * kInputs + t
    const std::int64_t groups = cols / kGroupSize;
    const std::int64_t rowBytes = cols * kBits / 8;
    constexpr std::int64_t kGroupsPerRound = kGroupBytes >= 64 ? 1 : 64 / kGroupBytes;
    constexpr std::int64_t kRoundBytes = kGroupsPerRound * kGroupBytes;

    VF total[kSums];
    const std::uint8_t* rowCodes[kRows];
    const ScaleT* rowScales[kRows];
#pragma GCC unroll 16
    for (int r = 0; r < kRows; ++r) {
        const auto start = startQuantizedRow<ScaleT>(q, row + r * stride, groups, rowBytes);
#pragma GCC unroll 16
        for (int t = 0; t < kInputs; ++t) {
            total[r * kInputs + t] = totalOfBiases(df, start.biases, in[t].sums, groups);
        }
        rowCodes[r] = start.codes;
        rowScales[r] = start.scales;
    }
    HWY_ALIGN float groupScales[kSums * kScaleChunk];
    const auto lowNibble = hn::Set(d16, 0xF);
    for (std::int64_t first = 0; first < groups; first += kScaleChunk) {
        const std::int64_t chunk = std::min(kScaleChunk, groups - first);
#pragma GCC unroll 16
        for (int r = 0; r < kRows; ++r) {
#pragma GCC unroll 16
            for (int t = 0; t < kInputs; ++t) {
                groupScalesOfRow(rowScales[r] + first, in[t].scales + first, chunk,
                                 groupScales + (r * kInputs + t) * kScaleChunk);
            }
        }
        // Group k of the chunk, for every row and input of the block. Forced
        // inline: as a call it took twice the time.
        const auto multiplyGroup = [&](std::int64_t k) __attribute__((always_inline)) {
            const std::int64_t g = first + k;
            const std::int64_t offset = g * kGroupBytes;
            const std::int16_t* xg[kInputs];
#pragma GCC unroll 16
            for (int t = 0; t < kInputs; ++t) xg[t] = in[t].values + g * kGroupSize;
            hn::Vec<decltype(d32)> sum0[kSums];
            hn::Vec<decltype(d32)> sum1[kSums];
#pragma GCC unroll 16
            for (int s = 0; s < kSums; ++s) sum0[s] = sum1[s] = hn::Zero(d32);
            if constexpr (kBits == 8) {
#pragma GCC unroll 8
                for (std::int64_t i = 0; i < kGroupSize; i += lanes) {
                    hn::Vec<decltype(d16)> xv[kInputs];
#pragma GCC unroll 16
                    for (int t = 0; t < kInputs; ++t) xv[t] = hn::LoadU(d16, xg[t] + i);
#pragma GCC unroll 16
                    for (int r = 0; r < kRows; ++r) {
                        const auto q16 = hn::PromoteTo(d16, hn::LoadU(du8, rowCodes[r] + offset + i));
#pragma GCC unroll 16
                        for (int t = 0; t < kInputs; ++t) {
                            auto& sum = sum0[r * kInputs + t];
                            sum = hn::ReorderWidenMulAccumulate(d32, q16, xv[t], sum, sum1[r * kInputs + t]);
                        }
                    }
                }
            } else {
                // One byte holds an even code (low nibble) and the next odd one.
#pragma GCC unroll 8
                for (std::int64_t i = 0; i < kGroupSize; i += 2 * lanes) {
                    hn::Vec<decltype(d16)> xEven[kInputs];
                    hn::Vec<decltype(d16)> xOdd[kInputs];
#pragma GCC unroll 16
                    for (int t = 0; t < kInputs; ++t) {
                        xEven[t] = hn::LoadU(d16, xg[t] + i);
                        xOdd[t] = hn::LoadU(d16, xg[t] + i + lanes);
                    }
#pragma GCC unroll 16
                    for (int r = 0; r < kRows; ++r) {
                        const auto bytes = hn::PromoteTo(d16, hn::LoadU(du8, rowCodes[r] + offset + i / 2));
                        const auto even = hn::And(bytes, lowNibble);
                        const auto odd = hn::ShiftRight<4>(bytes);
#pragma GCC unroll 16
                        for (int t = 0; t < kInputs; ++t) {
                            auto& sum = sum0[r * kInputs + t];
                            sum = hn::ReorderWidenMulAccumulate(d32, even, xEven[t], sum, sum1[r * kInputs + t]);
                            sum = hn::ReorderWidenMulAccumulate(d32, odd, xOdd[t], sum, sum1[r * kInputs + t]);
                        }
                    }
                }
            }
#pragma GCC unroll 16
            for (int s = 0; s < kSums; ++s) {
                const VF dot = hn::ConvertTo(df, hn::RearrangeToOddPlusEven(sum0[s], sum1[s]));
                total[s] = hn::MulAdd(dot, hn::Set(df, groupScales[s * kScaleChunk + k]), total[s]);
            }
        };
        // A round multiplies the groups of one cache line of codes (or one
        // group of several lines) after requesting the lines kPrefetchDistance
        // further on. A group of a block's rows is only some twenty to thirty
        // instructions: the loop's own counting, and a test per group of
        // whether it starts a line, would take a good part of them.
        std::int64_t k = 0;
#pragma GCC unroll 4
        for (; k + kGroupsPerRound <= chunk; k += kGroupsPerRound) {
            requestRowsAhead<kRows, kRoundBytes>(rowCodes, (first + k) * kGroupBytes);
#pragma GCC unroll 16
            for (std::int64_t j = 0; j < kGroupsPerRound; ++j) multiplyGroup(k + j);
        }
        // Groups past the last whole line of a row.
        for (; k < chunk; ++k) {
            requestRowsAhead<kRows, kRoundBytes>(rowCodes, (first + k) * kGroupBytes);
            multiplyGroup(k);
        }
    }
#pragma GCC unroll 16
    for (int r = 0; r < kRows; ++r) {
#pragma GCC unroll 16
        for (int t = 0; t < kInputs; ++t) {
            y[t * yStride + row + r * stride] = hn::GetLane(hn::SumOfLanes(df, total[r * kInputs + t]));
        }
    }
}

#if HWY_TARGET == HWY_AVX3_DL
// Dot products of kRows rows of 4-bit codes with one input split into byte
// planes (see splitIntoBytePlanes), a cache line of codes at a time: four
// vpdpbusd per line and row instead of eight 16-bit multiply-adds, and the
// group scales applied per lane rather than per group. Lane i of a line's
// 32-bit sums holds codes 8i to 8i + 7 of its 128, all in one group.
// The integer sums are those of quantizedBlock; only the float rounding of
// the total differs. Rows as in quantizedBlock; cols % 128 == 0.
template <int kGroupSize, int kRows, typename ScaleT>
HWY_INLINE void byteDotBlock(const QuantizedWeights& q, std::int64_t cols, const QuantizedInput& in,
                             std::int64_t row, std::int64_t stride, float* y) {
    const hn::Full512<float> df;
    using VF = hn::Vec<decltype(df)>;
    constexpr std::int64_t kLineCodes = 128;
    constexpr std::int64_t kGroupsPerLine = kLineCodes / kGroupSize;
    constexpr std::int64_t kChunkGroups = 16;                          // one vector of group scales
    static_assert(kChunkGroups <= kPaddedGroups, "a row's last chunk loads the input's scales as a whole vector");
    constexpr int kLaneGroupShift = kGroupSize == 32 ? 2 : kGroupSize == 64 ? 3 : 4;  // lane -> group in line
    const std::int64_t groups = cols / kGroupSize;
    const std::int64_t rowBytes = cols / 2;

    VF total[kRows];
    const std::uint8_t* rowCodes[kRows];
    const ScaleT* rowScales[kRows];
#pragma GCC unroll 16
    for (int r = 0; r < kRows; ++r) {
        const auto start = startQuantizedRow<ScaleT>(q, row + r * stride, groups, rowBytes);
        total[r] = totalOfBiases(df, start.biases, in.sums, groups);
        rowCodes[r] = start.codes;
        rowScales[r] = start.scales;
    }
    const __m512i firstLaneGroups =
        _mm512_srli_epi32(_mm512_set_epi32(15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0), kLaneGroupShift);
    const __m512i nextLineGroups = _mm512_set1_epi32(static_cast<int>(kGroupsPerLine));
    const __m512i lowNibbles = _mm512_set1_epi8(0x0F);
    // Each byte's high nibble moved down, as one GF(2) affine map instead of
    // a shift and a mask: bit i of the result is bit i + 4 of the byte. Byte
    // 7 - i of the matrix picks the bits that make result bit i.
    const __m512i highNibbleDown = _mm512_set1_epi64(0x1020408000000000LL);
    for (std::int64_t first = 0; first < groups; first += kChunkGroups) {
        const std::int64_t chunk = std::min(kChunkGroups, groups - first);
        // What each group's integer sum is worth, for each row.
        VF groupScales[kRows];
        const VF inputScales = hn::LoadU(df, in.scales + first);
#pragma GCC unroll 16
        for (int r = 0; r < kRows; ++r) {
            // The last groups of a row are fewer than a vector.
            const VF scales = chunk == kChunkGroups ? loadWeights(df, rowScales[r] + first)
                                                    : loadFirstWeights(df, rowScales[r] + first, chunk);
            groupScales[r] = hn::Mul(scales, inputScales);
        }
        __m512i laneGroups = firstLaneGroups;  // the group in the chunk of each lane of the current line
        const std::int64_t firstLine = first * kGroupSize / kLineCodes;
        const std::int64_t endLine = (first + chunk) * kGroupSize / kLineCodes;
#pragma GCC unroll 2
        for (std::int64_t line = firstLine; line < endLine; ++line) {
            requestRowsAhead<kRows, 64>(rowCodes, line * 64);
            const std::uint8_t* planes = in.bytePlanes + line * 256;
            const __m512i evenHigh = _mm512_loadu_si512(planes);
            const __m512i oddHigh = _mm512_loadu_si512(planes + 64);
            const __m512i evenLow = _mm512_loadu_si512(planes + 128);
            const __m512i oddLow = _mm512_loadu_si512(planes + 192);
#pragma GCC unroll 16
            for (int r = 0; r < kRows; ++r) {
                const __m512i bytes = _mm512_loadu_si512(rowCodes[r] + line * 64);
                const __m512i even = _mm512_and_si512(bytes, lowNibbles);
                const __m512i odd = _mm512_gf2p8affine_epi64_epi8(bytes, highNibbleDown, 0);
                // Codes are unsigned against the signed high bytes, and
                // small enough to stand as signed against the unsigned low ones.
                __m512i high = _mm512_dpbusd_epi32(_mm512_setzero_si512(), even, evenHigh);
                high = _mm512_dpbusd_epi32(high, odd, oddHigh);
                __m512i sum = _mm512_slli_epi32(high, 8);
                sum = _mm512_dpbusd_epi32(sum, evenLow, even);
                sum = _mm512_dpbusd_epi32(sum, oddLow, odd);
                const VF scales{_mm512_permutexvar_ps(laneGroups, groupScales[r].raw)};
                total[r] = hn::MulAdd(VF{_mm512_cvtepi32_ps(sum)}, scales, total[r]);
            }
            laneGroups = _mm512_add_epi32(laneGroups, nextLineGroups);
        }
    }
#pragma GCC unroll 16
    for (int r = 0; r < kRows; ++r) y[row + r * stride] = hn::GetLane(hn::SumOfLanes(df, total[r]));
}

template <int kGroupSize, typename ScaleT, int kRowBlock>
void runByteDotBlocks(const RowBlocks& job, std::int64_t begin, std::int64_t end) {
    const QuantizedWeights& q = std::get<QuantizedWeights>(job.w->weights);
    forSpreadBlocks<kRowBlock>(job.w->rows, begin, end, [&](auto rows, std::int64_t row, std::int64_t stride) {
        byteDotBlock<kGroupSize, decltype(rows)::value, ScaleT>(q, job.w->cols, *job.rounded, row, stride, job.y);
    });
}
#endif

// Inputs per quantized block: their sums and unpacked codes must stay in
// registers (32 vectors on AVX-512 and NEON, 16 else).
#if HWY_TARGET == HWY_AVX3 || HWY_TARGET == HWY_AVX3_DL || HWY_TARGET == HWY_NEON
constexpr int kInputsPerBlock = 4;
#else
constexpr int kInputsPerBlock = 2;
#endif

// Decoding: a single input. Its block compiled without a loop around it ran
// a few percent faster.
template <int kBits, int kGroupSize, typename ScaleT, int kRowBlock>
void runSingleInputBlocks(const RowBlocks& job, std::int64_t begin, std::int64_t end) {
    const QuantizedWeights& q = std::get<QuantizedWeights>(job.w->weights);
    forSpreadBlocks<kRowBlock>(job.w->rows, begin, end, [&](auto rows, std::int64_t row, std::int64_t stride) {
        quantizedBlock<kBits, kGroupSize, decltype(rows)::value, 1, ScaleT>(q, job.w->cols, job.rounded, row, stride,
                                                                            job.y, 0);
    });
}

template <int kBits, int kGroupSize, typename ScaleT>
void runQuantizedBlocks(const RowBlocks& job, std::int64_t begin, std::int64_t end) {
    const QuantizedWeights& q = std::get<QuantizedWeights>(job.w->weights);
    const std::int64_t cols = job.w->cols;
    const std::int64_t outputs = job.w->rows;
    const auto runBlock = [&](auto rows, std::int64_t row, std::int64_t stride) {
        constexpr int kRows = decltype(rows)::value;
        std::int64_t i = 0;
        for (; i + kInputsPerBlock <= job.inputs; i += kInputsPerBlock) {
            quantizedBlock<kBits, kGroupSize, kRows, kInputsPerBlock, ScaleT>(q, cols, job.rounded + i, row, stride,
                                                                              job.y + i * outputs, outputs);
        }
        for (; i < job.inputs; ++i) {
            quantizedBlock<kBits, kGroupSize, kRows, 1, ScaleT>(q, cols, job.rounded + i, row, stride,
                                                                job.y + i * outputs, 0);
        }
    };
    forSpreadBlocks<kQuantizedRowBlock<kBits>>(job.w->rows, begin, end, runBlock);
}

// Where a quantized product finds the rows of x rounded: from an earlier
// product of the same call that rounded them for the same code width and
// group size, or rounded now, row i into buffers[i] and rounded[i].
struct InputRounding {
    std::span<QuantizedInputBuffers> buffers;
    std::span<QuantizedInput> rounded;
    const QuantizedInput* earlier = nullptr;
};

template <int kBits, int kGroupSize, typename ScaleT>
RowBlocks quantizedRowBlocks(const Matrix& w, const float* x, std::int64_t inputs, float* y, InputRounding rounding) {
    const QuantizedInput* rounded = rounding.earlier;
    if (rounded == nullptr) {
        for (std::int64_t i = 0; i < inputs; ++i) {
            rounding.rounded[i] = quantizeInput<kBits>(x + i * w.cols, w.cols, kGroupSize,
                                                       CodeTag<kBits, kGroupSize>(), inputs == 1, rounding.buffers[i]);
        }
        rounded = rounding.rounded.data();
    }
    if (inputs > 1) {
        return {spreadBlockCount(w.rows, kQuantizedRowBlock<kBits>), kQuantizedRowBlock<kBits>,
                &runQuantizedBlocks<kBits, kGroupSize, ScaleT>, &w, x, y, inputs, rounded};
    }
#if HWY_TARGET == HWY_AVX3_DL
    if constexpr (kBits == 4) {
        if (rounded->bytePlanes != nullptr) {
            if (w.cols >= kLongRowCols) {
                return {spreadBlockCount(w.rows, kLongRowBlock), kLongRowBlock,
                        &runByteDotBlocks<kGroupSize, ScaleT, kLongRowBlock>, &w, x, y, inputs, rounded};
            }
            return {spreadBlockCount(w.rows, kByteDotRowBlock), kByteDotRowBlock,
                    &runByteDotBlocks<kGroupSize, ScaleT, kByteDotRowBlock>, &w, x, y, inputs, rounded};
        }
    }
#endif
    constexpr int kRowBlock = kBits == 8 ? kEightBitDecodeRowBlock : kQuantizedRowBlock<kBits>;
    return {spreadBlockCount(w.rows, kRowBlock), kRowBlock, &runSingleInputBlocks<kBits, kGroupSize, ScaleT, kRowBlock>,
            &w, x, y, inputs, rounded};
}

template <int kBits, typename ScaleT>
RowBlocks quantizedRowBlocksOfGroup(const Matrix& w, const float* x, std::int64_t inputs, float* y,
                                    InputRounding rounding) {
    switch (std::get<QuantizedWeights>(w.weights).groupSize) {
    case 32:
        return quantizedRowBlocks<kBits, 32, ScaleT>(w, x, inputs, y, rounding);
    case 64:
        return quantizedRowBlocks<kBits, 64, ScaleT>(w, x, inputs, y, rounding);
    default:
        return quantizedRowBlocks<kBits, 128, ScaleT>(w, x, inputs, y, rounding);
    }
}

template <int kBits>
RowBlocks quantizedRowBlocksOfBits(const Matrix& w, const float* x, std::int64_t inputs, float* y,
                                   InputRounding rounding) {
    switch (std::get<QuantizedWeights>(w.weights).scaleType) {
    case FloatType::f32:
        return quantizedRowBlocksOfGroup<kBits, float>(w, x, inputs, y, rounding);
    case FloatType::f16:
        return quantizedRowBlocksOfGroup<kBits, hwy::float16_t>(w, x, inputs, y, rounding);
    case FloatType::bf16:
        break;
    }
    return quantizedRowBlocksOfGroup<kBits, hwy::bfloat16_t>(w, x, inputs, y, rounding);
}

// Prepares Y = X W^T for `inputs` rows of X.
RowBlocks rowBlocksOf(const Matrix& w, const float* x, std::int64_t inputs, float* y, InputRounding rounding) {
    if (const auto* dense = std::get_if<DenseWeights>(&w.weights)) {
        switch (dense->type) {
        case FloatType::f32:
            return denseRowBlocks<float>(w, x, inputs, y);
        case FloatType::f16:
            return denseRowBlocks<hwy::float16_t>(w, x, inputs, y);
        case FloatType::bf16:
            break;
        }
        return denseRowBlocks<hwy::bfloat16_t>(w, x, inputs, y);
    }
    if (std::get<QuantizedWeights>(w.weights).bits == 8) {
        return quantizedRowBlocksOfBits<8>(w, x, inputs, y, rounding);
    }
    return quantizedRowBlocksOfBits<4>(w, x, inputs, y, rounding);
}

// Room for `count` rounded rows of x, on the calling thread: grown once and
// kept, as decoding rounds x hundreds of times per token. Valid until the
// thread's next product.
InputRounding roundingStorage(std::size_t count) {
    thread_local std::vector<QuantizedInputBuffers> buffers;
    thread_local std::vector<QuantizedInput> rounded;
    if (buffers.size() < count) buffers.resize(count);
    if (rounded.size() < count) rounded.resize(count);
    return {std::span(buffers).first(count), std::span(rounded).first(count)};
}

void MatVecRows(const Matrix& w, const float* x, std::int64_t n, float* y, ThreadPool& pool) {
    const RowBlocks blocks = rowBlocksOf(w, x, n, y, roundingStorage(static_cast<std::size_t>(n)));
    pool.parallelFor(blocks.count, [&blocks](std::int64_t begin, std::int64_t end) { blocks.run(blocks, begin, end); });
}

// The job whose matrix reads x rounded as `w` does (quantized with the same
// code width and group size), if any.
const RowBlocks* roundedAlike(const std::vector<RowBlocks>& jobs, const Matrix& w) {
    const auto* q = std::get_if<QuantizedWeights>(&w.weights);
    if (q == nullptr) return nullptr;
    for (const RowBlocks& job : jobs) {
        const auto* other = std::get_if<QuantizedWeights>(&job.w->weights);
        if (other != nullptr && other->bits == q->bits && other->groupSize == q->groupSize && job.w->cols == w.cols) {
            return &job;
        }
    }
    return nullptr;
}

// The jobs of matrices that share one input, on the calling thread's
// storage: valid until its next product.
std::vector<RowBlocks>& sharedJobs(std::span<const Matrix* const> matrices, const float* x,
                                   std::span<float* const> outputs) {
    thread_local std::vector<RowBlocks> jobs;
    const InputRounding storage = roundingStorage(matrices.size());
    jobs.clear();
    for (std::size_t i = 0; i < matrices.size(); ++i) {
        // Projections of one layer often share a layout: x is rounded once for them.
        const RowBlocks* alike = roundedAlike(jobs, *matrices[i]);
        const InputRounding rounding{storage.buffers.subspan(i, 1), storage.rounded.subspan(i, 1),
                                     alike != nullptr ? alike->rounded : nullptr};
        jobs.push_back(rowBlocksOf(*matrices[i], x, 1, outputs[i], rounding));
    }
    return jobs;
}

// The jobs' blocks one after another, cut into ranges as one call.
void runShared(const std::vector<RowBlocks>& jobs, ThreadPool& pool) {
    std::int64_t total = 0;
    for (const RowBlocks& job : jobs) total += job.count;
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

// The workers reach the calling thread's jobs through the reference that
// sharedJobs returns (a lambda does not capture a thread_local).
void MatVecShared(std::span<const Matrix* const> matrices, const float* x, std::span<float* const> outputs,
                  ThreadPool& pool) {
    runShared(sharedJobs(matrices, x, outputs), pool);
}

void MatVecGated(const Matrix& gate, const Matrix& up, const float* x, float* gateOut, float* upOut,
                 ThreadPool& pool) {
    const Matrix* matrices[] = {&gate, &up};
    float* outputs[] = {gateOut, upOut};
    const std::vector<RowBlocks>& jobs = sharedJobs(matrices, x, outputs);
    const RowBlocks& gateJob = jobs[0];
    const RowBlocks& upJob = jobs[1];
    if (gate.rows != up.rows || gateJob.blockRows != upJob.blockRows) {
        runShared(jobs, pool);
        return siluMultiply(gateOut, upOut, gate.rows, pool);
    }
    // The same blocks of both matrices hold the same rows: a range of
    // blocks yields whole rows of both, which its thread then activates.
    pool.parallelFor(gateJob.count, [&](std::int64_t begin, std::int64_t end) {
        gateJob.run(gateJob, begin, end);
        upJob.run(upJob, begin, end);
        forRowRuns(gateJob, begin, end, [&](std::int64_t first, std::int64_t last) {
            siluMultiply(gateOut + first, upOut + first, last - first, pool);
        });
    });
}

}  // namespace lm::kernels::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace lm::kernels {

HWY_EXPORT(MatVecRows);
HWY_EXPORT(MatVecShared);
HWY_EXPORT(MatVecGated);

bool hasVectorMatVec(const Matrix& w) {
    const auto* q = std::get_if<QuantizedWeights>(&w.weights);
    if (q == nullptr) return true;
    const bool mlxGroup = q->groupSize == 32 || q->groupSize == 64 || q->groupSize == 128;
    return (q->bits == 4 || q->bits == 8) && mlxGroup;
}

void vectorMatVecRows(const Matrix& w, const float* x, std::int64_t n, float* y, ThreadPool& pool) {
    HWY_DYNAMIC_DISPATCH(MatVecRows)(w, x, n, y, pool);
}

void vectorMatVecShared(std::span<const Matrix* const> matrices, const float* x, std::span<float* const> outputs,
                        ThreadPool& pool) {
    HWY_DYNAMIC_DISPATCH(MatVecShared)(matrices, x, outputs, pool);
}

void vectorMatVecGated(const Matrix& gate, const Matrix& up, const float* x, float* gateOut, float* upOut,
                       ThreadPool& pool) {
    HWY_DYNAMIC_DISPATCH(MatVecGated)(gate, up, x, gateOut, upOut, pool);
}

}  // namespace lm::kernels
#endif
