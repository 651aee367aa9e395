/*
 * Computes matrix products one weight at a time. matMul runs matVec for each input vector, matVec
 * hands all rows to matVecRows, and that sums weightAt over the columns. weightAt reads a dense
 * value directly, or rebuilds a quantized one from its code, found by unpackCode, and its group's
 * scale and bias.
 */
#include "kernels/reference.h"

#include "kernels/float_types.h"

namespace lm::kernels::reference {

std::uint32_t unpackCode(const std::uint32_t* rowCodes, int bits, std::int64_t index) {
    const std::int64_t bitOffset = index * bits;
    const std::int64_t word = bitOffset / 32;
    const int shift = static_cast<int>(bitOffset % 32);
    std::uint64_t window = rowCodes[word] >> shift;
    // A code can straddle two words: with 6 bits, code 5 starts at bit 30 and takes 2 bits from
    // word 0 and 4 from word 1. The next word is read only then, so a row's last code reads
    // nothing past it.
    if (shift + bits > 32) window |= static_cast<std::uint64_t>(rowCodes[word + 1]) << (32 - shift);
    return static_cast<std::uint32_t>(window & ((1u << bits) - 1));
}

float weightAt(const Matrix& w, std::int64_t row, std::int64_t col) {
    if (const auto* dense = std::get_if<DenseWeights>(&w.weights)) {
        return loadFloat(dense->data, dense->type, row * w.cols + col);
    }
    const auto& q = std::get<QuantizedWeights>(w.weights);
    // Rows must fill whole words: 64 columns of 4 bits take 8.
    const std::int64_t wordsPerRow = w.cols * q.bits / 32;
    const std::int64_t groupsPerRow = w.cols / q.groupSize;
    const std::int64_t group = row * groupsPerRow + col / q.groupSize;
    const float scale = loadFloat(q.scales, q.scaleType, group);
    const float bias = loadFloat(q.biases, q.scaleType, group);
    const auto code = static_cast<float>(unpackCode(q.codes + row * wordsPerRow, q.bits, col));
    return scale * code + bias;
}

void dequantizeRow(const Matrix& w, std::int64_t row, float* out) {
    for (std::int64_t col = 0; col < w.cols; ++col) out[col] = weightAt(w, row, col);
}

void matVecRows(const Matrix& w, const float* x, float* y, std::int64_t rowBegin, std::int64_t rowEnd) {
    for (std::int64_t row = rowBegin; row < rowEnd; ++row) {
        double sum = 0.0;
        for (std::int64_t col = 0; col < w.cols; ++col) {
            sum += static_cast<double>(weightAt(w, row, col)) * x[col];
        }
        y[row] = static_cast<float>(sum);
    }
}

void matVec(const Matrix& w, const float* x, float* y) { matVecRows(w, x, y, 0, w.rows); }

void matMul(const Matrix& w, const float* x, std::int64_t n, float* y) {
    for (std::int64_t i = 0; i < n; ++i) matVec(w, x + i * w.cols, y + i * w.rows);
}

}  // namespace lm::kernels::reference
