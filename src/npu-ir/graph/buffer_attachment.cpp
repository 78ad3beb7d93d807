/*
 * Passes the bytes of a buffer table down one level of a graph by moving them, first to the
 * tensors and then to the operator group.
 */
#include "npu-ir/graph/buffer_attachment.h"

#include <fmt/format.h>

#include <utility>
#include <vector>

namespace npu_ir {

base::Result<void, base::Report> attach_tensor_buffers(npu_ir_common::TensorLikeMap& tensors, TensorBuffers buffers) {
  std::vector<std::pair<npu_ir_common::TensorIndex, npu_ir_common::IrBuffer>> entries;
  entries.reserve(buffers.size());
  // Map keys are const, so the index is copied and only the buffer is moved.
  for (auto& [index, buffer] : buffers) entries.emplace_back(index, std::move(buffer));
  return tensors.attach_buffers(std::move(entries));
}

base::Result<void, base::Report> attach_graph_buffers(npu_ir_common::TensorLikeMap& tensors, OperatorGroup& group,
                                                      NestedBufferMap map) {
  VL_TRY(attach_tensor_buffers(tensors, std::move(map.buffers)));
  // A moved-from map has unspecified contents, so it is emptied explicitly.
  map.buffers.clear();
  return group.attach_buffer_maps(std::move(map));
}

base::Result<NestedBufferMap, base::Report> single_map(std::vector<NestedBufferMap> maps) {
  // This check must precede front(), which is undefined on an empty vector.
  if (maps.size() != 1) return base::unexpected(base::Report(fmt::format("map.len() ({}) != 1 (1)", maps.size())));
  return std::move(maps.front());
}

}  // namespace npu_ir
