// Loading weights of each float type as vectors of float, per Highway target.
// Included once per target from the kernels' sources (hence no #pragma once).

#if defined(LM_KERNELS_WEIGHTS_INL_H_) == defined(HWY_TARGET_TOGGLE)
#ifdef LM_KERNELS_WEIGHTS_INL_H_
#undef LM_KERNELS_WEIGHTS_INL_H_
#else
#define LM_KERNELS_WEIGHTS_INL_H_
#endif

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

}  // namespace lm::kernels::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#endif
