// Loading weights of each float type as vectors of float, and requesting
// streams ahead of use, per Highway target.
// Included once per target from the kernels' sources (hence no #pragma once).

#if defined(LM_KERNELS_WEIGHTS_INL_H_) == defined(HWY_TARGET_TOGGLE)
#ifdef LM_KERNELS_WEIGHTS_INL_H_
#undef LM_KERNELS_WEIGHTS_INL_H_
#else
#define LM_KERNELS_WEIGHTS_INL_H_
#endif

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "hwy/highway.h"
#include "kernels/float_types.h"

HWY_BEFORE_NAMESPACE();
namespace lm::kernels::HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

// At most 16 lanes: a 4-bit block of two vectors then fits in the smallest group.
using DF = hn::CappedTag<float, 16>;
using V = hn::Vec<DF>;

template <class D>
HWY_INLINE hn::Vec<D> loadWeights(D d, const float* p) {
    return hn::LoadU(d, p);
}
template <class D>
HWY_INLINE hn::Vec<D> loadWeights(D d, const hwy::bfloat16_t* p) {
    return hn::PromoteTo(d, hn::LoadU(hn::Rebind<hwy::bfloat16_t, D>(), p));
}
template <class D>
HWY_INLINE hn::Vec<D> loadWeights(D d, const hwy::float16_t* p) {
    return hn::PromoteTo(d, hn::LoadU(hn::Rebind<hwy::float16_t, D>(), p));
}

HWY_INLINE float scalarWeight(const float* p) { return *p; }
HWY_INLINE float scalarWeight(const hwy::bfloat16_t* p) { return floatFromBf16(p->bits); }
HWY_INLINE float scalarWeight(const hwy::float16_t* p) { return floatFromF16(p->bits); }

// The first n weights at p, fewer than a vector, with zeros in the lanes
// past them; nothing past p + n is read (it may lie past the mapping).
// AVX-512 loads them with a mask; elsewhere they go through memory.
template <class D, typename T>
HWY_INLINE hn::Vec<D> loadFirstWeights(D d, const T* p, std::int64_t n) {
#if HWY_TARGET <= HWY_AVX3
    if constexpr (std::is_same_v<T, float>) {
        return hn::MaskedLoad(hn::FirstN(d, static_cast<std::size_t>(n)), d, p);
    } else {
        const hn::Rebind<std::uint16_t, D> bitsTag;
        const auto bits = hn::MaskedLoad(hn::FirstN(bitsTag, static_cast<std::size_t>(n)), bitsTag,
                                         reinterpret_cast<const std::uint16_t*>(p));
        return hn::PromoteTo(d, hn::BitCast(hn::Rebind<T, D>(), bits));
    }
#else
    HWY_ALIGN float part[hn::MaxLanes(D())] = {};
    for (std::int64_t i = 0; i < n; ++i) part[i] = scalarWeight(p + i);
    return hn::Load(d, part);
#endif
}

// Streams end in other threads' rows or past their buffer; a prefetch never
// faults, so the address is formed as an integer rather than checked.
HWY_INLINE const std::uint8_t* addressAt(const void* base, std::int64_t offset) {
    return reinterpret_cast<const std::uint8_t*>(reinterpret_cast<std::uintptr_t>(base) + offset);
}

// Requests the cache line at base + offset into the core's L2 cache, not
// its L1 (prefetcht1 on x86). A request into L1 holds one of the L1's few
// miss buffers until its line arrives, which caps what a core can have in
// flight: on Zen 4, with requests into L1, two threads drew some 26 GB/s of
// quantized weights where a plain read drew 45-50; into L2, 36-39 GB/s. On
// Zen 5 the two hints were within 1-2 %. The lines move on into L1 when
// they are loaded, a few hundred cycles later.
HWY_INLINE void requestIntoL2(const void* base, std::int64_t offset) {
    __builtin_prefetch(addressAt(base, offset), 0, 2);
}

}  // namespace lm::kernels::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#endif
