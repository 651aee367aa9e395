/*
 * Builds reproducible weight matrices for the kernels from a seed. Random floats or codes are
 * packed into vectors of 32-bit words, and the Matrix is then pointed at those vectors, so the
 * words have to be complete before it is made. The same packing helpers also serve hand-written
 * values.
 */
#include "test_matrices.h"

#include <cstring>

#include "kernels/float_types.h"

namespace lm::kernels::fixtures {

std::vector<float> randomFloats(std::int64_t count, std::uint32_t seed, float low, float high) {
    std::mt19937 generator(seed);
    std::uniform_real_distribution<float> distribution(low, high);
    std::vector<float> values(static_cast<std::size_t>(count));
    for (auto& value : values) value = distribution(generator);
    return values;
}

std::vector<std::uint32_t> storeFloats(const std::vector<float>& values, FloatType type) {
    if (type == FloatType::f32) {
        std::vector<std::uint32_t> words(values.size());
        std::memcpy(words.data(), values.data(), values.size() * sizeof(float));
        return words;
    }
    std::vector<std::uint16_t> halves(values.size());
    for (std::size_t i = 0; i < values.size(); ++i) {
        halves[i] = type == FloatType::f16 ? f16FromFloat(values[i]) : bf16FromFloat(values[i]);
    }
    // Rounds up for an odd count: three halves take two words, and the last upper half stays zero.
    std::vector<std::uint32_t> words((values.size() + 1) / 2);
    std::memcpy(words.data(), halves.data(), halves.size() * sizeof(std::uint16_t));
    return words;
}

std::vector<std::uint32_t> packCodes(const std::vector<std::uint32_t>& codes, int bits) {
    // The extra word lets the loop write to the following word without a bounds check, even for
    // the last code.
    std::vector<std::uint32_t> words((codes.size() * bits + 31) / 32 + 1, 0);
    for (std::size_t i = 0; i < codes.size(); ++i) {
        const std::size_t bit = i * bits;
        // A 3-bit code 5 at bit 30 becomes 5 << 30 in 64 bits: the low word gets its 01, the next
        // word its 1. A code wider than `bits` would spill into its neighbour.
        const std::uint64_t shifted = static_cast<std::uint64_t>(codes[i]) << (bit % 32);
        words[bit / 32] |= static_cast<std::uint32_t>(shifted);
        words[bit / 32 + 1] |= static_cast<std::uint32_t>(shifted >> 32);
    }
    words.pop_back();  // only ever received zero bits
    return words;
}

OwnedMatrix OwnedMatrix::dense(std::int64_t rows, std::int64_t cols, FloatType type, std::uint32_t seed) {
    OwnedMatrix owned;
    owned.words_ = storeFloats(randomFloats(rows * cols, seed), type);
    // The matrix points into the heap buffer of words_. Moving the owner hands that buffer over,
    // so the pointer stays valid.
    owned.matrix_ = Matrix{rows, cols, DenseWeights{owned.words_.data(), type}};
    return owned;
}

OwnedMatrix OwnedMatrix::quantized(std::int64_t rows, std::int64_t cols, QuantizedLayout layout,
                                   std::uint32_t seed) {
    OwnedMatrix owned;
    std::mt19937 generator(seed);
    std::uniform_int_distribution<std::uint32_t> code(0, (1u << layout.bits) - 1);
    std::vector<std::uint32_t> codes(static_cast<std::size_t>(rows * cols));
    for (auto& value : codes) value = code(generator);
    owned.words_ = packCodes(codes, layout.bits);
    // Counts groups over the whole matrix, which fits rows made of whole groups: 2 x 64 in groups
    // of 32 gives 4.
    const std::int64_t groups = rows * cols / layout.groupSize;
    // Scales and biases use the next two seeds, so they don't repeat the random sequence behind
    // the codes.
    owned.scales_ = storeFloats(randomFloats(groups, seed + 1, 0.001f, 0.02f), layout.scaleType);
    owned.biases_ = storeFloats(randomFloats(groups, seed + 2, -0.1f, 0.1f), layout.scaleType);
    owned.matrix_ = Matrix{rows, cols,
                           QuantizedWeights{owned.words_.data(), owned.scales_.data(), owned.biases_.data(),
                                            layout.scaleType, layout.bits, layout.groupSize}};
    return owned;
}

}  // namespace lm::kernels::fixtures
