// LowLevelCustomBroadcast: the input broadcast into the output's buffer layout the way the chip
// does it, through the tensor unit's fetch network (its CustomBroadcast kind derived from the two
// layouts) and its commit unit. The tail is packed into one axis and cut into pieces of the fetch
// granule's common divisor with the tail volume; 4-bit tensors move one value a byte.
#pragma once

#include <cstdint>
#include <utility>

#include "base/report.h"
#include "base/result.h"
#include "npu-ir-common/buffer/ir_buffer.h"
#include "npu-ir-common/shape/multi/multi_shape.h"
#include "npu-ir-common/shape/placement/buffer_shape.h"
#include "npu-ir-common/tensor/tensor_fwd.h"
#include "npu-ir-common/tensor/tensor_index.h"

namespace npu_executor_common {

// The input layout the network fetches: the tail packed into one axis and split into an inner
// piece of gcd(align_up(T, granule), T) elements (T the aligned tail volume) and an outer axis
// at the end of the in-slice part (left out when it has one position), the tail alignment at
// most the piece; with the map that restores the packed tail. An empty tail stops.
base::Result<std::pair<npu_ir_common::BufferShape, npu_ir_common::Packing>, base::Report> custom_broadcast_input(
    npu_ir_common::BufferShape shape, uint64_t granule);

// The output's new buffer; bytes the commit does not reach are 0. Errors: a missing tensor ("no
// tensor exists for {}"), a shape without a buffer layout, "CustomBroadcast: input/output tail
// shape and alignment should be the same", "CustomBroadcast topology for matching ... does not
// exist", and the errors of the network, the commit unit's construction and its run. Stops: a
// fetch-network width of no input elements, an input layout without a tail.
base::Result<npu_ir_common::IrBuffer, base::Report> calculate_low_level_custom_broadcast(
    npu_ir_common::TensorIndex input, npu_ir_common::TensorIndex output, const npu_ir_common::TensorLikeMap& tensors);

}  // namespace npu_executor_common
