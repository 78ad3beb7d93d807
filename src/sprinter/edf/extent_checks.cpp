#include "sprinter/edf/extent_checks.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/report.h"
#include "npu-executor-common/executor/supertask_graph.h"
#include "npu-ir-common/shape/layout_arith.h"

namespace sprinter {

namespace {

using npu_ir_common::TensorIndex;
using npu_ir_common::TensorLike;

base::Unexpected<EdfBuildError> extent_refusal(std::string message) {
  return base::unexpected(EdfBuildError(edf_build_error::Tensor{base::Report(std::move(message))}));
}

// What a size query of a host node's tensor gave, or the refusal naming the tensor.
base::Result<uint64_t, EdfBuildError> host_tensor_size(size_t node, TensorIndex index,
                                                       base::Result<uint64_t, base::Report> size) {
  if (!size)
    return extent_refusal(fmt::format("host node {}: tensor {}: {}", node, index.value, size.error().message()));
  return *size;
}

// The record under the index; none when the map lacks it (the mapping and the run report that).
const TensorLike* record_of(TensorIndex index, const npu_ir_common::TensorLikeMap& tensors) {
  const auto found = tensors.inner.find(index);
  return found == tensors.inner.end() ? nullptr : &found->second;
}

// How far past its dense bytes a layout without data may reach: padding (gaps between rows,
// an aligned tail) is the layout's own and may be many times a thin tensor's bytes, but a
// far offset or stride (a few bytes of a file) would have every run allocate gigabytes.
constexpr uint64_t kPaddingFactor = 64;
constexpr uint64_t kPaddingSlack = uint64_t{64} << 20;

// The bytes a tensor without data is allocated from its layout, refused past what its
// elements hold densely with their padding (above); `name` leads the refusal.
base::Result<void, EdfBuildError> check_dense_reach(std::string_view name, const TensorLike& tensor) {
  const base::Result<uint64_t, base::Report> reach = tensor.size_in_bytes();
  if (!reach) return extent_refusal(fmt::format("{}: {}", name, reach.error().message()));
  const base::Result<uint64_t, base::Report> elements = tensor.num_elements();
  if (!elements) return extent_refusal(fmt::format("{}: {}", name, elements.error().message()));
  const base::Result<uint64_t, base::Report> dense =
      npu_ir_common::element_bytes(tensor.element_type, *elements, npu_ir_common::ByteCount::Storage);
  if (!dense) return extent_refusal(fmt::format("{}: {}", name, dense.error().message()));
  uint64_t padding = kPaddingSlack;
  if (uint64_t scaled = 0; !__builtin_mul_overflow(*dense, kPaddingFactor - 1, &scaled)) {
    padding = std::max(padding, scaled);
  } else {
    padding = UINT64_MAX;
  }
  if (*reach > *dense && *reach - *dense > padding) {
    return extent_refusal(fmt::format("{} reaches {} bytes, its {} elements hold {}", name, *reach, *elements, *dense));
  }
  return {};
}

// The bytes of a graph tensor's sprint buffer: its placeholder's data, or the pool its
// placeholder's layout sizes.
base::Result<uint64_t, EdfBuildError> sprint_buffer_bytes(size_t node, TensorIndex index,
                                                          const TensorLike& placeholder) {
  if (!placeholder.buffer.is_empty()) return placeholder.buffer.len();
  return host_tensor_size(node, index, placeholder.size_in_bytes());
}

// A node's input or output list, sorted, searched once for each of the node's tensors: a node of
// many tensors costs as many searches, not the product of its tensors and its inputs.
class Listed {
 public:
  explicit Listed(const std::vector<TensorIndex>& indices) : sorted_(indices) { std::ranges::sort(sorted_); }
  bool lists(TensorIndex index) const { return std::ranges::binary_search(sorted_, index); }

 private:
  std::vector<TensorIndex> sorted_;
};

}  // namespace

base::Result<void, EdfBuildError> check_pooled_extent(TensorIndex index, const TensorLike& placeholder) {
  return check_dense_reach(fmt::format("placeholder tensor {}", index.value), placeholder);
}

base::Result<void, EdfBuildError> check_constant_extent(TensorIndex index, const TensorLike& constant) {
  const base::Result<uint64_t, base::Report> reach = constant.size_in_bytes();
  if (!reach) return extent_refusal(fmt::format("constant tensor {}: {}", index.value, reach.error().message()));
  if (*reach > constant.buffer.len()) {
    return extent_refusal(fmt::format("constant tensor {} reaches {} bytes, its data holds {}", index.value, *reach,
                                      constant.buffer.len()));
  }
  return {};
}

base::Result<void, EdfBuildError> check_host_node_extents(size_t node_index, const npu_ir::LirGraph& graph,
                                                          const npu_ir_common::TensorLikeMap& placeholders) {
  for (const TensorIndex index : graph.inputs) {
    const TensorLike* record = record_of(index, graph.tensors);
    const TensorLike* placeholder = record_of(index, placeholders);
    if (record == nullptr || placeholder == nullptr) continue;
    const uint64_t reach = VL_TRY(host_tensor_size(node_index, index, record->size_in_bytes()));
    const uint64_t held = VL_TRY(sprint_buffer_bytes(node_index, index, *placeholder));
    if (reach > held) {
      return extent_refusal(fmt::format("host node {}: input tensor {} reaches {} bytes, its buffer holds {}",
                                        node_index, index.value, reach, held));
    }
  }
  const Listed inputs(graph.inputs);
  const Listed outputs(graph.outputs);
  for (const auto& [index, record] : graph.tensors) {
    if (inputs.lists(index)) continue;
    if (record.buffer.is_empty()) {
      // An output is held to its sprint buffer below; any other tensor is allocated at each run.
      if (!outputs.lists(index)) {
        VL_TRY(check_dense_reach(fmt::format("host node {}: tensor {}", node_index, index.value), record));
      }
      continue;
    }
    const uint64_t reach = VL_TRY(host_tensor_size(node_index, index, record.size_in_bytes()));
    if (reach > record.buffer.len()) {
      return extent_refusal(fmt::format("host node {}: tensor {} reaches {} bytes, its data holds {}", node_index,
                                        index.value, reach, record.buffer.len()));
    }
  }
  for (const TensorIndex index : graph.outputs) {
    const TensorLike* record = record_of(index, graph.tensors);
    const TensorLike* placeholder = record_of(index, placeholders);
    if (record == nullptr || placeholder == nullptr) continue;
    const uint64_t laid_out =
        VL_TRY(host_tensor_size(node_index, index, npu_executor_common::edf::laid_out_size(*record)));
    const uint64_t held = VL_TRY(sprint_buffer_bytes(node_index, index, *placeholder));
    if (laid_out != held) {
      return extent_refusal(fmt::format("host node {}: output tensor {} comes back with {} bytes, its buffer holds {}",
                                        node_index, index.value, laid_out, held));
    }
  }
  return {};
}

}  // namespace sprinter
