// Gathering the tensors an operator names from the tensor map, in one pass with one failure
// rule: the indices are taken in list order and the first one without a tensor ends the walk
// with "no tensor exists for {}" (the plain index); nothing gathered before it is returned. An
// index listed twice gives two entries; an empty list gives an empty result. The map is only
// read, and no tensor data is copied: copies and buffers share their memory blocks.
#pragma once

#include <concepts>
#include <cstdint>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/core.h>

#include "base/debug.h"
#include "base/nd_view.h"
#include "base/report.h"
#include "base/result.h"
#include "npu-ir-common/buffer/ir_buffer.h"
#include "npu-ir-common/tensor/tensor_index.h"
#include "npu-ir-common/tensor/tensor_like.h"
#include "npu-ir-common/tensor/tensor_map.h"

namespace npu_executor_common {

using TensorIndices = std::span<const npu_ir_common::TensorIndex>;
// Tensors by index, for kernels that keep working tensors of their own.
using TensorTable = std::unordered_map<uint64_t, npu_ir_common::TensorLike>;

// The map's records, by reference.
base::Result<std::vector<const npu_ir_common::TensorLike*>, base::Report> get_all(
    const npu_ir_common::TensorLikeMap& tensors, TensorIndices indices);
// Copies of the records.
base::Result<std::vector<npu_ir_common::TensorLike>, base::Report> get_all_owned(
    const npu_ir_common::TensorLikeMap& tensors, TensorIndices indices);
// Copies of the records without their data.
base::Result<std::vector<npu_ir_common::TensorLike>, base::Report> get_all_without_buffer(
    const npu_ir_common::TensorLikeMap& tensors, TensorIndices indices);
// The records' buffers.
base::Result<std::vector<npu_ir_common::IrBuffer>, base::Report> get_all_buffers(
    const npu_ir_common::TensorLikeMap& tensors, TensorIndices indices);
// Copies of the records into the table under their indices (an entry there is replaced);
// the entries inserted before a missing index stay.
base::Result<void, base::Report> copy_into_table(const npu_ir_common::TensorLikeMap& tensors, TensorIndices indices,
                                                 TensorTable& table);
// A fresh zero-filled buffer of the calculation byte size of each record.
base::Result<std::vector<npu_ir_common::IrBuffer>, base::Report> allocate_output_buffers(
    const npu_ir_common::TensorLikeMap& tensors, TensorIndices indices);
// Each index's record without its data, given the buffer at the same place (the per-tensor
// quantization rule is checked). Index and buffer counts that differ are a broken invariant.
base::Result<std::vector<npu_ir_common::TensorLike>, base::Report> outputs_with_buffers(
    const npu_ir_common::TensorLikeMap& tensors, TensorIndices indices, std::vector<npu_ir_common::IrBuffer> buffers);

// One read-only view of T per tensor, in order; the first tensor T does not describe ("Invalid
// type reference of `{}` to tensor of type `{}`") or whose layout passes its buffer ends the
// list.
template <class T>
base::Result<std::vector<base::NdView<T>>, base::Report> view_tensors(
    std::span<const npu_ir_common::TensorLike* const> tensors) {
  std::vector<base::NdView<T>> views;
  views.reserve(tensors.size());
  for (const npu_ir_common::TensorLike* tensor : tensors) {
    auto view = tensor->view<T>();
    if (!view) return base::unexpected(std::move(view).error());
    views.push_back(std::move(*view));
  }
  return views;
}

// The value under a key, or "no element exists for {}" with the key: an integer in decimal,
// a record in its rendering ("TensorIndex(7)").
template <class Map, class Key = typename Map::key_type>
base::Result<const typename Map::mapped_type*, base::Report> get_or_error(const Map& map, const Key& key) {
  const auto found = map.find(key);
  if (found != map.end()) return &found->second;
  if constexpr (std::integral<Key>) {
    return base::unexpected(base::Report(fmt::format("no element exists for {}", key)));
  } else {
    return base::unexpected(base::Report(fmt::format("no element exists for {:?}", key)));
  }
}

}  // namespace npu_executor_common
