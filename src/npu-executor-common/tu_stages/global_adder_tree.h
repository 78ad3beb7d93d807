// The global adder tree of a tensor-unit pass: the partial results of the slices along the
// contracted partitioning axes combined into one (sum, maximum, minimum, product or saturating
// sum), then placed as the unit writes them back: padded in-slice axes, promoted axes rounded up
// to powers of two and moved into the partitioning part, the result repeated over the
// contracted positions that keep receiving it.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "base/report.h"
#include "base/result.h"
#include "npu-ir-common/tensor/tensor_fwd.h"

namespace npu_ir {
struct GlobalAdderTree;
enum class GatContractionMode : uint8_t;
}  // namespace npu_ir

namespace npu_executor_common {

// Per output position, the valid values of its slices are combined in ascending contraction
// order from the first valid one (all values when none is valid). Floats are flushed (a
// subnormal to its signed zero, a NaN to 0x7FC00000) before and after each combination;
// maximum ranks +0 above -0 and minimum -0 below +0. Padded and rounded-up elements hold the
// lowest i32 or the lowest finite f32. Errors: "unsupported contraction {} for element type
// {}", the valid-count layout's and the output shape's errors, "cannot find padding target
// axis {} in input in-slice ({})". Stops: a contraction volume of 0 or one that divides
// neither the volume nor the slice positions, a stream shorter than the layout.
// The combination alone, on 4-byte words read as f32 (`is_float`) or i32: `positions` slice
// positions of `slice` words, groups of `contraction` consecutive positions combined into one
// row each, `valid` holding one flag per word (a flag of 0 marks padding). Stops: a word or
// flag range past its vector.
std::vector<uint32_t> combine_slice_groups(npu_ir::GatContractionMode mode, bool is_float,
                                           std::span<const uint32_t> words, std::span<const uint8_t> valid,
                                           uint64_t slice, uint64_t contraction, uint64_t positions);

base::Result<npu_ir_common::TensorLike, base::Report> calculate_global_adder_tree(const npu_ir::GlobalAdderTree& tree,
                                                                                  const npu_ir_common::IrBuffer& input);

}  // namespace npu_executor_common
