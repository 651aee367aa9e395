#pragma once
// The limits a kernel is measured against, taken in the same run: memory
// read bandwidth and the multiply-add peak of the threads of a pool.

#include <cstddef>

#include "hwy/aligned_allocator.h"
#include "lm/kernels.h"

namespace bench {

// Bytes per second read by the threads of `pool` streaming through parts of
// a buffer of `bytes` (much larger than the caches) in the fastest
// of several patterns: 1, 2, 4 or 8 streams side by side, with and without
// software prefetch; best of `passes` each.
double readBandwidth(lm::kernels::ThreadPool& pool, std::size_t bytes, int passes);

// The buffer and pattern of readBandwidth, the pattern chosen once; read()
// then takes a single pass, some milliseconds long. The bandwidth a VM's
// threads get moves within a second, so a figure to set beside a measurement
// is best read right before and after it.
class BandwidthProbe {
public:
    // Chooses the fastest pattern, best of `passes` each.
    BandwidthProbe(lm::kernels::ThreadPool& pool, std::size_t bytes, int passes);

    double fastest() const;  // bytes per second of the fastest pass while choosing
    double read();           // bytes per second of one pass, now

private:
    void pass(int pattern);
    double bytes() const;  // read by one pass

    lm::kernels::ThreadPool& pool_;
    std::size_t parts_;
    std::size_t perPart_;  // floats
    hwy::AlignedFreeUniquePtr<float[]> buffer_;
    int pattern_ = 0;
    double fastestSeconds_;
};

// Floating-point operations per second (a multiply-add counts two) of every
// thread of `pool` running independent vector multiply-adds.
double multiplyAddPeak(lm::kernels::ThreadPool& pool);

}  // namespace bench
