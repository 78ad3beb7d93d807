// The results of one operator's calculation: each output's index with its new tensor record,
// stored into the tensor map in list order. Also the small list operations behind them: the
// order in which a chip command names its outputs, and the block offsets of a chip shuffle.
#pragma once

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "npu-ir-common/tensor/tensor_index.h"
#include "npu-ir-common/tensor/tensor_like.h"
#include "npu-ir-common/tensor/tensor_map.h"

namespace npu_ir {
struct CommandOutputs;
}  // namespace npu_ir

namespace npu_executor_common {

using OutputPair = std::pair<npu_ir_common::TensorIndex, npu_ir_common::TensorLike>;
using OutputPairs = std::vector<OutputPair>;

// `main_output` when present, the `vacc_outputs` in order, `branch_log_output` when present.
std::vector<npu_ir_common::TensorIndex> command_output_indices(const npu_ir::CommandOutputs& outputs);

// (index i, tensor i) for every i; counts that differ are a broken invariant.
OutputPairs pair_outputs_exact(std::span<const npu_ir_common::TensorIndex> indices,
                               std::vector<npu_ir_common::TensorLike> tensors);
// (index i, copy of tensor i) for i below the shorter length.
OutputPairs pair_outputs_cloned(std::span<const npu_ir_common::TensorIndex> indices,
                                std::span<const npu_ir_common::TensorLike> tensors);
// (outer index i, copy of the inner map's tensor under inner index i) for i below the shorter
// length; an inner index without a tensor is a broken invariant of the inner graph.
OutputPairs pair_outputs_from_map(std::span<const npu_ir_common::TensorIndex> outer,
                                  std::span<const npu_ir_common::TensorIndex> inner,
                                  const npu_ir_common::TensorLikeMap& inner_tensors);

// base + offset for each offset, in order.
std::vector<uint64_t> offsets_with_base(std::span<const uint64_t> offsets, uint64_t base);
// table[p] for each position p, in order; a position past the table is a broken invariant.
std::vector<uint64_t> select_by_positions(std::span<const uint64_t> positions, std::span<const uint64_t> table);

}  // namespace npu_executor_common
