/*
 * Distributes a buffer table over a clustered graph, tensors first, then each operator group in
 * order of position. An error returns at once and leaves earlier attachments in place.
 */
#include "npu-ir/graph/clustered_graph.h"

#include <fmt/format.h>

#include <cstdint>
#include <utility>

#include "npu-ir/graph/buffer_attachment.h"

namespace npu_ir {

base::Result<void, base::Report> ClusteredGraph::attach_buffer_map(NestedBufferMap map) {
  VL_TRY(attach_tensor_buffers(tensors, std::move(map.buffers)));
  const uint64_t count = internal_subgraphs.size();
  // The bound is inclusive: with 2 subgraphs, positions 0 and 1 are subgraphs and 2 is the
  // external operators.
  for (uint64_t position = 0; position <= count; ++position) {
    OperatorGroup& group = position < count ? internal_subgraphs[position] : external_operators;
    auto entry = map.nested.find(OperatorIndex{position});
    if (entry == map.nested.end()) {
      return base::unexpected(
          base::Report(fmt::format("the buffer table has no entry for {} {}",
                                   position < count ? "internal subgraph" : "the external operators at", position)));
    }
    NestedBufferMap single = VL_TRY(single_map(std::move(entry->second)));
    VL_TRY(group.attach_buffer_maps(std::move(single)));
  }
  return {};
}

}  // namespace npu_ir
