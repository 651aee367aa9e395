/*
 * Checks the reference kernels against results small enough to work out by hand. Codes and float
 * values go through the fixtures' packing helpers into word buffers, a Matrix is set up over those
 * buffers, and the kernel's answer is compared with the literal arithmetic. The buffers must
 * outlive the Matrix, which is given only their raw pointers.
 */
#include "kernels/reference.h"

#include <gtest/gtest.h>

#include "kernels/float_types.h"
#include "test_matrices.h"

namespace lm::kernels {
namespace {

TEST(UnpackCode, ReadsLittleEndianFieldsOfAWord) {
    const std::uint32_t fourBit[] = {0x76543210u, 0xFEDCBA98u};
    for (int i = 0; i < 16; ++i) EXPECT_EQ(reference::unpackCode(fourBit, 4, i), std::uint32_t(i));
    const std::uint32_t eightBit[] = {0x04030201u};
    for (int i = 0; i < 4; ++i) EXPECT_EQ(reference::unpackCode(eightBit, 8, i), std::uint32_t(i + 1));
}

TEST(UnpackCode, ReadsFieldsThatStraddleWords) {
    // 3-bit codes 7, 6, ..., 0 repeated: code 10 (= 5) occupies bits 30..32.
    std::vector<std::uint32_t> codes(32);
    for (std::size_t i = 0; i < codes.size(); ++i) codes[i] = 7 - i % 8;
    const auto words = fixtures::packCodes(codes, 3);
    // 32 codes of 3 bits fill 96 bits, exactly three words, so this also shows that packing leaves
    // no spare word behind.
    ASSERT_EQ(words.size(), 3u);
    EXPECT_EQ(words[0] >> 30, 0b01u);  // low two bits of 0b101
    EXPECT_EQ(words[1] & 1u, 1u);      // its high bit
    EXPECT_EQ(reference::unpackCode(words.data(), 3, 10), 5u);
    for (int bits : {2, 3, 4, 5, 6, 8}) {
        std::vector<std::uint32_t> values(64);
        // The factor 7 is odd, so the sequence runs through every code value of a width before
        // repeating; 64 values are enough for that up to 6 bits.
        for (std::size_t i = 0; i < values.size(); ++i) values[i] = (i * 7 + 3) % (1u << bits);
        const auto packed = fixtures::packCodes(values, bits);
        for (std::size_t i = 0; i < values.size(); ++i) {
            EXPECT_EQ(reference::unpackCode(packed.data(), bits, std::int64_t(i)), values[i]) << bits << " " << i;
        }
    }
}

TEST(WeightAt, AppliesTheGroupScaleAndBias) {
    // Two rows of 64 4-bit codes in groups of 32: code = col % 16.
    std::vector<std::uint32_t> codes(128);
    for (std::size_t i = 0; i < codes.size(); ++i) codes[i] = i % 16;
    const auto words = fixtures::packCodes(codes, 4);
    const auto scales = fixtures::storeFloats({0.5f, 2.0f, 0.25f, -1.0f}, FloatType::bf16);
    const auto biases = fixtures::storeFloats({1.0f, -1.0f, 0.0f, 3.0f}, FloatType::bf16);
    const Matrix w{2, 64, QuantizedWeights{words.data(), scales.data(), biases.data(), FloatType::bf16, 4, 32}};
    EXPECT_EQ(reference::weightAt(w, 0, 3), 0.5f * 3 + 1.0f);
    // Column 37 is in the row's second group, and its code is 37 % 16 = 5, giving 2 * 5 - 1 = 9.
    EXPECT_EQ(reference::weightAt(w, 0, 37), 2.0f * 5 - 1.0f);
    // Row 1 starts at the third scale and bias, as each row of 64 takes two groups of 32.
    EXPECT_EQ(reference::weightAt(w, 1, 15), 0.25f * 15);
    EXPECT_EQ(reference::weightAt(w, 1, 63), -1.0f * 15 + 3.0f);
}

TEST(Reference, MultipliesASmallDenseMatrix) {
    const auto values = fixtures::storeFloats({1, 2, 3, 4, 5, 6}, FloatType::f16);
    const Matrix w{2, 3, DenseWeights{values.data(), FloatType::f16}};
    const float x[] = {1.0f, -1.0f, 2.0f, 0.5f, 0.0f, 1.0f};
    float y[4] = {};
    // x holds two input vectors of three values one after the other, and y receives two outputs
    // for the first, then two for the second.
    reference::matMul(w, x, 2, y);
    EXPECT_EQ(y[0], 1 - 2 + 6);
    EXPECT_EQ(y[1], 4 - 5 + 12);
    EXPECT_EQ(y[2], 0.5f + 3);
    EXPECT_EQ(y[3], 2 + 6);
    float row[3];
    reference::dequantizeRow(w, 1, row);
    EXPECT_EQ(row[2], 6.0f);
}

}  // namespace
}  // namespace lm::kernels
