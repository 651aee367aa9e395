#pragma once
// Deterministic weight values and MLX affine quantization of one row.

#include <cstdint>
#include <span>
#include <string_view>

namespace lm::testing {

// Seed of a tensor: the model seed mixed with the module's name, so that a
// tensor's values do not depend on the order or file it is written in.
std::uint64_t tensorSeed(std::uint64_t modelSeed, std::string_view module);

// out[i] = offset + scale * u with u uniform in [-1, 1).
void fillRow(std::uint64_t seed, std::int64_t row, float scale, float offset, std::span<float> out);

// Quantizes `row` group by group: codes are packed little-endian into
// `codes`, scales and biases are rounded to bf16 first so the codes match
// the stored values.
void quantizeRow(std::span<const float> row, int bits, int groupSize, std::span<std::uint32_t> codes,
                 std::span<std::uint16_t> scales, std::span<std::uint16_t> biases);

}  // namespace lm::testing
