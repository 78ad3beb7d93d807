// The working state of one vector-engine pass run. The engine works on 32-bit words: while the
// nodes run, the main tensor keeps its shape and element type (Float32 or RawInt32 says how the
// words are read) and its data are the frame's `words`, one per element in row-major order;
// every element carries its 4-bit execution code, one sign-extended code a byte. A node may
// replace the whole frame (the cache rewind restores a saved one).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "base/report.h"
#include "base/result.h"
#include "npu-ir-common/element/element_type.h"
#include "npu-ir-common/shape/multi/multi_shape.h"
#include "npu-ir-common/shape/tagged_shape.h"
#include "npu-ir-common/tensor/tensor_like.h"
#include "npu-ir/ve_pass/branch_settings.h"
#include "npu-ir/ve_pass/pass_branch.h"

namespace npu_ir {
struct VePassNode;
}

namespace npu_executor_common {

// The right-hand operand tensors of a pass by their register ids, in entry order.
using RhsOperandMap = std::vector<std::pair<npu_ir::VeRhsId, npu_ir_common::TensorLike>>;

// How a WriteCache node lays out the cache: through the cache shape (a branch reads it
// filtered), as a plain copy of the main data, or without a cache layout.
enum class CacheMode : uint8_t { Unfiltered, Filtered, None };

struct VePassFrame {
  // Shape and element type of the main data; its buffer is bound only outside a run.
  npu_ir_common::TensorLike main;
  std::vector<uint32_t> words;
  std::vector<int8_t> exec_ids;
  // One byte an element, 1 for a valid element.
  std::optional<std::vector<uint8_t>> valid;
  std::optional<npu_ir_common::TensorLike> branch_log;
  std::optional<npu_ir_common::TensorLike> cache;
  uint64_t next_node = 0;

  VePassFrame with_main(npu_ir_common::TensorLike tensor) && {
    main = std::move(tensor);
    return std::move(*this);
  }
  VePassFrame with_branch_log(std::optional<npu_ir_common::TensorLike> log) && {
    branch_log = std::move(log);
    return std::move(*this);
  }
};

struct VePassState {
  VePassFrame frame;
  std::optional<npu_ir_common::MultiShape> cache_shape;
  std::optional<npu_ir_common::ElementType> cache_element_type;
  CacheMode cache_mode = CacheMode::None;
  // The frame the first read of a cache not yet written saved, to run again from.
  std::optional<VePassFrame> saved;
  RhsOperandMap rhs;
  bool is_split_concat_noop = false;
  bool is_valid_count_simulated_by_branch = false;
};

// "both cache shape and cache element type should be set" when only one is given.
base::Result<VePassState, base::Report> new_ve_pass_state(VePassFrame frame, RhsOperandMap rhs,
                                                          bool is_split_concat_noop,
                                                          std::optional<npu_ir_common::MultiShape> cache_shape,
                                                          std::optional<npu_ir_common::ElementType> cache_element_type,
                                                          bool filtered_cache_read,
                                                          bool is_valid_count_simulated_by_branch);

// Checks what the nodes take from the IR (an ALU index above 30, a Ternary or Binary branch
// without its operand, a Ternary branch without a float second operand), reads the main
// tensor's words, takes the valid mask of the main layout against `original_shape` when there
// is one (npu-ir/tu_commands/valid_count_generator.h), builds the execution codes, runs the nodes in order and binds
// the result: the main tensor's buffer holds the words and its shape is the validated multi-part shape. The packed
// codes (two a byte, the first in the low half) are handed back.
base::Result<npu_ir_common::IrBuffer, base::Report> run_ve_pass(
    VePassState& state, const npu_ir::GenBranch& gen_branch, const npu_ir::AugBranch& aug_branch,
    const std::optional<npu_ir_common::TaggedShape>& original_shape, std::span<const npu_ir::VePassNode> nodes);

}  // namespace npu_executor_common
