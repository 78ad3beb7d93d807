// The one definition of what VL_OUT_OF_LINE declares (see base/out_of_line.h); used in one
// .cpp per type, at namespace scope in the type's namespace.
#pragma once

#include <boost/mp11/algorithm.hpp>

#include <cstddef>
#include <variant>

#include "base/debug.h"
#include "base/field_equality.h"
#include "base/json_read.h"
#include "base/kind_payload.h"
#include "base/out_of_line.h"
#include "base/reflect.h"

namespace base::out_of_line_detail {

// Equality by the description: records compare field by field (floats by their bits,
// base/field_equality.h), enumerations their kinds and then the payloads of those.
template <class T>
bool equal_by_rules(const T& a, const T& b) {
  if constexpr (KindPayloadLike<T>) {
    return static_cast<const KindPayloadOf<T>&>(a) == static_cast<const KindPayloadOf<T>&>(b);
  } else if constexpr (reflect::VariantLike<T>) {
    const auto& x = reflect::as_variant(a);
    const auto& y = reflect::as_variant(b);
    if (x.index() != y.index()) return false;
    if (x.valueless_by_exception()) return true;
    return boost::mp11::mp_with_index<std::variant_size_v<reflect::VariantOf<T>>>(x.index(), [&](auto index) {
      constexpr std::size_t I = decltype(index)::value;
      return *std::get_if<I>(&x) == *std::get_if<I>(&y);
    });
  } else {
    return fields_equal(a, b);
  }
}

}  // namespace base::out_of_line_detail

#define VL_OUT_OF_LINE_DEFINE(T)                                                                                 \
  bool operator==(const T& a, const T& b) { return ::base::out_of_line_detail::equal_by_rules(a, b); }           \
  bool debug_fmt(::base::DebugWriter& writer, const T& value) { return ::base::render_by_rules(writer, value); } \
  ::base::Result<T, ::base::json::ReadError> read_json(const ::base::json::Value& value, ::base::json::Tag<T>) { \
    return ::base::json::read_by_rules<T>(value);                                                                \
  }
