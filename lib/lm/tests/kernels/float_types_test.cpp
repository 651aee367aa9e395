/*
 * Conversions between float and the 16-bit formats f16 and bf16 are checked against known bit
 * patterns, over the whole f16 range, and at ties, where rounding must pick the even pattern.
 */
#include "kernels/float_types.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace lm::kernels {
namespace {

struct HalfCase {
    std::uint16_t bits;
    float value;
};

class F16Values : public ::testing::TestWithParam<HalfCase> {};

TEST_P(F16Values, ConvertBothWays) {
    EXPECT_EQ(floatFromF16(GetParam().bits), GetParam().value);
    // Comparing bits also checks the sign of zero, which the float comparison above cannot, since
    // -0.0f equals 0.0f.
    EXPECT_EQ(f16FromFloat(GetParam().value), GetParam().bits);
}

// The subnormal boundary is covered from both sides: 0x03FF is the largest subnormal, 0x0400 the
// smallest normal value.
INSTANTIATE_TEST_SUITE_P(Known, F16Values,
                         ::testing::Values(HalfCase{0x3C00, 1.0f}, HalfCase{0xC000, -2.0f},
                                           HalfCase{0x7BFF, 65504.0f}, HalfCase{0x0001, 0x1p-24f},
                                           HalfCase{0x03FF, 0x3FFp-24f}, HalfCase{0x0400, 0x1p-14f},
                                           HalfCase{0x8000, -0.0f},
                                           HalfCase{0x7C00, std::numeric_limits<float>::infinity()}));

TEST(F16, EveryPatternSurvivesARoundTrip) {
    // The counter is wider than 16 bits because a 16-bit one would wrap after 0xFFFF and never end
    // the loop.
    for (std::uint32_t bits = 0; bits <= 0xFFFF; ++bits) {
        const float value = floatFromF16(static_cast<std::uint16_t>(bits));
        if (std::isnan(value)) {
            // A NaN only has to stay a NaN; its payload bits may change.
            EXPECT_TRUE(std::isnan(floatFromF16(f16FromFloat(value)))) << bits;
        } else {
            EXPECT_EQ(f16FromFloat(value), bits) << bits;
        }
    }
}

TEST(F16, RoundsToNearestEven) {
    EXPECT_EQ(f16FromFloat(1.0f + 0x1p-11f), 0x3C00);                  // tie, even stays
    EXPECT_EQ(f16FromFloat(1.0f + 0x3p-11f), 0x3C02);                  // tie, odd rounds up
    // Halfway between 65504 and 65536, the next step if the exponent range went on, so it becomes
    // infinity.
    EXPECT_EQ(f16FromFloat(65520.0f), 0x7C00);                         // past the largest finite
    EXPECT_EQ(f16FromFloat(0x1p-25f), 0x0000);                         // tie below the smallest subnormal
    // Three quarters of the smallest subnormal, so nearer to it than to zero.
    EXPECT_EQ(f16FromFloat(0x1.8p-25f), 0x0001);
}

TEST(Bf16, ConvertsAndRoundsToNearestEven) {
    EXPECT_EQ(floatFromBf16(0x3F80), 1.0f);
    EXPECT_EQ(floatFromBf16(0xC040), -3.0f);
    EXPECT_EQ(bf16FromFloat(1.0f), 0x3F80);
    EXPECT_EQ(bf16FromFloat(1.0f + 0x1p-8f), 0x3F80);
    // Near 1, bf16 values are 0x1p-7 apart; this lies midway between 0x3F81 and 0x3F82, and the
    // even one wins.
    EXPECT_EQ(bf16FromFloat(1.0f + 0x3p-8f), 0x3F82);
    EXPECT_TRUE(std::isnan(floatFromBf16(bf16FromFloat(std::numeric_limits<float>::quiet_NaN()))));
}

}  // namespace
}  // namespace lm::kernels
