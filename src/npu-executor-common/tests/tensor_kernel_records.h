// Records of tensor kernels for the tests: tagged axes, reads and writes.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "kernel_tensors.h"
#include "npu-ir-common/axis/tagged_axis.h"
#include "npu-ir-common/element/element_type.h"
#include "npu-ir-common/shape/tagged_shape.h"
#include "npu-ir/tensor_kernel/kernel_records.h"

namespace npu_executor_common::testing {

// Short builders that let the tests write axes, read and write records and ranged element types
// inline, with text labels for tags.
inline npu_ir_common::TaggedAxis tagged_axis(const char* tag, uint64_t size) { return {label_tag(tag), size}; }

// Slides, strides, tiles and paddings stay as a new Read has them, and tests add their own
// afterwards. Without a third argument nothing is subtracted.
inline npu_ir::tensor_kernel::Read kernel_read(
    std::vector<npu_ir_common::TaggedAxis> axes, npu_ir_common::ElementType type,
    npu_ir::tensor_kernel::Subtraction subtraction = npu_ir::tensor_kernel::subtraction::None{}) {
  npu_ir::tensor_kernel::Read read;
  read.input = {npu_ir_common::TaggedShape{std::move(axes)}, std::move(type)};
  read.subtraction = std::move(subtraction);
  return read;
}

// The inner braces wrap each axis list into a shape, and the outer pairs join shape and type,
// input before output.
inline npu_ir::tensor_kernel::Write kernel_write(std::vector<npu_ir_common::TaggedAxis> input,
                                                 npu_ir_common::ElementType input_type,
                                                 std::vector<npu_ir_common::TaggedAxis> output,
                                                 npu_ir_common::ElementType output_type) {
  return {{{std::move(input)}, std::move(input_type)}, {{std::move(output)}, std::move(output_type)}};
}

// One range for the whole tensor, minimum first; (Int8, -125, 130) gives the zero point -3.
inline npu_ir_common::ElementType single_range(npu_ir_common::ElementKind kind, double min, double max) {
  return npu_ir_common::ElementType(kind, npu_ir_common::QuantizationInfo{{{min, max}}, {}});
}

}  // namespace npu_executor_common::testing
