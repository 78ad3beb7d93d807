// Splitting and dividing the axes of a tagged shape.
#include <algorithm>
#include <iterator>

#include <fmt/format.h>

#include "base/panic.h"
#include "npu-ir-common/axis/axis_tag_edit.h"
#include "npu-ir-common/shape/tagged_shape.h"
#include "npu-ir-common/sym/sym_division.h"

namespace npu_ir_common {

// The axis at `position` becomes two neighbours, outer part first: size 12 at position 1 with an
// inner_size of 4 gives size 3 at position 1 and size 4 at position 2. Both error returns come
// before the first write, so a refused split leaves the shape as it was.
base::Result<void, base::Report> TaggedShape::split(std::size_t position, uint64_t inner_size) {
  const auto invalid = [&] {
    return base::unexpected(base::Report(
        fmt::format("split (axis_index: {}, inner_size: {}) is not valid on shape({})", position, inner_size, *this)));
  };
  if (position >= inner.size()) return invalid();
  if (inner_size == 0) base::panic_divide_by_zero();
  TaggedAxis& axis = inner[position];
  if (axis.size % inner_size != 0) return invalid();
  auto [outer_tag, inner_tag] = split_outer_inner(axis.tag, inner_size);
  const uint64_t outer_size = axis.size / inner_size;
  // The inner part is written before the insertion, which may reallocate the list and leave `axis`
  // dangling; the old tag and size have been read by now.
  axis = TaggedAxis{std::move(inner_tag), inner_size};
  inner.insert(inner.begin() + static_cast<std::ptrdiff_t>(position), TaggedAxis{std::move(outer_tag), outer_size});
  return {};
}

// Panics on a missing tag, where try_div_ceil_axis returns an error. If several axes carry the
// tag, the first alone changes.
void TaggedShape::div_ceil_axis(const AxisTag& tag, uint64_t divisor) {
  const auto axis = std::find_if(inner.begin(), inner.end(), [&](const TaggedAxis& a) { return a.tag == tag; });
  if (axis == inner.end()) base::panic_unwrap_none();
  if (divisor == 0) base::panic_divide_by_zero();
  // Rounds up without forming size + divisor - 1, which could overflow: 7 by 2 gives 3 + 1 = 4.
  axis->size = axis->size / divisor + (axis->size % divisor != 0 ? 1 : 0);
}

namespace {

// The first axis tagged `tag`, or the error that names the shape.
template <class AxisList>
auto find_axis(AxisList& shape, const AxisTag& tag) -> base::Result<decltype(&shape.inner.front()), base::Report> {
  const auto axis = std::find_if(shape.inner.begin(), shape.inner.end(), [&](const auto& a) { return a.tag == tag; });
  if (axis == shape.inner.end())
    return base::unexpected(base::Report(fmt::format("tag({}) not found in {}", tag, shape)));
  // Points into shape.inner, so it must not be used after that list is resized.
  return &*axis;
}

template <class AxisList>
base::Report divided_by_zero(const AxisList& shape, const AxisTag& tag) {
  return base::Report(fmt::format("axis {} of {} divided by 0", tag, shape));
}

}  // namespace

base::Result<void, base::Report> TaggedShape::try_div_ceil_axis(const AxisTag& tag, uint64_t divisor) {
  TaggedAxis* axis = VL_TRY(find_axis(*this, tag));
  if (divisor == 0) return base::unexpected(divided_by_zero(*this, tag));
  axis->size = axis->size / divisor + (axis->size % divisor != 0 ? 1 : 0);
  return {};
}

base::Result<void, base::Report> DynamicTaggedShape::div_axis_ceil(const AxisTag& tag, SymExpr divisor) {
  DynamicTaggedAxis* axis = VL_TRY(find_axis(*this, tag));
  // Catches a divisor that is the constant 0; a symbolic one goes to div_ceil, which gives the
  // plain quotient when no remainder is left and a DivCeil expression otherwise.
  if (divisor.is_const(0)) return base::unexpected(divided_by_zero(*this, tag));
  axis->size = div_ceil(axis->size, divisor);
  return {};
}

}  // namespace npu_ir_common
