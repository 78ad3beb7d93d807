// The BcqConv and BcqLinear kernels: layers whose weights are planes of signs (+1, -1) with one
// scale per plane and output channel, computed through libtorch in 64-bit floats. The input
// is combined with the sign planes alone (a convolution, or a matrix product), one channel per
// plane; those results are clamped to the 32-bit integer range, cut toward zero, rounded to
// 32-bit floats and widened again; a grouped convolution with one group per output channel
// then weighs each plane by its scales (`weight`, a kernel of extent 1) and adds `bias`.
//
// `binary_weight` holds one sign per byte of its buffer (0 is -1, any other byte +1), in its
// shape; `weight` and `bias` are Float64, `bias` of one axis ("invalid shape: expected one dim,
// got {}" with its sizes); the output must be Float64 ("output tensor of {} should be float64,
// got {}"). The paddings are (after, before) pairs per spatial axis, outermost first. The
// result is the output's new buffer, row-major (BcqLinear: [N, O] with the axes of size 1
// dropped). Errors: "no tensor exists for {}" (input, binary weight, weight, bias, output), the
// import's, and "Internal torch error: " with libtorch's message for operands that libtorch
// refuses. The tensor map is only read; clipping takes no part.
#pragma once

#include <cstdint>
#include <span>
#include <utility>

#include "base/report.h"
#include "base/result.h"
#include "npu-ir-common/buffer/ir_buffer.h"
#include "npu-ir-common/tensor/tensor_index.h"
#include "npu-ir-common/tensor/tensor_like.h"
#include "npu-ir-common/tensor/tensor_map.h"

namespace npu_executor_common {

// The tensors of a BCQ layer, looked up in this order.
struct BcqTensors {
  npu_ir_common::TensorIndex input;
  npu_ir_common::TensorIndex binary_weight;
  npu_ir_common::TensorIndex weight;
  npu_ir_common::TensorIndex bias;
  npu_ir_common::TensorIndex output;
};

// The convolution's geometry: (after, before) paddings and the strides and dilations per
// spatial axis, and the groups of the sign-plane convolution.
struct BcqConvGeometry {
  std::span<const std::pair<uint64_t, uint64_t>> paddings;
  std::span<const uint64_t> strides;
  std::span<const uint64_t> dilations;
  uint64_t groups = 1;
};

base::Result<npu_ir_common::IrBuffer, base::Report> calculate_bcq_conv(const npu_ir_common::TensorLikeMap& tensors,
                                                                       const BcqTensors& layer,
                                                                       const BcqConvGeometry& geometry);
base::Result<npu_ir_common::IrBuffer, base::Report> calculate_bcq_linear(const npu_ir_common::TensorLikeMap& tensors,
                                                                         const BcqTensors& layer);

// A Float64 tensor of the binary weight's shape: +1.0 for each non-zero byte of its buffer, -1.0
// for each zero byte, in buffer order.
base::Result<npu_ir_common::TensorLike, base::Report> binary_weight_to_signs(const npu_ir_common::TensorLike& binary);

}  // namespace npu_executor_common
