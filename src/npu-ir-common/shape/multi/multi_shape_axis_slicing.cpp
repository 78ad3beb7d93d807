// Slicing and padding of multi-shape axes. A slice is a window on the flattened positions of
// an axis: a plain axis moves its offset and shrinks; a Pack takes the window from its padding
// first and carries the rest into its axes, innermost first, packing the axes the window cuts
// across into one PackAlias axis filed in the shape's packing table.
#include <algorithm>
#include <iterator>

#include "base/arith.h"
#include "base/debug.h"
#include "base/panic.h"
#include "npu-ir-common/internal/multi_axis_rewrites.h"
#include "npu-ir-common/shape/multi/multi_shape.h"
#include "npu-ir-common/sym/sym_simplify.h"

namespace npu_ir_common {

namespace {

base::Report past_64_bits(const MultiShapeAxis& axis, uint64_t offset, uint64_t size) {
  return base::Report(fmt::format("the slice ({}, {}) of {} exceeds 64 bits", offset, size, axis));
}

// expr + value, normalised; the value must fit the signed range.
std::optional<SymExpr> add_constant(SymExpr expr, int64_t sign, uint64_t value) {
  const std::optional<int64_t> signed_value = base::checked_cast<int64_t>(value);
  if (!signed_value) return std::nullopt;
  SymExpr sum = SymExpr::binary(SymExprOp::Add, std::move(expr), SymExpr::constant(sign * *signed_value));
  simplify(sum);
  return sum;
}

// The kept axes (innermost first) after the rest, outermost first.
std::vector<MultiShapeAxis> join_kept(std::vector<MultiShapeAxis> rest, std::vector<MultiShapeAxis> kept) {
  std::move(kept.rbegin(), kept.rend(), std::back_inserter(rest));
  return rest;
}

}  // namespace

namespace multi_axis {

base::Result<uint64_t, base::Report> product_of_volumes(std::span<const MultiShapeAxis> axes) {
  uint64_t product = 1;
  for (const MultiShapeAxis& axis : axes) {
    const std::optional<uint64_t> next = base::checked_mul(product, axis.volume());
    if (!next) return base::unexpected(base::Report(fmt::format("the volume of {} exceeds 64 bits", axes_text(axes))));
    product = *next;
  }
  return product;
}

base::Report packing_required() { return base::Report("packing.is_some() (false) != true (true)"); }

uint64_t trailing_padding_of(const MultiShapeAxis& axis) {
  const SubShape* sub = axis.if_sub_shape();
  return sub == nullptr ? 0 : sub->trailing_padding();
}

}  // namespace multi_axis

using multi_axis::packing_required;
using multi_axis::product_of_volumes;

base::Result<void, base::Report> MultiShapeAxis::slice(Packing* packing, uint64_t offset_diff, uint64_t size) {
  const uint64_t volume = this->volume();
  const std::optional<uint64_t> end = base::checked_add(offset_diff, size);
  const uint64_t right_offset_diff = end && *end < volume ? volume - *end : 0;
  const std::optional<uint64_t> cut = base::checked_add(offset_diff, right_offset_diff);
  if (!cut || volume <= *cut) {
    return base::unexpected(base::Report(fmt::format("valid_size({}) > offset_diff({}) + right_offset_diff({})", volume,
                                                     offset_diff, right_offset_diff)));
  }
  if (auto* plain = std::get_if<PlainAxis>(this)) {
    const std::optional<uint64_t> offset = base::checked_add(plain->axis.offset, offset_diff);
    if (!offset) return base::unexpected(past_64_bits(*this, offset_diff, size));
    plain->axis.offset = *offset;
    plain->axis.size -= *cut;
    return {};
  }
  if (auto* symbolic = std::get_if<SymbolicAxis>(this)) {
    std::optional<SymExpr> new_size = add_constant(symbolic->axis.size, -1, offset_diff);
    if (new_size) new_size = add_constant(std::move(*new_size), -1, right_offset_diff);
    std::optional<SymExpr> new_offset = add_constant(symbolic->axis.offset, 1, offset_diff);
    if (!new_size || !new_offset) return base::unexpected(past_64_bits(*this, offset_diff, size));
    symbolic->axis.size = std::move(*new_size);
    symbolic->axis.offset = std::move(*new_offset);
    return {};
  }
  if (SubShape* sub = if_sub_shape()) return sub->slice(packing, offset_diff, size);
  return base::unexpected(base::Report("do not slice unslide"));
}

base::Result<void, base::Report> SubShape::slice(Packing* packing, uint64_t left, uint64_t size) {
  const uint64_t whole = volume();
  const std::optional<uint64_t> end = base::checked_add(left, size);
  if (!end) return base::unexpected(base::Report(fmt::format("the slice ({}, {}) exceeds 64 bits", left, size)));
  const uint64_t over = *end > whole ? *end - whole : 0;
  const uint64_t right_cut = whole > *end ? whole - *end : 0;
  const uint64_t left_inner = left > lpad ? left - lpad : 0;
  const uint64_t right_inner = right_cut > rpad ? right_cut - rpad : 0;
  auto inner_volume = product_of_volumes(axes);
  if (!inner_volume) return base::unexpected(std::move(inner_volume).error());
  const std::optional<uint64_t> grown = base::checked_add(rpad, over);
  if (!grown) return base::unexpected(base::Report(fmt::format("the slice ({}, {}) exceeds 64 bits", left, size)));
  // A window that starts past the packed axes leaves nothing of them.
  if (left_inner > *inner_volume || right_inner > *inner_volume - left_inner) {
    return base::unexpected(base::Report(fmt::format("valid_size({}) > offset_diff({}) + right_offset_diff({})",
                                                     *inner_volume, left_inner, right_inner)));
  }
  lpad = lpad > left ? lpad - left : 0;
  rpad = *grown > right_cut ? *grown - right_cut : 0;
  auto sliced = slice_axes(std::move(axes), {}, packing, left_inner, *inner_volume - left_inner - right_inner);
  axes.clear();
  if (!sliced) return base::unexpected(std::move(sliced).error());
  axes = std::move(*sliced);
  return {};
}

base::Result<std::vector<MultiShapeAxis>, base::Report> slice_axes(std::vector<MultiShapeAxis> axes,
                                                                   std::vector<MultiShapeAxis> kept, Packing* packing,
                                                                   uint64_t offset, uint64_t size) {
  while (true) {
    auto total = product_of_volumes(axes);
    if (!total) return base::unexpected(std::move(total).error());
    if (offset == 0 && size == *total) return join_kept(std::move(axes), std::move(kept));
    if (axes.empty()) return base::unexpected(base::Report("noop_slice (false) != true (true)"));
    MultiShapeAxis innermost = std::move(axes.back());
    axes.pop_back();
    const uint64_t volume = innermost.volume();
    if (volume == 0) return base::unexpected(base::Report(fmt::format("the axis {} has no positions", innermost)));
    if (offset % volume == 0 && size % volume == 0) {
      kept.push_back(std::move(innermost));
      offset /= volume;
      size /= volume;
      continue;
    }
    if (axes.empty()) {
      auto sliced = innermost.slice(packing, offset, size);
      if (!sliced) return base::unexpected(std::move(sliced).error());
      kept.push_back(std::move(innermost));
      return join_kept({}, std::move(kept));
    }
    axes.push_back(std::move(innermost));
    if (offset <= 1 && size >= *total) return join_kept(std::move(axes), std::move(kept));
    if (packing == nullptr) return base::unexpected(packing_required());
    MultiShapeAxis pack = MultiShapeAxis::pack_axes(std::move(axes));
    const uint64_t pack_volume = pack.volume();
    auto tag = MultiShape::register_packing(*packing, std::move(pack));
    if (!tag) return base::unexpected(std::move(tag).error());
    MultiShapeAxis group = MultiShapeAxis::from_packed_tag(std::move(*tag), 1, 0, pack_volume);
    auto sliced = group.slice(packing, offset, size);
    if (!sliced) return base::unexpected(std::move(sliced).error());
    kept.push_back(std::move(group));
    return join_kept({}, std::move(kept));
  }
}

void MultiShapeAxis::pad(uint64_t lpad, uint64_t rpad) {
  if (lpad == 0 && rpad == 0) return;
  if (!is_pack()) *this = pack_axes({*this});
  SubShape& sub = *if_sub_shape();
  sub.lpad = base::strict_add(sub.lpad, lpad);
  sub.rpad = base::strict_add(sub.rpad, rpad);
}

void MultiShapeAxis::pad_left(uint64_t n) {
  if (!is_pack()) *this = pack_axes({*this});
  SubShape& sub = *if_sub_shape();
  sub.lpad = base::strict_add(sub.lpad, n);
  flatten();
}

void MultiShapeAxis::align_volume(uint64_t alignment) {
  if (alignment == 0) base::panic("assertion failed: alignment != 0");
  const uint64_t volume = this->volume();
  const uint64_t aligned = base::strict_mul(base::div_ceil(volume, alignment), alignment);
  if (SubShape* sub = if_sub_shape()) {
    sub->rpad = base::strict_add(sub->rpad, aligned - volume);
    return;
  }
  if (volume == aligned) return;
  MultiShapeAxis pack = pack_axes({*this});
  pack.slice(nullptr, 0, aligned).value();
  pack.flatten();
  *this = std::move(pack);
}

void MultiShapeAxis::flatten() {
  SubShape* sub = if_sub_shape();
  if (sub == nullptr || sub->axes.size() != 1) return;
  if (!aliases().empty() && !sub->axes.front().aliases().empty()) return;
  MultiShapeAxis inner = std::move(sub->axes.front());
  inner.flatten();
  inner.pad(sub->lpad, sub->rpad);
  AliasList& inner_aliases = inner.aliases();
  std::move(aliases().begin(), aliases().end(), std::back_inserter(inner_aliases));
  inner.sort_aliases();
  *this = std::move(inner);
}

MultiShapeAxis MultiShapeAxis::compose(uint64_t n) {
  MultiShapeAxis unit = slice_and_stride({}, nullptr, 1, 0, 1);
  return slice_and_stride({std::move(unit)}, nullptr, 1, 0, n);
}

MultiShapeAxis MultiShapeAxis::slice_and_stride(std::vector<MultiShapeAxis> axes, Packing* packing, uint64_t step,
                                                uint64_t start, uint64_t size) {
  MultiShapeAxis pack = pack_axes(std::move(axes));
  pack.slice(packing, base::strict_mul(step, start), base::strict_mul(step, size)).value();
  pack.stride(packing, step).value();
  pack.flatten();
  return pack;
}

}  // namespace npu_ir_common
