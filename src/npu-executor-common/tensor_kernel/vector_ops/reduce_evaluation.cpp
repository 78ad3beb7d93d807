/*
 * Evaluates a local reduction of one operand from the ValueMap. The axis selector is resolved to
 * positions for the fold, while reduce_shape works out the result's shape from the same selector;
 * the folded words are then laid into a newly allocated tensor of that shape. Words travel as
 * uint32_t throughout, and only the reduction's op decides whether they are read as integers or
 * floats.
 */
#include <fmt/format.h>

#include <variant>
#include <vector>

#include "base/nd_array.h"
#include "base/nd_copy.h"
#include "base/nd_view.h"
#include "base/overloaded.h"
#include "npu-executor-common/tensor_kernel/vector_ops/expression_paths.h"
#include "npu-executor-common/tensor_kernel/vector_ops/reduce_words.h"
#include "npu-ir/vector_program/type_checker.h"

namespace npu_executor_common {

namespace {

using npu_ir_common::ElementKind;
using npu_ir_common::TensorLike;
using PositionsResult = base::Result<std::vector<size_t>, base::Report>;

base::Report undefined_reduce_axis() { return base::Report("undefined axis to reduce"); }

// The positions of the reduced axes: as listed (each below the rank), or those whose label is
// listed, in axis order.
PositionsResult reduced_positions(const npu_ir::AxisSelector& axes, const TensorLike& tensor) {
  // One tag per axis, so an index into `tags` is an axis position and tags.size() is the rank.
  const std::vector<const npu_ir_common::AxisTag*> tags = tensor.shape.iter_axis_tags();
  return std::visit(
      base::Overloaded{
          [&](const npu_ir::axis_selector::Position& listed) -> PositionsResult {
            std::vector<size_t> positions;
            for (const uint64_t position : listed.positions) {
              // For a tensor of rank 3 the positions 0 to 2 pass and 3 fails.
              if (position >= tags.size()) return base::unexpected(undefined_reduce_axis());
              positions.push_back(position);
            }
            return positions;
          },
          [&](const npu_ir::axis_selector::Tag& listed) -> PositionsResult {
            std::vector<size_t> positions;
            for (size_t axis = 0; axis < tags.size(); ++axis) {
              const npu_ir_common::AxisTagLabel* label = tags[axis]->find_label();
              // Every axis needs a label, even one that is to be kept: a single unlabeled axis
              // fails the whole selection.
              if (label == nullptr) {
                return base::unexpected(base::Report(
                    fmt::format("axis {} of {} has no label to reduce by", axis, tensor.shape)));
              }
              // A listed label that no axis carries adds no position here; it is left to
              // reduce_shape to fail on it.
              if (std::ranges::find(listed.labels, *label) != listed.labels.end()) positions.push_back(axis);
            }
            return positions;
          },
      },
      static_cast<const npu_ir::AxisSelector::variant&>(axes));
}

// The kinds let through hold 32-bit words, which the uint32_t views of operand and output rely on.
bool reducible(ElementKind kind) {
  return kind == ElementKind::Float32 || kind == ElementKind::RawInt32 || kind == ElementKind::Int32;
}

}  // namespace

base::Result<TensorLike, base::Report> calculate_reduce(const npu_ir::vector_expr::Reduce& reduce,
                                                        const ValueMap& values) {
  const TensorLike& x = *VL_TRY(values.find(reduce.operand));
  if (!reducible(x.element_type.kind())) {
    return base::unexpected(
        base::Report(fmt::format("only f32 or i32 inputs are supported (current: {})", x.element_type)));
  }
  const std::vector<size_t> positions = VL_TRY(reduced_positions(reduce.axes, x));
  // The operand's view fails before the reduced shape does (a label the shape lacks).
  const base::NdView<uint32_t> operand = VL_TRY(x.view_unchecked<uint32_t>());
  npu_ir::ReducedShape reduced = VL_TRY(npu_ir::reduce_shape(x.shape, reduce.axes));
  const base::NdArray<uint32_t> words = reduce_words_along_axes(operand, positions, reduce.op);

  // The output keeps the operand's element type, with any quantization it carries; the check for
  // that comes last, once the words are in place.
  TensorLike output(std::move(reduced.shape), x.element_type);
  VL_TRY(output.allocate_buffer());
  const base::NdViewMut<uint32_t> target = VL_TRY(output.view_mut_unchecked<uint32_t>());
  // The counts must agree before the reshape, whose value() counts on success.
  if (target.size() != words.size()) {
    return base::unexpected(base::Report(
        fmt::format("a reduction to {} words cannot fill {}", words.size(), output.shape)));
  }
  // The folded words have lost the reduced axes, and the target may divide the same count into
  // other axes. Reducing the middle axis of 2x3x4 leaves 8 words, which are reshaped to the
  // target's axes and assigned in that order, whatever the target's strides are.
  const base::NdView<uint32_t> laid_out = words.view().reshape(target.shape()).value();
  base::assign(target, laid_out);
  VL_TRY(output.check_per_tensor_quantization());
  return output;
}

}  // namespace npu_executor_common
