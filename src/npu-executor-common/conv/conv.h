// The host convolutions of the IR: `Conv` (any number of spatial axes, tensors channels-first by
// position) and `Conv2d` (height and width found by the tensors' axis labels). Each checks the
// element types of (input, filter, bias, output), moves the data to channels-last, pads the
// input (with +0 for floats, with the input's zero point for the 8-bit kinds), runs the
// reference convolution of npu-alu and moves the result into the output's own axis order.
//
// Accepted (input, filter, bias, output): all Float32; all Bfloat16; (Int8, Int8, Int32, Int8);
// (Uint8, Uint8, Int32, Uint8). Anything else is the error "not implemented: {}" (the four
// element types for Conv, "Conv2d" for Conv2d).
//
// Errors before anything is computed: "no tensor exists for {}"; an input of rank below 2
// ("input ndim({}) should be at least 2"); a kernel of size 0 ("kernel({}) > 0"); a padded
// input smaller than the dilated kernel ("input({}) >= kernel({})"); a zero point the 8-bit
// kind cannot hold ("out of range integral type conversion attempted"); the reference's own
// checks. A result whose sizes differ from the output tensor's is the error "output
// shape({}) is not equal to expected shape({})", on every path. The clipping is not read here.
#pragma once

#include "base/report.h"
#include "base/result.h"
#include "npu-ir-common/buffer/ir_buffer.h"
#include "npu-ir-common/tensor/tensor_map.h"
#include "npu-ir/operators/operator_fwd.h"

namespace npu_executor_common {

base::Result<npu_ir_common::IrBuffer, base::Report> calculate_conv(const npu_ir::op::Conv& conv,
                                                                   const npu_ir_common::TensorLikeMap& tensors);

base::Result<npu_ir_common::IrBuffer, base::Report> calculate_conv_2d(const npu_ir::op::Conv2d& conv,
                                                                      const npu_ir_common::TensorLikeMap& tensors);

}  // namespace npu_executor_common
