#pragma once
// Weight matrices with random contents that own their storage, for tests
// and benchmarks of the kernels.

#include <cstdint>
#include <random>
#include <vector>

#include "lm/kernels.h"

namespace lm::kernels::fixtures {

struct QuantizedLayout {
    int bits;
    int groupSize;
    FloatType scaleType;
};

class OwnedMatrix {
public:
    static OwnedMatrix dense(std::int64_t rows, std::int64_t cols, FloatType type, std::uint32_t seed);
    static OwnedMatrix quantized(std::int64_t rows, std::int64_t cols, QuantizedLayout layout,
                                 std::uint32_t seed);
    OwnedMatrix(const OwnedMatrix&) = delete;
    OwnedMatrix(OwnedMatrix&&) = default;

    const Matrix& matrix() const { return matrix_; }

private:
    OwnedMatrix() = default;
    std::vector<std::uint32_t> words_;   // dense values or packed codes
    std::vector<std::uint32_t> scales_;
    std::vector<std::uint32_t> biases_;
    Matrix matrix_;
};

// Packs unsigned `bits`-wide codes as a little-endian bit stream of uint32 words.
std::vector<std::uint32_t> packCodes(const std::vector<std::uint32_t>& codes, int bits);

// Stores `values` as `type` in a word buffer (16-bit types two to a word).
std::vector<std::uint32_t> storeFloats(const std::vector<float>& values, FloatType type);

std::vector<float> randomFloats(std::int64_t count, std::uint32_t seed, float low = -1.0f, float high = 1.0f);

}  // namespace lm::kernels::fixtures
