#include "npu-ir-common/shape/axis_list_rules.h"

#include <algorithm>
#include <limits>
#include <string>

#include <fmt/format.h>

#include "base/arith.h"
#include "npu-ir-common/axis/axis_orderings.h"
#include "npu-ir-common/axis/axis_tag_edit.h"
#include "npu-ir-common/axis/axis_tag_label.h"
#include "npu-ir-common/axis/axis_tag_match.h"
#include "npu-ir-common/axis/label_text.h"
#include "npu-ir-common/shape/tagged_shape.h"

namespace npu_ir_common {

namespace {

template <class F>
void for_each_axis(StridedParts parts, F&& f) {
  for (const std::span<const StridedAxis> part : parts) {
    for (const StridedAxis& axis : part) f(axis);
  }
}

// A label of a split half: at least two bytes, ending with "/i" or "/o".
bool is_split_half(const AxisTag& tag) {
  if (tag.is_none()) return true;
  const AxisTagLabel* label = tag.find_label();
  if (label == nullptr) return false;
  const std::string_view text = label->text();
  return text.size() >= 2 && (text.ends_with("/i") || text.ends_with("/o"));
}

}  // namespace

std::vector<const StridedAxis*> axes_with_same_label(std::span<const StridedAxis> axes, const AxisTag& reference,
                                                     std::optional<uint64_t> bound) {
  std::vector<const StridedAxis*> selected;
  for (const StridedAxis& axis : axes) {
    if (has_same_label(axis.tag, reference) && axis.size > 1 &&
        (!bound || axis.tag.integer_stride().value_or(1) < *bound)) {
      selected.push_back(&axis);
    }
  }
  return selected;
}

std::vector<const StridedAxis*> axes_with_nonzero_stride(std::span<const StridedAxis> axes) {
  std::vector<const StridedAxis*> selected;
  for (const StridedAxis& axis : axes) {
    if (axis.stride != 0) selected.push_back(&axis);
  }
  return selected;
}

std::vector<const StridedAxis*> non_unit_axes(std::span<const StridedAxis> axes) {
  std::vector<const StridedAxis*> selected;
  for (const StridedAxis& axis : axes) {
    if (axis.size != 1) selected.push_back(&axis);
  }
  return selected;
}

base::Result<std::pair<std::vector<StridedAxis>, std::vector<StridedAxis>>, base::Report> partition_by_stride_multiple(
    std::span<const StridedAxis> axes, int64_t m) {
  std::pair<std::vector<StridedAxis>, std::vector<StridedAxis>> parts;
  if (axes.empty()) return parts;
  if (m == 0) {
    return base::unexpected(
        base::Report(fmt::format("the strides of [{}] cannot be sorted by multiples of 0", fmt::join(axes, ", "))));
  }
  for (const StridedAxis& axis : axes) {
    // Every stride is a multiple of -1 (and MIN % -1 would overflow).
    const bool divisible = m == -1 || axis.stride % m == 0;
    (divisible ? parts.first : parts.second).push_back(axis);
  }
  return parts;
}

std::vector<uint64_t> axis_map_positions(const std::map<uint8_t, uint64_t>& table, std::span<const uint8_t> letters) {
  std::vector<uint64_t> positions;
  positions.reserve(letters.size());
  for (const uint8_t letter : letters) {
    const auto found = table.find(letter);
    if (found == table.end()) base::panic_no_entry_for_key();
    positions.push_back(found->second);
  }
  return positions;
}

std::vector<const StridedAxis*> axes_of_base_label(StridedParts parts, std::string_view text) {
  std::vector<const StridedAxis*> selected;
  for_each_axis(parts, [&](const StridedAxis& axis) {
    const AxisTagLabel* label = axis.tag.find_label();
    if (label != nullptr && base_label(label->text()) == text) selected.push_back(&axis);
  });
  return selected;
}

std::vector<TaggedAxis> tagged_axes_of_parts(StridedParts parts) {
  std::vector<TaggedAxis> tagged;
  for_each_axis(parts, [&](const StridedAxis& axis) {
    if (!axis.tag.is_broadcast() && !axis.tag.is_dummy()) tagged.push_back(TaggedAxis{axis.tag, axis.size});
  });
  return tagged;
}

std::vector<TaggedAxis> tagged_axes_of_strided(std::span<const StridedAxis> axes) {
  std::vector<TaggedAxis> tagged;
  tagged.reserve(axes.size());
  for (const StridedAxis& axis : axes) tagged.push_back(TaggedAxis{axis.tag, axis.size});
  return tagged;
}

std::vector<TaggedAxis> label_stride_axes(const AxisTagLabel& label, std::span<const int64_t> strides,
                                          std::span<const uint64_t> sizes) {
  if (strides.size() != sizes.size()) {
    base::panic_assert_eq_failed(std::to_string(strides.size()), std::to_string(sizes.size()));
  }
  std::vector<TaggedAxis> axes;
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    if (strides[i] < 0) base::panic_unwrap_err("TryFromIntError(())");
    axes.push_back(TaggedAxis{AxisTag::label_stride(label, static_cast<uint64_t>(strides[i])), sizes[i]});
  }
  return axes;
}

std::vector<uint64_t> indices_first(std::span<const uint64_t> listed, uint64_t n) {
  std::vector<uint64_t> order(listed.begin(), listed.end());
  for (uint64_t index = 0; index < n; ++index) {
    if (std::find(listed.begin(), listed.end(), index) == listed.end()) order.push_back(index);
  }
  return order;
}

std::vector<TaggedAxis> labelled_axes_of_kind_map(const LabelSizeMap& map) {
  std::vector<TaggedAxis> axes;
  for (const auto& [label, size] : map)
    axes.push_back(TaggedAxis{LabelTag{AxisTagLabel::shared(short_text(label))}, size});
  return axes;
}

base::Result<std::vector<TaggedAxis>, base::Report> position_labelled_axes(std::span<const SymExpr> sizes,
                                                                           uint64_t first) {
  std::vector<TaggedAxis> axes;
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    const uint64_t size = VL_TRY(sizes[i].to_constant());
    axes.push_back(TaggedAxis{AxisTag::label_stride(axis_position_label(first + i), 1), size});
  }
  return axes;
}

std::vector<StridedAxis> untagged_strided_axes(std::span<const uint64_t> sizes, std::span<const int64_t> strides) {
  std::vector<StridedAxis> axes;
  for (std::size_t k = 0; k < std::min(sizes.size(), strides.size()); ++k) {
    axes.push_back(StridedAxis{NoneTag{}, sizes[k], strides[k]});
  }
  return axes;
}

std::vector<StridedAxis> matching_axes_innermost_first(const TaggedAxis& target, StridedParts parts) {
  std::vector<StridedAxis> matching;
  for (auto part = parts.rbegin(); part != parts.rend(); ++part) {
    for (auto axis = part->rbegin(); axis != part->rend(); ++axis) {
      if (label_is_prefix_of(target.tag, axis->tag)) matching.push_back(*axis);
    }
  }
  return matching;
}

std::vector<uint64_t> nonnegative_strides_of_parts(StridedParts parts) {
  std::vector<uint64_t> strides;
  for_each_axis(parts, [&](const StridedAxis& axis) {
    if (axis.stride < 0) base::panic(fmt::format("Only supports stride >= 0, but got {}", axis.stride));
    strides.push_back(static_cast<uint64_t>(axis.stride));
  });
  return strides;
}

std::vector<uint64_t> unsigned_strides_of_parts(StridedParts parts) {
  std::vector<uint64_t> strides;
  for_each_axis(parts, [&](const StridedAxis& axis) {
    if (axis.stride < 0) base::panic_unwrap_err("TryFromIntError(())");
    strides.push_back(static_cast<uint64_t>(axis.stride));
  });
  return strides;
}

std::vector<uint64_t> row_major_strides_innermost_first(std::span<const uint64_t> sizes) {
  std::vector<uint64_t> strides{1};
  for (std::size_t i = sizes.size(); i > 1; --i) strides.push_back(base::wrapping_mul(strides.back(), sizes[i - 1]));
  return strides;
}

std::vector<uint64_t> row_major_strides_innermost_first(std::span<const TaggedAxis> axes) {
  std::vector<uint64_t> sizes;
  for (const TaggedAxis& axis : axes) sizes.push_back(axis.size);
  return row_major_strides_innermost_first(sizes);
}

std::vector<uint64_t> row_major_strides(std::span<const uint64_t> sizes) {
  if (sizes.empty()) return {};
  std::vector<uint64_t> strides = row_major_strides_innermost_first(sizes);
  std::reverse(strides.begin(), strides.end());
  return strides;
}

std::vector<uint64_t> sizes_of_strided_parts(StridedParts parts) {
  std::vector<uint64_t> sizes;
  for_each_axis(parts, [&](const StridedAxis& axis) { sizes.push_back(axis.size); });
  return sizes;
}

base::Result<std::vector<uint64_t>, base::Report> aligned_sizes_of_buffer_parts(TaggedParts parts,
                                                                                uint64_t tail_alignment) {
  std::vector<uint64_t> sizes;
  for (const std::span<const TaggedAxis> part : parts) {
    for (const TaggedAxis& axis : part) sizes.push_back(axis.size);
  }
  if (sizes.empty() || tail_alignment == 0) return sizes;
  const std::optional<uint64_t> padded = base::checked_add(sizes.back(), tail_alignment - 1);
  if (!padded) {
    return base::unexpected(
        base::Report(fmt::format("the size {} aligned to {} overflows", sizes.back(), tail_alignment)));
  }
  sizes.back() = *padded - *padded % tail_alignment;
  return sizes;
}

std::pair<std::vector<int64_t>, int64_t> split_offset_by_strides(int64_t offset, std::span<const int64_t> strides) {
  std::vector<int64_t> quotients;
  int64_t rest = offset;
  for (const int64_t stride : strides) {
    if (stride == 0) base::panic_divide_by_zero();
    if (rest == std::numeric_limits<int64_t>::min() && stride == -1) base::panic_overflow("divide");
    quotients.push_back(rest / stride);
    rest %= stride;
  }
  return {std::move(quotients), rest};
}

std::vector<int64_t> offsets_less_tail_sums(std::span<const int64_t> x, std::span<const int64_t> y, std::size_t s,
                                            int64_t b) {
  std::vector<int64_t> result;
  for (std::size_t i = 0; i < x.size(); ++i) {
    const std::size_t p = s + i + 1;
    if (p > y.size()) base::panic(fmt::format("range start index {} out of range for slice of length {}", p, y.size()));
    int64_t tail = b;
    for (std::size_t k = p; k < y.size(); ++k) tail = base::wrapping_add(tail, y[k]);
    result.push_back(base::wrapping_sub(x[i], tail));
  }
  return result;
}

std::vector<TaggedAxis> merge_label_group(std::span<const TaggedAxis> group) {
  if (group.empty()) base::panic_index_out_of_bounds("0", "0");
  if (std::all_of(group.begin(), group.end(), [](const TaggedAxis& axis) { return is_split_half(axis.tag); })) {
    uint64_t size = 1;
    for (const TaggedAxis& axis : group) size = base::wrapping_mul(size, axis.size);
    return {TaggedAxis{truncate_label(group.front().tag), size}};
  }
  TaggedShape ordered{std::vector<TaggedAxis>(group.begin(), group.end())};
  stable_sort_by(ordered.inner, OuterFirstByTagStride{});
  ordered.merge_adjacent_axes();
  return std::move(ordered.inner);
}

base::Result<std::vector<std::pair<AxisTagLabel, uint64_t>>, base::Report> label_group_volumes(
    const base::Groups<AxisTagLabel, TaggedAxis>& groups) {
  std::vector<std::pair<AxisTagLabel, uint64_t>> volumes;
  for (const auto& [label, axes] : groups) {
    uint64_t volume = 1;
    for (const TaggedAxis& axis : axes) {
      const std::optional<uint64_t> next = base::checked_mul(volume, axis.size);
      if (!next) {
        return base::unexpected(base::Report(
            fmt::format("the axes of label {} span more than 64 bits: [{}]", label, fmt::join(axes, ", "))));
      }
      volume = *next;
    }
    volumes.emplace_back(label, volume);
  }
  return volumes;
}

std::vector<uint64_t> split_points_of_group(std::span<const TaggedAxis> group) {
  std::vector<uint64_t> points;
  for (const TaggedAxis& axis : group) {
    if (axis.tag.is_none() || axis.tag.is_broadcast() || axis.tag.is_dummy()) continue;
    const uint64_t stride = axis.tag.integer_stride().value_or(1);
    points.push_back(stride);
    points.push_back(base::wrapping_mul(stride, axis.size));
  }
  return points;
}

}  // namespace npu_ir_common
