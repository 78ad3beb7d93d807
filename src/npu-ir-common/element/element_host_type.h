// The host scalar type that serves each element kind in typed views and typed routines, and
// the visitor that dispatches on it once per call:
//
//   visit_element_type(type.kind(), [&]<class T>(std::type_identity<T>) { return body<T>(..); });
//
// The packed 4-bit kinds (RawInt4, Int4) have no typed view of their own; they are handled in
// their decoded form, one `i4` per byte, so they visit `i4`.
#pragma once

#include <boost/mp11/algorithm.hpp>

#include <bit>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <utility>

#include "npu-ir-common/element/element_kind.h"
#include "npu-ir-common/element/scalar_float8.h"
#include "npu-ir-common/element/scalar_half.h"
#include "npu-ir-common/element/scalar_narrow_int.h"

namespace npu_ir_common {

// Indexed by ElementKind.
using ElementHostScalars =
    boost::mp11::mp_list<float, bf16, f16, f8_e4, f8_e5, double, bool, i4, i5, int8_t, i9, uint8_t, int16_t, int32_t,
                         int64_t, uint8_t, int8_t, int32_t, i4, i4, di4>;
static_assert(boost::mp11::mp_size<ElementHostScalars>::value == kElementKindCount);

template <ElementKind Kind>
using HostScalar = boost::mp11::mp_at_c<ElementHostScalars, static_cast<std::size_t>(Kind)>;

// Calls f(std::type_identity<T>{}) with the host scalar type T of `kind`; every call must
// return the same type.
template <class F>
decltype(auto) visit_element_type(ElementKind kind, F&& f) {
  return boost::mp11::mp_with_index<kElementKindCount>(
      static_cast<std::size_t>(kind), [&](auto index) -> decltype(auto) {
        return std::forward<F>(f)(
            std::type_identity<boost::mp11::mp_at_c<ElementHostScalars, decltype(index)::value>>{});
      });
}

// The integer a narrow integer host scalar is stored in (i4 and i5 in a signed byte, i9 in a
// signed 16-bit word); every other host scalar is stored as itself.
template <class T>
struct StoredHostScalar {
  using type = T;
};
template <class Traits>
struct StoredHostScalar<NarrowInt<Traits>> {
  using type = typename NarrowInt<Traits>::Storage;
};

// The host scalars of the float kinds.
template <class T>
concept FloatHostScalar = std::same_as<T, float> || std::same_as<T, double> || std::same_as<T, bf16> ||
                          std::same_as<T, f16> || std::same_as<T, f8_e4> || std::same_as<T, f8_e5>;

// The bits of `value` in the format of T, narrowed by the format's own f32 encoder.
template <FloatHostScalar T>
uint64_t float_host_bits(float value) {
  if constexpr (std::same_as<T, float>) {
    return std::bit_cast<uint32_t>(value);
  } else if constexpr (std::same_as<T, double>) {
    return std::bit_cast<uint64_t>(static_cast<double>(value));
  } else if constexpr (std::same_as<T, bf16>) {
    return f32_to_bf16_saturating(value).bits;
  } else if constexpr (std::same_as<T, f16>) {
    return f32_to_f16(value).bits;
  } else if constexpr (std::same_as<T, f8_e4>) {
    return f32_to_f8_e4m3(value);
  } else {
    return f32_to_f8_e5m2(value);
  }
}

}  // namespace npu_ir_common
