/*
 * Generates repeatable pseudo-random weights and quantizes them. tensorSeed gives a tensor its
 * seed, fillRow turns that seed and a row number into values, and quantizeRow packs a row into
 * integer codes with one scale and bias per group. No state outlives a call, so rows can be made
 * in any order.
 */
#include "weight_values.h"

#include <algorithm>
#include <cmath>

#include "float_encoding.h"

namespace lm::testing {
namespace {

std::uint64_t splitMix(std::uint64_t& state) {
    std::uint64_t z = (state += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
}

}  // namespace

std::uint64_t tensorSeed(std::uint64_t modelSeed, std::string_view module) {
    std::uint64_t hash = 0xcbf29ce484222325ull;
    // The cast keeps bytes above 127 from being sign-extended where char is signed, which would
    // change the hash between platforms.
    for (char c : module) hash = (hash ^ static_cast<unsigned char>(c)) * 0x100000001b3ull;
    std::uint64_t state = hash ^ (modelSeed * 0x9e3779b97f4a7c15ull);
    return splitMix(state);
}

void fillRow(std::uint64_t seed, std::int64_t row, float scale, float offset, std::span<float> out) {
    std::uint64_t state = seed ^ (static_cast<std::uint64_t>(row) * 0xd1b54a32d192ed03ull);
    for (float& value : out) {
        // The shift leaves 53 bits, as many as a double's significand holds, so the conversion is
        // exact.
        const double unit = static_cast<double>(splitMix(state) >> 11) * 0x1.0p-53;  // [0, 1)
        value = offset + scale * static_cast<float>(2.0 * unit - 1.0);
    }
}

void quantizeRow(std::span<const float> row, int bits, int groupSize, std::span<std::uint32_t> codes,
                 std::span<std::uint16_t> scales, std::span<std::uint16_t> biases) {
    const int levels = (1 << bits) - 1;
    // The codes are ORed in below, so old bits must be cleared first.
    std::fill(codes.begin(), codes.end(), 0u);
    for (std::size_t group = 0; group * groupSize < row.size(); ++group) {
        // Reads a full group each time, so the row length must be a multiple of groupSize.
        const auto values = row.subspan(group * groupSize, groupSize);
        const auto [low, high] = std::minmax_element(values.begin(), values.end());
        const float range = *high - *low;
        // A constant group has range 0; a scale of 1 avoids dividing by zero below.
        scales[group] = encodeBfloat16(range > 0 ? range / static_cast<float>(levels) : 1.0f);
        biases[group] = encodeBfloat16(*low);
        const float scale = decodeBfloat16(scales[group]);
        const float bias = decodeBfloat16(biases[group]);
        for (int i = 0; i < groupSize; ++i) {
            const long code = std::lround((values[i] - bias) / scale);
            // Rounding the bias and scale to bf16 can push a code just outside 0..levels.
            const auto clamped = static_cast<std::uint32_t>(std::clamp(code, 0L, static_cast<long>(levels)));
            // bits must divide 32 so that no code straddles two words. At 4 bits, element 9 starts
            // at bit 36: word 1, shift 4.
            const std::size_t bit = (group * groupSize + i) * static_cast<std::size_t>(bits);
            codes[bit / 32] |= clamped << (bit % 32);
        }
    }
}

}  // namespace lm::testing
