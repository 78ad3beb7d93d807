// The tensors a tensor-unit execution produces, derived before it runs.
#include <fmt/format.h>

#include <utility>

#include "base/overloaded.h"
#include "npu-ir/tu_commands/command.h"
#include "npu-ir/tu_commands/fetch_output.h"
#include "npu-ir/ve_pass/pass_shapes.h"

namespace npu_ir {
namespace {

using npu_ir_common::BufferType;
using npu_ir_common::ElementType;
using npu_ir_common::MultiShape;
using npu_ir_common::TensorLike;

// Only a commit without conversion keeps its input type; every other conversion narrows to bf16,
// whatever input type the unit holds.
ElementType commit_output_type(const CommitUnit& unit) {
  if (unit.conversion == CommitConversion::NoCommitConversion) return unit.input_element_type;
  return npu_ir_common::ElementKind::Bfloat16;
}

// Every target other than Trf and Vrf maps to Sram, commit_to::None included.
BufferType commit_buffer(const CommitTo& commit) {
  if (std::holds_alternative<commit_to::Trf>(commit)) return BufferType::Trf;
  if (std::holds_alternative<commit_to::Vrf>(commit)) return BufferType::Vrf;
  return BufferType::Sram;
}

}  // namespace

// The pointers lead into this object, so they hold only while it lives and its members are not
// moved or resized. The order is fixed: main output, vacc outputs in their own order, then the
// branch log.
std::vector<const TensorLike*> CommandOutputTensors::tensors() const {
  std::vector<const TensorLike*> out;
  if (main_output) out.push_back(&*main_output);
  for (const TensorLike& vacc : vacc_outputs) out.push_back(&vacc);
  if (branch_log_output) out.push_back(&*branch_log_output);
  return out;
}

base::Result<MultiShape, base::Report> CommandTuExec::main_output_shape() const {
  MultiShape shape = output_shape;
  // Repeated executions stack their outputs along a new outermost in-slice axis: num_exec 4 puts
  // an "exec" axis of size 4 in front, while 1 leaves the shape as it is.
  if (num_exec > 1) {
    VL_TRY(shape.push_front_axis(
        npu_ir_common::AxisClass::InSlice,
        npu_ir_common::MultiShapeAxis::from_labelled_tag(npu_ir_common::AxisTag::new_label("exec"), num_exec)));
  }
  return shape;
}

base::Result<ElementType, base::Report> CommandTuExec::main_output_element_type() const {
  using Typed = base::Result<ElementType, base::Report>;
  return std::visit(base::Overloaded{
                        [](const commit_to::Sram& sram) -> Typed { return commit_output_type(sram.commit_unit); },
                        [](const commit_to::Trf& trf) -> Typed {
                          return trf.write_to_tensor_register_file.write_to_register_file.element_type;
                        },
                        [&](const commit_to::Vrf&) -> Typed {
                          // A pass changes the element type last before the register file, so its
                          // result type wins over the fetch network's.
                          if (pass_op) return output_element_type(*pass_op);
                          return fetch_unit.fetch_network.element_type;
                        },
                        [&](const commit_to::None&) -> Typed { return input_element_type(fetch_unit.fetch_sequencer); },
                    },
                    static_cast<const CommitTo::variant&>(commit_to));
}

base::Result<std::optional<TensorLike>, base::Report> CommandTuExec::main_output() const {
  // The pass's final write is asked before commit_to. Only FinalWrite::None falls through to the
  // commit target below; a VRF write brings its own tensor, and a stored local reduce or a
  // filtered result has no main output, which is a success and not an error.
  if (pass_op) {
    switch (final_write(*pass_op)) {
      case FinalWrite::WriteVrf: return vrf_output(*pass_op);
      case FinalWrite::StoredLocalReduce:
      case FinalWrite::FilteredOut: return std::optional<TensorLike>{};
      case FinalWrite::None: break;
    }
  }
  // The shape first: arguments of one call are evaluated in no fixed order.
  npu_ir_common::Shape shape(VL_TRY(main_output_shape()));
  TensorLike tensor(std::move(shape), VL_TRY(main_output_element_type()));
  tensor.buffer_type = commit_buffer(commit_to);
  return std::optional<TensorLike>{std::move(tensor)};
}

base::Result<CommandOutputTensors, base::Report> CommandTuExec::output_tensors() const {
  CommandOutputTensors outputs{VL_TRY(main_output()), {}, std::nullopt};
  // The branch log exists only when the pass writes one. It is a separate 4-bit tensor in the VRF,
  // shaped by the pass's output buffer and independent of where the main output goes.
  if (pass_op && pass_op->write_log) {
    TensorLike log(npu_ir_common::Shape(VL_TRY(output_buffer_shape(*pass_op))), npu_ir_common::ElementKind::RawInt4);
    log.buffer_type = BufferType::Vrf;
    outputs.branch_log_output = std::move(log);
  }
  return outputs;
}

}  // namespace npu_ir
