// Offsets, index arithmetic and density queries of StridedAxes.
#include <cstdlib>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "base/arith.h"
#include "base/panic.h"
#include "npu-ir-common/shape/strided_axes.h"

namespace npu_ir_common {

namespace {

// The lookup walk owns its table, which the axis stages read.
class LookupOffsets final : public vod_izodo::OffsetIterator {
 public:
  // Seeds the walk with the base and wraps it in one stage per axis, outermost first, so its
  // offsets are absolute. The stages take table_, because the parameter table has already been
  // moved from.
  LookupOffsets(const StridedAxes& layout, std::size_t looked_up, std::vector<uint16_t> table)
      : table_(std::move(table)) {
    walk_ = vod_izodo::single_offset(layout.base);
    for (std::size_t k = 0; k < layout.axes.size(); ++k) {
      const StridedAxis& axis = layout.axes[k];
      vod_izodo::AxisOffsetRule rule{.table = table_, .step = axis.stride, .use_table = k == looked_up};
      walk_ = vod_izodo::axis_offset_adapter(std::move(walk_), 0, axis.size, rule);
    }
  }
  std::optional<ptrdiff_t> next() override { return walk_->next(); }
  vod_izodo::SizeHint size_hint() const override { return walk_->size_hint(); }

 private:
  // Declared before walk_ so that it is destroyed after the walk whose stages read it.
  std::vector<uint16_t> table_;
  vod_izodo::BoxedOffsets walk_;
};

uint64_t magnitude(int64_t value) {
  // Negating in unsigned arithmetic keeps the smallest int64_t defined: its magnitude is 2^63.
  return value < 0 ? uint64_t{0} - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
}

// Each stride is at least the span of the axis inside it, in magnitude.
bool is_standard_layout(std::span<const StridedAxis> axes) {
  for (std::size_t k = 0; k + 1 < axes.size(); ++k) {
    // The 128-bit product of two 64-bit factors cannot wrap, so a huge inner axis is not mistaken
    // for a small one. Only neighbouring axes are compared.
    const unsigned __int128 inner = static_cast<unsigned __int128>(magnitude(axes[k + 1].stride)) * axes[k + 1].size;
    if (magnitude(axes[k].stride) < inner) return false;
  }
  return true;
}

}  // namespace

std::pair<vod_izodo::BoxedOffsets, int64_t> StridedAxes::offsets() const {
  std::vector<size_t> sizes;
  std::vector<ptrdiff_t> strides;
  for (const StridedAxis& axis : axes) {
    sizes.push_back(axis.size);
    strides.push_back(axis.stride);
  }
  return {vod_izodo::boxed_indexer(sizes, strides), base};
}

vod_izodo::BoxedOffsets StridedAxes::offsets_with_lookup(const AxisSelector& position,
                                                         std::vector<uint16_t> table) const {
  const std::optional<std::size_t> looked_up = position.position_in(std::span<const StridedAxis>(axes));
  if (!looked_up) base::panic_unwrap_none();
  return std::make_unique<LookupOffsets>(*this, *looked_up, std::move(table));
}

int64_t StridedAxes::offset_of(std::span<const uint64_t> indices) const {
  if (indices.size() != axes.size()) {
    base::panic_assert_eq_failed(std::to_string(indices.size()), std::to_string(axes.size()));
  }
  int64_t offset = base;
  for (std::size_t k = 0; k < axes.size(); ++k) {
    // An axis of size 0 rejects every index here, so an empty layout has no valid offset.
    if (indices[k] >= axes[k].size) base::panic_assertion_failed("i < axis.size");
    offset = base::wrapping_add(offset, base::wrapping_mul(static_cast<int64_t>(indices[k]), axes[k].stride));
  }
  return offset;
}

base::Result<std::vector<uint64_t>, base::Report> StridedAxes::unravel(uint64_t position) const {
  VL_ENSURE(is_standard_layout(axes), "self.is_standard_layout()");
  // Peels off one index per axis, outermost first. With base 2, sizes 2, 3 and strides 4, 1,
  // position 8 leaves 6: 6 / 4 gives index 1 and rest 2, then 2 / 1 gives index 2 and rest 0.
  int64_t rest = base::wrapping_sub(static_cast<int64_t>(position), base);
  std::vector<uint64_t> indices;
  for (const StridedAxis& axis : axes) {
    // The checked division comes before the remainder below, which is undefined for a zero stride
    // and for the smallest int64_t over -1.
    const std::optional<int64_t> index = base::checked_div(rest, axis.stride);
    if (!index || *index < 0) {
      const std::string_view reason = axis.stride == 0 ? "its stride is 0" : "no position of it reaches the element";
      return base::unexpected(
          base::Report(fmt::format("cannot unravel position {} in {} at axis {}: {}", position, *this, axis, reason)));
    }
    indices.push_back(static_cast<uint64_t>(*index));
    rest %= axis.stride;
  }
  // Catches positions in the gaps between elements, and those slightly below the base: a rest of
  // -1 over stride 4 divides to index 0 and stays -1.
  if (rest != 0) {
    return base::unexpected(
        base::Report(fmt::format("position: {}, self: {}: pos ({}) != 0 ({})", position, *this, rest, 0)));
  }
  return indices;
}

base::Result<uint64_t, base::Report> StridedAxes::span() const {
  // All strides are checked before the empty case returns, so a negative stride panics even in an
  // empty layout. The empty return must precede the sum, where size - 1 would wrap for size 0.
  // Sizes 2, 3 with strides 4, 1 give 1 + 4 + 2 = 7.
  uint64_t span = 1;
  bool empty = false;
  for (const StridedAxis& axis : axes) {
    if (axis.stride < 0) base::panic("stride shouldn't be negative");
    empty = empty || axis.size == 0;
  }
  if (empty) return uint64_t{0};
  for (const StridedAxis& axis : axes) {
    const std::optional<uint64_t> reach = base::checked_mul(axis.size - 1, static_cast<uint64_t>(axis.stride));
    const std::optional<uint64_t> next = reach ? base::checked_add(span, *reach) : std::nullopt;
    if (!next) return base::unexpected(base::Report(fmt::format("the span of {} overflows", *this)));
    span = *next;
  }
  return span;
}

bool StridedAxes::is_nested_dense() const {
  std::size_t first = 0;
  while (first < axes.size() && axes[first].size == 1) ++first;
  // The innermost stride itself is not constrained: sizes 2, 3 with strides 6, 2 pass, since 3 * 2
  // = 6. Axes of size 1 after the leading ones are still compared.
  for (std::size_t k = first; k + 1 < axes.size(); ++k) {
    const StridedAxis& inner = axes[k + 1];
    if (axes[k].stride != base::wrapping_mul(static_cast<int64_t>(inner.size), inner.stride)) return false;
  }
  return true;
}

std::size_t StridedAxes::contiguous_suffix_start() const {
  // Grows the run outwards from stride 1. For sizes 4, 2, 8 with strides 32, 8, 1, the axis of 8
  // sets expected to 8 and the axis of 2 sets it to 16; stride 32 ends the run, so the result is
  // 1. An innermost stride other than 1 gives the rank.
  int64_t expected = 1;
  std::size_t start = axes.size();
  while (start > 0 && axes[start - 1].stride == expected) {
    --start;
    expected = base::wrapping_mul(static_cast<int64_t>(axes[start].size), axes[start].stride);
  }
  return start;
}

std::size_t StridedAxes::sparse_prefix_len() const {
  for (std::size_t k = axes.size(); k > 0; --k) {
    if (std::holds_alternative<SparseLabelStrideTag>(axes[k - 1].tag)) return k;
  }
  return 0;
}

}  // namespace npu_ir_common
