#include "npu-executor-common/attention/attention_kernel.h"

#include <fmt/format.h>

#include <bit>
#include <cstdint>
#include <optional>
#include <vector>

#include "base/float_text.h"
#include "base/panic.h"
#include "npu-executor-common/attention/softmax_rows.h"
#include "npu-executor-common/internal/tensor_lookups.h"
#include "npu-executor-common/tensor_kernel/kernel_calculate.h"
#include "npu-executor-common/tensor_kernel/vector_ops/program_calculate.h"
#include "npu-ir-common/access/tensor_cast.h"
#include "npu-ir/operators/operator.h"

namespace npu_executor_common {

namespace {

using npu_ir_common::ElementKind;
using npu_ir_common::ElementType;
using npu_ir_common::TensorIndex;
using npu_ir_common::TensorLike;
using npu_ir_common::TensorLikeMap;

// The lowest finite bf16 (0xFF7F) as an f32: the score of a masked-out key.
constexpr uint32_t kLowestBf16Bits = 0xFF7F0000U;

// The tensor in the requested type; one already of it is kept as it is.
base::Result<void, base::Report> retype(TensorLike& tensor, const ElementType& type) {
  if (tensor.element_type == type) return {};
  return npu_ir_common::cast_to(tensor, type);
}

// The tensor kernel over the leading tensors, then those of `more`, looked up in that order.
base::Result<TensorLike, base::Report> run_kernel(const npu_ir::tensor_kernel::TensorKernel& kernel,
                                                  std::vector<const TensorLike*> leading,
                                                  const std::vector<TensorIndex>& more, const TensorLikeMap& tensors) {
  for (const TensorLike* tensor : VL_TRY(get_all(tensors, more))) leading.push_back(tensor);
  return calculate_tensor_kernel(kernel, leading);
}

// Whether the value kernel may take the probabilities of `shape` already widened to Float32.
// Its first read, the one of the probabilities (a read at position k takes input k), widens
// the Bfloat16 form first, and Float32 and Bfloat16 pad alike (no integer minimum), so the one
// difference left is the byte count of the read's size check: the widened form passes it
// wherever the Bfloat16 form does, and elsewhere the Bfloat16 form keeps the check's text.
bool reads_take_widened(const npu_ir::tensor_kernel::TensorKernel& kernel, const npu_ir_common::Shape& shape) {
  if (kernel.reads.empty()) return false;
  const ElementType bf16(ElementKind::Bfloat16);
  const base::Result<uint64_t, base::Report> held = shape.calculation_size_in_bytes(bf16);
  const base::Result<uint64_t, base::Report> needed =
      npu_ir_common::Shape::from_tagged_axes(kernel.reads.front().input.shape.inner).calculation_size_in_bytes(bf16);
  return held && needed && *needed <= *held;
}

}  // namespace

std::string attention_program_text(const npu_ir_common::AxisTagLabel& key_sequence_label, float scale) {
  const std::string fill = base::float_display_text(std::bit_cast<float>(kLowestBf16Bits));
  return fmt::format(
      "\n%3 = if %1 != i0 {{ %0 }} else {{ %2 = f{} %2 }}\n%4 = %3 / f{}\n%5 = max_f t[{}] %4\n%6 = %4 - %5\n"
      "%7 = exp %6\n%8 = + t[{}] %7\n%9 = %7 / %8\n",
      fill, base::float_display_text(scale), key_sequence_label.text(), key_sequence_label.text());
}

base::Result<npu_ir_common::IrBuffer, base::Report> calculate_attention_kernel(const npu_ir::op::AttentionKernel& p,
                                                                               const TensorLikeMap& tensors) {
  const TensorLike* query = VL_TRY(tensors.get(p.query));
  const TensorLike* key_tensor = VL_TRY(tensors.get(p.key));
  TensorLike scores = VL_TRY(run_kernel(p.qk_einsum, {query, key_tensor}, p.qk_qparams, tensors));
  const ElementType accumulation = VL_TRY(scores.element_type.accumulation_type());
  VL_TRY(retype(scores, accumulation));

  TensorLike mask = *VL_TRY(tensors.get(p.mask));
  mask.shape = p.mask_tagged_shape;
  // The rows read a Bool mask's bytes as the i32 words of its cast, which spares the cast's
  // copy; the cast's one check, its view of the bytes, comes in its place.
  const bool byte_mask = mask.element_type.kind() == ElementKind::Bool && !mask.buffer.is_empty();
  if (byte_mask) {
    VL_TRY(mask.view<bool>());
  } else {
    VL_TRY(retype(mask, ElementKind::RawInt32));
  }
  if (!p.mask_by_where) return base::unexpected(base::Report("not yet implemented"));

  const std::string text = attention_program_text(p.key_sequence_label, p.scale);
  base::Result<std::vector<npu_ir::VectorInstruction>, base::Report> instructions = npu_ir::VectorOps::parse(text);
  if (!instructions)
    base::panic(fmt::format("the attention program does not parse: {}", instructions.error().message()));
  const npu_ir::VectorOps program{{0, 1}, std::move(*instructions)};
  std::optional<TensorLike> probabilities =
      softmax_rows(softmax_terms(program), scores, mask, reads_take_widened(p.qkv_einsum, scores.shape));
  if (!probabilities) {
    if (byte_mask) VL_TRY(retype(mask, ElementKind::RawInt32));
    const std::vector<const TensorLike*> operands{&scores, &mask};
    probabilities = VL_TRY(calculate_vector_ops(program, operands));
    VL_TRY(retype(*probabilities, ElementKind::Bfloat16));
  }

  const TensorLike* value = VL_TRY(tensors.get(p.value));
  TensorLike output = VL_TRY(run_kernel(p.qkv_einsum, {&*probabilities, value}, p.qkv_qparams, tensors));
  return std::move(output).into_buffer();
}

}  // namespace npu_executor_common
