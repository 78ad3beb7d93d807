// The reduce nodes. GlobalReduce folds each in-slice position across every group of
// `reduction_ratio` consecutive slices and gives the group's result back to each of its
// slices, invalid elements skipped.
#include <fmt/format.h>

#include <cstdint>
#include <vector>

#include "base/panic.h"
#include "npu-config/global_config.h"
#include "npu-executor-common/ve_pass/lane_reduction.h"
#include "npu-executor-common/ve_pass/pass_nodes.h"
#include "vector-ops-common/alu_eval.h"

namespace npu_executor_common {

NodeStep eval_local_reduce(VePassState& state, const npu_ir::VePassOp& op,
                           const npu_ir::ve_pass_op::LocalReduce& reduce) {
  if (reduce.ops.empty()) base::panic_assertion_failed("!ops.is_empty()");
  if (reduce.store && reduce.ops.size() > 1) base::panic("not yet implemented");
  VL_TRY(node_output_shape(state, op));
  return base::unexpected(base::Report("not implemented: LocalReduce along the reduce axes"));
}

NodeStep eval_global_reduce(VePassState& state, const npu_ir::VePassOp& op,
                            const npu_ir::ve_pass_op::GlobalReduce& reduce) {
  if (!reduce.broadcast) base::panic("not yet implemented");
  npu_ir_common::MultiShape shape = VL_TRY(node_output_shape(state, op));
  const uint64_t volume = VL_TRY(shape.in_slice_volume());
  const npu_config::Config& config = npu_config::global_config();
  const uint64_t slices = uint64_t{config.num_slices} * config.num_clusters * config.num_chips;
  const uint64_t ratio = reduce.reduction_ratio;
  if (ratio == 0) base::panic_divide_by_zero();
  VePassFrame& frame = state.frame;
  if (frame.words.size() != slices * volume) {
    return base::unexpected(base::Report(
        fmt::format("global reduce over {} words, {} slices of {} expected", frame.words.size(), slices, volume)));
  }
  const bool is_float = frame.main.element_type.kind() == npu_ir_common::ElementKind::Float32;
  const uint32_t identity = global_reduce_identity(reduce.op);
  const auto valid_at = [&](uint64_t k) { return !frame.valid || (*frame.valid)[k] == 1; };
  for (uint64_t group = 0; group < slices / ratio; ++group) {
    for (uint64_t position = 0; position < volume; ++position) {
      uint32_t acc = identity;
      bool any_valid = false;
      for (uint64_t s = 0; s < ratio; ++s) {
        const uint64_t k = (group * ratio + s) * volume + position;
        if (!valid_at(k)) continue;
        any_valid = true;
        acc = VL_TRY(vector_ops_common::eval(reduce.op, acc, frame.words[k], is_float));
      }
      for (uint64_t s = 0; s < ratio; ++s) {
        const uint64_t k = (group * ratio + s) * volume + position;
        frame.words[k] = acc;
        if (frame.valid) (*frame.valid)[k] = any_valid ? 1 : 0;
      }
    }
  }
  frame.main.shape = std::move(shape);
  return {};
}

}  // namespace npu_executor_common
