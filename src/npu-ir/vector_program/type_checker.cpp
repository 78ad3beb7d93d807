/*
 * Works out the result shape of a binary or reducing vector expression. broadcast_shape sends a
 * pair of placed operands of one kind to partitioned_operand, which picks one operand's layout
 * whole; other pairs first try the volume-1 shortcuts and then merge axis by axis in
 * broadcast_axes. reduce_shape edits tagged axis lists directly and takes other kinds through a
 * MultiShape that is reduced and converted back. Failures travel up as base::Report through
 * VL_TRY, and the checks on a selector run before the code that indexes or dereferences on the
 * strength of them.
 */
#include "npu-ir/vector_program/type_checker.h"

#include <fmt/format.h>

#include <algorithm>
#include <compare>
#include <optional>
#include <utility>
#include <variant>

#include "npu-ir-common/axis/label_text.h"
#include "npu-ir-common/shape/symbolic_multi_shape.h"
#include "npu-ir-common/sym/sym_division.h"
#include "npu-ir-common/sym/sym_simplify.h"

namespace npu_ir {

namespace {

using npu_ir_common::AxisClass;
using npu_ir_common::AxisTag;
using npu_ir_common::BufferShape;
using npu_ir_common::BufferStridedShape;
using npu_ir_common::DynamicTaggedAxis;
using npu_ir_common::DynamicTaggedShape;
using npu_ir_common::MultiShape;
using npu_ir_common::MultiShapeAxis;
using npu_ir_common::ProjectionShape;
using npu_ir_common::Shape;
using npu_ir_common::StridedAxis;
using npu_ir_common::SymExpr;
using npu_ir_common::TaggedAxis;
using npu_ir_common::TaggedShape;

// A linear search that gives the first match when a tag repeats and null when it is absent. The
// pointer refers into the caller's storage, so it must not be kept while that vector grows.
template <class Axis>
const Axis* first_with_tag(std::span<const Axis> axes, const AxisTag& tag) {
  const auto axis = std::find_if(axes.begin(), axes.end(), [&](const Axis& a) { return a.tag == tag; });
  return axis == axes.end() ? nullptr : &*axis;
}

// The merged size of a shared tag, or none when the sizes do not broadcast.
std::optional<uint64_t> merged_size(uint64_t a, uint64_t b) {
  // Past this check the sizes are equal or one of them is 1, so the larger is the merged size: 1
  // and 8 give 8, while 4 and 8 give none.
  if (b != 1 && a != 1 && a != b) return std::nullopt;
  return a > b ? a : b;
}
std::optional<SymExpr> merged_size(const SymExpr& a, const SymExpr& b) {
  // Two different expressions merge only when one of them is the constant 1. Unlike
  // is_symbolic_scalar, nothing is simplified here before the comparison.
  if (!(a == b) && !a.is_const(1) && !b.is_const(1)) return std::nullopt;
  return npu_ir_common::partial_cmp(a, b) == std::partial_ordering::greater ? a : b;
}

// Copies the axes into a temporary shape so that error messages use the shape formatter's text.
std::string axis_list_text(std::span<const TaggedAxis> axes) {
  return fmt::format("{}", TaggedShape{{axes.begin(), axes.end()}});
}
std::string axis_list_text(std::span<const DynamicTaggedAxis> axes) {
  return fmt::format("{}", DynamicTaggedShape{{axes.begin(), axes.end()}});
}

// Works in two passes: every tag of the shorter list must occur in the longer one, then the longer
// list is walked and each tag's size merged. For lhs [C=8] and rhs [N=4, C=1] the rhs is the
// longer: N is copied with 4, C merges 8 with 1 to 8, and the result is [N=4, C=8].
template <class Axis>
base::Result<std::vector<Axis>, base::Report> broadcast_axes(std::span<const Axis> lhs, std::span<const Axis> rhs) {
  const bool lhs_longer = lhs.size() >= rhs.size();
  const std::span<const Axis> longer = lhs_longer ? lhs : rhs;
  const std::span<const Axis> shorter = lhs_longer ? rhs : lhs;
  for (const Axis& axis : shorter) {
    if (first_with_tag(longer, axis.tag) == nullptr) {
      return base::unexpected(base::Report("one shape should include all axes in other shape"));
    }
  }
  std::vector<Axis> merged;
  merged.reserve(longer.size());
  for (const Axis& axis : longer) {
    // A repeated tag gives one result axis, with the sizes of its first occurrences: [C=8, C=2]
    // with [C=1] gives [C=8]. The span is spelled out because template deduction does not convert
    // a vector to one.
    if (first_with_tag(std::span<const Axis>(merged), axis.tag) != nullptr) continue;
    const Axis* in_lhs = first_with_tag(lhs, axis.tag);
    const Axis* in_rhs = first_with_tag(rhs, axis.tag);
    // The axis comes from the longer list, so at most one of the two is null. A tag that one side
    // lacks keeps its size.
    if (in_lhs == nullptr || in_rhs == nullptr) {
      merged.push_back(Axis{axis.tag, axis.size});
      continue;
    }
    auto size = merged_size(in_lhs->size, in_rhs->size);
    if (!size) {
      return base::unexpected(base::Report(
          fmt::format("shape should be compatible(lhs: {}, rhs: {})", axis_list_text(lhs), axis_list_text(rhs))));
    }
    merged.push_back(Axis{axis.tag, std::move(*size)});
  }
  return merged;
}

// Holds only for the TaggedShape kind; other kinds give false whatever their volume. An empty axis
// list counts as a scalar, because all_of over nothing is true.
bool is_scalar(const Shape& shape) {
  if (const TaggedShape* tagged = shape.get_if<TaggedShape>()) {
    return std::all_of(tagged->inner.begin(), tagged->inner.end(), [](const TaggedAxis& a) { return a.size == 1; });
  }
  return false;
}

// Tests the product of the sizes rather than each size, and simplifies it first so that factors
// which reduce to 1 together are recognised. An empty axis list leaves the starting constant 1 and
// counts as a scalar.
bool is_symbolic_scalar(const Shape& shape) {
  const DynamicTaggedShape* tagged = shape.get_if<DynamicTaggedShape>();
  if (tagged == nullptr) return false;
  SymExpr volume = SymExpr::constant(1);
  for (const DynamicTaggedAxis& axis : tagged->inner) {
    volume = SymExpr::binary(npu_ir_common::SymExprOp::Mul, std::move(volume), axis.size);
  }
  npu_ir_common::simplify(volume);
  return volume.is_const(1);
}

bool both_of_kind(const Shape& lhs, const Shape& rhs, npu_ir_common::ShapeKind kind) {
  return lhs.kind() == kind && rhs.kind() == kind;
}

// Shared by the position and label checks, so that both refuse with the same text.
base::Report undefined_axis() { return base::Report("undefined axis to reduce"); }

// The largest position (0 for none) is not below the axis count.
bool reaches_past(const axis_selector::Position& position, std::size_t axis_count) {
  // Positions 0 and 2 over two axes give 2 >= 2 and are refused. An empty position list counts as
  // position 0, so it passes over one axis but is refused over none.
  const uint64_t last =
      position.positions.empty() ? 0 : *std::max_element(position.positions.begin(), position.positions.end());
  return last >= axis_count;
}

// The labels of the axes, each required.
template <class Axis>
base::Result<void, base::Report> check_labels(std::span<const Axis> axes, const axis_selector::Tag& tag) {
  // Every axis needs a label, requested or not, because the search below and the erase in
  // reduce_axes dereference find_label() without a test.
  for (const Axis& axis : axes) {
    if (!axis.tag.is_labelled()) {
      return base::unexpected(base::Report(fmt::format("axis {} has no label to reduce by", axis.tag)));
    }
  }
  for (const auto& label : tag.labels) {
    const bool present =
        std::any_of(axes.begin(), axes.end(), [&](const Axis& a) { return *a.tag.find_label() == label; });
    if (!present) return base::unexpected(undefined_axis());
  }
  return {};
}

// Position keeps the axis and label removes it: for [N=4, C=8], position 1 gives [N=4, C=1] and
// label C gives [N=4]. `unit` is a callable that makes the size 1 in the axis's own size type, a
// plain integer or a SymExpr.
template <class Axis, class Unit>
base::Result<void, base::Report> reduce_axes(std::vector<Axis>& axes, const AxisSelector& selector, Unit unit) {
  if (const auto* position = std::get_if<axis_selector::Position>(&selector)) {
    // Checked before the loop because axes[p] has no bounds check; a refused request therefore
    // leaves the axes untouched. A repeated position just writes 1 again.
    if (reaches_past(*position, axes.size())) return base::unexpected(undefined_axis());
    for (const uint64_t p : position->positions) axes[p].size = unit();
    return {};
  }
  const auto& tag = std::get<axis_selector::Tag>(selector);
  VL_TRY(check_labels(std::span<const Axis>(axes), tag));
  // Removes every axis that carries a requested label, so axes sharing one label leave together.
  std::erase_if(axes, [&](const Axis& a) {
    return std::find(tag.labels.begin(), tag.labels.end(), *a.tag.find_label()) != tag.labels.end();
  });
  return {};
}

// --- partitioned layouts ------------------------------------------------------------------

enum class Operand : uint8_t { Lhs, Rhs };

// Both conditions count: a dummy label on an axis with a nonzero stride does not mark a broadcast.
// The label may be absent, hence the null test before its text is read.
bool is_dummy_axis(const StridedAxis& axis) {
  const npu_ir_common::AxisTagLabel* label = axis.tag.find_label();
  return axis.stride == 0 && label != nullptr && npu_ir_common::is_dummy_label(label->text());
}

// With stride 0, stepping along the axis does not advance through the other layout, which is how a
// broadcast shows up here.
bool has_broadcast_axis(std::span<const StridedAxis> axes) {
  return std::any_of(axes.begin(), axes.end(), [](const StridedAxis& a) { return a.stride == 0; });
}

bool has_dummy_axis(std::span<const StridedAxis> axes) { return std::any_of(axes.begin(), axes.end(), is_dummy_axis); }

// Which operand's layout the result takes: the paired partitioning axes must agree in volume,
// then each operand's in-slice axes are laid out in the other's; the operand the other
// broadcasts into (stride-0 axes) wins, dummy axes marking the broadcast side. The messages
// show the operands as given.
template <class Shown>
base::Result<Operand, base::Report> partitioned_operand(const MultiShape& lhs, const MultiShape& rhs,
                                                        const Shown& lhs_shown, const Shown& rhs_shown) {
  const std::span<const MultiShapeAxis> lhs_partitioning = lhs.axes_of_class(AxisClass::Partitioning);
  const std::span<const MultiShapeAxis> rhs_partitioning = rhs.axes_of_class(AxisClass::Partitioning);
  // Only the common prefix is compared: volumes [2, 4] against [2] compare 2 with 2 and leave the
  // 4 alone.
  const std::size_t paired = std::min(lhs_partitioning.size(), rhs_partitioning.size());
  for (std::size_t i = 0; i < paired; ++i) {
    if (lhs_partitioning[i].volume() != rhs_partitioning[i].volume()) {
      return base::unexpected(
          base::Report(fmt::format("shape should be compatible(lhs: {}, rhs: {})", lhs_shown, rhs_shown)));
    }
  }
  const npu_ir_common::StridedAxes rhs_in_lhs = VL_TRY(MultiShape::stream_pack_class(rhs, lhs, AxisClass::InSlice, 1));
  const npu_ir_common::StridedAxes lhs_in_rhs = VL_TRY(MultiShape::stream_pack_class(lhs, rhs, AxisClass::InSlice, 1));
  // The lhs fits into the rhs without being broadcast, so its layout can stand for both. When
  // neither side is broadcast the lhs wins here too.
  if (!has_broadcast_axis(lhs_in_rhs.axes)) return Operand::Lhs;
  // From here the lhs is broadcast into the rhs, so the rhs wins unless it is broadcast as well
  // and has no dummy axis. In that case a dummy axis on the lhs side decides for the lhs, and
  // without one neither layout can be preferred. With dummy axes on both sides the rhs wins.
  if (has_broadcast_axis(rhs_in_lhs.axes) && !has_dummy_axis(rhs_in_lhs.axes)) {
    if (!has_dummy_axis(lhs_in_rhs.axes)) {
      return base::unexpected(
          base::Report(fmt::format("unable to calculate broadcasted shape(lhs: {}, rhs: {})", lhs_shown, rhs_shown)));
    }
    return Operand::Lhs;
  }
  return Operand::Rhs;
}

// The projection kind of a buffer shape's layout, contiguous strides.
base::Result<Shape, base::Report> contiguous_projection(const BufferShape& buffer) {
  // The strided form is a local value, so its parts are moved out one by one; tail_shape_alignment
  // is a field of its own and is still intact after tail_shape has moved.
  BufferStridedShape strided = VL_TRY(BufferStridedShape::from_buffer_shape(buffer));
  return Shape(ProjectionShape{std::move(strided.chip_shape), std::move(strided.cluster_shape),
                               std::move(strided.partitioning_shape), std::move(strided.in_slice_shape),
                               std::move(strided.tail_shape), strided.tail_shape_alignment});
}

// --- reductions through the multi-part form -----------------------------------------------

// The top-level axis at a position, classes in order; null past the last.
MultiShapeAxis* top_level_axis(MultiShape& shape, uint64_t position) {
  // The position shrinks by the size of each class passed over: with classes of 2 and 3 axes,
  // position 3 becomes 1 and selects the second axis of the second class. Callers dereference the
  // result, relying on the check against axis_count() in reduce_multi_shape.
  for (npu_ir_common::ClassEntry& entry : shape.shape.entries()) {
    if (position < entry.axes.size()) return &entry.axes[position];
    position -= entry.axes.size();
  }
  return nullptr;
}

// The valid size of the axis becomes 1: a plain axis's size, the one axis of a pack of one.
base::Result<void, base::Report> keep_one_position(MultiShapeAxis& axis) {
  if (auto* symbolic = std::get_if<npu_ir_common::SymbolicAxis>(&axis)) {
    symbolic->axis.size = SymExpr::constant(1);
    return {};
  }
  // The size is written through the pointer found here, which changes the shape's own axis. An
  // axis without a single base axis cannot be cut to one position and fails the reduction.
  auto base_axis = axis.base_axis();
  if (!base_axis) return base::unexpected(base::Report("cannot get mutable valid_size"));
  base_axis->second->size = 1;
  return {};
}

// The label of the axis's tag; none without one.
std::optional<npu_ir_common::AxisTagLabel> axis_label(const MultiShapeAxis& axis) {
  // The tag is a local copy and find_label() points into it, so the label is returned by value.
  const AxisTag tag = axis.tag_unchecked();
  const npu_ir_common::AxisTagLabel* label = tag.find_label();
  if (label == nullptr) return std::nullopt;
  return *label;
}

bool is_requested(const axis_selector::Tag& tag, const MultiShapeAxis& axis) {
  const std::optional<npu_ir_common::AxisTagLabel> label = axis_label(axis);
  return label && std::find(tag.labels.begin(), tag.labels.end(), *label) != tag.labels.end();
}

// By position the axes stay with one position; by label the in-slice axes leave and the
// partitioning axes' positions are given.
base::Result<std::vector<uint64_t>, base::Report> reduce_multi_shape(MultiShape& shape, const AxisSelector& selector) {
  if (const auto* position = std::get_if<axis_selector::Position>(&selector)) {
    // top_level_axis gives null past the last axis, and the loop below dereferences it unchecked.
    if (reaches_past(*position, shape.axis_count())) return base::unexpected(undefined_axis());
    // A failure midway leaves earlier axes already cut, which does no harm because reduce_shape
    // passes a local MultiShape and drops it on error.
    for (const uint64_t p : position->positions) VL_TRY(keep_one_position(*top_level_axis(shape, p)));
    return std::vector<uint64_t>{};
  }
  const auto& tag = std::get<axis_selector::Tag>(selector);
  // All classes are checked first, as the label search below dereferences axis_label() for each
  // axis.
  for (const npu_ir_common::ClassEntry& entry : shape.shape) {
    for (const MultiShapeAxis& axis : entry.axes) {
      if (!axis_label(axis)) {
        return base::unexpected(base::Report(fmt::format("axis {} has no label to reduce by", axis)));
      }
    }
  }
  for (const auto& label : tag.labels) {
    const bool present = std::any_of(shape.shape.begin(), shape.shape.end(), [&](const npu_ir_common::ClassEntry& e) {
      return std::any_of(e.axes.begin(), e.axes.end(),
                         [&](const MultiShapeAxis& a) { return *axis_label(a) == label; });
    });
    if (!present) return base::unexpected(undefined_axis());
  }
  // Positions count within the partitioning class, not over the whole shape, and those axes stay
  // in it. With partitioning [P, Q], in-slice [N, C] and labels Q and C, the result is [1] and the
  // in-slice axes become [N].
  std::vector<uint64_t> positions;
  const std::span<const MultiShapeAxis> partitioning = shape.axes_of_class(AxisClass::Partitioning);
  for (std::size_t i = 0; i < partitioning.size(); ++i) {
    if (is_requested(tag, partitioning[i])) positions.push_back(i);
  }
  std::vector<MultiShapeAxis>* in_slice = VL_TRY(shape.class_axes_mut(AxisClass::InSlice));
  std::erase_if(*in_slice, [&](const MultiShapeAxis& a) { return is_requested(tag, a); });
  return positions;
}

// The axes at the positions marked on both sides, so that the buffer form, which drops axes of
// volume 1, keeps them.
void mark_positions(MultiShape& shape, const axis_selector::Position& position) {
  // Must follow reduce_multi_shape, which has bounded the positions; no check is made here. The
  // axis is moved out and its marked form put back in the same place.
  for (const uint64_t p : position.positions) {
    MultiShapeAxis& axis = *top_level_axis(shape, p);
    axis = std::move(axis).with_unnamed_aliases(true);
  }
}

// These are the two kinds that as_operand_kind returns through to_buffer_shape, where an unmarked
// axis of volume 1 would be dropped. A MultiShape operand comes back in its multi-part form and
// needs no marks.
bool is_placed(npu_ir_common::ShapeKind kind) {
  return kind == npu_ir_common::ShapeKind::ProjectionShape || kind == npu_ir_common::ShapeKind::BufferShape;
}

// The reduced multi-part form as the kind of the operand: the placed kinds as their buffer
// shape, a strided shape as a tagged shape, the others as the multi-part shape.
base::Result<Shape, base::Report> as_operand_kind(MultiShape reduced, npu_ir_common::ShapeKind kind) {
  using npu_ir_common::ShapeKind;
  if (kind == ShapeKind::ProjectionShape) return contiguous_projection(VL_TRY(std::move(reduced).to_buffer_shape()));
  if (kind == ShapeKind::BufferShape) return Shape(VL_TRY(std::move(reduced).to_buffer_shape()));
  if (kind == ShapeKind::StridedShape) return Shape(VL_TRY(TaggedShape::try_from_multi_shape(std::move(reduced))));
  return Shape(std::move(reduced));
}

}  // namespace

base::Result<MultiShape, base::Report> broadcast_partitioned_shape(MultiShape lhs, MultiShape rhs) {
  // The choice comes back as an Operand rather than a shape, so the chosen argument can be moved
  // out whole afterwards. The operands are passed twice, once as layouts and once as message text.
  const Operand chosen = VL_TRY(partitioned_operand(lhs, rhs, lhs, rhs));
  return chosen == Operand::Lhs ? std::move(lhs) : std::move(rhs);
}

base::Result<BufferShape, base::Report> broadcast_partitioned_shape(BufferShape lhs, BufferShape rhs) {
  // The multi-part forms serve only to choose; the result is one of the buffer shapes as given,
  // with no conversion back.
  const MultiShape lhs_multi = VL_TRY(MultiShape::from_buffer_shape(lhs, true));
  const MultiShape rhs_multi = VL_TRY(MultiShape::from_buffer_shape(rhs, true));
  const Operand chosen = VL_TRY(partitioned_operand(lhs_multi, rhs_multi, lhs, rhs));
  return chosen == Operand::Lhs ? std::move(lhs) : std::move(rhs);
}

base::Result<std::vector<TaggedAxis>, base::Report> broadcast_tagged_axes(std::span<const TaggedAxis> lhs,
                                                                          std::span<const TaggedAxis> rhs) {
  return broadcast_axes(lhs, rhs);
}

base::Result<std::vector<DynamicTaggedAxis>, base::Report> broadcast_tagged_axes(
    std::span<const DynamicTaggedAxis> lhs, std::span<const DynamicTaggedAxis> rhs) {
  return broadcast_axes(lhs, rhs);
}

base::Result<Shape, base::Report> broadcast_shape(Shape lhs, Shape rhs) {
  using npu_ir_common::ShapeKind;
  if (both_of_kind(lhs, rhs, ShapeKind::ProjectionShape)) {
    BufferShape chosen = VL_TRY(broadcast_partitioned_shape(lhs.get_if<ProjectionShape>()->to_buffer_shape(),
                                                            rhs.get_if<ProjectionShape>()->to_buffer_shape()));
    return contiguous_projection(chosen);
  }
  if (both_of_kind(lhs, rhs, ShapeKind::BufferShape)) {
    return Shape(VL_TRY(
        broadcast_partitioned_shape(std::move(*lhs.get_if<BufferShape>()), std::move(*rhs.get_if<BufferShape>()))));
  }
  if (both_of_kind(lhs, rhs, ShapeKind::MultiShape)) {
    return Shape(VL_TRY(
        broadcast_partitioned_shape(std::move(*lhs.get_if<MultiShape>()), std::move(*rhs.get_if<MultiShape>()))));
  }
  // These shortcuts must come before the merge by tag: [N=4] with [C=1] gives [N=4] here, whereas
  // broadcast_axes would refuse it because the lhs has no C. The rhs is tested first, so of two
  // concrete scalars the lhs is returned.
  if (is_scalar(rhs)) return lhs;
  if (is_scalar(lhs)) return rhs;
  // Tested after the concrete scalars, so a concrete and a symbolic scalar give the symbolic one
  // in either order.
  if (is_symbolic_scalar(rhs)) return lhs;
  if (is_symbolic_scalar(lhs)) return rhs;
  // Both operands must be of the same symbolic kind to enter here. The result is a
  // DynamicTaggedShape even when both were unlabelled.
  if (both_of_kind(lhs, rhs, ShapeKind::DynamicUnlabeledShape) ||
      both_of_kind(lhs, rhs, ShapeKind::DynamicTaggedShape)) {
    const std::vector<DynamicTaggedAxis> a = VL_TRY(lhs.to_dynamic_tagged_shape());
    const std::vector<DynamicTaggedAxis> b = VL_TRY(rhs.to_dynamic_tagged_shape());
    return Shape(DynamicTaggedShape{VL_TRY(broadcast_tagged_axes(a, b))});
  }
  // Mixed kinds end up here as well, and an operand that cannot be converted makes the
  // conversion's error the result.
  const std::vector<TaggedAxis> a = VL_TRY(lhs.to_tagged_shape());
  const std::vector<TaggedAxis> b = VL_TRY(rhs.to_tagged_shape());
  return Shape::from_tagged_axes(VL_TRY(broadcast_tagged_axes(a, b)));
}

// The shape is taken by value, so the tagged kinds can be edited in place and moved into the
// result.
base::Result<ReducedShape, base::Report> reduce_shape(Shape shape, const AxisSelector& axes) {
  if (TaggedShape* tagged = shape.get_if<TaggedShape>()) {
    VL_TRY(reduce_axes(tagged->inner, axes, [] { return uint64_t{1}; }));
  } else if (DynamicTaggedShape* dynamic = shape.get_if<DynamicTaggedShape>()) {
    VL_TRY(reduce_axes(dynamic->inner, axes, [] { return SymExpr::constant(1); }));
  } else {
    MultiShape multi = VL_TRY(npu_ir_common::to_symbolic_multi_shape(shape));
    std::vector<uint64_t> positions = VL_TRY(reduce_multi_shape(multi, axes));
    const auto* position = std::get_if<axis_selector::Position>(&axes);
    // Marking has to happen between the reduction, which makes these axes volume 1, and the
    // conversion, which would drop them. `shape` itself is left unreduced and now serves only to
    // tell the operand's kind.
    if (position != nullptr && is_placed(shape.kind())) mark_positions(multi, *position);
    return ReducedShape{std::move(positions), VL_TRY(as_operand_kind(std::move(multi), shape.kind()))};
  }
  return ReducedShape{{}, std::move(shape)};
}

}  // namespace npu_ir
