/*
 * Derives from a stored vector engine what the record does not hold: whether its operation is
 * binary, the shape it puts out and the element types of its two operands. The binary test decides
 * whether the output shape loses an axis, and the debug printing shows that shape among the stored
 * fields.
 */
#include "npu-ir/tu_commands/vector_engine.h"

#include <fmt/format.h>

#include "base/debug.h"
#include "npu-ir/tu_commands/debug_fields.h"

namespace npu_ir {

bool VectorEngine::is_binary_operation() const {
  using enum VectorEngineOperation;
  return operation == ContractionByAdd || operation == ContractionBySub || operation == ContractionByMul ||
         operation == ContractionByDiv;
}

base::Result<npu_ir_common::BufferShape, base::Report> VectorEngine::output_shape() const {
  npu_ir_common::BufferShape shape = input_shape;
  if (!is_binary_operation()) return shape;
  // Works on the copy, so input_shape stays as it was. In-slice axes of sizes 4 and 2 become just
  // the 4, while the other parts of the shape are kept. The emptiness check is needed because
  // pop_back on an empty vector is undefined.
  std::vector<npu_ir_common::TaggedAxis>& in_slice = shape.in_slice_shape.inner;
  if (in_slice.empty()) {
    return base::unexpected(base::Report(
        fmt::format("the vector engine's {} has no in-slice axis to contract", base::debug_string(operation))));
  }
  in_slice.pop_back();
  return shape;
}

base::Result<std::pair<npu_ir_common::ElementType, npu_ir_common::ElementType>, base::Report>
VectorEngine::operand_element_types(const npu_ir_common::ElementType& type) {
  const npu_ir_common::QuantizationInfo* info = type.quantization_info();
  if (info == nullptr || info->quantization_parameters.size() != 2) {
    return base::unexpected(base::Report(fmt::format(
        "the operands of a quantized binary operation need a quantized type of two parameters, not {}", type)));
  }
  // Each operand keeps the kind of `type` but gets a quantization of a single parameter, with the
  // second member left empty. Indexes 0 and 1 exist because the count was checked above.
  const auto operand = [&](std::size_t index) {
    return npu_ir_common::ElementType(type.kind(),
                                      npu_ir_common::QuantizationInfo{{info->quantization_parameters[index]}, {}});
  };
  return std::pair(operand(0), operand(1));
}

bool debug_fmt(base::DebugWriter& writer, const VectorEngine& engine) {
  // The result is handed on unopened, so an engine whose shape cannot be derived does not end the
  // printing here.
  const auto output = engine.output_shape();
  return writer.record("VectorEngine")
      .field("input_shape", rendered_field(engine.input_shape))
      .field("output_shape", derived_field(output))
      .field("element_type", rendered_field(engine.element_type))
      .field("register_file", rendered_field(engine.register_file))
      .field("operation", rendered_field(engine.operation))
      .field("clip", rendered_field(engine.clip))
      .field("quantization_parameters", rendered_field(engine.quantization_parameters))
      .field("morvanth_alu", rendered_field(engine.morvanth_alu))
      .field("group_size", rendered_field(engine.group_size))
      .field("context", rendered_field(engine.context))
      .field("context_id", rendered_field(engine.context_id))
      .finish();
}

}  // namespace npu_ir
