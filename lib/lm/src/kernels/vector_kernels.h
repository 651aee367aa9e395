#pragma once
// Entry points of the Highway kernels; each dispatches to the best
// instruction set of the running CPU.

#include <span>

#include "lm/kernels.h"

namespace lm::kernels {

// Whether vectorMatVecRows covers this weight layout (dense, or 4- and
// 8-bit codes in groups of 32, 64 or 128).
bool hasVectorMatVec(const Matrix& w);

// Y = X W^T for n rows of X, each taken as matVec takes x; W is read once.
void vectorMatVecRows(const Matrix& w, const float* x, std::int64_t n, float* y, ThreadPool& pool);

// Every matrix must be covered by vectorMatVecRows.
void vectorMatVecShared(std::span<const Matrix* const> matrices, const float* x, std::span<float* const> outputs,
                        ThreadPool& pool);

// Both matrices must be covered by vectorMatVecRows.
void vectorMatVecGated(const Matrix& gate, const Matrix& up, const float* x, float* gateOut, float* upOut,
                       ThreadPool& pool);

// Any weight layout; n >= 1.
void vectorMatMul(const Matrix& w, const float* x, std::int64_t n, float* y, ThreadPool& pool);

}  // namespace lm::kernels
