// What the units of aten/ share beside their public headers: the libtorch data type of an
// element type, and the report of a position past a list of tensors.
#pragma once

#include <cstddef>
#include <optional>

#include "base/report.h"
#include "npu-executor-common/aten/torch_abi.h"
#include "npu-ir-common/element/element_type.h"
#include "npu-ir-common/tensor/tensor_index.h"

namespace npu_executor_common {

// The libtorch type whose elements have the element type's storage, or nothing: the 4-bit
// kinds. The quantized kinds are their stored integers; the 8-bit floats are libtorch's e4m3fn
// and e5m2.
std::optional<torch_abi::ScalarType> torch_type_of(const npu_ir_common::ElementType& type);

// "index out of bounds: the len is {} but the index is {:?}": a position past a list of
// tensors, in the rendering of TensorIndex.
base::Report position_out_of_bounds(size_t len, npu_ir_common::TensorIndex position);

}  // namespace npu_executor_common
