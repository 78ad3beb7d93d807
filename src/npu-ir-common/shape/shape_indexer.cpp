#include "npu-ir-common/shape/shape_indexer.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/arith.h"
#include "npu-ir-common/axis/axis_orderings.h"
#include "npu-ir-common/shape/axis_list_rules.h"
#include "npu-ir-common/shape/split_common_axes.h"

namespace npu_ir_common {

namespace {


vod_izodo::Indexer counter_walk(std::span<const CounterAxis> axes, bool in_labels) {
  std::vector<size_t> sizes;
  std::vector<ptrdiff_t> strides;
  for (const CounterAxis& axis : axes) {
    sizes.push_back(axis.size);
    strides.push_back(in_labels ? static_cast<ptrdiff_t>(axis.label_stride) : axis.memory_stride);
  }
  return vod_izodo::Indexer(0, sizes, strides);
}

// The counter's axes as tagged axes of one label, stepping by their label strides.
std::vector<TaggedAxis> along_one_label(std::span<const CounterAxis> axes) {
  std::vector<TaggedAxis> tagged;
  for (const CounterAxis& axis : axes) {
    tagged.push_back(TaggedAxis{AxisTag::label_stride(AxisTagLabel::shared("counter"), axis.label_stride), axis.size});
  }
  return tagged;
}

unsigned __int128 outer_extent(std::span<const CounterAxis> axes) {
  return static_cast<unsigned __int128>(axes.front().size) * axes.front().label_stride;
}

// Moves the walk on by one position and the offset with it.
void advance(vod_izodo::Indexer& walk, int64_t& offset) {
  const ptrdiff_t before = walk.offset();
  walk.step();
  offset = base::wrapping_add(offset, base::wrapping_sub(walk.offset(), before));
}

// Takes the walk back to its first position and the offset with it.
void rewind(vod_izodo::Indexer& walk, int64_t& offset) {
  offset = base::wrapping_sub(offset, walk.offset());
  walk.reset();
}

base::Report overflow(const StridedShape& target, const StridedShape& own) {
  return base::Report(fmt::format("the label positions of {} and {} overflow", target, own));
}

}  // namespace

base::Groups<AxisTag, const StridedAxis*> group_axes_by_tag(std::span<const StridedAxis> axes) {
  base::Groups<AxisTag, const StridedAxis*> groups;
  for (const StridedAxis& axis : axes) {
    const auto* label_stride = std::get_if<LabelStrideTag>(&axis.tag);
    groups[label_stride ? AxisTag::label_stride(label_stride->label, 1) : axis.tag].push_back(&axis);
  }
  return groups;
}

std::vector<uint64_t> contiguous_strides(std::span<const StridedAxis* const> axes, uint64_t start) {
  std::vector<uint64_t> strides;
  uint64_t stride = start;
  for (const StridedAxis* axis : axes) {
    strides.push_back(stride);
    stride = base::wrapping_mul(stride, axis->size);
  }
  return strides;
}

bool is_valid_indexer_pairs(std::span<const CounterAxis> target, std::span<const CounterAxis> own) {
  if (target.empty() || own.empty() || target.front().label_stride == 0) return false;
  const unsigned __int128 own_extent = outer_extent(own);
  if (own_extent < outer_extent(target)) return false;
  const uint64_t stride = target.front().label_stride;
  const unsigned __int128 stretched = (own_extent + stride - 1) / stride;
  if (stretched > UINT64_MAX) return false;
  std::vector<TaggedAxis> target_axes = along_one_label(target);
  std::vector<TaggedAxis> own_axes = along_one_label(own);
  target_axes.front().size = static_cast<uint64_t>(stretched);
  TaggedAxesSplit target_split(target_axes);
  TaggedAxesSplit own_split(own_axes);
  SplitAxes* const shapes[] = {&target_split, &own_split};
  if (!split_common_axes(shapes, {})) return false;
  // The refinement puts the pieces of a cut axis innermost first: compare outermost first.
  stable_sort_by(target_axes, OuterFirstByTagStride{});
  stable_sort_by(own_axes, OuterFirstByTagStride{});
  return target_axes == own_axes;
}

ShapeIndexer::Entry ShapeIndexer::make_entry(std::vector<CounterAxis> target_axes, std::vector<CounterAxis> own_axes,
                                             uint64_t bound) {
  vod_izodo::Indexer target_labels = counter_walk(target_axes, true);
  vod_izodo::Indexer target_memory = counter_walk(target_axes, false);
  vod_izodo::Indexer own_memory = counter_walk(own_axes, false);
  return Entry{std::move(target_axes),   std::move(own_axes),      bound,
               std::move(target_labels), std::move(target_memory), std::move(own_memory)};
}

base::Result<ShapeIndexer, base::Report> ShapeIndexer::create(const StridedShape& target, const StridedShape& own,
                                                              std::span<const LabelLimit> label_limits) {
  ShapeIndexer indexer;
  for (const auto& [key, group] : group_axes_by_tag(own.axes)) {
    if (key.is_dummy()) continue;
    std::vector<CounterAxis> target_axes;
    std::vector<CounterAxis> own_axes;
    uint64_t bound = 0;
    if (key.is_broadcast()) {
      const std::vector<uint64_t> label_strides = contiguous_strides(group, 1);
      std::optional<uint64_t> positions = uint64_t{1};
      for (std::size_t i = group.size(); i-- > 0;) {
        own_axes.push_back({group[i]->size, label_strides[i], group[i]->stride});
        positions = positions ? base::checked_mul(*positions, group[i]->size) : std::nullopt;
      }
      if (!positions) return base::unexpected(overflow(target, own));
      target_axes.push_back({*positions, 1, 0});
      bound = *positions;
    } else {
      const AxisTagLabel* label = key.find_label();
      std::optional<uint64_t> limit;
      if (label != nullptr) {
        const auto found = std::find_if(label_limits.begin(), label_limits.end(),
                                        [&](const LabelLimit& entry) { return entry.label == label->text(); });
        if (found != label_limits.end()) limit = found->limit;
      }
      // A limit of 0 leaves the label no position to read: the walk yields no pair at all.
      if (limit == uint64_t{0} && std::ranges::any_of(target.axes, [&](const StridedAxis& axis) {
            return has_same_label(axis.tag, key);
          })) {
        indexer.done_ = true;
      }
      std::vector<const StridedAxis*> matching = axes_with_same_label(target.axes, key, limit);
      stable_sort_by(matching, OuterFirstByTagStride{});
      std::optional<uint64_t> extent = uint64_t{0};
      for (const StridedAxis* axis : matching) {
        const std::optional<uint64_t> reach = base::checked_mul(axis->tag.integer_stride_or_one(), axis->size - 1);
        extent = extent && reach ? base::checked_add(*extent, *reach) : std::nullopt;
        target_axes.push_back({axis->size, axis->tag.integer_stride_or_one(), axis->stride});
      }
      if (!extent || *extent == UINT64_MAX) return base::unexpected(overflow(target, own));
      if (*extent == 0) continue;
      bound = limit ? std::min(*extent + 1, *limit) : *extent + 1;
      std::vector<const StridedAxis*> own_group(group.rbegin(), group.rend());
      stable_sort_by(own_group, InnerFirstByTagStride{});
      uint64_t running = 1;
      for (const StridedAxis* axis : own_group) {
        running = std::max(running, axis->tag.integer_stride_or_one());
        if (axis->size == 1 || running > bound) continue;
        own_axes.insert(own_axes.begin(), {axis->size, running, axis->stride});
        running = base::saturating_mul(running, axis->size);
      }
    }
    indexer.entries_.push_back(make_entry(std::move(target_axes), std::move(own_axes), bound));
  }
  std::stable_sort(indexer.entries_.begin(), indexer.entries_.end(), [](const Entry& a, const Entry& b) {
    return a.target_axes.back().memory_stride > b.target_axes.back().memory_stride;
  });
  const bool valid = std::all_of(indexer.entries_.begin(), indexer.entries_.end(), [](const Entry& entry) {
    return is_valid_indexer_pairs(entry.target_axes, entry.own_axes);
  });
  VL_ENSURE(valid, "indexers.iter().zip(indexers_in_lowered_shape.iter()).all(|(a, b)| is_valid_indexer_pairs(a, b))");
  indexer.target_offset_ = target.offset;
  indexer.own_offset_ = own.offset;
  return indexer;
}

std::optional<std::pair<int64_t, int64_t>> ShapeIndexer::next() {
  if (done_) return std::nullopt;
  const std::pair<int64_t, int64_t> pair{target_offset_, own_offset_};
  for (auto entry = entries_.rbegin(); entry != entries_.rend(); ++entry) {
    if (static_cast<uint64_t>(entry->target_labels.offset()) + 1 < entry->bound) {
      entry->target_labels.step();
      advance(entry->target_memory, target_offset_);
      advance(entry->own_memory, own_offset_);
      return pair;
    }
    entry->target_labels.reset();
    rewind(entry->target_memory, target_offset_);
    rewind(entry->own_memory, own_offset_);
  }
  done_ = true;
  return pair;
}

}  // namespace npu_ir_common
