// The buffer table of a serialised IR, one map per graph: the bytes of that graph's tensors,
// and per owner of further graphs (an operator, a clustered subgraph position or an EDF node,
// by level) one map per owned graph, in the owner's order of graphs. A key stored twice keeps
// the later entry.
#pragma once

#include <unordered_map>
#include <vector>

#include "npu-ir-common/buffer/ir_buffer.h"
#include "npu-ir-common/tensor/tensor_index.h"
#include "npu-ir/operators/operator_record.h"

namespace npu_ir {

struct NestedBufferMap {
  std::unordered_map<npu_ir_common::TensorIndex, npu_ir_common::IrBuffer, IndexHash> buffers;
  std::unordered_map<OperatorIndex, std::vector<NestedBufferMap>, IndexHash> nested;
};

}  // namespace npu_ir
