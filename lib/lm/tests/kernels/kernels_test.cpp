#include "kernels/highway_targets.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "hwy/tests/hwy_gtest.h"
#include "kernels/float_types.h"
#include "kernels/reference.h"
#include "kernels/vector_kernels.h"
#include "lm/kernels.h"
#include "test_matrices.h"

namespace lm::kernels {
namespace {

struct Shape {
    std::int64_t rows;
    std::int64_t cols;
};

struct WeightKind {
    FloatType type;                                    // dense type, or scale type
    std::optional<fixtures::QuantizedLayout> quantized;
};

std::ostream& operator<<(std::ostream& out, FloatType type) {
    return out << (type == FloatType::f32 ? "f32" : type == FloatType::f16 ? "f16" : "bf16");
}

std::ostream& operator<<(std::ostream& out, const WeightKind& kind) {
    if (!kind.quantized) return out << kind.type;
    return out << "q" << kind.quantized->bits << "g" << kind.quantized->groupSize << "_" << kind.type;
}

std::vector<WeightKind> allWeightKinds() {
    std::vector<WeightKind> kinds;
    for (FloatType type : {FloatType::f32, FloatType::f16, FloatType::bf16}) kinds.push_back({type, {}});
    for (int bits : {2, 3, 4, 6, 8}) {
        for (int groupSize : {32, 64, 128}) {
            for (FloatType type : {FloatType::f32, FloatType::f16, FloatType::bf16}) {
                kinds.push_back({type, fixtures::QuantizedLayout{bits, groupSize, type}});
            }
        }
    }
    return kinds;
}

fixtures::OwnedMatrix makeMatrix(const WeightKind& kind, Shape shape, std::uint32_t seed) {
    if (kind.quantized) return fixtures::OwnedMatrix::quantized(shape.rows, shape.cols, *kind.quantized, seed);
    return fixtures::OwnedMatrix::dense(shape.rows, shape.cols, kind.type, seed);
}

// Column counts that hit one group, several groups and odd remainders; for
// codes, also whole cache lines of 4-bit codes (128) in whole runs of 16
// groups and with a run cut short, and rows long enough (8192 codes and
// more) to be read more rows at a time.
std::vector<std::int64_t> columnCounts(const WeightKind& kind) {
    if (!kind.quantized) return {1, 7, 64, 300, 2053};
    const int group = kind.quantized->groupSize;
    return {group, 3 * group, 2048, 2048 + group, 2048 + 4 * group, 8192 + 128};
}

// Whether matVec rounds x to 16-bit integers per group (see kernels.h).
bool roundsInput(const Matrix& w) {
    const auto* q = std::get_if<QuantizedWeights>(&w.weights);
    return q != nullptr && (q->bits == 4 || q->bits == 8) &&
           (q->groupSize == 32 || q->groupSize == 64 || q->groupSize == 128);
}

// How far a row's result may be from the double-precision reference.
// Float accumulation: a few ulps of the sum of the magnitudes of the terms
// added; a quantized row adds scale * code * x and bias * x separately, and
// those terms can be larger than their sum w * x. With x rounded, each code
// also multiplies the rounding error of its input: half a step of
// max|x_g| / 32767, plus 2 % of a half step for the float rounding of the
// step and of x / step.
double rowBound(const Matrix& w, const float* x, std::int64_t row, bool inputRounded) {
    constexpr double kFloatError = 2e-6;
    const auto* q = std::get_if<QuantizedWeights>(&w.weights);
    if (q == nullptr) {
        double magnitude = 0.0;
        for (std::int64_t col = 0; col < w.cols; ++col) magnitude += std::fabs(reference::weightAt(w, row, col) * x[col]);
        return kFloatError * magnitude + 1e-30;
    }
    const std::int64_t groups = w.cols / q->groupSize;
    const std::int64_t wordsPerRow = w.cols * q->bits / 32;
    double bound = 1e-30;
    for (std::int64_t g = 0; g < groups; ++g) {
        const float scale = std::fabs(loadFloat(q->scales, q->scaleType, row * groups + g));
        const float bias = std::fabs(loadFloat(q->biases, q->scaleType, row * groups + g));
        double largest = 0.0;
        for (std::int64_t i = 0; i < q->groupSize; ++i) largest = std::max(largest, std::fabs(double{x[g * q->groupSize + i]}));
        const double inputError = inputRounded ? 0.51 * largest / 32767.0 : 0.0;
        for (std::int64_t i = 0; i < q->groupSize; ++i) {
            const std::int64_t col = g * q->groupSize + i;
            const double code = reference::unpackCode(q->codes + row * wordsPerRow, q->bits, col);
            bound += scale * code * (inputError + kFloatError * std::fabs(x[col])) + kFloatError * bias * std::fabs(x[col]);
        }
    }
    return bound;
}

void expectClose(const Matrix& w, const float* x, const float* actual, const float* expected, bool inputRounded) {
    for (std::int64_t row = 0; row < w.rows; ++row) {
        ASSERT_NEAR(actual[row], expected[row], rowBound(w, x, row, inputRounded))
            << "row " << row << " of " << w.rows << ", cols " << w.cols;
    }
}

// Inputs that stress the per-group rounding: one huge value that coarsens
// its own group and no other, a group of zeros (a step of 0).
enum class InputShape { uniform, outlier, zeroGroup };

std::ostream& operator<<(std::ostream& out, InputShape shape) {
    switch (shape) {
    case InputShape::uniform:
        return out << "uniform";
    case InputShape::outlier:
        return out << "outlier";
    case InputShape::zeroGroup:
        return out << "zero group";
    }
    return out;
}

std::vector<float> makeInput(std::int64_t cols, std::int64_t group, InputShape shape) {
    auto x = fixtures::randomFloats(cols, 11);
    switch (shape) {
    case InputShape::uniform:
        break;
    case InputShape::outlier:
        x[std::min(group + 1, cols - 1)] = 3000.0f;  // in the second group where there is one
        break;
    case InputShape::zeroGroup:
        std::fill(x.begin(), x.begin() + group, 0.0f);
        break;
    }
    return x;
}

void checkMatVec(const WeightKind& kind, ThreadPool& pool) {
    const std::int64_t group = kind.quantized ? kind.quantized->groupSize : 1;
    for (InputShape shape : {InputShape::uniform, InputShape::outlier, InputShape::zeroGroup}) {
        // Fewer rows than a block, exactly one block, and blocks of rows
        // spread across the matrix with and without a leftover row.
        for (std::int64_t rows : {1, 2, 3, 4, 17, 70}) {
            for (std::int64_t cols : columnCounts(kind)) {
                const auto owned = makeMatrix(kind, {rows, cols}, 7);
                const auto x = makeInput(cols, group, shape);
                std::vector<float> actual(rows), expected(rows);
                matVec(owned.matrix(), x.data(), actual.data(), pool);
                reference::matVec(owned.matrix(), x.data(), expected.data());
                SCOPED_TRACE(::testing::Message() << shape << " input");
                expectClose(owned.matrix(), x.data(), actual.data(), expected.data(), roundsInput(owned.matrix()));
            }
        }
    }
}

std::vector<WeightKind> kindsWithVectorMatVec() {
    std::vector<WeightKind> kinds;
    for (const auto& kind : allWeightKinds()) {
        if (hasVectorMatVec(makeMatrix(kind, {1, 128}, 1).matrix())) kinds.push_back(kind);
    }
    return kinds;
}

std::string kindName(const ::testing::TestParamInfo<WeightKind>& info) {
    std::ostringstream name;
    name << info.param;
    return name.str();
}

// Each case runs once per instruction set this machine supports.
class MatVecOnEveryTarget : public hwy::TestWithParamTargetAndT<WeightKind> {
protected:
    ThreadPool pool_{3};
};

TEST_P(MatVecOnEveryTarget, MatchesTheReference) { checkMatVec(GetParam(), pool_); }

HWY_TARGET_INSTANTIATE_TEST_SUITE_P_T(MatVecOnEveryTarget, ::testing::ValuesIn(kindsWithVectorMatVec()));

// Sets of matrices that share one input, as the projections of a layer do:
// layouts mixed so that block sizes differ, row counts that leave partial
// blocks, and a code width only the scalar kernel covers.
struct SharedCase {
    const char* name;
    std::vector<std::pair<WeightKind, std::int64_t>> matrices;  // kind, rows
};

std::ostream& operator<<(std::ostream& out, const SharedCase& c) { return out << c.name; }

std::vector<SharedCase> sharedCases() {
    const auto q = [](int bits, int group, FloatType type) {
        return WeightKind{type, fixtures::QuantizedLayout{bits, group, type}};
    };
    return {
        {"same_layout", {{q(8, 64, FloatType::bf16), 64}, {q(8, 64, FloatType::bf16), 17}, {q(8, 64, FloatType::bf16), 17}}},
        {"mixed_layouts", {{q(4, 32, FloatType::f16), 3}, {WeightKind{FloatType::f32, {}}, 40}, {q(8, 128, FloatType::f32), 9}}},
        {"one_matrix", {{q(4, 64, FloatType::bf16), 33}}},
        // x rounded once serves the matrices with the same code width and
        // group size, whatever their scale type or what lies between them.
        {"alike_and_unlike",
         {{q(4, 64, FloatType::bf16), 9},
          {q(4, 32, FloatType::bf16), 8},
          {WeightKind{FloatType::bf16, {}}, 5},
          {q(8, 64, FloatType::bf16), 12},
          {q(4, 64, FloatType::f16), 16}}},
        {"scalar_width", {{q(8, 32, FloatType::bf16), 11}, {q(3, 32, FloatType::bf16), 5}}},
        {"none", {}},
    };
}

class MatVecSharedOnEveryTarget : public hwy::TestWithParamTargetAndT<SharedCase> {
protected:
    ThreadPool pool_{3};
};

// Each output equals its own matVec bit for bit: a row's arithmetic does not
// depend on which job or range it ran in.
TEST_P(MatVecSharedOnEveryTarget, EachOutputIsItsMatrixVectorProduct) {
    constexpr std::int64_t kCols = 256;
    const auto x = fixtures::randomFloats(kCols, 21);
    std::vector<fixtures::OwnedMatrix> owned;
    std::vector<const Matrix*> matrices;
    for (const auto& [kind, rows] : GetParam().matrices) {
        owned.push_back(makeMatrix(kind, {rows, kCols}, static_cast<std::uint32_t>(owned.size() + 3)));
    }
    for (const auto& matrix : owned) matrices.push_back(&matrix.matrix());
    std::vector<std::vector<float>> shared, alone;
    std::vector<float*> outputs;
    for (const Matrix* w : matrices) {
        shared.emplace_back(w->rows, -1.0f);
        alone.emplace_back(w->rows);
        outputs.push_back(shared.back().data());
    }
    matVecShared(matrices, x.data(), outputs, pool_);
    for (std::size_t i = 0; i < matrices.size(); ++i) {
        matVec(*matrices[i], x.data(), alone[i].data(), pool_);
        EXPECT_EQ(shared[i], alone[i]) << "matrix " << i;
    }
}

HWY_TARGET_INSTANTIATE_TEST_SUITE_P_T(MatVecSharedOnEveryTarget, ::testing::ValuesIn(sharedCases()));

// A feed-forward block's gate and up projections: one layout for both (row
// counts below a block, with leftover rows, and rows long enough for the
// 4-bit blocks of four rows), two layouts, and a code width only the
// scalar kernel covers.
struct GatedCase {
    const char* name;
    WeightKind gate;
    WeightKind up;
    std::int64_t rows;
    std::int64_t cols;
};

std::ostream& operator<<(std::ostream& out, const GatedCase& c) { return out << c.name; }

std::vector<GatedCase> gatedCases() {
    const auto q = [](int bits, int group, FloatType type) {
        return WeightKind{type, fixtures::QuantizedLayout{bits, group, type}};
    };
    const WeightKind dense{FloatType::bf16, {}};
    return {
        {"q4_two_rows", q(4, 64, FloatType::bf16), q(4, 64, FloatType::bf16), 2, 256},
        {"q4_leftover_rows", q(4, 64, FloatType::bf16), q(4, 64, FloatType::bf16), 70, 256},
        {"q4_long_rows", q(4, 64, FloatType::bf16), q(4, 64, FloatType::bf16), 37, 8192},
        {"q8", q(8, 32, FloatType::f16), q(8, 32, FloatType::f16), 67, 128},
        {"dense", dense, dense, 45, 96},
        {"two_layouts", q(4, 64, FloatType::bf16), q(8, 64, FloatType::bf16), 41, 256},
        {"scalar_width", q(3, 32, FloatType::bf16), q(3, 32, FloatType::bf16), 9, 128},
    };
}

class MatVecGatedOnEveryTarget : public hwy::TestWithParamTargetAndT<GatedCase> {
protected:
    ThreadPool pool_{3};
};

// The outputs equal the two products and siluMultiply after them, bit for
// bit, wherever the pool's ranges cut the rows.
TEST_P(MatVecGatedOnEveryTarget, EqualsTheProductsThenTheActivation) {
    const GatedCase c = GetParam();
    const auto gate = makeMatrix(c.gate, {c.rows, c.cols}, 31);
    const auto up = makeMatrix(c.up, {c.rows, c.cols}, 32);
    const auto x = fixtures::randomFloats(c.cols, 33, -2.0f, 2.0f);
    std::vector<float> gated(c.rows, -1.0f), upOut(c.rows, -1.0f);
    matVecGated(gate.matrix(), up.matrix(), x.data(), gated.data(), upOut.data(), pool_);
    std::vector<float> expected(c.rows), expectedUp(c.rows);
    matVec(gate.matrix(), x.data(), expected.data(), pool_);
    matVec(up.matrix(), x.data(), expectedUp.data(), pool_);
    siluMultiply(expected.data(), expectedUp.data(), c.rows, pool_);
    EXPECT_EQ(upOut, expectedUp);
    EXPECT_EQ(gated, expected);
}

HWY_TARGET_INSTANTIATE_TEST_SUITE_P_T(MatVecGatedOnEveryTarget, ::testing::ValuesIn(gatedCases()));

// reference::matMul's arithmetic (weightAt's floats, summed in double in
// column order) with W dequantized once, so that large shapes stay cheap;
// the tolerance is rowBound's for weights used as floats.
void expectMatMulMatchesReference(const Matrix& w, const float* x, const float* actual, std::int64_t n) {
    std::vector<float> weights(w.rows * w.cols);
    for (std::int64_t row = 0; row < w.rows; ++row) reference::dequantizeRow(w, row, weights.data() + row * w.cols);
    for (std::int64_t i = 0; i < n; ++i) {
        for (std::int64_t row = 0; row < w.rows; ++row) {
            const float* weightRow = weights.data() + row * w.cols;
            const float* input = x + i * w.cols;
            double sum = 0.0;
            double magnitude = 0.0;
            for (std::int64_t col = 0; col < w.cols; ++col) {
                sum += static_cast<double>(weightRow[col]) * input[col];
                magnitude += std::fabs(static_cast<double>(weightRow[col]) * input[col]);
            }
            ASSERT_NEAR(actual[i * w.rows + row], static_cast<float>(sum), 2e-6 * magnitude + 1e-30)
                << "row " << row << " of " << w.rows << ", input " << i << " of " << n << ", cols " << w.cols;
        }
    }
}

class MatMulOnEveryTarget : public hwy::TestWithParamTargetAndT<WeightKind> {
protected:
    ThreadPool pool_{3};
};

TEST_P(MatMulOnEveryTarget, MatMulMatchesTheReference) {
    const bool dense = !GetParam().quantized;
    const std::int64_t group = dense ? 1 : GetParam().quantized->groupSize;
    // Up to matVecRowLimit rows of X, each row is taken as matVec takes x.
    // Past it the product is tiled: column blocks are 256 deep and a pass
    // takes 512 rows of X; tiles are 2 * lanes rows of W, micro-tiles 6 or
    // 12 rows of X.
    constexpr std::int64_t kBlock = 256;
    constexpr std::int64_t kPass = 512;
    const std::int64_t limit = matVecRowLimit(makeMatrix(GetParam(), {1, group}, 1).matrix());
    const std::int64_t tiled = limit + 1;
    struct Case {
        Shape shape;
        std::int64_t n;
    };
    for (const Case c : {
             Case{{1, group}, 1},                                   // one row: the matrix-vector route
             Case{{5, group}, 2},                                   // rows of X as matVec takes x:
             Case{{9, 2 * group + dense}, 7},                       // blocks of inputs and a rest,
             Case{{17, 3 * group + dense}, limit},                  // as many as take this route
             Case{{5, group}, tiled},                               // one group, a sliver of a tile
             Case{{17, 3 * group}, tiled + 4},
             Case{{3, 2 * group + 2 * dense}, tiled + 12},
             Case{{40, 4 * group + 3 * dense}, tiled + 28},
             Case{{200, 2 * kBlock + group + 3 * dense}, tiled + 24},  // several column blocks, the last one short;
                                                                    // several strips per thread
             Case{{33, 128}, kPass},                                // a full pass
             Case{{33, group + 5 * dense}, kPass + 3},              // a second pass of three rows
         }) {
        const auto owned = makeMatrix(GetParam(), c.shape, 5);
        const Matrix& w = owned.matrix();
        const auto x = fixtures::randomFloats(c.n * c.shape.cols, 3);
        std::vector<float> actual(c.n * c.shape.rows);
        matMul(w, x.data(), c.n, actual.data(), pool_);
        SCOPED_TRACE(::testing::Message() << c.n << " rows of X, W " << c.shape.rows << " x " << c.shape.cols);
        if (c.n <= limit) {
            // The matrix-vector route, with its rounding of x.
            std::vector<float> expected(c.shape.rows);
            for (std::int64_t i = 0; i < c.n; ++i) {
                const float* input = x.data() + i * c.shape.cols;
                reference::matVec(w, input, expected.data());
                expectClose(w, input, actual.data() + i * c.shape.rows, expected.data(), roundsInput(w));
            }
        } else {
            expectMatMulMatchesReference(w, x.data(), actual.data(), c.n);
        }
    }
}

HWY_TARGET_INSTANTIATE_TEST_SUITE_P_T(MatMulOnEveryTarget, ::testing::ValuesIn(allWeightKinds()));

// Paths that do not depend on the instruction set.
class ScalarPaths : public ::testing::TestWithParam<WeightKind> {};

TEST_P(ScalarPaths, MatVecMatchesTheReference) {
    ThreadPool pool(3);
    checkMatVec(GetParam(), pool);
}

TEST_P(ScalarPaths, MatMulOfNoRowsLeavesYAlone) {
    ThreadPool pool(3);
    const auto owned = makeMatrix(GetParam(), {3, 128}, 5);
    std::vector<float> y(3, -1.0f);
    matMul(owned.matrix(), nullptr, 0, y.data(), pool);
    EXPECT_EQ(y, std::vector<float>(3, -1.0f));
}

TEST_P(ScalarPaths, DequantizeRowMatchesTheReference) {
    const std::int64_t cols = GetParam().quantized ? 2 * GetParam().quantized->groupSize : 37;
    const auto owned = makeMatrix(GetParam(), {5, cols}, 9);
    std::vector<float> row(cols);
    for (std::int64_t r : {0, 4}) {
        dequantizeRow(owned.matrix(), r, row.data());
        for (std::int64_t col = 0; col < cols; ++col) {
            ASSERT_EQ(row[col], reference::weightAt(owned.matrix(), r, col)) << r << " " << col;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(AllWeightKinds, ScalarPaths, ::testing::ValuesIn(allWeightKinds()), kindName);

}  // namespace
}  // namespace lm::kernels
