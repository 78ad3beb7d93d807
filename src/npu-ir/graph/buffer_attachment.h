// Handing a buffer table's bytes to the tensors of a graph: the level of the table that
// belongs to one tensor map. Buffers are handed over, never copied.
#pragma once

#include <unordered_map>
#include <vector>

#include "base/report.h"
#include "base/result.h"
#include "npu-ir-common/buffer/ir_buffer.h"
#include "npu-ir-common/tensor/tensor_index.h"
#include "npu-ir-common/tensor/tensor_map.h"
#include "npu-ir/graph/nested_buffer_map.h"
#include "npu-ir/operators/operator_record.h"

namespace npu_ir {

using TensorBuffers = std::unordered_map<npu_ir_common::TensorIndex, npu_ir_common::IrBuffer, IndexHash>;

// Each buffer replaces that of the tensor with its index, which runs the tensor's per-tensor
// quantization rule (TensorLikeMap::attach_buffers). Errors: an index without a tensor ("no
// tensor exists for {}"), checked for every buffer before any is handed over; the first
// broken rule.
base::Result<void, base::Report> attach_tensor_buffers(npu_ir_common::TensorLikeMap& tensors, TensorBuffers buffers);

// The map of a graph with one operator group: its buffers go to the tensors, then the map
// with its buffers emptied goes to the group (OperatorGroup::attach_buffer_maps).
base::Result<void, base::Report> attach_graph_buffers(npu_ir_common::TensorLikeMap& tensors, OperatorGroup& group,
                                                      NestedBufferMap map);

// The map of a nested entry that must hold exactly one. Error: "map.len() (2) != 1 (1)".
base::Result<NestedBufferMap, base::Report> single_map(std::vector<NestedBufferMap> maps);

}  // namespace npu_ir
