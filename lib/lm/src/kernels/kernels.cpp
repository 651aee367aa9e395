#include "lm/kernels.h"

#include "kernels/reference.h"

namespace lm::kernels {

void matVec(const Matrix& w, const float* x, float* y, ThreadPool& pool) {
    pool.parallelFor(w.rows, [&](std::int64_t begin, std::int64_t end) {
        reference::matVecRows(w, x, y, begin, end);
    });
}

void matMul(const Matrix& w, const float* x, std::int64_t n, float* y, ThreadPool& pool) {
    for (std::int64_t i = 0; i < n; ++i) matVec(w, x + i * w.cols, y + i * w.rows, pool);
}

void dequantizeRow(const Matrix& w, std::int64_t row, float* out) {
    reference::dequantizeRow(w, row, out);
}

}  // namespace lm::kernels
