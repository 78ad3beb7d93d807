/*
 * Turns index lists and tensor records into (index, record) pairs, always in the order of the
 * index list. The pairing functions differ in what they do with unequal lengths and in whether
 * records are moved, copied or read from another map. Two helpers compute offset lists without
 * touching tensors. Nothing here writes to a tensor map, so the caller decides when the pairs are
 * stored.
 */
#include "npu-executor-common/operator/output_pairs.h"

#include <algorithm>
#include <string>

#include "base/panic.h"
#include "npu-ir/operators/operator_values.h"

namespace npu_executor_common {

using npu_ir_common::TensorIndex;
using npu_ir_common::TensorLike;

std::vector<TensorIndex> command_output_indices(const npu_ir::CommandOutputs& outputs) {
  std::vector<TensorIndex> indices;
  if (outputs.main_output) indices.push_back(*outputs.main_output);
  indices.insert(indices.end(), outputs.vacc_outputs.begin(), outputs.vacc_outputs.end());
  if (outputs.branch_log_output) indices.push_back(*outputs.branch_log_output);
  return indices;
}

OutputPairs pair_outputs_exact(std::span<const TensorIndex> indices, std::vector<TensorLike> tensors) {
  // Must come before the loop, which indexes both lists by the length of `indices` alone.
  if (indices.size() != tensors.size()) {
    base::panic_assert_eq_failed(std::to_string(indices.size()), std::to_string(tensors.size()),
                                 "one tensor per output index");
  }
  OutputPairs pairs;
  pairs.reserve(indices.size());
  for (size_t i = 0; i < indices.size(); ++i) pairs.emplace_back(indices[i], std::move(tensors[i]));
  return pairs;
}

OutputPairs pair_outputs_cloned(std::span<const TensorIndex> indices, std::span<const TensorLike> tensors) {
  OutputPairs pairs;
  // With 3 indices and 2 tensors, the third index gets no pair, so storing the pairs leaves its
  // record as it was.
  const size_t count = std::min(indices.size(), tensors.size());
  pairs.reserve(count);
  for (size_t i = 0; i < count; ++i) pairs.emplace_back(indices[i], tensors[i]);
  return pairs;
}

OutputPairs pair_outputs_from_map(std::span<const TensorIndex> outer, std::span<const TensorIndex> inner,
                                  const npu_ir_common::TensorLikeMap& inner_tensors) {
  OutputPairs pairs;
  const size_t count = std::min(outer.size(), inner.size());
  pairs.reserve(count);
  for (size_t i = 0; i < count; ++i) pairs.emplace_back(outer[i], inner_tensors.index(inner[i]));
  return pairs;
}

std::vector<uint64_t> offsets_with_base(std::span<const uint64_t> offsets, uint64_t base) {
  std::vector<uint64_t> shifted;
  shifted.reserve(offsets.size());
  // The sum is unsigned 64-bit and wraps on overflow without a report. Base 100 with offsets 0 and
  // 8 gives 100 and 108.
  for (const uint64_t offset : offsets) shifted.push_back(base + offset);
  return shifted;
}

std::vector<uint64_t> select_by_positions(std::span<const uint64_t> positions, std::span<const uint64_t> table) {
  std::vector<uint64_t> selected;
  selected.reserve(positions.size());
  for (const uint64_t position : positions) {
    // Checked per position, since `table[position]` itself checks nothing. Positions may repeat:
    // positions 2, 0, 2 select three entries.
    if (position >= table.size()) {
      base::panic_index_out_of_bounds(std::to_string(table.size()), std::to_string(position));
    }
    selected.push_back(table[position]);
  }
  return selected;
}

}  // namespace npu_executor_common
