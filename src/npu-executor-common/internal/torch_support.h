// What the units of aten/ share beside their public headers, declared without torch's headers
// (only the units of aten/ see those): the libtorch data type of an element type, and the
// error report of a failure thrown by libtorch.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>

#include "base/report.h"
#include "npu-ir-common/element/element_type.h"
#include "npu-ir-common/tensor/tensor_index.h"

namespace c10 {
enum class ScalarType : int8_t;
}  // namespace c10

namespace npu_executor_common {

// The libtorch type whose elements have the element type's storage, or nothing: the 4-bit
// kinds. The quantized kinds are their stored integers; the 8-bit floats are libtorch's e4m3fn
// and e5m2.
std::optional<c10::ScalarType> torch_type_of(const npu_ir_common::ElementType& type);

// "index out of bounds: the len is {} but the index is {:?}": a position past a list of
// tensors, in the rendering of TensorIndex.
base::Report position_out_of_bounds(size_t len, npu_ir_common::TensorIndex position);

// "Internal torch error: " and libtorch's message (without its backtrace).
base::Report torch_error(const std::exception& failure);

}  // namespace npu_executor_common
