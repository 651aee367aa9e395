/*
 * Converts single floats mostly by integer arithmetic on their bit patterns; only half subnormals
 * are scaled and rounded as floats.
 */
#pragma once
// Float to 16-bit float encodings (round to nearest even), as the model files
// store them.

#include <bit>
#include <cmath>
#include <cstdint>

namespace lm::testing {

inline std::uint16_t encodeBfloat16(float value) {
    std::uint32_t bits = std::bit_cast<std::uint32_t>(value);
    // NaN must leave first: 0x7f800001 plus the rounding term would shift down to 0x7f80, which is
    // infinity.
    if (std::isnan(value)) return 0x7fc0;
    // Ties go to even: 0x3f808000 gains 0x7fff and gives 0x3f80, while 0x3f818000 gains 0x8000 and
    // gives 0x3f82.
    bits += 0x7fffu + ((bits >> 16) & 1u);
    return static_cast<std::uint16_t>(bits >> 16);
}

inline std::uint16_t encodeFloat16(float value) {
    const std::uint32_t bits = std::bit_cast<std::uint32_t>(value);
    const auto sign = static_cast<std::uint16_t>((bits >> 16) & 0x8000u);
    const std::uint32_t magnitude = bits & 0x7fffffffu;
    if (magnitude > 0x7f800000u) return sign | 0x7e00u;
    if (magnitude >= 0x477ff000u) return sign | 0x7c00u;  // rounds past the largest half
    if (magnitude < 0x38800000u) {                         // half subnormal or zero
        // Scaling by 2^24 turns the smallest half subnormal into 1, so the rounded number is the
        // bit pattern itself.
        const float scaled = std::bit_cast<float>(magnitude) * 16777216.0f;
        return sign | static_cast<std::uint16_t>(std::nearbyint(scaled));
    }
    std::uint32_t half = ((magnitude >> 23) - 112u) << 10 | ((magnitude & 0x7fffffu) >> 13);
    const std::uint32_t remainder = magnitude & 0x1fffu;
    // A carry out of the mantissa correctly raises the exponent field by one.
    if (remainder > 0x1000u || (remainder == 0x1000u && (half & 1u))) ++half;
    return sign | static_cast<std::uint16_t>(half);
}

inline float decodeBfloat16(std::uint16_t value) {
    return std::bit_cast<float>(static_cast<std::uint32_t>(value) << 16);
}

}  // namespace lm::testing
