// Element-wise steps between the matrix products: normalisation, the gated
// activation and residual additions. A decode step's vectors are a few
// thousand values, cheaper to do on the calling thread than to hand out;
// a prompt step's are a few million, split across the pool.

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "kernels/elementwise.cpp"
#include "kernels/highway_targets.h"
#include "hwy/foreach_target.h"  // IWYU pragma: keep
#include "hwy/highway.h"
#include "hwy/contrib/math/math-inl.h"

#include <algorithm>
#include <cmath>

#include "kernels/weights-inl.h"
#include "lm/kernels.h"

HWY_BEFORE_NAMESPACE();
namespace lm::kernels::HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

void RmsNormRow(const float* in, const float* weight, std::int64_t size, float epsilon, float* out) {
    const DF d;
    const auto lanes = static_cast<std::int64_t>(hn::Lanes(d));
    V sum0 = hn::Zero(d);
    V sum1 = hn::Zero(d);
    std::int64_t i = 0;
    for (; i + 2 * lanes <= size; i += 2 * lanes) {
        const V a = hn::LoadU(d, in + i);
        const V b = hn::LoadU(d, in + i + lanes);
        sum0 = hn::MulAdd(a, a, sum0);
        sum1 = hn::MulAdd(b, b, sum1);
    }
    for (; i + lanes <= size; i += lanes) {
        const V a = hn::LoadU(d, in + i);
        sum0 = hn::MulAdd(a, a, sum0);
    }
    double squares = hn::GetLane(hn::SumOfLanes(d, hn::Add(sum0, sum1)));
    for (; i < size; ++i) squares += static_cast<double>(in[i]) * in[i];
    const auto inverse = static_cast<float>(1.0 / std::sqrt(squares / static_cast<double>(size) + epsilon));
    const V factor = hn::Set(d, inverse);
    i = 0;
    for (; i + lanes <= size; i += lanes)
        hn::StoreU(hn::Mul(hn::Mul(hn::LoadU(d, in + i), factor), hn::LoadU(d, weight + i)), d, out + i);
    for (; i < size; ++i) out[i] = in[i] * inverse * weight[i];
}

void RotatePairs(float* heads, int headCount, int pairs, const float* cosines, const float* sines) {
    const DF d;
    const int lanes = static_cast<int>(hn::Lanes(d));
    for (int h = 0; h < headCount; ++h) {
        float* firsts = heads + static_cast<std::int64_t>(h) * 2 * pairs;
        float* seconds = firsts + pairs;
        int i = 0;
        for (; i + lanes <= pairs; i += lanes) {
            const V first = hn::LoadU(d, firsts + i);
            const V second = hn::LoadU(d, seconds + i);
            const V cosine = hn::LoadU(d, cosines + i);
            const V sine = hn::LoadU(d, sines + i);
            hn::StoreU(hn::Sub(hn::Mul(first, cosine), hn::Mul(second, sine)), d, firsts + i);
            hn::StoreU(hn::Add(hn::Mul(second, cosine), hn::Mul(first, sine)), d, seconds + i);
        }
        for (; i < pairs; ++i) {
            const float first = firsts[i];
            const float second = seconds[i];
            firsts[i] = first * cosines[i] - second * sines[i];
            seconds[i] = second * cosines[i] + first * sines[i];
        }
    }
}

// silu(g) * u = g * sigmoid(g) * u, with sigmoid from exp(-|g|) so that the
// exponential never overflows.
template <class D>
HWY_INLINE hn::Vec<D> siluTimes(D d, hn::Vec<D> g, hn::Vec<D> u) {
    const auto one = hn::Set(d, 1.0f);
    const auto e = hn::Exp(d, hn::Neg(hn::Abs(g)));
    const auto r = hn::Div(one, hn::Add(one, e));
    const auto sigmoid = hn::IfThenElse(hn::Ge(g, hn::Zero(d)), r, hn::Mul(e, r));
    return hn::Mul(hn::Mul(g, sigmoid), u);
}

// The values past the last whole vector take one vector too, through a
// buffer: a value's result does not depend on where it stands, and short
// ranges (a product's rows as one thread finishes them) stay vectorised.
void SiluMultiplyRange(float* gate, const float* up, std::int64_t begin, std::int64_t end) {
    const DF d;
    const auto lanes = static_cast<std::int64_t>(hn::Lanes(d));
    std::int64_t i = begin;
    for (; i + lanes <= end; i += lanes)
        hn::StoreU(siluTimes(d, hn::LoadU(d, gate + i), hn::LoadU(d, up + i)), d, gate + i);
    if (i < end) {
        HWY_ALIGN float gates[hn::MaxLanes(d)] = {};
        HWY_ALIGN float ups[hn::MaxLanes(d)] = {};
        std::copy(gate + i, gate + end, gates);
        std::copy(up + i, up + end, ups);
        hn::Store(siluTimes(d, hn::Load(d, gates), hn::Load(d, ups)), d, gates);
        std::copy(gates, gates + (end - i), gate + i);
    }
}

void AddScaledRange(float* target, const float* values, std::int64_t begin, std::int64_t end, float scale) {
    const DF d;
    const auto lanes = static_cast<std::int64_t>(hn::Lanes(d));
    const V factor = hn::Set(d, scale);
    std::int64_t i = begin;
    for (; i + lanes <= end; i += lanes)
        hn::StoreU(hn::MulAdd(factor, hn::LoadU(d, values + i), hn::LoadU(d, target + i)), d, target + i);
    for (; i < end; ++i) target[i] += scale * values[i];
}

}  // namespace lm::kernels::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace lm::kernels {
namespace {

// Work below this many values stays on the calling thread.
constexpr std::int64_t kParallelValues = 1 << 16;
// Values per piece handed to a thread.
constexpr std::int64_t kPieceValues = 1 << 14;

template <typename Body>
void forPieces(std::int64_t count, ThreadPool& pool, const Body& body) {
    if (count < kParallelValues) return body(0, count);
    pool.parallelFor((count + kPieceValues - 1) / kPieceValues, [&](std::int64_t begin, std::int64_t end) {
        body(begin * kPieceValues, std::min(end * kPieceValues, count));
    });
}

}  // namespace

HWY_EXPORT(RmsNormRow);
HWY_EXPORT(RotatePairs);
HWY_EXPORT(SiluMultiplyRange);
HWY_EXPORT(AddScaledRange);

void rmsNorm(const float* in, const float* weight, std::int64_t rows, std::int64_t size, float epsilon, float* out,
             ThreadPool& pool) {
    const auto normalise = [&](std::int64_t begin, std::int64_t end) {
        for (std::int64_t row = begin; row < end; ++row)
            HWY_DYNAMIC_DISPATCH(RmsNormRow)(in + row * size, weight, size, epsilon, out + row * size);
    };
    if (rows * size < kParallelValues) return normalise(0, rows);
    pool.parallelFor(rows, normalise);
}

void rotatePairs(float* heads, int headCount, int pairs, const float* cosines, const float* sines) {
    HWY_DYNAMIC_DISPATCH(RotatePairs)(heads, headCount, pairs, cosines, sines);
}

void siluMultiply(float* gate, const float* up, std::int64_t count, ThreadPool& pool) {
    forPieces(count, pool, [&](std::int64_t begin, std::int64_t end) {
        HWY_DYNAMIC_DISPATCH(SiluMultiplyRange)(gate, up, begin, end);
    });
}

void addScaled(float* target, const float* values, std::int64_t count, float scale, ThreadPool& pool) {
    forPieces(count, pool, [&](std::int64_t begin, std::int64_t end) {
        HWY_DYNAMIC_DISPATCH(AddScaledRange)(target, values, begin, end, scale);
    });
}

}  // namespace lm::kernels
#endif
