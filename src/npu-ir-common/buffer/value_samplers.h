// The element values with which test and benchmark buffers are filled: uniform random draws
// over half-open and closed ranges, fair random bools, and counting sequences. Random draws
// take the bits of a ValueRng: each thread has its own, seeded from the operating system's
// entropy source, and tests pass one with a fixed seed.
#pragma once

#include <cstdint>
#include <random>
#include <type_traits>

#include "npu-ir-common/buffer/host_vec.h"
#include "npu-ir-common/element/scalar_half.h"

namespace npu_ir_common {

class ValueRng {
 public:
  explicit ValueRng(uint64_t seed) : engine_(seed) {}
  static ValueRng from_entropy();

  uint64_t next() { return engine_(); }
  // Uniform in [0, bound); bound must not be 0.
  uint64_t below(uint64_t bound);

 private:
  std::mt19937_64 engine_;
};

// The calling thread's generator.
ValueRng& thread_value_rng();

// The host types drawn directly; bfloat16 and half values are drawn as f32 and rounded.
template <class T>
concept SampledValue =
    std::is_same_v<T, float> || std::is_same_v<T, double> || std::is_same_v<T, int8_t> || std::is_same_v<T, uint8_t> ||
    std::is_same_v<T, int16_t> || std::is_same_v<T, int32_t> || std::is_same_v<T, int64_t>;

// n values drawn independently and uniformly from [lo, hi), and from [lo, hi]. An empty range
// (a NaN bound included) stops with "cannot sample empty range", a float range whose width is
// not finite stops as well; with n = 0 nothing is drawn and nothing is checked. Floats are
// lo + u x (hi - lo) with u uniform at the type's precision: the half-open form draws again
// when rounding reaches hi, the closed form maps the largest u onto hi.
template <SampledValue T>
HostVec<T> sample_uniform_values(ValueRng& rng, uint64_t n, T lo, T hi);
template <SampledValue T>
HostVec<T> sample_uniform_values_inclusive(ValueRng& rng, uint64_t n, T lo, T hi);

// n bytes, each 1 or 0 with probability one half.
HostVec<uint8_t> sample_bool_values(ValueRng& rng, uint64_t n);

// first, first + 1, ..., last, then again from first: the first n values.
template <class T>
  requires std::is_integral_v<T>
HostVec<T> counting_values(T first, T last, uint64_t n);

// start, start + 1, ...: each the previous plus 1 in T's own precision (f16 sums are formed in
// f32 and rounded), so the values stop rising where T runs out of integers.
template <class T>
  requires std::is_same_v<T, float> || std::is_same_v<T, double> || std::is_same_v<T, f16>
HostVec<T> counting_floats(T start, uint64_t n);

// The nearest bfloat16, ties to even, subnormals kept; a NaN keeps its upper half and
// becomes quiet.
bf16 bf16_nearest_even(float value);

}  // namespace npu_ir_common
