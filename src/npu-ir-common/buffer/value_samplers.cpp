#include "npu-ir-common/buffer/value_samplers.h"

#include <bit>
#include <cmath>
#include <limits>

#include "base/panic.h"

namespace npu_ir_common {

namespace {

[[noreturn]] void panic_empty_range() { base::panic("cannot sample empty range"); }

// u uniform in [0, 1) at T's precision, or in [0, 1] with its largest value 1.
template <class T>
T unit_draw(ValueRng& rng, bool closed) {
  constexpr int kDigits = std::numeric_limits<T>::digits;
  const uint64_t k = rng.next() >> (64 - kDigits);
  constexpr T kMaxK = static_cast<T>((uint64_t{1} << kDigits) - 1);
  return closed ? static_cast<T>(k) / kMaxK : std::ldexp(static_cast<T>(k), -kDigits);
}

template <SampledValue T>
HostVec<T> sample(ValueRng& rng, uint64_t n, T lo, T hi, bool closed) {
  HostVec<T> values;
  if (n == 0) return values;
  if (closed ? !(lo <= hi) : !(lo < hi)) panic_empty_range();
  values.resize(n, boost::container::default_init);
  if constexpr (std::is_floating_point_v<T>) {
    const T width = hi - lo;
    if (!std::isfinite(width)) base::panic("cannot sample a range whose width is not finite");
    for (T& value : values) {
      do {
        value = lo + unit_draw<T>(rng, closed) * width;
      } while (!closed && value >= hi);
      if (value > hi) value = hi;
    }
  } else {
    // The count of integers in the range, less one; the whole 64-bit range draws raw bits.
    const uint64_t last = static_cast<uint64_t>(hi) - static_cast<uint64_t>(lo) - (closed ? 0 : 1);
    for (T& value : values) {
      const uint64_t step = last == std::numeric_limits<uint64_t>::max() ? rng.next() : rng.below(last + 1);
      value = static_cast<T>(static_cast<uint64_t>(lo) + step);
    }
  }
  return values;
}

}  // namespace

ValueRng ValueRng::from_entropy() {
  std::random_device entropy;
  return ValueRng((uint64_t{entropy()} << 32) | entropy());
}

uint64_t ValueRng::below(uint64_t bound) {
  // The high half of a 128-bit product, redrawn in the few cases that would favour some values.
  unsigned __int128 product = static_cast<unsigned __int128>(next()) * bound;
  auto low = static_cast<uint64_t>(product);
  if (low < bound) {
    const uint64_t threshold = (0 - bound) % bound;
    while (low < threshold) {
      product = static_cast<unsigned __int128>(next()) * bound;
      low = static_cast<uint64_t>(product);
    }
  }
  return static_cast<uint64_t>(product >> 64);
}

ValueRng& thread_value_rng() {
  thread_local ValueRng rng = ValueRng::from_entropy();
  return rng;
}

template <SampledValue T>
HostVec<T> sample_uniform_values(ValueRng& rng, uint64_t n, T lo, T hi) {
  return sample(rng, n, lo, hi, false);
}

template <SampledValue T>
HostVec<T> sample_uniform_values_inclusive(ValueRng& rng, uint64_t n, T lo, T hi) {
  return sample(rng, n, lo, hi, true);
}

HostVec<uint8_t> sample_bool_values(ValueRng& rng, uint64_t n) {
  HostVec<uint8_t> values(n, boost::container::default_init);
  for (uint8_t& value : values) value = (rng.next() & 1) == 0 ? 1 : 0;
  return values;
}

template <class T>
  requires std::is_integral_v<T>
HostVec<T> counting_values(T first, T last, uint64_t n) {
  HostVec<T> values(n, boost::container::default_init);
  T next = first;
  for (T& value : values) {
    value = next;
    next = next == last ? first : static_cast<T>(next + 1);
  }
  return values;
}

template <class T>
  requires std::is_same_v<T, float> || std::is_same_v<T, double> || std::is_same_v<T, f16>
HostVec<T> counting_floats(T start, uint64_t n) {
  HostVec<T> values(n, boost::container::default_init);
  T next = start;
  for (T& value : values) {
    value = next;
    if constexpr (std::is_same_v<T, f16>) {
      next = f32_to_f16(f16_to_f32(next) + 1.0F);
    } else {
      next = next + T{1};
    }
  }
  return values;
}

bf16 bf16_nearest_even(float value) {
  const uint32_t bits = std::bit_cast<uint32_t>(value);
  if ((bits & 0x7FFFFFFF) > 0x7F800000) return bf16::from_bits(static_cast<uint16_t>((bits >> 16) | 0x0040));
  return bf16::from_bits(static_cast<uint16_t>((bits + 0x7FFF + ((bits >> 16) & 1)) >> 16));
}

#define VL_SAMPLED_INSTANCE(T)                                             \
  template HostVec<T> sample_uniform_values<T>(ValueRng&, uint64_t, T, T); \
  template HostVec<T> sample_uniform_values_inclusive<T>(ValueRng&, uint64_t, T, T);
VL_SAMPLED_INSTANCE(float)
VL_SAMPLED_INSTANCE(double)
VL_SAMPLED_INSTANCE(int8_t)
VL_SAMPLED_INSTANCE(uint8_t)
VL_SAMPLED_INSTANCE(int16_t)
VL_SAMPLED_INSTANCE(int32_t)
VL_SAMPLED_INSTANCE(int64_t)

template HostVec<int8_t> counting_values<int8_t>(int8_t, int8_t, uint64_t);
template HostVec<uint8_t> counting_values<uint8_t>(uint8_t, uint8_t, uint64_t);
template HostVec<int16_t> counting_values<int16_t>(int16_t, int16_t, uint64_t);
template HostVec<int32_t> counting_values<int32_t>(int32_t, int32_t, uint64_t);
template HostVec<int64_t> counting_values<int64_t>(int64_t, int64_t, uint64_t);

template HostVec<float> counting_floats<float>(float, uint64_t);
template HostVec<double> counting_floats<double>(double, uint64_t);
template HostVec<f16> counting_floats<f16>(f16, uint64_t);

}  // namespace npu_ir_common
