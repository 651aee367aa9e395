// The input vector of a quantized matrix-vector product, rounded per weight
// group to 16-bit integers: a code times an input is then one integer
// multiply-add on pairs of lanes instead of a conversion and a float
// multiply-add per code. Included once per target from the kernels' sources
// (hence no #pragma once).

#if defined(LM_KERNELS_QUANTIZED_INPUT_INL_H_) == defined(HWY_TARGET_TOGGLE)
#ifdef LM_KERNELS_QUANTIZED_INPUT_INL_H_
#undef LM_KERNELS_QUANTIZED_INPUT_INL_H_
#else
#define LM_KERNELS_QUANTIZED_INPUT_INL_H_
#endif

#include <algorithm>
#include <cfloat>
#include <cstdint>
#include <vector>

#include "hwy/aligned_allocator.h"
#include "hwy/cache_control.h"
#include "hwy/highway.h"
#include "kernels/weights-inl.h"

HWY_BEFORE_NAMESPACE();
namespace lm::kernels::HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

// Largest value of a rounded input: every group keeps 16 bits, and a pair of
// codes times inputs cannot overflow the 32-bit lanes that sum them.
constexpr float kInputLevels = 32767.0f;

// scales and sums are followed by zeros up to a whole number of this many
// groups, so that a row's last groups load as whole vectors of float.
constexpr std::int64_t kPaddedGroups = 16;

// Per group g: x[i] ≈ scales[g] * values[i] with scales[g] = max|x in g| / 32767.
struct QuantizedInput {
    const std::int16_t* values;  // cols, for 4-bit codes in the order they unpack; null with bytePlanes
    const float* scales;         // one per group, then zeros (see kPaddedGroups)
    const float* sums;           // one per group, the exact float sum of x for the biases; then zeros
    // Where asked for, on AVX3_DL, for 4-bit codes in whole lines of 128: x
    // split for byte dot products (see splitIntoBytePlanes) in place of the
    // values; else null.
    const std::uint8_t* bytePlanes = nullptr;
};

// Storage of a QuantizedInput, grown once per thread and kept: decoding
// prepares an input hundreds of times per token.
struct QuantizedInputBuffers {
    std::vector<std::int16_t> values;
    std::vector<std::int16_t> natural;
    std::vector<float> scales;
    std::vector<float> sums;
    hwy::AlignedFreeUniquePtr<std::uint8_t[]> bytePlanes;  // aligned for streaming stores
    std::size_t bytePlaneCapacity = 0;
};

// Copies inputs in blocks of two vectors, each block's even inputs first.
template <class DCode>
void evenInputsFirst(DCode codeTag, const std::int16_t* natural, std::int64_t cols, std::int16_t* out) {
#if HWY_TARGET == HWY_SCALAR
    // One lane: a block is a pair, already even one first.
    (void)codeTag;
    std::copy(natural, natural + cols, out);
#else
    const auto lanes = static_cast<std::int64_t>(hn::Lanes(codeTag));
    for (std::int64_t block = 0; block < cols; block += 2 * lanes) {
        const auto first = hn::LoadU(codeTag, natural + block);
        const auto second = hn::LoadU(codeTag, natural + block + lanes);
        hn::StoreU(hn::ConcatEven(codeTag, second, first), codeTag, out + block);
        hn::StoreU(hn::ConcatOdd(codeTag, second, first), codeTag, out + block + lanes);
    }
#endif
}

#if HWY_TARGET == HWY_AVX3_DL
// The rounded inputs for byte dot products (vpdpbusd: 64 unsigned bytes
// times 64 signed ones, each four products summed into a 32-bit lane). Each
// input splits exactly into a signed high byte and an unsigned low one,
// x = 256 * high + low, and the codes of a line of 64 bytes unpack as two
// vectors of bytes: the low nibbles (the even codes of the line's 128) and
// the high nibbles (the odd ones). Per line of 128 inputs, 256 bytes: the
// even inputs' high bytes, the odd inputs' high bytes, the even inputs' low
// bytes, the odd inputs' low bytes. Only whole lines: cols % 128 == 0.
//
// The planes are written past the caches: every thread of the product that
// follows reads them, so the caches of all cores hold the planes of the
// product before, and an ordinary store waits for each line's copies to be
// withdrawn: with 15 threads on Zen 4, some 9 us for the planes of 8192
// inputs. Streamed, they cost each reader a fetch from memory (some 2 % more
// bytes per product) while the calling thread's time between a decoding
// step's products fell from about 12 us to 9.5; over ten alternated runs,
// 4-bit decoding drew a median 0.79 of the bandwidth against 0.76.
// `planes` is aligned to 32 bytes, as streaming stores need.
inline void splitIntoBytePlanes(const std::int16_t* natural, std::int64_t cols, std::uint8_t* planes) {
    const hn::ScalableTag<std::int16_t> d16;  // 32 lanes: half a line
    const hn::Rebind<std::int8_t, decltype(d16)> d8;
    const hn::Rebind<std::uint8_t, decltype(d16)> du8;
    const auto lowByte = hn::Set(d16, 0xFF);
    for (std::int64_t line = 0; line < cols / 128; ++line) {
        const std::int16_t* in = natural + line * 128;
        std::uint8_t* out = planes + line * 256;
        for (int half = 0; half < 2; ++half) {
            const auto first = hn::LoadU(d16, in + 64 * half);
            const auto second = hn::LoadU(d16, in + 64 * half + 32);
            const auto even = hn::ConcatEven(d16, second, first);
            const auto odd = hn::ConcatOdd(d16, second, first);
            hn::Stream(hn::BitCast(du8, hn::DemoteTo(d8, hn::ShiftRight<8>(even))), du8, out + 32 * half);
            hn::Stream(hn::BitCast(du8, hn::DemoteTo(d8, hn::ShiftRight<8>(odd))), du8, out + 64 + 32 * half);
            hn::Stream(hn::DemoteTo(du8, hn::And(even, lowByte)), du8, out + 128 + 32 * half);
            hn::Stream(hn::DemoteTo(du8, hn::And(odd, lowByte)), du8, out + 192 + 32 * half);
        }
    }
    // Streaming stores are ordered only by a fence: the product is handed
    // to other threads next.
    hwy::FlushStream();
}
#endif

// Rounds x (cols floats, groups of groupSize) for codes of kBits bits read
// as vectors of `codeTag`. 4-bit codes unpack as the low nibbles of a
// vector's worth of bytes (the even codes) and then their high nibbles (the
// odd ones), so each block of two vectors of inputs is stored even ones first.
// With `bytePlanes`, x is split into byte planes instead where it can be:
// only the byte dot products of a single input read them, and rounding on the
// calling thread holds up every thread of the product that follows.
template <int kBits, class DCode>
QuantizedInput quantizeInput(const float* x, std::int64_t cols, std::int64_t groupSize, DCode codeTag,
                             bool bytePlanes, QuantizedInputBuffers& buffers) {
    const DF d;
    const hn::Rebind<std::int16_t, DF> d16;
    const auto floatLanes = static_cast<std::int64_t>(hn::Lanes(d));
    const std::int64_t groups = cols / groupSize;
    const auto padded = static_cast<std::size_t>((groups + kPaddedGroups - 1) / kPaddedGroups * kPaddedGroups);
    buffers.scales.assign(padded, 0.0f);
    buffers.sums.assign(padded, 0.0f);
    // 8-bit codes read x in its own order; for 4-bit ones that order is a
    // step on the way.
    std::vector<std::int16_t>& naturalOrder = kBits == 4 ? buffers.natural : buffers.values;
    naturalOrder.resize(static_cast<std::size_t>(cols));
    std::int16_t* natural = naturalOrder.data();
    for (std::int64_t g = 0; g < groups; ++g) {
        const float* xg = x + g * groupSize;
        V sum = hn::Zero(d);
        V largest = hn::Zero(d);
        for (std::int64_t i = 0; i < groupSize; i += floatLanes) {
            const V v = hn::LoadU(d, xg + i);
            sum = hn::Add(sum, v);
            largest = hn::Max(largest, hn::Abs(v));
        }
        buffers.sums[g] = hn::GetLane(hn::SumOfLanes(d, sum));
        const float maxMagnitude = hn::GetLane(hn::MaxOfLanes(d, largest));
        // Below the normal range 1 / max would not be finite; such a group
        // adds less than FLT_MIN times its weights and counts as zero.
        const bool representable = maxMagnitude >= FLT_MIN;
        buffers.scales[g] = representable ? maxMagnitude / kInputLevels : 0.0f;
        // Two multiplies: 32767 / max overflows where 1 / max does not.
        const V toUnit = hn::Set(d, representable ? 1.0f / maxMagnitude : 0.0f);
        const V levels = hn::Set(d, kInputLevels);
        for (std::int64_t i = 0; i < groupSize; i += floatLanes) {
            const V unit = hn::Mul(hn::LoadU(d, xg + i), toUnit);
            hn::StoreU(hn::DemoteTo(d16, hn::NearestInt(hn::Mul(unit, levels))), d16, natural + g * groupSize + i);
        }
    }
#if HWY_TARGET == HWY_AVX3_DL
    if (bytePlanes && kBits == 4 && cols % 128 == 0) {
        const auto planeBytes = static_cast<std::size_t>(cols * 2);
        if (buffers.bytePlaneCapacity < planeBytes) {
            buffers.bytePlanes = hwy::AllocateAligned<std::uint8_t>(planeBytes);
            buffers.bytePlaneCapacity = planeBytes;
        }
        splitIntoBytePlanes(natural, cols, buffers.bytePlanes.get());
        return {nullptr, buffers.scales.data(), buffers.sums.data(), buffers.bytePlanes.get()};
    }
#else
    (void)bytePlanes;
#endif
    if constexpr (kBits == 4) {
        buffers.values.resize(static_cast<std::size_t>(cols));
        evenInputsFirst(codeTag, natural, cols, buffers.values.data());
    }
    return {buffers.values.data(), buffers.scales.data(), buffers.sums.data()};
}

}  // namespace lm::kernels::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#endif
