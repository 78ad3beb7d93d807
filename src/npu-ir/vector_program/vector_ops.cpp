/*
 * Defines equality for ConstFloat and the debug text of a vector program, which is written field
 * by field.
 */
#include "npu-ir/vector_program/vector_ops.h"

#include "base/debug.h"
#include "base/field_equality.h"

namespace npu_ir {

namespace vector_operand {

VL_FIELDS_EQUALITY(ConstFloat)

}  // namespace vector_operand

bool debug_fmt(base::DebugWriter& writer, const VectorOps& program) {
  // A temporary copy for display, since VectorOps keeps its inputs as plain integers.
  std::vector<DefId> inputs;
  inputs.reserve(program.inputs.size());
  for (const uint64_t input : program.inputs) inputs.push_back(DefId{input});
  return writer.record("VectorOps")
      .field("inputs", [&](base::DebugWriter& w) { return base::render_debug(w, inputs); })
      .field("insts", [&](base::DebugWriter& w) { return base::render_debug(w, program.insts); })
      .finish();
}

}  // namespace npu_ir
