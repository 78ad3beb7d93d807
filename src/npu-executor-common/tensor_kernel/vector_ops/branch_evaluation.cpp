/*
 * Evaluates a conditional expression by computing both arms in full and then picking each element
 * by a mask. An arm's result supplies the target shape, the condition's operand is aligned to that
 * shape to give the mask, and both arms are flattened to word lists of the same length. The
 * selection works on raw 32-bit words, so no value is converted on the way.
 */
#include <fmt/format.h>

#include <vector>

#include "base/nd_array.h"
#include "base/nd_copy.h"
#include "base/nd_view.h"
#include "npu-executor-common/tensor_kernel/vector_ops/calculator.h"
#include "npu-executor-common/tensor_kernel/vector_ops/expression_paths.h"
#include "npu-ir/vector_program/condition_mask.h"

namespace npu_executor_common {

namespace {

using npu_ir_common::Shape;
using npu_ir_common::TensorLike;
using WordsResult = base::Result<std::vector<uint32_t>, base::Report>;

// The arm's instructions on a private copy of the values, then its value; its definitions end
// with it.
base::Result<TensorLike, base::Report> arm_value(const npu_ir::BranchInsts& arm, const ValueMap& values) {
  ValueMap own = values;
  // Each instruction sees the definitions made before it, so the order of insts matters. An arm
  // may itself contain a branch, which recurses through calculate_expression.
  for (const npu_ir::VectorInstruction& inst : arm.insts) own.define(inst.def, VL_TRY(calculate_expression(inst.expr, own)));
  return calculate_expression(*arm.expr, own);
}

bool has_axes(const TensorLike& tensor) { return !tensor.shape.to_sizes().empty(); }

// One truth byte per element of `target`, row-major: the condition's lhs aligned to the target.
base::Result<std::vector<uint8_t>, base::Report> branch_mask(const npu_ir::Condition& condition, const Shape& target,
                                                             const ValueMap& values) {
  const TensorLike& lhs = *VL_TRY(values.find(condition.lhs));
  const base::NdView<uint32_t> words = VL_TRY(aligned_words<uint32_t>(lhs, target));
  // The offset counts words, so it is added after the cast to a word pointer; the view built below
  // then starts at its first element and needs no offset.
  const auto* origin = reinterpret_cast<const uint32_t*>(words.data()) + words.layout().offset;
  const npu_ir::WordView view{origin, words.shape(), words.strides()};
  return npu_ir::condition_mask(view, condition);
}

// The tensor's words in row-major order; a tensor without axes gives its one word `count` times.
WordsResult flat_words(const TensorLike& tensor, size_t count) {
  const base::NdView<uint32_t> view = VL_TRY(tensor.view_unchecked<uint32_t>());
  if (has_axes(tensor)) {
    std::vector<uint32_t> words(view.size());
    view.copy_to(words);
    return words;
  }
  // Without axes there must be exactly one word to repeat: a constant arm of 7 with count 4
  // becomes 7, 7, 7, 7.
  if (view.size() != 1) return base::unexpected(base::Report(fmt::format("{} holds no word", tensor)));
  return std::vector<uint32_t>(count, view.get({}));
}

}  // namespace

base::Result<TensorLike, base::Report> calculate_branch(const npu_ir::vector_expr::Branch& branch,
                                                        const ValueMap& values) {
  const TensorLike when_true = VL_TRY(arm_value(branch.true_branch, values));
  const TensorLike when_false = VL_TRY(arm_value(branch.false_branch, values));
  // A constant arm has no axes, so the shape comes from the other arm; if neither has axes, the
  // false arm's shape is used.
  const Shape& target = has_axes(when_true) ? when_true.shape : when_false.shape;
  const std::vector<uint8_t> mask = VL_TRY(branch_mask(branch.condition, target, values));
  const size_t count = VL_TRY(target.num_elements());
  const std::vector<uint32_t> true_words = VL_TRY(flat_words(when_true, count));
  const std::vector<uint32_t> false_words = VL_TRY(flat_words(when_false, count));
  // The selection loop indexes all three lists up to count, so their lengths must be equal before
  // it runs.
  if (mask.size() != count || true_words.size() != count || false_words.size() != count) {
    return base::unexpected(base::Report(fmt::format("the arms of a branch give {} and {} words for {} elements",
                                                     true_words.size(), false_words.size(), count)));
  }
  std::vector<uint32_t> kept(count);
  for (size_t i = 0; i < count; ++i) kept[i] = mask[i] != 0 ? true_words[i] : false_words[i];

  // The element type is the true arm's even when the shape came from the false arm.
  TensorLike output(target, when_true.element_type);
  VL_TRY(output.allocate_buffer());
  const base::NdViewMut<uint32_t> destination = VL_TRY(output.view_mut_unchecked<uint32_t>());
  // The kept words are in row-major order; assign puts them where the destination's own strides
  // want them, so the buffer's layout need not be row-major.
  const base::NdArray<uint32_t> laid_out =
      base::NdArray<uint32_t>::from_elements(destination.shape(), std::span<const uint32_t>(kept)).value();
  base::assign(destination, laid_out.view());
  VL_TRY(output.check_per_tensor_quantization());
  return output;
}

}  // namespace npu_executor_common
