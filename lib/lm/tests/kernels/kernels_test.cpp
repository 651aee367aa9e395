#include "kernels/highway_targets.h"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "hwy/tests/hwy_gtest.h"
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

// Column counts that hit one group, several groups and odd remainders.
std::vector<std::int64_t> columnCounts(const WeightKind& kind) {
    if (!kind.quantized) return {1, 7, 64, 300, 2053};
    const int group = kind.quantized->groupSize;
    return {group, 3 * group, 2048 + group};
}

// Float accumulation differs from the double oracle by a few ulps of the
// sum of magnitudes.
void expectClose(const Matrix& w, const float* x, const float* actual, const float* expected,
                 std::int64_t n) {
    for (std::int64_t i = 0; i < n; ++i) {
        for (std::int64_t row = 0; row < w.rows; ++row) {
            double magnitude = 0.0;
            for (std::int64_t col = 0; col < w.cols; ++col) {
                magnitude += std::fabs(reference::weightAt(w, row, col) * x[i * w.cols + col]);
            }
            const std::int64_t at = i * w.rows + row;
            ASSERT_NEAR(actual[at], expected[at], 2e-6 * magnitude + 1e-30)
                << "row " << row << " of " << w.rows << ", input " << i << ", cols " << w.cols;
        }
    }
}

void checkMatVec(const WeightKind& kind, ThreadPool& pool) {
    for (std::int64_t rows : {1, 3, 17}) {
        for (std::int64_t cols : columnCounts(kind)) {
            const auto owned = makeMatrix(kind, {rows, cols}, 7);
            const auto x = fixtures::randomFloats(cols, 11);
            std::vector<float> actual(rows), expected(rows);
            matVec(owned.matrix(), x.data(), actual.data(), pool);
            reference::matVec(owned.matrix(), x.data(), expected.data());
            expectClose(owned.matrix(), x.data(), actual.data(), expected.data(), 1);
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

// reference::matMul's arithmetic (weightAt's floats, summed in double in
// column order) with W dequantized once, so that large shapes stay cheap;
// the tolerance is expectClose's.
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
    // Column blocks are 256 deep and a pass takes 512 rows of X; tiles are
    // 2 * lanes rows of W, micro-tiles 6 or 12 rows of X.
    constexpr std::int64_t kBlock = 256;
    constexpr std::int64_t kPass = 512;
    struct Case {
        Shape shape;
        std::int64_t n;
    };
    for (const Case c : {
             Case{{1, group}, 1},                                   // one row: the matrix-vector route
             Case{{5, group}, 2},                                   // one group, a sliver of a tile
             Case{{17, 3 * group}, 5},
             Case{{3, 2 * group + 2 * dense}, 13},
             Case{{40, 4 * group + 3 * dense}, 29},
             Case{{200, 2 * kBlock + group + 3 * dense}, 13},       // several column blocks, the last one short;
                                                                    // several strips per thread
             Case{{33, 128}, kPass},                                // a full pass
             Case{{33, group + 5 * dense}, kPass + 3},              // a second pass of three rows
         }) {
        const auto owned = makeMatrix(GetParam(), c.shape, 5);
        const auto x = fixtures::randomFloats(c.n * c.shape.cols, 3);
        std::vector<float> actual(c.n * c.shape.rows);
        matMul(owned.matrix(), x.data(), c.n, actual.data(), pool_);
        expectMatMulMatchesReference(owned.matrix(), x.data(), actual.data(), c.n);
    }
}

HWY_TARGET_INSTANTIATE_TEST_SUITE_P_T(MatMulOnEveryTarget, ::testing::ValuesIn(allWeightKinds()));

// Paths that do not depend on the instruction set.
class ScalarPaths : public ::testing::TestWithParam<WeightKind> {};

TEST_P(ScalarPaths, MatVecMatchesTheReference) {
    ThreadPool pool(3);
    checkMatVec(GetParam(), pool);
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
