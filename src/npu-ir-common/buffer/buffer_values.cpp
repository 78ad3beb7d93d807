// Buffers of n elements of one element type built from values: converted 32-bit integers,
// uniform random draws and the fixed ramps. Each is dispatched once on the host scalar that
// serves the element type (element_host_type.h); the packed 4-bit kinds visit `i4` and pack
// their values two per byte, DoubleInt4 packs two values per element.
#include <cstdint>
#include <span>
#include <type_traits>
#include <utility>

#include "base/panic.h"
#include "npu-ir-common/buffer/int4_pack.h"
#include "npu-ir-common/buffer/ir_buffer.h"
#include "npu-ir-common/buffer/value_samplers.h"
#include "npu-ir-common/element/element_host_type.h"
#include "npu-ir-common/element/element_type.h"
#include "npu-ir-common/element/scalar_quantize.h"

namespace npu_ir_common {

namespace {

template <class Out, class In, class F>
HostVec<Out> map_values(const HostVec<In>& values, F convert) {
  // The elements start uninitialised, which is fine because the loop writes each one before the
  // vector is returned.
  HostVec<Out> out(values.size(), boost::container::default_init);
  for (size_t i = 0; i < values.size(); ++i) out[i] = convert(values[i]);
  return out;
}

// A DoubleInt4 element holds two 4-bit values.
uint64_t int4_values_per_element(ElementKind kind) { return kind == ElementKind::DoubleInt4 ? 2 : 1; }

// 4-bit values: one per byte for Int4Decoded, packed two per byte for the other 4-bit kinds.
IrBuffer int4_buffer(ElementKind kind, HostVec<int8_t> values) {
  if (kind == ElementKind::Int4Decoded) return IrBuffer::from_vec(std::move(values));
  return IrBuffer::pack_int4(std::span(values.data(), values.size()));
}

// Shared by the four public random functions. `closed` selects the sampler that takes `high` as a
// possible result; the host type then decides how the two bounds are converted before drawing.
IrBuffer random_values(ValueRng& rng, const ElementType& type, uint64_t n, double low, double high, bool closed) {
  const auto draw = [&]<class T>(T lo, T hi) {
    return closed ? sample_uniform_values_inclusive<T>(rng, n, lo, hi) : sample_uniform_values<T>(rng, n, lo, hi);
  };
  const ElementKind kind = type.kind();
  // The order of the branches matters: bool and int64_t are integral types too, so they must be
  // caught before the general integer branch, which would quantize their bounds.
  return visit_element_type(kind, [&]<class H>(std::type_identity<H>) -> IrBuffer {
    if constexpr (std::is_floating_point_v<H>) {
      return IrBuffer::from_vec(draw(static_cast<H>(low), static_cast<H>(high)));
    } else if constexpr (std::is_same_v<H, bf16> || std::is_same_v<H, f16>) {
      // Drawn as float and narrowed afterwards, so the rounding applies to the drawn values and
      // not to the bounds. A bf16 draw of 0.999 rounds to 1.0, as the spacing just below 1 is
      // 1/256.
      const HostVec<float> drawn = draw(static_cast<float>(low), static_cast<float>(high));
      return IrBuffer::from_vec(map_values<H>(drawn, [](float value) {
        if constexpr (std::is_same_v<H, bf16>) {
          return bf16_nearest_even(value);
        } else {
          return f32_to_f16(value);
        }
      }));
    } else if constexpr (std::is_same_v<H, bool>) {
      // The bounds and `closed` play no part for bool.
      return IrBuffer::from_vec(sample_bool_values(rng, n));
    } else if constexpr (std::is_same_v<H, int64_t>) {
      // 64-bit bounds are rounded directly, without the type's zero point and scale.
      return IrBuffer::from_vec(draw(round_to_i64(low), round_to_i64(high)));
    } else if constexpr (std::is_integral_v<H> || std::is_same_v<H, i4> || std::is_same_v<H, di4>) {
      // Integer bounds are quantized with the type's zero point and scale (0 and 1 for the raw kinds).
      using Stored = std::conditional_t<std::is_integral_v<H>, H, i4>;
      const auto [zero_point, scale] = type.zero_point_and_scale();
      const auto bound = [&](double value) {
        // The bounds are quantized, not the drawn values, so the draw is uniform over the stored
        // integers. The 4-bit types quantize as i4 and hand the bound on as a plain value for
        // drawing in int8_t.
        const Stored q = quantize_value<Stored>(value, zero_point, scale);
        if constexpr (std::is_integral_v<H>) {
          return q;
        } else {
          return q.value();
        }
      };
      if constexpr (std::is_integral_v<H>) {
        return IrBuffer::from_vec(draw(bound(low), bound(high)));
      } else {
        // For n = 3, DoubleInt4 needs 6 draws and the other 4-bit kinds need 3.
        const uint64_t count = n * int4_values_per_element(kind);
        return int4_buffer(kind, closed ? sample_uniform_values_inclusive<int8_t>(rng, count, bound(low), bound(high))
                                        : sample_uniform_values<int8_t>(rng, count, bound(low), bound(high)));
      }
    } else {
      // Host types without a branch above stop here instead of getting values of the wrong format.
      base::panic_todo();
    }
  });
}

}  // namespace

// Looks only at the element kind: the values are stored as given, and a zero point or scale in the
// type is not applied.
IrBuffer IrBuffer::from_i32_values(std::span<const int32_t> values, const ElementType& type) {
  return visit_element_type(type.kind(), [&]<class H>(std::type_identity<H>) -> IrBuffer {
    if constexpr (std::is_arithmetic_v<H>) {
      // Integers keep their low bits, bool is value != 0, floats round to nearest.
      HostVec<H> converted(values.size(), boost::container::default_init);
      // For example, 300 becomes 44 in int8_t, -1 becomes 255 in uint8_t, and 16777217 becomes
      // 16777216 in float.
      for (size_t i = 0; i < values.size(); ++i) converted[i] = static_cast<H>(values[i]);
      return from_vec(std::move(converted));
    } else {
      // Only built-in arithmetic host types are converted; the packed 4-bit kinds, for instance,
      // end up here.
      base::panic_todo();
    }
  });
}

// Takes its generator from `thread_value_rng()`; the overload below advances the one the caller
// passes in. Both leave `high` out of the draw.
IrBuffer IrBuffer::random_uniform(const ElementType& type, uint64_t n, double low, double high) {
  return random_values(thread_value_rng(), type, n, low, high, false);
}

IrBuffer IrBuffer::random_uniform(ValueRng& rng, const ElementType& type, uint64_t n, double low, double high) {
  return random_values(rng, type, n, low, high, false);
}

// Differs from `random_uniform` only in passing `closed` as true, which matters most for narrow
// integer ranges: bounds 0 and 1 allow both values here, but only 0 in the half-open form.
IrBuffer IrBuffer::random_uniform_inclusive(const ElementType& type, uint64_t n, double low, double high) {
  return random_values(thread_value_rng(), type, n, low, high, true);
}

IrBuffer IrBuffer::random_uniform_inclusive(ValueRng& rng, const ElementType& type, uint64_t n, double low,
                                            double high) {
  return random_values(rng, type, n, low, high, true);
}

// The content depends on the element kind and n alone, with no random draw and no use of the
// type's zero point or scale.
IrBuffer IrBuffer::ramp(const ElementType& type, uint64_t n) {
  const ElementKind kind = type.kind();
  return visit_element_type(kind, [&]<class H>(std::type_identity<H>) -> IrBuffer {
    if constexpr (std::is_same_v<H, float> || std::is_same_v<H, double> || std::is_same_v<H, f16>) {
      return from_vec(counting_floats<H>(H{}, n));
    } else if constexpr (std::is_same_v<H, bf16>) {
      // bf16 has 8 significant bits, so each integer from -256 to 256 is held exactly, while 257
      // would already be rounded.
      return from_vec(map_values<bf16>(counting_values<int32_t>(-256, 256, n),
                                       [](int32_t value) { return bf16_nearest_even(static_cast<float>(value)); }));
    } else if constexpr (std::is_same_v<H, f8_e4> || std::is_same_v<H, f8_e5> || std::is_same_v<H, uint8_t>) {
      // For the two 8-bit float types these are raw bit patterns, not numeric values: the byte 1
      // is the encoding 0x01, not 1.0.
      return from_vec(counting_values<uint8_t>(0, 255, n));
    } else if constexpr (std::is_same_v<H, bool>) {
      // 1, 0, 1, ...
      return from_vec(map_values<uint8_t>(counting_values<uint8_t>(0, 1, n),
                                          [](uint8_t i) { return static_cast<uint8_t>(1 - i); }));
    } else if constexpr (std::is_same_v<H, int8_t>) {
      return from_vec(counting_values<int8_t>(-128, 127, n));
    } else if constexpr (std::is_same_v<H, i9>) {
      // The range of a signed 9-bit integer, kept in 16-bit storage.
      return from_vec(counting_values<int16_t>(-256, 255, n));
    } else if constexpr (std::is_same_v<H, int16_t>) {
      return from_vec(counting_values<int16_t>(-32768, 32767, n));
    } else if constexpr (std::is_same_v<H, int32_t>) {
      // The 16-bit range, in 32-bit storage.
      return from_vec(counting_values<int32_t>(-32768, 32767, n));
    } else if constexpr (std::is_same_v<H, int64_t>) {
      // The 32-bit range, in 64-bit storage.
      return from_vec(counting_values<int64_t>(INT32_MIN, INT32_MAX, n));
    } else if constexpr (std::is_same_v<H, i4> || std::is_same_v<H, di4>) {
      // With n = 8, DoubleInt4 takes 16 values and so covers -8 to 7 in full, while the other
      // 4-bit kinds take 8 values, -8 to -1.
      return int4_buffer(kind, counting_values<int8_t>(-8, 7, n * int4_values_per_element(kind)));
    } else {
      base::panic_todo();
    }
  });
}

}  // namespace npu_ir_common
