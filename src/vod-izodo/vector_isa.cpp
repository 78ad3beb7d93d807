/*
 * Asks for AVX-512F first, then AVX2, and keeps the answer in a function-local static.
 */
#include "vod-izodo/vector_isa.h"

#include "base/target_clones.h"

namespace vod_izodo {

VectorIsa vector_isa() {
  static const VectorIsa isa = [] {
    // Must precede the feature queries if the first call comes before static constructors run.
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx512f")) return VectorIsa::Avx512;
    return base::processor_has_avx2() ? VectorIsa::Avx2 : VectorIsa::Base;
  }();
  return isa;
}

}  // namespace vod_izodo
