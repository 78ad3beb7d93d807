/*
 * Runs a vector-ops program over one local ValueMap: the input tensors enter it first, each
 * instruction then reads its operands from it and adds its own value, and the last value is taken
 * out as the result. As the map lives only for the call, the borrowed tensors need not outlive it.
 */
#include "npu-executor-common/tensor_kernel/vector_ops/program_calculate.h"

#include <fmt/format.h>

#include "npu-executor-common/tensor_kernel/vector_ops/calculator.h"
#include "npu-executor-common/tensor_kernel/vector_ops/value_map.h"

namespace npu_executor_common {

using npu_ir_common::TensorLike;

base::Result<TensorLike, base::Report> calculate_vector_ops(const npu_ir::VectorOps& program,
                                                            std::span<const TensorLike* const> tensors) {
  if (tensors.size() != program.inputs.size()) {
    return base::unexpected(base::Report(fmt::format("a vector-ops program of {} inputs cannot take {} tensors",
                                                     program.inputs.size(), tensors.size())));
  }
  // The result is read from insts.back(), which needs at least one instruction.
  if (program.insts.empty()) return base::unexpected(base::Report("a vector-ops program without instructions has no value"));
  ValueMap values;
  for (size_t i = 0; i < tensors.size(); ++i) {
    const npu_ir::DefId def{program.inputs[i]};
    const TensorLike& tensor = *tensors[i];
    // An unpartitioned tensor is borrowed as it stands; a partitioned one needs another shape, so
    // the map must own the changed record.
    if (!tensor.shape.is_partitioned()) {
      values.bind(def, tensor);
      continue;
    }
    TensorLike buffer_form = tensor;
    buffer_form.shape = npu_ir_common::Shape(VL_TRY(tensor.shape.to_buffer_shape()));
    values.define(def, std::move(buffer_form));
  }
  for (const npu_ir::VectorInstruction& inst : program.insts) {
    values.define(inst.def, VL_TRY(calculate_expression(inst.expr, values)));
  }
  return values.take(program.insts.back().def);
}

}  // namespace npu_executor_common
