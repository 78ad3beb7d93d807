/*
 * Builds, splits, converts and compares axes, each a tag paired with a size. The split methods
 * turn the axis they are called on into its inner part and return the outer part, so a caller
 * needs both to describe the whole. Going to a symbolic size is direct, while the way back can
 * fail on the size or on a symbolic stride.
 */
#include "npu-ir-common/axis/tagged_axis.h"

#include "base/arith.h"
#include "npu-ir-common/axis/align.h"
#include "npu-ir-common/axis/axis_tag_edit.h"
#include "npu-ir-common/axis/axis_tag_match.h"

namespace npu_ir_common {

TaggedAxis TaggedAxis::with_label_stride(std::string_view label, uint64_t tag_stride, uint64_t size) {
  if (!base::checked_cast<int64_t>(tag_stride)) base::panic_unwrap_err("TryFromIntError(())");
  return {AxisTag::label_stride(AxisTagLabel::owned(std::string(label)), tag_stride), size};
}

std::optional<TaggedAxis> TaggedAxis::split_inner(uint64_t factor) {
  // A size of 12 split by 4 returns an outer size of 3 and leaves 4 here; split by 5 it returns
  // nothing and this axis stays unchanged.
  if (!is_multiple(size, factor)) return std::nullopt;
  auto [outer, inner] = split_outer_inner(tag, factor);
  // Uses the old size, so it must come before the assignment that replaces it with the factor.
  TaggedAxis outer_axis{std::move(outer), size / factor};
  *this = {std::move(inner), factor};
  return outer_axis;
}

TaggedAxis TaggedAxis::split_inner_ceil(uint64_t factor) {
  // A size of 10 split by 4 gives 3 outer by 4 inner, covering 12.
  const uint64_t outer_size = div_ceil(size, factor);
  auto [outer, inner] = split_outer_inner(tag, factor);
  *this = {std::move(inner), factor};
  return {std::move(outer), outer_size};
}

DynamicTaggedAxis TaggedAxis::to_dynamic() const { return {tag, SymExpr::from_size(size)}; }

base::Result<TaggedAxis, base::Report> DynamicTaggedAxis::to_tagged_axis() const {
  const uint64_t constant = VL_TRY(size.to_constant());
  if (const auto* symbolic = std::get_if<LabelSymbolicStrideTag>(&tag)) {
    const uint64_t stride = VL_TRY(symbolic->inner.stride.to_constant());
    return TaggedAxis{AxisTag::label_stride(symbolic->inner.label, stride), constant};
  }
  return TaggedAxis{tag, constant};
}

bool continues_axis(const AxisTag& tag, const TaggedAxis& axis) { return continues_axis(tag, axis.tag, axis.size); }

namespace {

// Walks the axes of a sequence of lists, skipping empty lists.
class AxisWalk {
 public:
  explicit AxisWalk(std::span<const std::span<const TaggedAxis>> lists) : lists_(lists) { skip_empty(); }

  const TaggedAxis* next() {
    if (list_ == lists_.size()) return nullptr;
    const TaggedAxis* axis = &lists_[list_][position_++];
    // Moving on at once keeps the position on a real axis or at the end, so the next call can
    // index without checking for an empty list.
    if (position_ == lists_[list_].size()) {
      ++list_;
      position_ = 0;
      skip_empty();
    }
    return axis;
  }

 private:
  void skip_empty() {
    while (list_ < lists_.size() && lists_[list_].empty()) ++list_;
  }

  std::span<const std::span<const TaggedAxis>> lists_;
  std::size_t list_ = 0;
  std::size_t position_ = 0;
};

}  // namespace

bool axis_sequences_equal(std::span<const std::span<const TaggedAxis>> a,
                          std::span<const std::span<const TaggedAxis>> b) {
  AxisWalk x(a);
  AxisWalk y(b);
  while (true) {
    const TaggedAxis* p = x.next();
    const TaggedAxis* q = y.next();
    // Equal only if both walks end together; a lone null means one sequence is longer.
    if (p == nullptr || q == nullptr) return p == q;
    if (!(*p == *q)) return false;
  }
}

}  // namespace npu_ir_common
