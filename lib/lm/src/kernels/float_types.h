/*
 * Widening to float is exact, since each 16-bit value has a float equal to it; narrowing rounds.
 * The conversions work on the bit patterns with integer arithmetic, so the floating-point rounding
 * mode has no influence. loadFloat picks the widening by storage type, giving callers one way to
 * read an element.
 */
#pragma once
// Scalar conversions between float and the 16-bit float formats that
// weights are stored in. Bit-exact with IEEE 754 binary16 and bfloat16.

#include <bit>
#include <cstdint>
#include <cstring>

#include "lm/kernels.h"

namespace lm::kernels {

inline float floatFromBf16(std::uint16_t bits) {
    return std::bit_cast<float>(static_cast<std::uint32_t>(bits) << 16);
}

inline float floatFromF16(std::uint16_t bits) {
    const std::uint32_t sign = static_cast<std::uint32_t>(bits & 0x8000u) << 16;
    const std::uint32_t exponent = (bits >> 10) & 0x1Fu;
    std::uint32_t mantissa = bits & 0x3FFu;
    if (exponent == 0x1F) {  // infinity or NaN
        return std::bit_cast<float>(sign | 0x7F800000u | (mantissa << 13));
    }
    if (exponent != 0) {
        // Rebiases the exponent from 15 to 127, hence 112: 0x3C00 has exponent 15, becomes 127 and
        // reads as 1.0.
        return std::bit_cast<float>(sign | ((exponent + 112) << 23) | (mantissa << 13));
    }
    // Zero keeps its sign, and must leave here because the loop below would never find a set bit.
    if (mantissa == 0) return std::bit_cast<float>(sign);
    // Subnormal: normalise the mantissa.
    std::uint32_t shift = 0;
    while ((mantissa & 0x400u) == 0) {
        mantissa <<= 1;
        ++shift;
    }
    mantissa &= 0x3FFu;
    // The smallest subnormal, mantissa 1, shifts 10 times and gets exponent 103, which is 2^-24.
    return std::bit_cast<float>(sign | ((113 - shift) << 23) | (mantissa << 13));
}

// Round to nearest even; NaN stays NaN.
inline std::uint16_t bf16FromFloat(float value) {
    const std::uint32_t bits = std::bit_cast<std::uint32_t>(value);
    // Setting a mantissa bit keeps a NaN whose payload sits only in the dropped half from turning
    // into infinity.
    if ((bits & 0x7FFFFFFFu) > 0x7F800000u) return static_cast<std::uint16_t>((bits >> 16) | 0x40u);
    // A tie carries only when the kept part is odd: 0x3F808000 gives 0x3F80, but 0x3F818000 gives
    // 0x3F82. The carry may run into the exponent, up to infinity.
    const std::uint32_t rounding = 0x7FFFu + ((bits >> 16) & 1u);
    return static_cast<std::uint16_t>((bits + rounding) >> 16);
}

// Round to nearest even, overflow to infinity, underflow through subnormals.
inline std::uint16_t f16FromFloat(float value) {
    const std::uint32_t bits = std::bit_cast<std::uint32_t>(value);
    const std::uint16_t sign = static_cast<std::uint16_t>((bits >> 16) & 0x8000u);
    const std::uint32_t magnitude = bits & 0x7FFFFFFFu;
    if (magnitude > 0x7F800000u) return sign | 0x7E00u;
    if (magnitude >= 0x477FF000u) return sign | 0x7C00u;  // rounds past 65504
    if (magnitude < 0x38800000u) {                         // below the smallest normal
        if (magnitude < 0x33000000u) return sign;          // below half the smallest subnormal
        const std::uint32_t exponent = magnitude >> 23;
        const std::uint32_t mantissa = (magnitude & 0x7FFFFFu) | 0x800000u;
        // The exponent is 102 to 112 here, so the shift stays within 14 to 24.
        const std::uint32_t shift = 126 - exponent;  // 14 + (113 - exponent) - 1
        std::uint32_t result = mantissa >> shift;
        const std::uint32_t remainder = mantissa & ((1u << shift) - 1);
        const std::uint32_t half = 1u << (shift - 1);
        // Rounding 0x3FF up gives 0x400, which is already the encoding of the smallest normal.
        if (remainder > half || (remainder == half && (result & 1u))) ++result;
        return sign | static_cast<std::uint16_t>(result);
    }
    // Rebiasing first lets a rounding carry move into the exponent by itself. The check against
    // 0x477FF000 above keeps the result at or below 0x7BFF, the largest finite value.
    const std::uint32_t rebased = magnitude - (112u << 23);
    const std::uint32_t rounding = 0xFFFu + ((rebased >> 13) & 1u);
    return sign | static_cast<std::uint16_t>((rebased + rounding) >> 13);
}

// `index` counts elements, not bytes, and `data` must be aligned for the stored type.
inline float loadFloat(const void* data, FloatType type, std::int64_t index) {
    switch (type) {
    case FloatType::f32:
        return static_cast<const float*>(data)[index];
    case FloatType::f16:
        return floatFromF16(static_cast<const std::uint16_t*>(data)[index]);
    case FloatType::bf16:
        return floatFromBf16(static_cast<const std::uint16_t*>(data)[index]);
    }
    return 0.0f;
}

}  // namespace lm::kernels
