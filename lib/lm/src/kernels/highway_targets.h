#pragma once
// Target selection shared by every file that includes Highway for the
// kernels: the kernels keep arrays of vectors, which need sized vector types,
// so arm64 runs them on NEON rather than SVE. AVX3_DL (AVX-512 with VNNI)
// is opt-in in Highway; the quantized products use its pair multiply-add.

#ifndef HWY_DISABLED_TARGETS
#define HWY_DISABLED_TARGETS (HWY_SVE | HWY_SVE2 | HWY_SVE_256 | HWY_SVE2_128)
#endif

#ifndef HWY_WANT_AVX3_DL
#define HWY_WANT_AVX3_DL 1
#endif
