/*
 * Evaluates two kinds of operator on the host: a whole vector program over its inputs, and a
 * single binary instruction with optional programs before and after it. Both bring their inputs
 * into a computable element type, run calculate_vector_ops on operands passed by position, and end
 * by converting the result to the output tensor's element form. In the binary case the order is
 * fixed: prepare each side, pre-process it, combine the sides, then post-process. The extra VRF
 * tensors are gathered once and offered to all three optional programs.
 */
#include "npu-executor-common/ve_pass/low_level_vector_ops.h"

#include <utility>
#include <variant>
#include <vector>

#include "base/nd_array.h"
#include "base/nd_view.h"
#include "base/panic.h"
#include "npu-executor-common/internal/tensor_lookups.h"
#include "npu-executor-common/kernels/element_conversion.h"
#include "npu-executor-common/tensor_kernel/evaluation_values.h"
#include "npu-executor-common/tensor_kernel/vector_ops/input_preparation.h"
#include "npu-executor-common/tensor_kernel/vector_ops/program_calculate.h"
#include "npu-executor-common/tensor_kernel/zero_points.h"
#include "npu-ir-common/access/tensor_reshape_layout.h"
#include "npu-ir/operators/operator.h"
#include "npu-ir/vector_program/inputs.h"

namespace npu_executor_common {

namespace {

using npu_ir_common::ElementKind;
using npu_ir_common::TensorIndex;
using npu_ir_common::TensorLike;
using Buffer = base::Result<npu_ir_common::IrBuffer, base::Report>;
using Pointers = std::vector<const TensorLike*>;

// The program's value over `first` and the `vrfs` tensors it reads.
base::Result<TensorLike, base::Report> processed(const npu_ir::VectorOps& program, const TensorLike& first,
                                                 const std::vector<std::pair<npu_ir::DefId, const TensorLike*>>& vrfs) {
  // The main value takes position 0, and the selected VRF tensors follow in the order
  // select_inputs returns them. Only pointers are passed, so the tensors must outlive the call.
  Pointers operands{&first};
  for (const TensorLike* tensor : npu_ir::select_inputs<const TensorLike*>(program, vrfs)) operands.push_back(tensor);
  return calculate_vector_ops(program, operands);
}

// A processing program that the operator leaves out has no instructions.
bool present(const npu_ir::VectorOps& program) { return !program.insts.empty(); }

// An operand of any other kind has no definition id to order by, so it stops the run.
uint64_t tensor_operand(const npu_ir::VectorOperand& operand) {
  const auto* tensor = std::get_if<npu_ir::vector_operand::Tensor>(&operand);
  if (tensor == nullptr) base::panic("should be tensor");
  return tensor->def.value;
}

}  // namespace

// The accumulation type of the input decides the route, and the input itself is not modified. For
// Int32, a stored 12 with zero point 5 becomes 7 under a type that keeps the scale, so it still
// stands for the same number.
base::Result<TensorLike, base::Report> prepare_binary_op_input(const TensorLike& input) {
  TensorLike copy = input;
  const npu_ir_common::ElementType accumulation = VL_TRY(input.element_type.accumulation_type());
  switch (accumulation.kind()) {
    case ElementKind::Float32:
    case ElementKind::RawInt32: VL_TRY(to_evaluation_type(copy)); return copy;
    case ElementKind::Int32: {
      // The values less their zero points (per axis where the type quantizes one): the
      // accumulation type keeps the scales with zero point 0, so the raw stored integers would
      // stand for other numbers.
      TensorLike values = copy;
      // The subtraction yields plain integers in a separate tensor, while copy keeps the input's
      // shape and later receives the accumulation type.
      VL_TRY(remove_zero_points(values, npu_ir_common::ElementType(ElementKind::RawInt32)));
      const base::NdArray<int32_t> array = base::NdArray<int32_t>::copy_of(VL_TRY(values.view_unchecked<int32_t>()));
      // The type changes before the write, so that the int32 array meets the accumulation type and
      // not the input's stored one.
      copy.set_element_type(accumulation);
      VL_TRY(copy.write_array(array.view()));
      return copy;
    }
    default: base::panic_unreachable();
  }
}

Buffer calculate_low_level_vector_ops(const npu_ir::op::LowLevelVectorOps& op,
                                      const npu_ir_common::TensorLikeMap& tensors) {
  const Pointers inputs = VL_TRY(get_all(tensors, op.inputs));
  const TensorLike& output = *VL_TRY(tensors.get(op.output));
  if (inputs.empty()) return base::unexpected(base::Report("at least 1 input should be exist"));
  const std::vector<TensorLike> prepared = VL_TRY(prepare_vector_ops_inputs(inputs));
  // These pointers lead into prepared, which must stay alive and unchanged until the program has
  // run.
  Pointers operands;
  for (const TensorLike& tensor : prepared) operands.push_back(&tensor);
  TensorLike result = VL_TRY(calculate_vector_ops(op.inner, operands));
  // The axes are brought into the output's order first, and the elements are converted afterwards.
  VL_TRY(npu_ir_common::permute_to_shape(result, output.shape));
  return convert_tensor_elements(std::move(result), output);
}

Buffer calculate_low_level_binary_op(const npu_ir::op::LowLevelBinaryOp& op,
                                     const npu_ir_common::TensorLikeMap& tensors) {
  const TensorLike& lhs = *VL_TRY(tensors.get(op.lhs));
  const TensorLike& rhs = *VL_TRY(tensors.get(op.rhs));
  std::vector<std::pair<npu_ir::DefId, const TensorLike*>> vrfs;
  // Each VRF is keyed by its tensor index taken as a definition id, the key by which the
  // processing programs pick their inputs.
  for (const TensorIndex index : op.vrfs) vrfs.emplace_back(npu_ir::DefId{index.value}, VL_TRY(tensors.get(index)));
  const TensorLike& output = *VL_TRY(tensors.get(op.output));
  TensorLike left = VL_TRY(prepare_binary_op_input(lhs));
  TensorLike right = VL_TRY(prepare_binary_op_input(rhs));
  // A side without a pre-processing program goes on as prepared; otherwise the program's value
  // replaces it.
  if (present(op.lhs_pre_process)) left = VL_TRY(processed(op.lhs_pre_process, left, vrfs));
  if (present(op.rhs_pre_process)) right = VL_TRY(processed(op.rhs_pre_process, right, vrfs));
  const auto* binary = std::get_if<npu_ir::vector_expr::Binary>(&op.bin_op.expr);
  if (binary == nullptr) base::panic("bin_op should be a binary instruction");
  const uint64_t first = tensor_operand(binary->lhs);
  const uint64_t second = tensor_operand(binary->rhs);
  // Operands are passed in ascending order of definition id, not left before right. With lhs id 7
  // and rhs id 3, the right value goes first. A fixed left-right order would pair values with the
  // wrong ids there, which matters for operations such as subtraction.
  const Pointers ordered = first < second ? Pointers{&left, &right} : Pointers{&right, &left};
  const npu_ir::VectorOps program = npu_ir::from_insts(std::span(&op.bin_op, 1));
  TensorLike result = VL_TRY(calculate_vector_ops(program, ordered));
  // Post-processing takes the combined value as its first operand and may read the same VRF
  // tensors as the earlier programs.
  if (present(op.post_process)) result = VL_TRY(processed(op.post_process, result, vrfs));
  return convert_tensor_elements(std::move(result), output);
}

}  // namespace npu_executor_common
