// A vector-ops program run on the host over inputs %0, %1, ... in order: its error, or its
// result's element kind, sizes and 32-bit words.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "npu-executor-common/tensor_kernel/vector_ops/program_calculate.h"
#include "npu-ir-common/tensor/tensor_like.h"

namespace npu_executor_common::testing {

// `error` is empty after a successful run. After a failed one, `kind` is only the Float32 filler
// and the sizes and words are empty, so check `error` first.
struct ProgramOutcome {
  std::string error;
  npu_ir_common::ElementKind kind = npu_ir_common::ElementKind::Float32;
  std::vector<uint64_t> sizes;
  std::vector<uint32_t> words;
};

// Only a calculation error is returned in the outcome; the parse result is unwrapped directly, so
// `text` must be a valid program.
inline ProgramOutcome run_program(std::string_view text, const std::vector<npu_ir_common::TensorLike>& inputs) {
  npu_ir::VectorOps program;
  program.insts = npu_ir::VectorOps::parse(text).value();
  std::vector<const npu_ir_common::TensorLike*> bound;
  for (size_t i = 0; i < inputs.size(); ++i) {
    program.inputs.push_back(i);
    // Borrowed pointers: `inputs` must stay alive and unresized until the calculation returns.
    bound.push_back(&inputs[i]);
  }
  auto result = calculate_vector_ops(program, bound);
  if (!result) return {result.error().message(), npu_ir_common::ElementKind::Float32, {}, {}};
  // Words are raw bits whatever the kind, so an f32 result of 1.0 reads as 0x3F800000.
  const base::NdView<uint32_t> view = result->view_unchecked<uint32_t>().value();
  ProgramOutcome outcome{"", result->element_type.kind(), result->shape.to_sizes(),
                         std::vector<uint32_t>(view.size())};
  view.copy_to(outcome.words);
  return outcome;
}

}  // namespace npu_executor_common::testing
