// The reduce nodes. LocalReduce folds the reduce axes of every slice: when the lanes of an
// access are among them, each group of half the access width is first folded by the lane
// reduction (the result where the group starts, the group's other words invalid); then every
// position of the kept axes folds the valid words along the reduce axes from the operation's
// identity, in row-major order, and takes the first word's execution code. GlobalReduce folds each in-slice position
// across every group of `reduction_ratio` consecutive slices and gives the group's result back to each of its slices,
// invalid elements skipped.
#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

#include "base/panic.h"
#include "npu-config/global_config.h"
#include "npu-executor-common/ve_pass/lane_reduction.h"
#include "npu-executor-common/ve_pass/pass_nodes.h"
#include "npu-ir/ve_pass/pass_shapes.h"
#include "vector-ops-common/alu_eval.h"

namespace npu_executor_common {

namespace {

uint64_t slice_count() {
  const npu_config::Config& config = npu_config::global_config();
  return uint64_t{config.num_slices} * config.num_clusters * config.num_chips;
}

// The words, codes and valid bytes of a reduction belong to the same elements.
base::Result<void, base::Report> check_lengths(const VePassFrame& frame) {
  const uint64_t words = frame.words.size();
  if (frame.exec_ids.size() == words && (!frame.valid || frame.valid->size() == words)) return {};
  return base::unexpected(base::Report(fmt::format("a reduction over {} words with {} codes and {} valid bytes", words,
                                                   frame.exec_ids.size(), frame.valid ? frame.valid->size() : words)));
}

// Each group of half the access width folded into its first word.
base::Result<void, base::Report> reduce_lanes(VePassFrame& frame, std::vector<uint8_t>& valid,
                                              vector_ops_common::LocalReduceOp op, bool is_float) {
  const uint64_t half = npu_config::global_config().ve_max_access_width / 2;
  if (half == 0) base::panic_assertion_failed("ve_max_access_width >= 2");
  return reduce_lane_groups(frame.words, valid, half,
                            [&](std::span<const uint32_t> lanes, std::span<const uint8_t> mask) {
                              return local_reduce_lanes(op, lanes, mask, local_reduce_identity(op), half, is_float);
                            });
}

}  // namespace

NodeStep eval_local_reduce(VePassState& state, const npu_ir::VePassOp& /*op*/,
                           const npu_ir::ve_pass_op::LocalReduce& reduce) {
  if (reduce.ops.empty()) base::panic_assertion_failed("!ops.is_empty()");
  if (reduce.store && reduce.ops.size() > 1) base::panic("not yet implemented");
  if (reduce.store_mode == vector_ops_common::StoreMode::Snoop) return {};
  const vector_ops_common::LocalReduceOp fold = reduce.ops.front();
  VePassFrame& frame = state.frame;
  const npu_ir_common::MultiShape& main = *VL_TRY(frame.main.shape.as_multi_shape());
  const npu_ir::LocalReduceShape layout =
      VL_TRY(npu_ir::local_reduce_shape(main, reduce.reduce_axes, frame.valid.has_value()));
  const bool is_float = frame.main.element_type.kind() == npu_ir_common::ElementKind::Float32;
  VL_TRY(check_lengths(frame));
  std::vector<uint8_t> valid = frame.valid.value_or(std::vector<uint8_t>(frame.words.size(), 1));
  if (layout.accumulation_step != 1) VL_TRY(reduce_lanes(frame, valid, fold, is_float));
  // The in-slice axes outermost first, each with its stride and whether it is reduced.
  struct Axis {
    uint64_t size;
    uint64_t stride;
    bool reduced;
  };
  std::vector<Axis> axes;
  uint64_t slice = 1;
  const std::span<const npu_ir_common::MultiShapeAxis> in_slice = main.axes_of_class(npu_ir_common::AxisClass::InSlice);
  for (auto axis = in_slice.rbegin(); axis != in_slice.rend(); ++axis) {
    const bool reduced = std::ranges::find(reduce.reduce_axes, axis->label()) != reduce.reduce_axes.end();
    axes.insert(axes.begin(), Axis{axis->volume(), slice, reduced});
    slice *= axis->volume();
  }
  const uint64_t slices = slice_count();
  if (frame.words.size() != slices * slice) {
    return base::unexpected(base::Report(
        fmt::format("local reduce over {} words, {} slices of {} expected", frame.words.size(), slices, slice)));
  }
  uint64_t kept_volume = 1;
  uint64_t reduced_volume = 1;
  for (const Axis& axis : axes) (axis.reduced ? reduced_volume : kept_volume) *= axis.size;
  std::vector<uint32_t> words;
  std::vector<uint8_t> reduced_valid;
  std::vector<int8_t> codes;
  words.reserve(slices * kept_volume);
  // Position k of a list of axes (row-major) as an element offset.
  const auto offset_of = [&](uint64_t k, bool reduced) {
    uint64_t offset = 0;
    for (auto axis = axes.rbegin(); axis != axes.rend(); ++axis) {
      if (axis->reduced != reduced) continue;
      offset += (k % axis->size) * axis->stride;
      k /= axis->size;
    }
    return offset;
  };
  for (uint64_t s = 0; s < slices; ++s) {
    for (uint64_t kept = 0; kept < kept_volume; ++kept) {
      const uint64_t base = s * slice + offset_of(kept, false);
      uint32_t acc = local_reduce_identity(fold);
      bool any_valid = false;
      for (uint64_t r = 0; r < reduced_volume; ++r) {
        const uint64_t at = base + offset_of(r, true);
        if (valid[at] != 1) continue;
        any_valid = true;
        acc = VL_TRY(vector_ops_common::eval(fold, acc, frame.words[at], is_float));
      }
      words.push_back(acc);
      reduced_valid.push_back(any_valid ? 1 : 0);
      codes.push_back(frame.exec_ids[base]);
    }
  }
  frame.words = std::move(words);
  frame.exec_ids = std::move(codes);
  if (frame.valid) frame.valid = std::move(reduced_valid);
  frame.main.shape = layout.shape;
  return {};
}

NodeStep eval_global_reduce(VePassState& state, const npu_ir::VePassOp& op,
                            const npu_ir::ve_pass_op::GlobalReduce& reduce) {
  if (!reduce.broadcast) base::panic("not yet implemented");
  npu_ir_common::MultiShape shape = VL_TRY(node_output_shape(state, op));
  const uint64_t volume = VL_TRY(shape.in_slice_volume());
  const uint64_t slices = slice_count();
  const uint64_t ratio = reduce.reduction_ratio;
  if (ratio == 0) base::panic_divide_by_zero();
  VePassFrame& frame = state.frame;
  VL_TRY(check_lengths(frame));
  if (frame.words.size() != slices * volume) {
    return base::unexpected(base::Report(
        fmt::format("global reduce over {} words, {} slices of {} expected", frame.words.size(), slices, volume)));
  }
  // The slices are viewed as groups of `reduction_ratio`: a ratio that does not divide them
  // leaves slices outside every group, which would keep their words unreduced.
  if (slices % ratio != 0) {
    return base::unexpected(base::Report(fmt::format(
        "global reduce over {} slices in groups of {}: the groups do not cover the slices", slices, ratio)));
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
