// The checks, at load, of the layouts a model declares against the buffers they lie in, so
// that no run allocates from a layout that the model's own sizes do not back: a constant of
// the EDF graph and a tensor of a host node that holds data reach no byte past their data; a
// placeholder that is given a pool, and a tensor of a host node that is neither its input nor
// its output (allocated at each run), reach no further than what their elements hold densely
// with their padding (up to 64 times those bytes, or 64 MiB past them); a
// host node's input reaches no byte past the sprint buffer it is read from; a host node's
// output comes back with exactly the bytes of the sprint buffer it is copied into (its shape's
// size laid out chip by chip). The sprint buffer of a graph tensor is its placeholder's data,
// or a pool of the bytes its placeholder's layout reaches.
//
// Refusals are EdfBuildError::Tensor reports naming the tensor (and the node):
//   "constant tensor {} reaches {} bytes, its data holds {}"
//   "placeholder tensor {} reaches {} bytes, its {} elements hold {}"
//   "host node {}: tensor {} reaches {} bytes, its data holds {}"
//   "host node {}: tensor {} reaches {} bytes, its {} elements hold {}"
//   "host node {}: input tensor {} reaches {} bytes, its buffer holds {}"
//   "host node {}: output tensor {} comes back with {} bytes, its buffer holds {}"
// and "host node {}: tensor {}: {}" ("placeholder tensor {}: {}") over a size that cannot be
// computed. A node's input or output without a record in the node's graph or in the EDF
// graph is left to the mapping and the run, which report it.
#pragma once

#include <cstddef>

#include "base/result.h"
#include "npu-ir-common/tensor/tensor_index.h"
#include "npu-ir-common/tensor/tensor_like.h"
#include "npu-ir-common/tensor/tensor_map.h"
#include "npu-ir/lir/lir_graph.h"
#include "sprinter/edf/build_error.h"

namespace sprinter {

// A placeholder without data, before a pool of the bytes its layout reaches is made for it.
base::Result<void, EdfBuildError> check_pooled_extent(npu_ir_common::TensorIndex index,
                                                      const npu_ir_common::TensorLike& placeholder);

base::Result<void, EdfBuildError> check_constant_extent(npu_ir_common::TensorIndex index,
                                                        const npu_ir_common::TensorLike& constant);

// `placeholders`: the EDF graph's tensors, which give the node's inputs and outputs their
// sprint buffers.
base::Result<void, EdfBuildError> check_host_node_extents(size_t node_index, const npu_ir::LirGraph& graph,
                                                          const npu_ir_common::TensorLikeMap& placeholders);

}  // namespace sprinter
