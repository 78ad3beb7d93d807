/*
 * Reads, compares, prints and converts layouts whose axes carry explicit element strides, in a
 * static form and one with symbolic sizes and strides. A layout read from JSON arrives with an
 * unsigned offset and is turned into the signed working form, which the edits change in place.
 * Turning it back into unsigned index arithmetic stops on a negative value, so callers run
 * check_non_negative_strides before to_shape_with_stride. The symbolic form reaches the static
 * computations through to_static_axes, which fails at the first axis that is not constant.
 */
#include "npu-ir-common/shape/strided_shape.h"

#include <algorithm>
#include <functional>
#include <string>

#include <fmt/format.h>

#include "base/arith.h"
#include "base/debug.h"
#include "base/json_read.h"
#include "base/panic.h"
#include "npu-ir-common/shape/axis_list_rules.h"
#include "npu-ir-common/shape/layout_arith.h"
#include "npu-ir-common/sym/sym_simplify.h"

namespace npu_ir_common {

namespace {

// The stored forms, whose offsets are unsigned.
struct StoredStridedShape {
  std::vector<StridedAxis> axes;
  uint64_t offset = 0;
};
VL_RECORD(StoredStridedShape, "StridedShape", axes, offset)

struct StoredDynamicStridedShape {
  std::vector<DynamicStridedAxis> axes;
  uint64_t offset = 0;
};
VL_RECORD(StoredDynamicStridedShape, "DynamicStridedShape", axes, offset)

template <class Shape, class Stored>
base::Result<Shape, base::json::ReadError> read_with_signed_offset(const base::json::Value& value) {
  Stored stored = VL_TRY(base::json::read<Stored>(value));
  // The signed field cannot hold offsets of 2^63 and more, so they become an out-of-range error on
  // the field "offset" instead of wrapping to a negative offset.
  const std::optional<int64_t> offset = base::checked_cast<int64_t>(stored.offset);
  if (!offset) {
    namespace e = base::json::read_error;
    return base::unexpected(base::json::ReadError(e::FieldErrors{{e::FieldError{"offset", e::OutOfRange{}}}}));
  }
  return Shape{std::move(stored.axes), *offset};
}

// For values that must already be non-negative: a negative one stops the operation instead of
// returning an error the caller could handle.
uint64_t to_unsigned(int64_t value) {
  if (value < 0) base::panic_unwrap_err("TryFromIntError(())");
  return static_cast<uint64_t>(value);
}

}  // namespace

StridedShape StridedShape::from_signed(const SignedStridedShape& form) {
  // Called for its check alone: a negative base stops here, while the value itself is stored
  // signed below.
  to_unsigned(form.base);
  return StridedShape{form.axes, form.base};
}

base::Result<void, base::Report> StridedShape::check_non_negative_strides() const {
  for (const StridedAxis& axis : axes) {
    if (axis.stride < 0) return base::unexpected(base::Report("Negative strides are not supported."));
  }
  return {};
}

// Entry k of both lists describes axis k. Axes of sizes 2 and 3 with strides 6 and 2 at offset 5
// give shape [2, 3], stride [6, 2] and 5.
std::pair<ShapeWithStride, uint64_t> StridedShape::to_shape_with_stride() const {
  ShapeWithStride form;
  form.shape.reserve(axes.size());
  form.stride.reserve(axes.size());
  for (const StridedAxis& axis : axes) {
    form.shape.push_back(axis.size);
    form.stride.push_back(to_unsigned(axis.stride));
  }
  return {std::move(form), to_unsigned(offset)};
}

// With sizes 2 and 3, strides 6 and 2 and offset 5, the highest element lies at 5 + 1*6 + 2*2 =
// 15, so the volume is 16.
base::Result<uint64_t, base::Report> StridedShape::volume() const { return layout_volume(axes, offset); }

// The offset is not touched, and the new list is complete before it replaces the one being read.
void StridedShape::replace_axes(std::span<const uint64_t> positions) {
  axes = gather_by_permutation(std::span<const StridedAxis>(axes), positions);
}

StridedShape StridedShape::squeeze() const {
  StridedShape squeezed = *this;
  squeeze_axes(squeezed.axes);
  return squeezed;
}

// Compares the axes as sorted lists, so repeated axes must occur equally often on both sides.
// Sorting references leaves both shapes unchanged and copies no axis.
bool operator==(const StridedShape& a, const StridedShape& b) {
  if (a.offset != b.offset || a.axes.size() != b.axes.size()) return false;
  const auto sorted = [](const StridedShape& shape) {
    std::vector<std::reference_wrapper<const StridedAxis>> refs(shape.axes.begin(), shape.axes.end());
    std::stable_sort(refs.begin(), refs.end(), [](const StridedAxis& p, const StridedAxis& q) { return p < q; });
    return refs;
  };
  const auto x = sorted(a);
  const auto y = sorted(b);
  // Reads y up to the length of x, which is in bounds because differing axis counts returned
  // above.
  return std::equal(x.begin(), x.end(), y.begin(), [](const StridedAxis& p, const StridedAxis& q) { return p == q; });
}

fmt::appender format_display(fmt::appender out, const StridedShape& shape) {
  return fmt::format_to(out, "offset: {}, [{}]", shape.offset, fmt::join(shape.axes, ", "));
}

bool debug_fmt(base::DebugWriter& writer, const StridedShape& shape) { return writer.write(fmt::format("{}", shape)); }

base::Result<StridedShape, base::json::ReadError> read_json(const base::json::Value& value,
                                                            base::json::Tag<StridedShape>) {
  return read_with_signed_offset<StridedShape, StoredStridedShape>(value);
}

void squeeze_axes(std::vector<StridedAxis>& axes) {
  // Dropping a size-0 axis changes the element count: sizes [4, 0] hold nothing, but the remaining
  // [4] holds four elements. Where emptiness matters it has to be tested before this call.
  std::erase_if(axes, [](const StridedAxis& axis) { return axis.size < 2; });
}

// The comparison is signed, so negative strides end up last: 1, -2, 4 becomes 4, 1, -2. Reordering
// the axes also changes the row-major order of the elements.
void sort_axes_by_stride(std::vector<StridedAxis>& axes) {
  std::stable_sort(axes.begin(), axes.end(),
                   [](const StridedAxis& a, const StridedAxis& b) { return a.stride > b.stride; });
}

// Appends to `out` without clearing it; the surplus entries of the longer list are dropped
// silently.
void strided_axes_from_tagged(std::vector<TaggedAxis> tagged, std::vector<int64_t> strides,
                              std::vector<StridedAxis>& out) {
  const std::size_t count = std::min(tagged.size(), strides.size());
  for (std::size_t k = 0; k < count; ++k)
    out.push_back(StridedAxis{std::move(tagged[k].tag), tagged[k].size, strides[k]});
}

base::Result<std::vector<StridedAxis>, base::Report> DynamicStridedShape::to_static_axes() const {
  std::vector<StridedAxis> static_axes;
  static_axes.reserve(axes.size());
  for (const DynamicStridedAxis& axis : axes) static_axes.push_back(VL_TRY(axis.to_strided_axis()));
  return static_axes;
}

// Requires static axes: a symbolic one stops the operation here, so a caller that may hold one
// uses to_static_axes and handles its error.
base::Result<uint64_t, base::Report> DynamicStridedShape::volume() const {
  base::Result<std::vector<StridedAxis>, base::Report> static_axes = to_static_axes();
  if (!static_axes) base::panic("DynamicStridedShape::volume() is called with non-static axes");
  return layout_volume(*static_axes, offset);
}

// Compares each stride with the extent of the axis inside it. Sizes [2, 3, 4] need strides 4*3 =
// 12, 4*1 = 4 and 1*1 = 1. The outermost size plays no part, and a shape without axes at offset 0
// passes.
bool DynamicStridedShape::is_standard_layout() const {
  if (offset != 0) return false;
  // Stands in as the neighbour inside the last axis, so that the innermost stride is required to
  // be 1 by the same test as the others.
  const DynamicStridedAxis unit{NoneTag{}, SymExpr::constant(1), SymExpr::constant(1)};
  for (std::size_t k = 0; k < axes.size(); ++k) {
    const DynamicStridedAxis& inner = k + 1 < axes.size() ? axes[k + 1] : unit;
    const int64_t* constant = axes[k].stride.if_const();
    // An inner axis of size 0 would make a stride of 0 match the product below; this test refuses
    // it first.
    if (constant != nullptr && *constant <= 0) return false;
    // The product is simplified but the stored stride is not, so a stride written in another form
    // of the same value does not match.
    if (simplified(SymExpr::binary(SymExprOp::Mul, inner.size, inner.stride)) != axes[k].stride) return false;
  }
  return true;
}

void DynamicStridedShape::replace_axes(std::span<const uint64_t> positions) {
  axes = gather_by_permutation(std::span<const DynamicStridedAxis>(axes), positions);
}

fmt::appender format_display(fmt::appender out, const DynamicStridedShape& shape) {
  return fmt::format_to(out, "offset: {}, Dynamic[{}]", shape.offset, fmt::join(shape.axes, ", "));
}

bool debug_fmt(base::DebugWriter& writer, const DynamicStridedShape& shape) {
  return writer.write(fmt::format("{}", shape));
}

base::Result<DynamicStridedShape, base::json::ReadError> read_json(const base::json::Value& value,
                                                                   base::json::Tag<DynamicStridedShape>) {
  return read_with_signed_offset<DynamicStridedShape, StoredDynamicStridedShape>(value);
}

}  // namespace npu_ir_common
