// Striding of multi-shape axes without copying data: a plain axis takes the factor it shares
// with the step into its tag stride, a Pack drops the innermost axes the step divides, and
// whatever is left becomes a PackAlias axis over a group filed in the packing table. The
// positions stepped over come back as axes, outermost first.
#include <algorithm>
#include <numeric>

#include "base/arith.h"
#include "base/panic.h"
#include "npu-ir-common/internal/multi_axis_rewrites.h"
#include "npu-ir-common/shape/multi/multi_shape.h"

namespace npu_ir_common {

namespace {

using Removed = std::vector<MultiShapeAxis>;

uint64_t& tag_stride(AxisTag& tag) {
  if (auto* t = std::get_if<LabelStrideTag>(&tag)) return t->stride;
  if (auto* t = std::get_if<SparseLabelStrideTag>(&tag)) return t->inner->stride;
  base::panic_unwrap_none();
}

base::Report no_positions(const MultiShapeAxis& axis, uint64_t step) {
  return base::Report(fmt::format("cannot stride {} by {}: the divisor is 0", axis, step));
}

// The group filed for `axis` becomes a PackAlias axis stepping by `step`; gives the axis of the
// positions stepped over.
base::Result<MultiShapeAxis, base::Report> stride_as_group(MultiShapeAxis& axis, Packing* packing, uint64_t step) {
  const uint64_t count = base::div_ceil(axis.volume(), step);
  if (packing == nullptr) return base::unexpected(multi_axis::packing_required());
  auto tag = MultiShape::register_packing(*packing, axis);
  if (!tag) return base::unexpected(std::move(tag).error());
  if (!base::checked_mul(tag->integer_stride().value_or(1), step)) {
    return base::unexpected(base::Report(fmt::format("the stride of {} by {} exceeds 64 bits", axis, step)));
  }
  axis = MultiShapeAxis::from_packed_tag(*tag, step, 0, count);
  return MultiShapeAxis::from_packed_tag(std::move(*tag), 1, 0, step);
}

}  // namespace

base::Result<std::vector<MultiShapeAxis>, base::Report> MultiShapeAxis::stride(Packing* packing, uint64_t step) {
  if (step == 1) return Removed{};
  if (is_unslide()) return base::unexpected(base::Report("cannot stride UnSlide"));
  if (std::holds_alternative<SymbolicAxis>(*this)) {
    base::panic("not implemented: stride SymAxis doesnt implemented yet");
  }
  AxisTag tag = this->tag();
  const uint64_t common = std::gcd(size(), std::gcd(offset(), std::gcd(leading_padding(), step)));
  Removed removed;
  uint64_t remaining = step;
  if (auto* plain = std::get_if<PlainAxis>(this)) {
    if (common == 0) return base::unexpected(no_positions(*this, step));
    uint64_t& stride = tag_stride(plain->axis.tag);
    const std::optional<uint64_t> widened = base::checked_mul(stride, common);
    if (!widened) {
      return base::unexpected(base::Report(fmt::format("the stride of {} by {} exceeds 64 bits", *this, step)));
    }
    removed.push_back(PlainAxis{plain->kind, OffsetAxis{AxisTag::label_stride(tag.label(), stride), 0, common}, {}});
    stride = *widened;
    plain->axis.offset /= common;
    plain->axis.size = base::div_ceil(plain->axis.size, common);
    remaining = step / common;
    if (remaining <= 1) return removed;
  } else if (common == step) {
    if (step == 0) return base::unexpected(no_positions(*this, step));
    SubShape& sub = *if_sub_shape();
    if (sub.lpad % step != 0) base::panic(fmt::format("the left padding {} is not a multiple of {}", sub.lpad, step));
    sub.rpad /= step;
    sub.lpad /= step;
    auto inner = stride_axes(sub.axes, packing, step);
    if (!inner) return base::unexpected(std::move(inner).error());
    if (sub.axes.empty()) *this = compose(volume());
    return inner;
  } else if (step == 0) {
    return Removed{};
  }
  auto stepped_over = stride_as_group(*this, packing, remaining);
  if (!stepped_over) return base::unexpected(std::move(stepped_over).error());
  removed.insert(removed.begin(), std::move(*stepped_over));
  return removed;
}

base::Result<std::vector<MultiShapeAxis>, base::Report> stride_axes(std::vector<MultiShapeAxis>& axes, Packing* packing,
                                                                    uint64_t step) {
  if (step == 1) return Removed{};
  if (step == 0) return base::unexpected(base::Report("cannot stride axes by 0"));
  if (!axes.empty()) {
    const uint64_t innermost = axes.back().volume();
    if (innermost >= 2 && step % innermost == 0) {
      MultiShapeAxis peeled = std::move(axes.back());
      axes.pop_back();
      auto removed = stride_axes(axes, packing, step / innermost);
      if (!removed) return base::unexpected(std::move(removed).error());
      removed->push_back(std::move(peeled));
      return removed;
    }
  }
  std::vector<MultiShapeAxis> group;
  uint64_t product = 1;
  while (!axes.empty() && product % step != 0) {
    const std::optional<uint64_t> next = base::checked_mul(product, axes.back().volume());
    if (!next) return base::unexpected(base::Report(fmt::format("the volume of {} exceeds 64 bits", axes_text(axes))));
    product = *next;
    group.push_back(std::move(axes.back()));
    axes.pop_back();
  }
  if (group.empty()) return Removed{};
  std::reverse(group.begin(), group.end());
  MultiShapeAxis strided;
  if (group.size() == 1) {
    strided = std::move(group.front());
  } else {
    if (packing == nullptr) return base::unexpected(multi_axis::packing_required());
    auto tag = MultiShape::register_packing(*packing, MultiShapeAxis::pack_axes(std::move(group)));
    if (!tag) return base::unexpected(std::move(tag).error());
    strided = MultiShapeAxis::from_packed_tag(std::move(*tag), 1, 0, product);
  }
  auto removed = strided.stride(packing, step);
  if (!removed) return base::unexpected(std::move(removed).error());
  axes.push_back(std::move(strided));
  return removed;
}

}  // namespace npu_ir_common
