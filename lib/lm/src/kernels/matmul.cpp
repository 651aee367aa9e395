// Matrix products for prompt steps: Y = X W^T with up to a few hundred rows
// of X. Each thread owns a strip of output columns (rows of W). A tile of W
// (kTileRows rows x kDepth columns) is dequantized once into a k-major
// panel that stays in L1 and is reused for every row of X; X is packed once
// per call into k-major panels of kMicroRows rows. The micro-kernel keeps a
// kMicroRows x kTileRows block of Y in registers and does one broadcast per
// two multiply-adds.

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "kernels/matmul.cpp"
#include "kernels/highway_targets.h"
#include "hwy/foreach_target.h"  // IWYU pragma: keep
#include "hwy/highway.h"

#include <algorithm>
#include <variant>
#include <vector>

#include "hwy/aligned_allocator.h"
#include "kernels/float_types.h"
#include "kernels/weights-inl.h"
#include "kernels/reference.h"
#include "kernels/vector_kernels.h"

HWY_BEFORE_NAMESPACE();
namespace lm::kernels::HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

// Rows of X per micro-tile: 2 * kMicroRows accumulators plus three more
// vectors must fit the register file (32 vectors on AVX-512 and NEON, 16 else).
#if HWY_TARGET == HWY_AVX3 || HWY_TARGET == HWY_AVX3_DL || HWY_TARGET == HWY_NEON
constexpr std::int64_t kMicroRows = 12;
#else
constexpr std::int64_t kMicroRows = 6;
#endif
// Depth of a weight tile: a multiple of every group size, and small enough
// that the tile stays in L1.
constexpr std::int64_t kDepth = 256;

// Buffers of one thread, grown once and kept across calls.
struct Scratch {
    hwy::AlignedFreeUniquePtr<float[]> data;
    std::int64_t capacity = 0;

    float* atLeast(std::int64_t count) {
        if (capacity < count) {
            data = hwy::AllocateAligned<float>(static_cast<std::size_t>(count));
            capacity = count;
        }
        return data.get();
    }
};

// Codes of 4-bit rows unpack as blocks of 2 * lanes: the even positions,
// then the odd ones. X is packed in the same order so that no shuffle is
// needed; the order of k does not change the product.
std::int64_t sourceColumn(std::int64_t k, std::int64_t lanes, bool splitPairs) {
    if (!splitPairs) return k;
    const std::int64_t block = k / (2 * lanes) * (2 * lanes);
    const std::int64_t within = k - block;
    return within < lanes ? block + 2 * within : block + 2 * (within - lanes) + 1;
}

// X rows [panel * kMicroRows, +kMicroRows) as packed[k * kMicroRows + i];
// rows past n are zero.
void packInput(const float* x, std::int64_t n, std::int64_t cols, std::int64_t panel, bool splitPairs,
               float* packed) {
    const DF d;
    const auto lanes = static_cast<std::int64_t>(hn::Lanes(d));
    const std::int64_t firstRow = panel * kMicroRows;
    for (std::int64_t i = 0; i < kMicroRows; ++i) {
        const std::int64_t row = firstRow + i;
        for (std::int64_t k = 0; k < cols; ++k) {
            packed[k * kMicroRows + i] = row < n ? x[row * cols + sourceColumn(k, lanes, splitPairs)] : 0.0f;
        }
    }
}

template <typename T>
void convertDense(const T* source, std::int64_t count, float* out) {
    const DF d;
    const auto lanes = static_cast<std::int64_t>(hn::Lanes(d));
    std::int64_t k = 0;
    for (; k + lanes <= count; k += lanes) hn::StoreU(loadWeights(d, source + k), d, out + k);
    for (; k < count; ++k) out[k] = scalarWeight(source + k);
}

// Columns [k0, k0 + count) of row `row`, in the order packInput uses.
void dequantizeSlice(const Matrix& w, std::int64_t row, std::int64_t k0, std::int64_t count, float* out) {
    if (const auto* dense = std::get_if<DenseWeights>(&w.weights)) {
        const std::int64_t at = row * w.cols + k0;
        switch (dense->type) {
        case FloatType::f32:
            return convertDense(static_cast<const float*>(dense->data) + at, count, out);
        case FloatType::f16:
            return convertDense(static_cast<const hwy::float16_t*>(dense->data) + at, count, out);
        case FloatType::bf16:
            return convertDense(static_cast<const hwy::bfloat16_t*>(dense->data) + at, count, out);
        }
        return;
    }
    const auto& q = std::get<QuantizedWeights>(w.weights);
    const std::int64_t groupsPerRow = w.cols / q.groupSize;
    const std::int64_t rowBytes = w.cols * q.bits / 8;
    const auto* codes = reinterpret_cast<const std::uint8_t*>(q.codes) + row * rowBytes;
    const DF d;
    const hn::RebindToSigned<DF> di;
    const hn::Rebind<std::uint8_t, DF> du8;
    const auto lanes = static_cast<std::int64_t>(hn::Lanes(d));
    for (std::int64_t start = 0; start < count; start += q.groupSize) {
        const std::int64_t group = row * groupsPerRow + (k0 + start) / q.groupSize;
        const float scaleValue = loadFloat(q.scales, q.scaleType, group);
        const float biasValue = loadFloat(q.biases, q.scaleType, group);
        const V scale = hn::Set(d, scaleValue);
        const V bias = hn::Set(d, biasValue);
        float* groupOut = out + start;
        const std::int64_t col = k0 + start;
        if (q.bits == 8) {
            for (std::int64_t i = 0; i < q.groupSize; i += lanes) {
                const auto code = hn::PromoteTo(di, hn::LoadU(du8, codes + col + i));
                hn::StoreU(hn::MulAdd(hn::ConvertTo(d, code), scale, bias), d, groupOut + i);
            }
        } else if (q.bits == 4) {
            for (std::int64_t i = 0; i < q.groupSize; i += 2 * lanes) {
                const auto bytes = hn::PromoteTo(di, hn::LoadU(du8, codes + (col + i) / 2));
                const auto even = hn::And(bytes, hn::Set(di, 0xF));
                const auto odd = hn::ShiftRight<4>(bytes);
                hn::StoreU(hn::MulAdd(hn::ConvertTo(d, even), scale, bias), d, groupOut + i);
                hn::StoreU(hn::MulAdd(hn::ConvertTo(d, odd), scale, bias), d, groupOut + i + lanes);
            }
        } else {
            const std::uint32_t* rowWords = q.codes + row * (w.cols * q.bits / 32);
            for (std::int64_t i = 0; i < q.groupSize; ++i) {
                groupOut[i] = scaleValue * static_cast<float>(reference::unpackCode(rowWords, q.bits, col + i)) +
                              biasValue;
            }
        }
    }
}

// tile[k * tileWidth + j] = W[firstRow + j][k0 + k]; rows past the end are zero.
void packWeights(const Matrix& w, std::int64_t firstRow, std::int64_t k0, std::int64_t depth,
                 std::int64_t tileWidth, float* rowBuffer, float* tile) {
    for (std::int64_t j = 0; j < tileWidth; ++j) {
        const std::int64_t row = firstRow + j;
        if (row < w.rows) {
            dequantizeSlice(w, row, k0, depth, rowBuffer);
            for (std::int64_t k = 0; k < depth; ++k) tile[k * tileWidth + j] = rowBuffer[k];
        } else {
            for (std::int64_t k = 0; k < depth; ++k) tile[k * tileWidth + j] = 0.0f;
        }
    }
}

// out[i * 2 * lanes + j] = sum over k of packedX[k * kMicroRows + i] * tile[k * 2 * lanes + j].
HWY_INLINE void microKernel(const float* HWY_RESTRICT packedX, const float* HWY_RESTRICT tile,
                            std::int64_t depth, float* HWY_RESTRICT out) {
    const DF d;
    const auto lanes = hn::Lanes(d);
    V left[kMicroRows];
    V right[kMicroRows];
#pragma GCC unroll 16
    for (int i = 0; i < kMicroRows; ++i) left[i] = right[i] = hn::Zero(d);
    for (std::int64_t k = 0; k < depth; ++k) {
        const V w0 = hn::Load(d, tile + k * 2 * lanes);
        const V w1 = hn::Load(d, tile + k * 2 * lanes + lanes);
        const float* xk = packedX + k * kMicroRows;
#pragma GCC unroll 16
        for (int i = 0; i < kMicroRows; ++i) {
            const V xi = hn::Set(d, xk[i]);
            left[i] = hn::MulAdd(xi, w0, left[i]);
            right[i] = hn::MulAdd(xi, w1, right[i]);
        }
    }
#pragma GCC unroll 16
    for (int i = 0; i < kMicroRows; ++i) {
        hn::Store(left[i], d, out + i * 2 * lanes);
        hn::Store(right[i], d, out + i * 2 * lanes + lanes);
    }
}

void MatMul(const Matrix& w, const float* x, std::int64_t n, float* y, ThreadPool& pool) {
    const DF d;
    const auto lanes = static_cast<std::int64_t>(hn::Lanes(d));
    const std::int64_t tileWidth = 2 * lanes;
    const auto* quantized = std::get_if<QuantizedWeights>(&w.weights);
    const bool splitPairs = quantized != nullptr && quantized->bits == 4;
    const std::int64_t panels = (n + kMicroRows - 1) / kMicroRows;
    const std::int64_t panelSize = kMicroRows * w.cols;

    thread_local Scratch packedInput;
    float* packed = packedInput.atLeast(panels * panelSize);
    pool.parallelFor(panels, [&](std::int64_t begin, std::int64_t end) {
        for (std::int64_t panel = begin; panel < end; ++panel) {
            packInput(x, n, w.cols, panel, splitPairs, packed + panel * panelSize);
        }
    });

    const std::int64_t strips = (w.rows + tileWidth - 1) / tileWidth;
    pool.parallelFor(strips, [&](std::int64_t begin, std::int64_t end) {
        thread_local Scratch tileScratch;
        thread_local Scratch rowScratch;
        thread_local Scratch blockScratch;
        float* tile = tileScratch.atLeast(kDepth * tileWidth);
        float* rowBuffer = rowScratch.atLeast(kDepth);
        float* block = blockScratch.atLeast(kMicroRows * tileWidth);
        for (std::int64_t strip = begin; strip < end; ++strip) {
            const std::int64_t firstRow = strip * tileWidth;
            const std::int64_t width = std::min(tileWidth, w.rows - firstRow);
            for (std::int64_t k0 = 0; k0 < w.cols; k0 += kDepth) {
                const std::int64_t depth = std::min(kDepth, w.cols - k0);
                packWeights(w, firstRow, k0, depth, tileWidth, rowBuffer, tile);
                for (std::int64_t panel = 0; panel < panels; ++panel) {
                    microKernel(packed + panel * panelSize + k0 * kMicroRows, tile, depth, block);
                    const std::int64_t rowsHere = std::min(kMicroRows, n - panel * kMicroRows);
                    for (std::int64_t i = 0; i < rowsHere; ++i) {
                        float* out = y + (panel * kMicroRows + i) * w.rows + firstRow;
                        const float* sums = block + i * tileWidth;
                        if (k0 == 0) {
                            std::copy(sums, sums + width, out);
                        } else {
                            for (std::int64_t j = 0; j < width; ++j) out[j] += sums[j];
                        }
                    }
                }
            }
        }
    });
}

}  // namespace lm::kernels::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace lm::kernels {

HWY_EXPORT(MatMul);

void vectorMatMul(const Matrix& w, const float* x, std::int64_t n, float* y, ThreadPool& pool) {
    HWY_DYNAMIC_DISPATCH(MatMul)(w, x, n, y, pool);
}

}  // namespace lm::kernels
#endif
