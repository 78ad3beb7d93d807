// Multi-part shapes of strided layouts: the axes one by one, or the memory layout they span
// composed into one axis.
#include <algorithm>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "base/arith.h"
#include "base/debug.h"
#include "base/panic.h"
#include "npu-ir-common/axis/strided_axis.h"
#include "npu-ir-common/shape/multi/multi_shape.h"
#include "npu-ir-common/shape/strided_shape.h"

namespace npu_ir_common {

namespace {

// The multi-shape axis of a strided axis: its label with its tag stride (1 without one), offset
// 0, its size; a Tile axis for stride 0 when `tile_for_stride_zero`, else Orig.
base::Result<MultiShapeAxis, base::Report> labelled_axis(const StridedAxis& axis, bool tile_for_stride_zero) {
  const AxisTagLabel* label = axis.tag.find_label();
  const uint64_t tag_stride = axis.tag.integer_stride().value_or(1);
  if (label == nullptr || tag_stride == 0) {
    return base::unexpected(base::Report(
        fmt::format("the strided axis {:?} needs a label and a tag stride other than 0", base::dbg(axis))));
  }
  const MultiShapeAxisKind kind =
      tile_for_stride_zero && axis.stride == 0 ? MultiShapeAxisKind(TileKind{}) : MultiShapeAxisKind(OrigKind{});
  return MultiShapeAxis::new_axis(kind, AxisTag::label_stride(*label, tag_stride), 0, axis.size);
}

base::Report too_large(const StridedShape& strided) {
  return base::Report(fmt::format("the layout {} spans more than 2^64 elements", strided));
}

}  // namespace

MultiShape MultiShape::from_strided_axes(std::span<const StridedAxis> axes, bool marked) {
  std::vector<MultiShapeAxis> converted;
  converted.reserve(axes.size());
  for (const StridedAxis& axis : axes) {
    base::Result<MultiShapeAxis, base::Report> one = labelled_axis(axis, true);
    if (!one) base::panic(one.error().message());
    converted.push_back(std::move(*one));
  }
  std::vector<ClassEntry> entries;
  entries.push_back({AxisClass::InSlice, std::move(converted)});
  MultiShape shape = marked ? from_class_axes_marked(std::move(entries)) : from_class_axes(std::move(entries));
  shape.calculation_buffer_config = CalculationBufferConfig::TileAsStrideZero;
  return shape;
}

base::Result<MultiShape, base::Report> MultiShape::from_strided(const StridedShape& strided) {
  const bool negative =
      std::any_of(strided.axes.begin(), strided.axes.end(), [](const StridedAxis& axis) { return axis.stride < 0; });
  if (negative) return base::unexpected(base::Report("negative stride is not supported yet"));
  if (strided.offset < 0) {
    return base::unexpected(base::Report(fmt::format("the strided shape {} has a negative offset", strided)));
  }
  const auto offset = static_cast<uint64_t>(strided.offset);
  // Innermost first: the axes by stride, smaller first, equal strides in reverse order.
  std::vector<const StridedAxis*> inner_first;
  for (auto axis = strided.axes.rbegin(); axis != strided.axes.rend(); ++axis) inner_first.push_back(&*axis);
  std::stable_sort(inner_first.begin(), inner_first.end(),
                   [](const StridedAxis* a, const StridedAxis* b) { return a->stride < b->stride; });

  MultiShapeAxis composed;
  std::size_t next = 0;
  if (inner_first.empty()) {
    composed = MultiShapeAxis::compose(1);
  } else if (inner_first.front()->stride <= 1) {
    composed = VL_TRY(labelled_axis(*inner_first.front(), false));
    next = 1;
  } else {
    composed = MultiShapeAxis::compose(static_cast<uint64_t>(inner_first.front()->stride));
  }
  for (; next < inner_first.size(); ++next) {
    const StridedAxis& axis = *inner_first[next];
    const uint64_t inside = composed.volume();
    const auto m = static_cast<uint64_t>(axis.stride);
    MultiShapeAxis outer = VL_TRY(labelled_axis(axis, false));
    if (m < inside) {
      // The axis steps inside the layout it encloses: sliding windows over it.
      if (axis.size == 0) {
        return base::unexpected(base::Report(
            fmt::format("the empty axis {:?} overlaps the layout inside it in {}", base::dbg(axis), strided)));
      }
      const std::optional<uint64_t> reach = base::checked_mul(axis.size - 1, m);
      if (!reach || !base::checked_add(*reach, inside)) return base::unexpected(too_large(strided));
      composed = UnSlideAxis{UnSlideWindows{{std::move(outer), std::move(composed)}, {m, 1}}, {}};
    } else {
      if (!base::checked_mul(m, axis.size)) return base::unexpected(too_large(strided));
      composed.pad(0, m - inside);
      composed = MultiShapeAxis::pack_axes({std::move(outer), std::move(composed)});
    }
  }
  // The elements before the first one are leading padding.
  if (!base::checked_add(composed.volume(), offset)) return base::unexpected(too_large(strided));
  if (offset != 0) composed.pad_left(offset);
  std::vector<ClassEntry> entries;
  entries.push_back({AxisClass::InSlice, {std::move(composed)}});
  return from_class_axes(std::move(entries));
}

}  // namespace npu_ir_common
