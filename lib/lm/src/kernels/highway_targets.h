#pragma once
// Target selection shared by every file that includes Highway for the
// kernels: the kernels keep arrays of vectors, which need sized vector types,
// so arm64 runs them on NEON rather than SVE. AVX3_DL (AVX-512 with VNNI,
// among others) is built too: the 4-bit matrix-vector product uses its byte
// dot products there.

#ifndef HWY_WANT_AVX3_DL
#define HWY_WANT_AVX3_DL
#endif

#ifndef HWY_DISABLED_TARGETS
#define HWY_DISABLED_TARGETS (HWY_SVE | HWY_SVE2 | HWY_SVE_256 | HWY_SVE2_128)
#endif
