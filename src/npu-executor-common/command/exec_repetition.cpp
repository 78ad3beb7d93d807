/*
 * Splitting and merging both turn a buffer shape into a strided layout with its "exec" axis taken
 * out, then copy one execution at a time, starting at the execution's number times that axis's
 * stride. The split builds the whole shape from the fetch's source shape, while the merge takes it
 * from each output's description, so there the axis can sit at another place. Between the two
 * calls the executions fill the output lists, which both functions index by execution first and by
 * slot second.
 */
#include "npu-executor-common/command/exec_repetition.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <string>
#include <utility>

#include "base/debug.h"
#include "base/panic.h"
#include "npu-executor-common/layout/strided_region_copy.h"
#include "npu-executor-common/routines/axis_lookups.h"
#include "npu-ir-common/access/tensor_fill.h"
#include "npu-ir-common/tensor/tensor_like.h"
#include "npu-ir/tu_commands/fetch_output.h"
#include "npu-ir/tu_commands/fetch_unit.h"

namespace npu_executor_common {

namespace {

using npu_ir_common::BufferShape;
using npu_ir_common::IrBuffer;
using npu_ir_common::ShapeWithStride;

constexpr std::string_view kExec = "exec";

// A layout's elements in row-major order at the places its views keep them (the chip, cluster
// and partitioning axes step by their power-of-two padded sizes), its "exec" axis taken out; the
// axis's element stride, 0 without one.
struct ExecLayout {
  ShapeWithStride layout;
  uint64_t exec_stride = 0;
  bool has_exec = false;
};

// Only the first "exec" axis is taken out; a further one would stay in the layout as an ordinary
// axis.
base::Result<ExecLayout, base::Report> exec_layout(const BufferShape& shape) {
  const npu_ir_common::StridedShape strided = VL_TRY(npu_ir_common::stored_layout(shape));
  ExecLayout result;
  for (const npu_ir_common::StridedAxis& axis : strided.axes) {
    if (!result.has_exec && tag_label_text(axis.tag) == kExec) {
      result.exec_stride = static_cast<uint64_t>(axis.stride);
      result.has_exec = true;
      continue;
    }
    result.layout.shape.push_back(axis.size);
    result.layout.stride.push_back(static_cast<uint64_t>(axis.stride));
  }
  return result;
}

}  // namespace

base::Result<ExecLists, base::Report> split_exec_inputs(const npu_ir::FetchUnit& fetch_unit,
                                                        std::span<const IrBuffer> inputs,
                                                        std::span<const IrBuffer> outputs, uint64_t num_exec) {
  const npu_ir_common::ElementType type = npu_ir::input_element_type(fetch_unit.fetch_sequencer);
  const BufferShape one = VL_TRY(npu_ir::source_shape(fetch_unit.fetch_sequencer));
  const uint64_t bytes = VL_TRY(one.size_in_bytes(type));
  BufferShape all = one;
  // For one execution no axis is added, so the whole layout equals the single one and the stride
  // stays 0.
  if (num_exec > 1) {
    all.in_slice_shape.inner.insert(all.in_slice_shape.inner.begin(),
                                    {npu_ir_common::AxisTag::new_label(std::string(kExec)), num_exec});
  }
  const ExecLayout whole = VL_TRY(exec_layout(all));
  const ExecLayout each = VL_TRY(exec_layout(one));

  ExecLists lists;
  lists.inputs.assign(num_exec, std::vector<IrBuffer>(inputs.size()));
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    for (uint64_t e = 0; e < num_exec; ++e) {
      // The byte length alone decides whether an input is shared. This test also covers a command
      // with one execution, whose inputs normally have this length and need no strided copy.
      if (inputs[i].len() == bytes) {
        lists.inputs[e][i] = inputs[i];
        continue;
      }
      IrBuffer part = IrBuffer::allocate(bytes);
      // Offsets count elements, not bytes: with an "exec" stride of 4, execution 2 reads from
      // element 8 on and writes its part from element 0.
      VL_TRY(copy_strided_region(type, inputs[i], {whole.layout, e * whole.exec_stride}, part, {each.layout, 0}));
      lists.inputs[e][i] = std::move(part);
    }
  }
  std::vector<IrBuffer> shares;
  shares.reserve(outputs.size());
  for (const IrBuffer& slot : outputs) {
    // The test sits inside the loop, so zero executions pass when there are no output slots, and
    // both lists come back empty.
    if (num_exec == 0) base::panic_divide_by_zero();
    shares.push_back(IrBuffer::allocate(slot.len() / num_exec));
  }
  lists.outputs.assign(num_exec, shares);
  return lists;
}

base::Result<void, base::Report> merge_exec_outputs(std::vector<IrBuffer>& outputs,
                                                    const std::vector<std::vector<IrBuffer>>& executions,
                                                    std::span<const npu_ir_common::TensorLike* const> descriptions) {
  // Slots without a description, and descriptions without a slot, are left out of the merge.
  for (std::size_t k = 0; k < std::min(outputs.size(), descriptions.size()); ++k) {
    const base::Result<BufferShape, base::Report> shape = descriptions[k]->shape.to_buffer_shape();
    if (!shape) base::panic_unwrap_err(base::debug_string(shape.error()));
    const ExecLayout whole = VL_TRY(exec_layout(*shape));
    // A single execution may lack the axis: the stride is then 0 and execution 0 is copied over
    // the whole slot.
    if (!whole.has_exec && executions.size() > 1) {
      return base::unexpected(base::Report(fmt::format(
          "a tensor-unit command of {} executions has no \"exec\" axis in its output {}", executions.size(), *shape)));
    }
    BufferShape one = *shape;
    // Once the axis is removed, the single layout has the same axes in the same order as the whole
    // one, which the copy relies on; only the strides may differ.
    if (const std::optional<uint64_t> at = position_of_label(kExec, one)) one.remove_axis(*at);
    const ExecLayout each = VL_TRY(exec_layout(one));
    for (std::size_t e = 0; e < executions.size(); ++e) {
      if (k >= executions[e].size()) {
        base::panic_index_out_of_bounds(std::to_string(executions[e].size()), std::to_string(k));
      }
      VL_TRY(copy_strided_region(descriptions[k]->element_type, executions[e][k], {each.layout, 0}, outputs[k],
                                 {whole.layout, e * whole.exec_stride}));
    }
  }
  return {};
}

}  // namespace npu_executor_common
