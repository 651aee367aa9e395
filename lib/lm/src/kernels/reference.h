#pragma once
// Plain scalar versions of the kernels: one weight at a time, accumulated in
// double. They serve weights no vector kernel covers and are the oracle the
// vector kernels are tested against.

#include <cstdint>

#include "lm/kernels.h"

namespace lm::kernels::reference {

// Code `index` of a row of MLX-packed codes: a little-endian bit stream of
// `bits`-wide unsigned values in uint32 words.
std::uint32_t unpackCode(const std::uint32_t* rowCodes, int bits, std::int64_t index);

float weightAt(const Matrix& w, std::int64_t row, std::int64_t col);

void dequantizeRow(const Matrix& w, std::int64_t row, float* out);

// Rows [rowBegin, rowEnd) of y = W x.
void matVecRows(const Matrix& w, const float* x, float* y, std::int64_t rowBegin, std::int64_t rowEnd);

void matVec(const Matrix& w, const float* x, float* y);

void matMul(const Matrix& w, const float* x, std::int64_t n, float* y);

}  // namespace lm::kernels::reference
