// A bare number that a record names by its kind: stored as the number alone, printed
// "Name(3)". One template for the many id and counter kinds of the IR records.
//
//   inline constexpr char kRowId[] = "RowId";
//   using RowId = base::NamedNumber<kRowId>;
#pragma once

#include <compare>
#include <cstdint>

#include "base/reflect.h"

namespace base {

template <const char* kName>
struct NamedNumber {
  uint64_t value = 0;
  friend auto operator<=>(const NamedNumber&, const NamedNumber&) = default;
  VL_TUPLE_RECORD_IN_CLASS(NamedNumber, kName, value)
};

}  // namespace base
