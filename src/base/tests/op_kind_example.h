// A small model of how operator kinds are represented (see "Conventions for large
// enumerations" in README.md): the kinds listed once, one table of their fixed properties, one
// payload record per kind, the kind with its payload as a KindPayload whose reading and
// rendering are compiled once, and each behaviour over all kinds one function in a .cpp that
// dispatches through the payload's table.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

#include "base/kind_payload.h"
#include "base/out_of_line.h"
#include "base/reflect.h"

namespace base::op_example {

// The kinds, listed once; kOpKindCount follows.
VL_ENUM_CLASS(OpKind, uint8_t, Add, Conv, Reshape)

// The fixed properties of each kind, one row per kind in kind order.
struct OpKindInfo {
  OpKind kind;
  std::string_view printed_name;
  uint8_t inputs;
};

inline constexpr std::array<OpKindInfo, kOpKindCount> kOpKinds = {{
    {OpKind::Add, "add", 2},
    {OpKind::Conv, "conv2d", 2},
    {OpKind::Reshape, "reshape", 1},
}};
static_assert(reflect::in_kind_order<OpKind>(kOpKinds), "one row per kind, in kind order");

// The payload of each kind: its options, a described record named like the kind.
struct AddOp {
  double alpha = 1.0;
  friend bool operator==(const AddOp&, const AddOp&) = default;
};
VL_RECORD(AddOp, "Add", alpha)

struct ConvOp {
  uint64_t kernel = 1;
  std::vector<uint64_t> dilations;
  friend bool operator==(const ConvOp&, const ConvOp&) = default;
};
VL_RECORD(ConvOp, "Conv", kernel, dilations)

struct ReshapeOp {
  std::vector<uint64_t> shape;
  friend bool operator==(const ReshapeOp&, const ReshapeOp&) = default;
};
VL_RECORD(ReshapeOp, "Reshape", shape)

// The kind with its payload; the payloads are listed in kind order (checked).
class OpPayload : public KindPayload<OpKind, AddOp, ConvOp, ReshapeOp> {
 public:
  using KindPayload::KindPayload;
  VL_OUT_OF_LINE(OpPayload)
};

// A behaviour over all kinds: the element count of the output for `input_elements` elements
// in the first input (a reshape gives its shape's count).
uint64_t output_elements(const OpPayload& op, uint64_t input_elements);

}  // namespace base::op_example
