#pragma once
// The limits a kernel is measured against, taken in the same run: memory
// read bandwidth and the multiply-add peak of the threads of a pool.

#include <cstddef>

#include "lm/kernels.h"

namespace bench {

// Bytes per second read by every thread of `pool` streaming through its
// share of a buffer of `bytes` (much larger than the caches) in the fastest
// of several patterns: 1, 2, 4 or 8 streams side by side, with and without
// software prefetch; best of `passes` each.
double readBandwidth(lm::kernels::ThreadPool& pool, std::size_t bytes, int passes);

// Floating-point operations per second (a multiply-add counts two) of every
// thread of `pool` running independent vector multiply-adds.
double multiplyAddPeak(lm::kernels::ThreadPool& pool);

}  // namespace bench
