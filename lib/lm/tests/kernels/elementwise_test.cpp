/*
 * Elementwise kernels are compared with plain scalar formulas, once per instruction set the
 * machine supports. Inputs come from seeded random vectors, and the fixture's pool is passed to
 * each kernel except rotatePairs, which takes none. The RMS norm, SiLU and rotation references are
 * computed in double, so the tolerances cover the kernels' float error; the scaled addition is
 * compared with the same float expression.
 */
#include "kernels/highway_targets.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "hwy/tests/hwy_gtest.h"
#include "lm/kernels.h"
#include "test_matrices.h"

namespace lm::kernels {
namespace {

class ElementwiseOnEveryTarget : public hwy::TestWithParamTarget {
protected:
    ThreadPool pool_{3};
};

// Row sizes with partial vectors, and enough rows to be split across the pool.
TEST_P(ElementwiseOnEveryTarget, RmsNormMatchesTheReference) {
    struct Shape {
        std::int64_t rows;
        std::int64_t size;
    };
    for (const Shape shape : {Shape{1, 7}, Shape{3, 64}, Shape{5, 67}, Shape{40, 2048}}) {
        const auto in = fixtures::randomFloats(shape.rows * shape.size, 4, -3.0f, 3.0f);
        const auto weight = fixtures::randomFloats(shape.size, 5);
        std::vector<float> out(in.size());
        rmsNorm(in.data(), weight.data(), shape.rows, shape.size, 1e-5f, out.data(), pool_);
        // The norm may be written over its input: a row's sum of squares has to be complete before
        // its first value is replaced. The outcome must equal the separate output exactly, not
        // just within the tolerance.
        std::vector<float> inPlace = in;
        rmsNorm(inPlace.data(), weight.data(), shape.rows, shape.size, 1e-5f, inPlace.data(), pool_);
        for (std::int64_t row = 0; row < shape.rows; ++row) {
            double squares = 0;
            for (std::int64_t i = 0; i < shape.size; ++i) squares += double{in[row * shape.size + i]} * in[row * shape.size + i];
            // Epsilon is added to the mean square, inside the root. Without it, a row of 3 and 4
            // has mean square 12.5 and inverse 0.283, giving about 0.849 and 1.131 before the
            // weights.
            const double inverse = 1.0 / std::sqrt(squares / static_cast<double>(shape.size) + 1e-5);
            for (std::int64_t i = 0; i < shape.size; ++i) {
                const std::int64_t at = row * shape.size + i;
                // The weights have one entry per column and are shared by all rows, hence the
                // index i rather than at.
                const double expected = in[at] * inverse * weight[i];
                ASSERT_NEAR(out[at], expected, 1e-5 * (1 + std::fabs(expected))) << shape.rows << "x" << shape.size;
                ASSERT_EQ(inPlace[at], out[at]);
            }
        }
    }
}

TEST_P(ElementwiseOnEveryTarget, SiluMultiplyMatchesTheReference) {
    // Large magnitudes of both signs (where exp overflows if taken the wrong
    // way), zero, and enough values to be split across the pool.
    std::vector<float> gate = {0.0f, -0.0f, 1.0f, -1.0f, 20.0f, -20.0f, 88.0f, -88.0f, 100.0f, -100.0f, 1e4f, -1e4f, 1e30f, -1e30f, -3e38f};
    // With the 15 values above this makes 100018, which is not a multiple of four, so vectors of
    // four or more floats end in a partial one.
    const auto random = fixtures::randomFloats(100'003, 6, -12.0f, 12.0f);
    gate.insert(gate.end(), random.begin(), random.end());
    const auto up = fixtures::randomFloats(static_cast<std::int64_t>(gate.size()), 7, -2.0f, 2.0f);
    // siluMultiply overwrites the gate, so gate itself is kept for the reference.
    std::vector<float> out = gate;
    siluMultiply(out.data(), up.data(), static_cast<std::int64_t>(out.size()), pool_);
    for (std::size_t i = 0; i < gate.size(); ++i) {
        const double g = gate[i];
        // For very negative g the exponential becomes infinite even in double, and the quotient is
        // then zero, the correct limit. Writing it as g * exp(g) / (1 + exp(g)) would instead give
        // infinity over infinity for large positive g.
        const double expected = g / (1.0 + std::exp(-g)) * up[i];
        // Checked first so that an infinity or NaN is reported as such, with the gate value that
        // caused it.
        ASSERT_TRUE(std::isfinite(out[i])) << "gate " << g;
        // The bound is absolute near zero and relative for large results, as a gate of 1e30 needs.
        ASSERT_NEAR(out[i], expected, 1e-6 * (1 + std::fabs(expected))) << "gate " << g;
    }
}

TEST_P(ElementwiseOnEveryTarget, AddScaledMatchesTheReference) {
    // A single value, a short odd count and a long odd count: each leaves a remainder after whole
    // vectors.
    for (std::int64_t count : {1, 17, 70'001}) {
        const auto target = fixtures::randomFloats(count, 8);
        const auto values = fixtures::randomFloats(count, 9);
        std::vector<float> out = target;
        addScaled(out.data(), values.data(), count, 0.25f, pool_);
        for (std::int64_t i = 0; i < count; ++i) ASSERT_FLOAT_EQ(out[i], target[i] + 0.25f * values[i]) << i;
    }
}

// Pairs per head with and without a partial vector, and several heads: each
// pair turned by its own angle.
TEST_P(ElementwiseOnEveryTarget, RotatePairsTurnsEachPairByItsAngle) {
    for (const int pairs : {1, 3, 16, 32, 35}) {
        constexpr int kHeads = 5;
        const auto heads = fixtures::randomFloats(kHeads * 2 * pairs, 10, -4.0f, 4.0f);
        const auto angles = fixtures::randomFloats(pairs, 11, -3.2f, 3.2f);
        std::vector<float> cosines(pairs), sines(pairs);
        for (int i = 0; i < pairs; ++i) {
            // The reference below uses these same rounded floats, so the error of the tables does
            // not count against the kernel.
            cosines[i] = std::cos(angles[i]);
            sines[i] = std::sin(angles[i]);
        }
        std::vector<float> out = heads;
        rotatePairs(out.data(), kHeads, pairs, cosines.data(), sines.data());
        for (int h = 0; h < kHeads; ++h) {
            for (int i = 0; i < pairs; ++i) {
                // A head stores the first members of all its pairs, then all the second members.
                // With 3 pairs, head 1 starts at 6, and its pair 2 is made of elements 8 and 11.
                const double first = heads[h * 2 * pairs + i];
                const double second = heads[h * 2 * pairs + pairs + i];
                // Both results need the original first and second, so the expected values are
                // taken from heads, which the in-place rotation left untouched.
                const double turnedFirst = first * cosines[i] - second * sines[i];
                const double turnedSecond = second * cosines[i] + first * sines[i];
                ASSERT_NEAR(out[h * 2 * pairs + i], turnedFirst, 1e-6 * (1 + std::fabs(turnedFirst)))
                    << pairs << " pairs, head " << h << ", pair " << i;
                ASSERT_NEAR(out[h * 2 * pairs + pairs + i], turnedSecond, 1e-6 * (1 + std::fabs(turnedSecond)))
                    << pairs << " pairs, head " << h << ", pair " << i;
            }
        }
    }
}

HWY_TARGET_INSTANTIATE_TEST_SUITE_P(ElementwiseOnEveryTarget);

}  // namespace
}  // namespace lm::kernels
