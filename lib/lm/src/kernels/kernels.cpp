#include "lm/kernels.h"

#include <algorithm>
#include <variant>

#include "kernels/reference.h"
#include "kernels/vector_kernels.h"

namespace lm::kernels {

void matVec(const Matrix& w, const float* x, float* y, ThreadPool& pool) {
    if (hasVectorMatVec(w)) return vectorMatVecRows(w, x, 1, y, pool);
    // Rare code widths (2, 3, 6 bits): one weight at a time.
    pool.parallelFor(w.rows, [&](std::int64_t begin, std::int64_t end) {
        reference::matVecRows(w, x, y, begin, end);
    });
}

void matVecShared(std::span<const Matrix* const> matrices, const float* x, std::span<float* const> outputs,
                  ThreadPool& pool) {
    if (std::all_of(matrices.begin(), matrices.end(), [](const Matrix* w) { return hasVectorMatVec(*w); })) {
        return vectorMatVecShared(matrices, x, outputs, pool);
    }
    for (std::size_t i = 0; i < matrices.size(); ++i) matVec(*matrices[i], x, outputs[i], pool);
}

void matVecGated(const Matrix& gate, const Matrix& up, const float* x, float* gateOut, float* upOut,
                 ThreadPool& pool) {
    if (hasVectorMatVec(gate) && hasVectorMatVec(up)) return vectorMatVecGated(gate, up, x, gateOut, upOut, pool);
    matVec(gate, x, gateOut, pool);
    matVec(up, x, upOut, pool);
    siluMultiply(gateOut, upOut, gate.rows, pool);
}

void matMul(const Matrix& w, const float* x, std::int64_t n, float* y, ThreadPool& pool) {
    if (n <= 0) return;
    if (n == 1) return matVec(w, x, y, pool);
    if (n <= matVecRowLimit(w)) return vectorMatVecRows(w, x, n, y, pool);
    vectorMatMul(w, x, n, y, pool);
}

std::int64_t matVecRowLimit(const Matrix& w) {
    if (!hasVectorMatVec(w)) return 1;
    // The tiled product converts every weight once per call, which costs
    // more than it saves until X has a few dozen rows; sooner for dense
    // weights, whose matrix-vector blocks do not share work between rows
    // of X as quantized ones share unpacked codes.
    return std::holds_alternative<DenseWeights>(w.weights) ? 16 : 32;
}

void dequantizeRow(const Matrix& w, std::int64_t row, float* out) {
    reference::dequantizeRow(w, row, out);
}

}  // namespace lm::kernels
