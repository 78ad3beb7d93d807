// Where a value comes from: an index among the values outside (`External`) or inside
// (`Internal`) a graph or a run of passes. Stored as an object with the one key naming the kind.
#pragma once

#include <cstdint>
#include <variant>

#include "base/reflect.h"

namespace npu_ir {

namespace value_source {
struct External {
  uint64_t index = 0;
  friend bool operator==(const External&, const External&) = default;
};
VL_TUPLE_RECORD(External, "External", index)
struct Internal {
  uint64_t index = 0;
  friend bool operator==(const Internal&, const Internal&) = default;
};
VL_TUPLE_RECORD(Internal, "Internal", index)
}  // namespace value_source

struct ValueSource : std::variant<value_source::External, value_source::Internal> {
  using variant::variant;
};

}  // namespace npu_ir
