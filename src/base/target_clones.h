// A loop built twice, for processors with AVX2 and for the rest, the copy picked at run time:
//
//   void widen(const uint16_t* from, float* to, size_t n) {
//     base::avx2_or_baseline([&]() VL_CLONED_BODY { for (size_t i = 0; i < n; ++i) ...; });
//   }
//
// The body is inlined into both copies, so that it is built for each copy's processor; both
// compute the same values, as the vector lanes do the scalar arithmetic and nothing is fused.
// The compiler's own copies (function multiversioning: target_clones, or overloads by target)
// are not used: GCC builds them as functions that throw nothing, so that a Panic raised in one,
// or in an element function it calls, would end the process instead of reaching its caller.
#pragma once

namespace base {

namespace detail {

bool detect_avx2();

template <class Body>
__attribute__((target("avx2"))) decltype(auto) run_avx2_copy(const Body& body) {
  return body();
}

}  // namespace detail

// Whether the processor has AVX2, found once per process.
inline bool processor_has_avx2() {
  static const bool has = detail::detect_avx2();
  return has;
}

// Clang builds the baseline copy alone: it compiles the sanitizer tree, without optimisation,
// where the body's own calls that pass vectors stay calls, which would cross between the
// copies' conventions for passing them.
template <class Body>
decltype(auto) avx2_or_baseline(const Body& body) {
#if !defined(__clang__)
  if (processor_has_avx2()) return detail::run_avx2_copy(body);
#endif
  return body();
}

}  // namespace base

// The body lambda of avx2_or_baseline, inlined into each copy.
#define VL_CLONED_BODY __attribute__((always_inline))
