// Equality of described records field by field, with floating-point values compared by their
// bits, also inside optionals and lists: a record that holds a NaN equals its copies (and 0.0
// and -0.0 differ), so that graphs and operators read from a model compare equal to
// themselves. Every other field compares with its own ==.
//
//   // clipping.h
//   struct Clipping { double min; double max; friend bool operator==(const Clipping&, const Clipping&); };
//   VL_RECORD(Clipping, "Clipping", min, max)
//   // clipping.cpp, in the namespace of the record
//   VL_FIELDS_EQUALITY(Clipping)     // defines the == the record declares
#pragma once

#include <bit>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <type_traits>
#include <vector>

#include "base/reflect.h"

namespace base {

template <class T>
bool same_value(const T& a, const T& b);

namespace field_equality_detail {

template <class T>
struct Optional : std::false_type {};
template <class T>
struct Optional<std::optional<T>> : std::true_type {};

template <class T>
struct List : std::false_type {};
template <class T, class A>
struct List<std::vector<T, A>> : std::true_type {};

}  // namespace field_equality_detail

template <class T>
bool same_value(const T& a, const T& b) {
  if constexpr (std::same_as<T, float>) {
    return std::bit_cast<uint32_t>(a) == std::bit_cast<uint32_t>(b);
  } else if constexpr (std::same_as<T, double>) {
    return std::bit_cast<uint64_t>(a) == std::bit_cast<uint64_t>(b);
  } else if constexpr (field_equality_detail::Optional<T>::value) {
    return a.has_value() == b.has_value() && (!a.has_value() || same_value(*a, *b));
  } else if constexpr (field_equality_detail::List<T>::value) {
    if (a.size() != b.size()) return false;
    for (std::size_t k = 0; k < a.size(); ++k) {
      if (!same_value(a[k], b[k])) return false;
    }
    return true;
  } else {
    return a == b;
  }
}

template <reflect::Record T>
bool fields_equal(const T& a, const T& b) {
  bool equal = true;
  boost::mp11::mp_for_each<reflect::Fields<T>>(
      [&](auto d) { equal = equal && same_value(a.*d.pointer, b.*d.pointer); });
  return equal;
}

}  // namespace base

#define VL_FIELDS_EQUALITY(T) \
  bool operator==(const T& a, const T& b) { return ::base::fields_equal(a, b); }
