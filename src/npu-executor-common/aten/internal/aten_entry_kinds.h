// The ATen-style kinds computed by paths of their own rather than by one libtorch operator on
// the record's fields (aten_entry_kinds.cpp):
//   Clamp  libtorch's clamp with both bounds given, an absent one the lowest or highest value
//          of the input's element type ("not implemented" for a type without extremes);
//   Copy   input 1's values in input 0's layout: input 1's block itself when the two have the
//          same element type and layout, else a libtorch tensor of input 0's sizes, strides
//          and type filled by copy_ (which converts between types);
//   Clone  input 0's elements, read as the output's element type, in the output's layout,
//          without libtorch: input 0's block itself when the two have the same element type
//          and layout; else input 0's axes of size 1 are broadcast to the output's sizes
//          (shapes of another rank, or another size on any other axis, are the error "Given
//          shape's length should match with self's length").
// Their numbers of inputs and outputs are checked by the entry before they are reached.
#pragma once

#include <span>

#include "npu-executor-common/aten/internal/tensor_store.h"
#include "npu-ir-aten/aten_op.h"

namespace npu_executor_common {

AtenBuffers calculate_entry_kind(const MapTensors& store, std::span<const npu_ir_common::TensorIndex> inputs,
                                 std::span<const npu_ir_common::TensorIndex> outputs, const npu_ir_aten::AtenOp& op);
AtenBuffers calculate_entry_kind(const ListTensors& store, std::span<const npu_ir_common::TensorIndex> inputs,
                                 std::span<const npu_ir_common::TensorIndex> outputs, const npu_ir_aten::AtenOp& op);

}  // namespace npu_executor_common
