/*
 * Turns one input tensor into the operand its read describes. read_input works on its own copy, so
 * a helper that fails halfway leaves nothing behind for the caller. The first half changes values,
 * in a fixed order: declared shape, 32-bit conversion, subtraction, padding. The second half
 * changes only the strided description and then checks it against output axes derived from the
 * read alone.
 */
#include "npu-executor-common/tensor_kernel/read_input.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

#include "npu-executor-common/tensor_kernel/evaluation_values.h"
#include "npu-executor-common/tensor_kernel/read_subtraction.h"
#include "npu-ir-common/access/tensor_pad.h"
#include "npu-ir-common/access/tensor_window.h"
#include "npu-ir-common/shape/strided_shape.h"
#include "npu-ir/tensor_kernel/read_derivations.h"

namespace npu_executor_common {

namespace {

using npu_ir::tensor_kernel::Read;
using npu_ir_common::ElementKind;
using npu_ir_common::PadValue;
using npu_ir_common::TensorLike;

// The input seen through the read's declared axes, which its buffer must hold.
base::Result<TensorLike, base::Report> declared_input(const Read& read, const TensorLike& input) {
  // Only the shape is replaced; the element type remains the input's own, even where the read
  // declares another.
  TensorLike copy = input;
  copy.shape = npu_ir_common::Shape::from_tagged_axes(read.input.shape.inner);
  const uint64_t needed = VL_TRY(copy.size_in_bytes());
  // A larger buffer passes. The check comes before the conversion and the padding, which rely on
  // the declared shape fitting the buffer.
  if (needed > copy.buffer.len()) {
    return base::unexpected(base::Report(
        fmt::format("the read's input {} needs {} bytes, the tensor holds {}", read.input, needed, copy.buffer.len())));
  }
  return copy;
}

// The pad value for the input's own element kind: Min stands for -128 with RawInt8 and is kept
// where the evaluation type has the kind's minimum.
base::Result<PadValue, base::Report> pad_value_for(const PadValue& value, ElementKind input_kind) {
  if (!std::holds_alternative<npu_ir_common::PadMin>(value)) return value;
  // The first comparison relies on the order of the enumeration: kinds placed before RawInt4 count
  // as having their minimum in the evaluation type.
  if (input_kind < ElementKind::RawInt4 || input_kind == ElementKind::RawInt32 || input_kind == ElementKind::Int32) {
    return value;
  }
  // The tensor is RawInt32 by now, whose own minimum would be -2147483648. The constant is -128
  // sign-extended to 64 bits; its low 32 bits, 0xFFFFFF80, are -128 as an i32.
  if (input_kind == ElementKind::RawInt8) return PadValue{npu_ir_common::PadCustom{0xFFFFFFFFFFFFFF80ULL}};
  return base::unexpected(base::Report("not yet implemented"));
}

// Takes the kind the input had before conversion, because the tensor's present kind no longer
// tells RawInt8 from RawInt32.
base::Result<void, base::Report> pad_declared_axes(const Read& read, ElementKind input_kind, TensorLike& tensor) {
  const std::vector<npu_ir_common::TaggedAxis>& declared = read.input.shape.inner;
  for (const npu_ir::tensor_kernel::Padding& padding : read.paddings) {
    size_t position = 0;
    while (position < declared.size() && !(declared[position].tag == padding.axis)) ++position;
    // The first axis with the tag is taken. The padding entry stores its position in a uint8_t, so
    // a position above 255 is refused here rather than cut by the cast below.
    if (position == declared.size() || position > std::numeric_limits<uint8_t>::max()) {
      return base::unexpected(base::Report(fmt::format("tag({}) not found", padding.axis)));
    }
    const PadValue value = VL_TRY(pad_value_for(padding.value, input_kind));
    const npu_ir_common::AxisPadding entry{padding.left, static_cast<uint8_t>(position), padding.right};
    VL_TRY(npu_ir_common::pad(tensor, {&entry, 1}, value));
  }
  return {};
}

// Slides, strides and tiles change the strided description only.
base::Result<void, base::Report> describe_read_axes(const Read& read, TensorLike& tensor) {
  for (const npu_ir::tensor_kernel::Slide& slide : read.slides) {
    VL_TRY(npu_ir_common::slide_axis(tensor, slide.axis, slide.window));
  }
  for (const npu_ir::tensor_kernel::Stride& stride : read.strides) {
    // A step of 2^63 or more would turn negative in the cast to int64_t.
    if (stride.step > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return base::unexpected(base::Report(fmt::format("{}: the step leaves the signed range", stride)));
    }
    VL_TRY(npu_ir_common::adjust_axis(tensor, stride.axis, static_cast<int64_t>(stride.step)));
  }
  // Tiles come last, so each broadcast axis is added to axes already slid and stepped.
  for (const npu_ir::tensor_kernel::Tile& tile : read.tiles) tensor.push_broadcast_axis(tile.size, tile.axis);
  return {};
}

// The strided axes take the tags of the read's output axes, which they must match in number
// and size.
base::Result<void, base::Report> tag_output_axes(const std::vector<npu_ir_common::TaggedAxis>& output,
                                                 TensorLike& tensor) {
  npu_ir_common::StridedShape* strided = tensor.shape.get_if<npu_ir_common::StridedShape>();
  if (strided == nullptr) {
    return base::unexpected(base::Report(fmt::format("tensor shape({}) should be a strided.", tensor.shape)));
  }
  // A differing count makes matches false at once, which keeps the loop from indexing past the
  // shorter list.
  bool matches = strided->axes.size() == output.size();
  for (size_t k = 0; matches && k < output.size(); ++k) matches = strided->axes[k].size == output[k].size;
  if (!matches) {
    return base::unexpected(base::Report(
        fmt::format("the read's result {} does not have its output axes [{}]", *strided, fmt::join(output, ", "))));
  }
  // Tags are written only after every size has matched, position by position; the tags the axes
  // had before are not compared.
  for (size_t k = 0; k < output.size(); ++k) strided->axes[k].tag = output[k].tag;
  return {};
}

}  // namespace

base::Result<TensorLike, base::Report> read_input(const Read& read, const TensorLike& input,
                                                  std::optional<TensorLike> subtraction_tensor) {
  TensorLike tensor = VL_TRY(declared_input(read, input));
  // Saved before to_evaluation_type overwrites it; the Min padding still needs it.
  const ElementKind input_kind = tensor.element_type.kind();
  VL_TRY(to_evaluation_type(tensor));
  const ElementKind evaluation = tensor.element_type.kind();
  // apply_subtraction stops on other kinds. For a Float32 tensor the read's subtraction is skipped
  // and a given subtraction tensor goes unused.
  if (evaluation == ElementKind::RawInt32 || evaluation == ElementKind::Int32) {
    VL_TRY(apply_subtraction(read.subtraction, tensor, std::move(subtraction_tensor)));
  }
  // Padding follows the subtraction, so pad values enter as they are: with a Single of 3, a stored
  // 10 becomes 7 while a pad of -128 stays -128.
  VL_TRY(pad_declared_axes(read, input_kind, tensor));
  const std::vector<npu_ir_common::TaggedAxis> output = VL_TRY(npu_ir::tensor_kernel::output_axes(read));
  tensor = VL_TRY(tensor.with_original_shape());
  VL_TRY(describe_read_axes(read, tensor));
  VL_TRY(tag_output_axes(output, tensor));
  return tensor;
}

}  // namespace npu_executor_common
