#include "npu-ir/vector_program/type_checker.h"

#include <fmt/format.h>

#include <algorithm>
#include <compare>
#include <utility>
#include <variant>

#include "npu-ir-common/sym/sym_division.h"
#include "npu-ir-common/sym/sym_simplify.h"

namespace npu_ir {

namespace {

using npu_ir_common::AxisTag;
using npu_ir_common::DynamicTaggedAxis;
using npu_ir_common::DynamicTaggedShape;
using npu_ir_common::Shape;
using npu_ir_common::SymExpr;
using npu_ir_common::TaggedAxis;
using npu_ir_common::TaggedShape;

template <class Axis>
const Axis* first_with_tag(std::span<const Axis> axes, const AxisTag& tag) {
  const auto axis = std::find_if(axes.begin(), axes.end(), [&](const Axis& a) { return a.tag == tag; });
  return axis == axes.end() ? nullptr : &*axis;
}

// The merged size of a shared tag, or none when the sizes do not broadcast.
std::optional<uint64_t> merged_size(uint64_t a, uint64_t b) {
  if (b != 1 && a != 1 && a != b) return std::nullopt;
  return a > b ? a : b;
}
std::optional<SymExpr> merged_size(const SymExpr& a, const SymExpr& b) {
  if (!(a == b) && !a.is_const(1) && !b.is_const(1)) return std::nullopt;
  return npu_ir_common::partial_cmp(a, b) == std::partial_ordering::greater ? a : b;
}

std::string axis_list_text(std::span<const TaggedAxis> axes) {
  return fmt::format("{}", TaggedShape{{axes.begin(), axes.end()}});
}
std::string axis_list_text(std::span<const DynamicTaggedAxis> axes) {
  return fmt::format("{}", DynamicTaggedShape{{axes.begin(), axes.end()}});
}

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
    if (first_with_tag(std::span<const Axis>(merged), axis.tag) != nullptr) continue;
    const Axis* in_lhs = first_with_tag(lhs, axis.tag);
    const Axis* in_rhs = first_with_tag(rhs, axis.tag);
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

bool is_scalar(const Shape& shape) {
  if (const TaggedShape* tagged = shape.get_if<TaggedShape>()) {
    return std::all_of(tagged->inner.begin(), tagged->inner.end(), [](const TaggedAxis& a) { return a.size == 1; });
  }
  return false;
}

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

base::Report undefined_axis() { return base::Report("undefined axis to reduce"); }

// The labels of the axes, each required.
template <class Axis>
base::Result<void, base::Report> check_labels(std::span<const Axis> axes, const axis_selector::Tag& tag) {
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

template <class Axis, class Unit>
base::Result<void, base::Report> reduce_axes(std::vector<Axis>& axes, const AxisSelector& selector, Unit unit) {
  if (const auto* position = std::get_if<axis_selector::Position>(&selector)) {
    const uint64_t last =
        position->positions.empty() ? 0 : *std::max_element(position->positions.begin(), position->positions.end());
    if (last >= axes.size()) return base::unexpected(undefined_axis());
    for (const uint64_t p : position->positions) axes[p].size = unit();
    return {};
  }
  const auto& tag = std::get<axis_selector::Tag>(selector);
  VL_TRY(check_labels(std::span<const Axis>(axes), tag));
  std::erase_if(axes, [&](const Axis& a) {
    return std::find(tag.labels.begin(), tag.labels.end(), *a.tag.find_label()) != tag.labels.end();
  });
  return {};
}

}  // namespace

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
  if (is_scalar(rhs)) return lhs;
  if (is_scalar(lhs)) return rhs;
  if (is_symbolic_scalar(rhs)) return lhs;
  if (is_symbolic_scalar(lhs)) return rhs;
  if (both_of_kind(lhs, rhs, ShapeKind::DynamicUnlabeledShape) ||
      both_of_kind(lhs, rhs, ShapeKind::DynamicTaggedShape)) {
    const std::vector<DynamicTaggedAxis> a = VL_TRY(lhs.to_dynamic_tagged_shape());
    const std::vector<DynamicTaggedAxis> b = VL_TRY(rhs.to_dynamic_tagged_shape());
    return Shape(DynamicTaggedShape{VL_TRY(broadcast_tagged_axes(a, b))});
  }
  const std::vector<TaggedAxis> a = VL_TRY(lhs.to_tagged_shape());
  const std::vector<TaggedAxis> b = VL_TRY(rhs.to_tagged_shape());
  return Shape::from_tagged_axes(VL_TRY(broadcast_tagged_axes(a, b)));
}

base::Result<ReducedShape, base::Report> reduce_shape(Shape shape, const AxisSelector& axes) {
  if (TaggedShape* tagged = shape.get_if<TaggedShape>()) {
    VL_TRY(reduce_axes(tagged->inner, axes, [] { return uint64_t{1}; }));
  } else if (DynamicTaggedShape* dynamic = shape.get_if<DynamicTaggedShape>()) {
    VL_TRY(reduce_axes(dynamic->inner, axes, [] { return SymExpr::constant(1); }));
  } else {
    return base::unexpected(base::Report(fmt::format("cannot reduce the axes of shape {}", shape)));
  }
  return ReducedShape{{}, std::move(shape)};
}

}  // namespace npu_ir
