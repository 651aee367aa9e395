#pragma once
// The shapes of the 1B-class model (Granite-like, tied output head) that the
// benchmarks measure: decode_bench generates it whole, kernel_bench runs its
// largest projection and its attention.

namespace bench {

constexpr int kLayers = 16;
constexpr int kHidden = 2048;
constexpr int kIntermediate = 8192;
constexpr int kHeads = 32;
constexpr int kKvHeads = 8;
constexpr int kHeadDim = kHidden / kHeads;
constexpr int kVocabulary = 49152;
constexpr int kGroupSize = 64;  // of its quantized weights

}  // namespace bench
