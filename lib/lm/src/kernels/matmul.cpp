// Matrix products for prompt steps: Y = X W^T with up to a few hundred rows
// of X, blocked the way BLIS blocks a product so that each operand is read
// from the cache level it fits in:
// - X is packed once per pass of up to kPassRows rows, k-major, in column
//   blocks of kDepth; one block of every row of the pass (512 KB for 512
//   rows) stays in L2 while a thread walks its strips of W through it.
// - A tile of W (2 * lanes rows x kDepth columns) is dequantized once into a
//   k-major panel that stays in L1 and serves every row of X; the next tile's
//   weights are prefetched meanwhile.
// - The micro-kernel keeps a kMicroRows x (2 * lanes) block of Y in
//   registers, one broadcast of X per two multiply-adds, and adds it to Y.
// Each thread owns a few contiguous strips of W rows and, inside them, goes
// column block by column block.

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "kernels/matmul.cpp"
#include "kernels/highway_targets.h"
#include "hwy/foreach_target.h"  // IWYU pragma: keep
#include "hwy/highway.h"

#include <algorithm>
#include <cstdint>
#include <variant>

#include "hwy/aligned_allocator.h"
#include "hwy/cache_control.h"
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
// Depth of a weight tile and of a column block of X: a multiple of every
// group size, small enough that the tile stays in L1.
constexpr std::int64_t kDepth = 256;
// Rows of X per pass: a column block of them must stay in L2.
constexpr std::int64_t kPassRows = 512;
// Strip ranges per thread: each range reads the whole of X once, so few and
// large, but more than one so that a thread the system holds up is helped out.
constexpr std::int64_t kRangesPerThread = 2;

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

// Packed X of one pass: for each block of kDepth columns, the panels of
// kMicroRows rows one after another, each as panel[k * kMicroRows + i]. A
// column block of every row of the pass is then one contiguous run that
// stays in L2 while the strips of W go past it.
std::int64_t packedBlockOffset(std::int64_t k0, std::int64_t panels) { return k0 * panels * kMicroRows; }

template <typename T>
void convertDense(const T* source, std::int64_t count, float* out) {
    const DF d;
    const auto lanes = static_cast<std::int64_t>(hn::Lanes(d));
    std::int64_t k = 0;
    for (; k + lanes <= count; k += lanes) hn::StoreU(loadWeights(d, source + k), d, out + k);
    for (; k < count; ++k) out[k] = scalarWeight(source + k);
}

// Columns [k0, k0 + count) of row `row`. Codes of 4-bit rows unpack as
// blocks of 2 * lanes: the even columns, then the odd ones.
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

// out[k * columnStride] = row[k].
void copyRow(const float* row, std::int64_t depth, std::int64_t columnStride, float* out) {
    for (std::int64_t k = 0; k < depth; ++k) out[k * columnStride] = row[k];
}

// transposeRows copies kRowsAtOnce rows of `depth` floats, rowStride apart,
// to out[k * columnStride + q]: it packs both the weight tiles and X.
#if HWY_TARGET == HWY_SCALAR
constexpr std::int64_t kRowsAtOnce = 1;

void transposeRows(const float* rows, std::int64_t /*rowStride*/, std::int64_t depth, std::int64_t columnStride,
                   float* out) {
    copyRow(rows, depth, columnStride, out);
}
#else
constexpr std::int64_t kRowsAtOnce = 4;

// Stores the 128-bit blocks of v, block b at out + b * blockStride.
template <class D>
HWY_INLINE void storeBlocks(D d, hn::Vec<D> v, float* out, std::int64_t blockStride) {
    if constexpr (hn::MaxLanes(d) > 4) {
        const hn::Half<D> half;
        storeBlocks(half, hn::LowerHalf(half, v), out, blockStride);
        storeBlocks(half, hn::UpperHalf(half, v), out + static_cast<std::int64_t>(hn::MaxLanes(d) / 8) * blockStride,
                    blockStride);
    } else {
        hn::StoreU(v, d, out);
    }
}

// 4 x 4 blocks transposed inside each 128 bits of a vector, so that one
// store moves four values.
void transposeRows(const float* rows, std::int64_t rowStride, std::int64_t depth, std::int64_t columnStride,
                   float* out) {
    const DF d;
    const auto lanes = static_cast<std::int64_t>(hn::Lanes(d));
    std::int64_t k = 0;
    for (; k + lanes <= depth; k += lanes) {
        const V r0 = hn::LoadU(d, rows + k);
        const V r1 = hn::LoadU(d, rows + rowStride + k);
        const V r2 = hn::LoadU(d, rows + 2 * rowStride + k);
        const V r3 = hn::LoadU(d, rows + 3 * rowStride + k);
        const V low02 = hn::InterleaveLower(d, r0, r2);
        const V low13 = hn::InterleaveLower(d, r1, r3);
        const V high02 = hn::InterleaveUpper(d, r0, r2);
        const V high13 = hn::InterleaveUpper(d, r1, r3);
        float* column = out + k * columnStride;
        storeBlocks(d, hn::InterleaveLower(d, low02, low13), column, 4 * columnStride);
        storeBlocks(d, hn::InterleaveUpper(d, low02, low13), column + columnStride, 4 * columnStride);
        storeBlocks(d, hn::InterleaveLower(d, high02, high13), column + 2 * columnStride, 4 * columnStride);
        storeBlocks(d, hn::InterleaveUpper(d, high02, high13), column + 3 * columnStride, 4 * columnStride);
    }
    for (; k < depth; ++k) {
        for (std::int64_t q = 0; q < 4; ++q) out[k * columnStride + q] = rows[q * rowStride + k];
    }
}
#endif

// The rows of X of one panel into their place in every column block; rows
// past n are zero.
void packInputPanel(const float* x, std::int64_t n, std::int64_t cols, std::int64_t panel, std::int64_t panels,
                    float* packed) {
    const std::int64_t firstRow = panel * kMicroRows;
    const std::int64_t rowsHere = std::min(kMicroRows, n - firstRow);
    for (std::int64_t k0 = 0; k0 < cols; k0 += kDepth) {
        const std::int64_t depth = std::min(kDepth, cols - k0);
        float* out = packed + packedBlockOffset(k0, panels) + panel * depth * kMicroRows;
        std::int64_t i = 0;
        for (; i + kRowsAtOnce <= rowsHere; i += kRowsAtOnce) {
            transposeRows(x + (firstRow + i) * cols + k0, cols, depth, kMicroRows, out + i);
        }
        for (; i < rowsHere; ++i) copyRow(x + (firstRow + i) * cols + k0, depth, kMicroRows, out + i);
        for (; i < kMicroRows; ++i) {
            for (std::int64_t k = 0; k < depth; ++k) out[k * kMicroRows + i] = 0.0f;
        }
    }
}

// tile[k * tileWidth + j] = W[firstRow + j][k0 + k]; rows past the end are zero.
void packWeights(const Matrix& w, std::int64_t firstRow, std::int64_t k0, std::int64_t depth,
                 std::int64_t tileWidth, float* rowBuffer, float* tile) {
    const auto* quantized = std::get_if<QuantizedWeights>(&w.weights);
    const bool splitPairs = quantized != nullptr && quantized->bits == 4;
    const auto lanes = static_cast<std::int64_t>(hn::Lanes(DF()));
    for (std::int64_t j = 0; j < tileWidth; j += kRowsAtOnce) {
        for (std::int64_t q = 0; q < kRowsAtOnce; ++q) {
            float* rowOut = rowBuffer + q * kDepth;
            if (firstRow + j + q < w.rows) {
                dequantizeSlice(w, firstRow + j + q, k0, depth, rowOut);
            } else {
                std::fill(rowOut, rowOut + depth, 0.0f);
            }
        }
        if (!splitPairs) {
            transposeRows(rowBuffer, kDepth, depth, tileWidth, tile + j);
            continue;
        }
        // Even and odd columns of each block go back to their places.
        for (std::int64_t k = 0; k < depth; k += 2 * lanes) {
            transposeRows(rowBuffer + k, kDepth, lanes, 2 * tileWidth, tile + k * tileWidth + j);
            transposeRows(rowBuffer + k + lanes, kDepth, lanes, 2 * tileWidth, tile + (k + 1) * tileWidth + j);
        }
    }
}

void prefetchBytes(const void* start, std::int64_t bytes) {
    constexpr std::uintptr_t kLine = 64;
    const auto first = reinterpret_cast<std::uintptr_t>(start) & ~(kLine - 1);
    const auto last = reinterpret_cast<std::uintptr_t>(start) + static_cast<std::uintptr_t>(bytes);
    for (std::uintptr_t line = first; line < last; line += kLine) hwy::Prefetch(reinterpret_cast<const char*>(line));
}

std::int64_t bytesOf(FloatType type) { return type == FloatType::f32 ? 4 : 2; }

// Starts loading the weights of a tile while the previous one is being
// multiplied: the rows of a tile lie far apart, so the hardware prefetcher
// does not see them coming and dequantizing would wait on memory.
void prefetchTile(const Matrix& w, std::int64_t firstRow, std::int64_t k0, std::int64_t depth,
                  std::int64_t tileWidth) {
    const std::int64_t endRow = std::min(firstRow + tileWidth, w.rows);
    if (const auto* dense = std::get_if<DenseWeights>(&w.weights)) {
        const std::int64_t size = bytesOf(dense->type);
        const auto* data = static_cast<const char*>(dense->data);
        for (std::int64_t row = firstRow; row < endRow; ++row) prefetchBytes(data + (row * w.cols + k0) * size, depth * size);
        return;
    }
    const auto& q = std::get<QuantizedWeights>(w.weights);
    const std::int64_t rowBytes = w.cols * q.bits / 8;
    const std::int64_t groupsPerRow = w.cols / q.groupSize;
    const std::int64_t scaleSize = bytesOf(q.scaleType);
    const auto* codes = reinterpret_cast<const char*>(q.codes);
    for (std::int64_t row = firstRow; row < endRow; ++row) {
        prefetchBytes(codes + row * rowBytes + k0 * q.bits / 8, depth * q.bits / 8);
        const std::int64_t firstGroup = row * groupsPerRow + k0 / q.groupSize;
        const std::int64_t groupBytes = (depth + q.groupSize - 1) / q.groupSize * scaleSize;
        prefetchBytes(static_cast<const char*>(q.scales) + firstGroup * scaleSize, groupBytes);
        prefetchBytes(static_cast<const char*>(q.biases) + firstGroup * scaleSize, groupBytes);
    }
}

// out[i * outStride + j] (+)= sum over k of packedX[k * kMicroRows + i] * tile[k * 2 * lanes + j],
// for i < kMicroRows and j < 2 * lanes.
HWY_INLINE void microKernel(const float* HWY_RESTRICT packedX, const float* HWY_RESTRICT tile,
                            std::int64_t depth, float* HWY_RESTRICT out, std::int64_t outStride, bool accumulate) {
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
    if (accumulate) {
#pragma GCC unroll 16
        for (int i = 0; i < kMicroRows; ++i) {
            float* row = out + i * outStride;
            hn::StoreU(hn::Add(left[i], hn::LoadU(d, row)), d, row);
            hn::StoreU(hn::Add(right[i], hn::LoadU(d, row + lanes)), d, row + lanes);
        }
    } else {
#pragma GCC unroll 16
        for (int i = 0; i < kMicroRows; ++i) {
            hn::StoreU(left[i], d, out + i * outStride);
            hn::StoreU(right[i], d, out + i * outStride + lanes);
        }
    }
}

// Every row of Y in the columns of one weight tile, from one column block:
// stored on the first block, added on the later ones.
void multiplyTile(const float* packedBlock, const float* tile, std::int64_t depth, std::int64_t panels,
                  std::int64_t n, std::int64_t firstColumn, std::int64_t width, std::int64_t yStride,
                  bool accumulate, float* block, float* y) {
    const DF d;
    const auto tileWidth = static_cast<std::int64_t>(2 * hn::Lanes(d));
    for (std::int64_t panel = 0; panel < panels; ++panel) {
        const float* packedX = packedBlock + panel * depth * kMicroRows;
        const std::int64_t row = panel * kMicroRows;
        float* out = y + row * yStride + firstColumn;
        const std::int64_t rowsHere = std::min(kMicroRows, n - row);
        if (rowsHere == kMicroRows && width == tileWidth) {
            microKernel(packedX, tile, depth, out, yStride, accumulate);
            continue;
        }
        // An edge of Y: compute the whole micro-tile aside, keep the rows and columns that exist.
        microKernel(packedX, tile, depth, block, tileWidth, false);
        for (std::int64_t i = 0; i < rowsHere; ++i) {
            const float* sums = block + i * tileWidth;
            float* target = out + i * yStride;
            for (std::int64_t j = 0; j < width; ++j) target[j] = accumulate ? target[j] + sums[j] : sums[j];
        }
    }
}

// Rows [0, n) of Y, n <= kPassRows.
void multiplyPass(const Matrix& w, const float* x, std::int64_t n, float* y, ThreadPool& pool) {
    const DF d;
    const auto lanes = static_cast<std::int64_t>(hn::Lanes(d));
    const std::int64_t tileWidth = 2 * lanes;
    const std::int64_t panels = (n + kMicroRows - 1) / kMicroRows;

    thread_local Scratch packedInput;
    float* packed = packedInput.atLeast(panels * kMicroRows * w.cols);
    pool.parallelFor(panels, [&](std::int64_t begin, std::int64_t end) {
        for (std::int64_t panel = begin; panel < end; ++panel) {
            packInputPanel(x, n, w.cols, panel, panels, packed);
        }
    });

    const std::int64_t strips = (w.rows + tileWidth - 1) / tileWidth;
    const std::int64_t ranges = std::min<std::int64_t>(strips, kRangesPerThread * pool.size());
    pool.parallelFor(ranges, [&](std::int64_t firstRange, std::int64_t endRange) {
        const std::int64_t begin = strips * firstRange / ranges;
        const std::int64_t end = strips * endRange / ranges;
        thread_local Scratch tileScratch;
        thread_local Scratch rowScratch;
        thread_local Scratch blockScratch;
        float* tile = tileScratch.atLeast(kDepth * tileWidth);
        float* rowBuffer = rowScratch.atLeast(kRowsAtOnce * kDepth);
        float* block = blockScratch.atLeast(kMicroRows * tileWidth);
        for (std::int64_t k0 = 0; k0 < w.cols; k0 += kDepth) {
            const std::int64_t depth = std::min(kDepth, w.cols - k0);
            const float* packedBlock = packed + packedBlockOffset(k0, panels);
            for (std::int64_t strip = begin; strip < end; ++strip) {
                const std::int64_t firstColumn = strip * tileWidth;
                const std::int64_t width = std::min(tileWidth, w.rows - firstColumn);
                packWeights(w, firstColumn, k0, depth, tileWidth, rowBuffer, tile);
                if (strip + 1 < end) {
                    prefetchTile(w, firstColumn + tileWidth, k0, depth, tileWidth);
                } else if (k0 + kDepth < w.cols) {
                    prefetchTile(w, begin * tileWidth, k0 + kDepth, std::min(kDepth, w.cols - k0 - kDepth), tileWidth);
                }
                multiplyTile(packedBlock, tile, depth, panels, n, firstColumn, width, w.rows, k0 != 0, block, y);
            }
        }
    });
}

void MatMul(const Matrix& w, const float* x, std::int64_t n, float* y, ThreadPool& pool) {
    for (std::int64_t first = 0; first < n; first += kPassRows) {
        multiplyPass(w, x + first * w.cols, std::min(kPassRows, n - first), y + first * w.rows, pool);
    }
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
