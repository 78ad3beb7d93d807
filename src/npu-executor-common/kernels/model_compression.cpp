/*
 * Converts one tensor to another element type, with the conversion chosen by the alternative held
 * in the operator's variant. The entry point visits that variant and hands the tensor map, the
 * input list and the output index to one helper per alternative. The helpers look tensors up in
 * the map, adjust an element type on a private copy where the bytes must be read differently, and
 * leave most of the arithmetic to the cast and primitive kernels. Failures travel back as error
 * results, and the order of the lookups decides which one is reported first.
 */
#include "npu-executor-common/kernels/model_compression.h"

#include <fmt/format.h>

#include <vector>

#include "base/debug.h"
#include "base/event.h"
#include "base/nd_view.h"
#include "base/overloaded.h"
#include "npu-executor-common/internal/laid_output.h"
#include "npu-executor-common/kernels/cast.h"
#include "npu-executor-common/primitive/primitive_kernels.h"

namespace npu_executor_common {

namespace {

using npu_ir_common::ElementKind;
using npu_ir_common::IrBuffer;
using npu_ir_common::TensorIndex;
using npu_ir_common::TensorLike;
using npu_ir_common::TensorLikeMap;
using Buffer = base::Result<IrBuffer, base::Report>;
namespace compression_kinds = npu_ir::model_compression;

// Refuses an empty list as well as a longer one, unlike first_input, which ignores inputs after
// the first.
base::Result<TensorIndex, base::Report> single_input(std::span<const TensorIndex> inputs) {
  if (inputs.size() != 1) return base::unexpected(base::Report("could not convert slice to array"));
  return inputs[0];
}

base::Result<const TensorLike*, base::Report> first_input(const TensorLikeMap& tensors,
                                                          std::span<const TensorIndex> inputs) {
  // Checked before inputs[0], since indexing an empty span is undefined behaviour.
  if (inputs.empty()) return base::unexpected(base::Report("index out of bounds: the len is 0 but the index is 0"));
  return tensors.get(inputs[0]);
}

Buffer plain_cast(const TensorLikeMap& tensors, TensorIndex input, TensorIndex output) {
  const TensorLike* source = VL_TRY(tensors.get(input));
  const TensorLike* target = VL_TRY(tensors.get(output));
  return cast_into(*source, *target);
}

// Each byte of the window as a signed 8-bit value in a 64-bit float.
Buffer widened_bytes(const TensorLike& input) {
  const std::span<const uint8_t> bytes = input.buffer.as_slice();
  std::vector<double> values(bytes.size());
  // The int8_t cast makes the byte signed before it becomes a double: 0xFF gives -1.0, not 255.0.
  // The result takes eight bytes for each input byte.
  for (size_t k = 0; k < bytes.size(); ++k) values[k] = static_cast<int8_t>(bytes[k]);
  return IrBuffer::from_vec(std::move(values));
}

Buffer cast_in(const TensorLikeMap& tensors, std::span<const TensorIndex> inputs, TensorIndex output,
               const compression_kinds::TypeEmulationCastIn& cast) {
  const TensorIndex input = VL_TRY(single_input(inputs));
  const TensorLike* source = VL_TRY(tensors.get(input));
  const ElementKind from = source->element_type.kind();
  if (from == ElementKind::RawInt8 && cast.cast_type.kind() == ElementKind::Float8e4m3) {
    // Relabels a copy without touching its bytes, so the cast decodes them as E4M3 codes. Byte
    // 0x38 then means 1.0, where as RawInt8 it would mean 56. The tensor in the map keeps its
    // type.
    TensorLike codes = *source;
    codes.set_element_type(cast.cast_type);
    return cast_into(codes, *VL_TRY(tensors.get(output)));
  }
  if (from == ElementKind::DoubleInt4 && cast.cast_type.kind() == ElementKind::RawInt4) {
    // widened_bytes produces doubles whatever the output says, so another output type would have
    // its buffer read wrongly; the check comes before the work.
    if (VL_TRY(tensors.get(output))->element_type.kind() != ElementKind::Float64) {
      return base::unexpected(base::Report("output tensor of type emulation in should be float64"));
    }
    return widened_bytes(*source);
  }
  return plain_cast(tensors, input, output);
}

Buffer to_fp8e4(const TensorLikeMap& tensors, std::span<const TensorIndex> inputs, TensorIndex output) {
  const TensorLike* source = VL_TRY(first_input(tensors, inputs));
  // The input is read as 32-bit floats before the output is looked up.
  VL_TRY(source->view<float>());
  // Takes the output's shape without its data and sets the element type to Float8e4m3, so the
  // conversion is described as E4M3 whatever type the output itself declares.
  TensorLike codes = VL_TRY(tensors.get(output))->clone_without_buffer();
  codes.set_element_type(ElementKind::Float8e4m3);
  return fp32_to_fp8e4(*source, codes);
}

// The fixed-point values, laid out as the input is, in the output's own layout; an output the
// map does not hold is not asked for.
Buffer fixed_point(const TensorLikeMap& tensors, std::span<const TensorIndex> inputs, TensorIndex output) {
  const TensorLike* source = VL_TRY(first_input(tensors, inputs));
  IrBuffer fixed = VL_TRY(fp_to_fxp(*source));
  const auto target = tensors.get(output);
  // A failed lookup is not passed on as an error: the values go back in the input's layout.
  if (!target) return fixed;
  return input_layout_in_layout_of(**target, *source, std::move(fixed));
}

}  // namespace

Buffer calculate_model_compression(const TensorLikeMap& tensors, std::span<const TensorIndex> inputs,
                                   TensorIndex output, const npu_ir::ModelCompressionOperator& compression) {
  VL_DEBUG("npu_executor_common::operator::calculate::model_compression",
           "calculate ModelCompressionOperator(inputs:{:?}, output:{:?}, {:?})",
           base::dbg(std::vector<TensorIndex>(inputs.begin(), inputs.end())), base::dbg(output),
           base::dbg(compression));
  // std::visit needs the same return type from each handler, so the one that uses VL_TRY inside
  // its body names Buffer explicitly. The cast hands std::visit the variant beneath the operator
  // type.
  return std::visit(
      base::Overloaded{
          [&](const compression_kinds::TypeEmulationCastIn& cast) { return cast_in(tensors, inputs, output, cast); },
          [&](const compression_kinds::TypeEmulationCastOut&) -> Buffer {
            return plain_cast(tensors, VL_TRY(single_input(inputs)), output);
          },
          [&](const compression_kinds::FpToFxp&) { return fixed_point(tensors, inputs, output); },
          [&](const compression_kinds::Fp32ToFp8e4&) { return to_fp8e4(tensors, inputs, output); },
      },
      static_cast<const npu_ir::ModelCompressionOperator::variant&>(compression));
}

}  // namespace npu_executor_common
