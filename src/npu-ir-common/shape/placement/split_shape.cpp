/*
 * Computes where the pieces of a split tensor lie and how much of them is valid. The single-buffer
 * kind uses the padded volume of one piece as the unit for piece offsets and split strides. The
 * DRAM kind takes the strides stored with its split axes and, for piece offsets, scales them by
 * the configured chip count. Its valid sizes take two steps: a label's size becomes runs along a
 * split axis, then a coordinate is looked up in those runs. The shapes themselves stay unchanged,
 * since edited forms are copies.
 */
#include "npu-ir-common/shape/placement/split_shape.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/arith.h"
#include "base/debug.h"
#include "base/panic.h"
#include "npu-config/global_config.h"
#include "npu-ir-common/shape/layout_arith.h"
#include "npu-ir-common/shape/placement/buffer_strided_shape.h"

namespace npu_ir_common {

namespace {

template <class Shape>
base::Report split_overflow(const Shape& shape, std::string_view what) {
  return base::Report(fmt::format("the {} of the split shape {} exceeds 64 bits", what, shape));
}

std::string runs_text(const ValidSizeRuns& runs) {
  std::vector<std::string> pairs;
  for (const auto& [value, count] : runs) pairs.push_back(fmt::format("({}, {})", value, count));
  return fmt::format("[{}]", fmt::join(pairs, ", "));
}

}  // namespace

// --- SplitShape --------------------------------------------------------------------------------

base::Result<uint64_t, base::Report> SplitShape::inner_volume() const { return inner.volume(); }

// With split sizes [2, 3], an inner volume of 10 and coordinates (1, 2), the index is 2 * 1 + 1 *
// 3 = 5 and the offset 50.
base::Result<uint64_t, base::Report> SplitShape::inner_offset(std::span<const uint64_t> coordinates) const {
  const uint64_t piece = VL_TRY(inner_volume());
  const std::vector<TaggedAxis>& axes = split.inner;
  const std::size_t n = std::min(axes.size(), coordinates.size());
  // The row-major index of the coordinates, the axes walked from the innermost paired one.
  std::optional<uint64_t> index = 0;
  std::optional<uint64_t> stride = 1;
  // A short coordinate list covers the outermost axes. The axes without a coordinate count as 0,
  // but their sizes still enter the stride: sizes [2, 3] with the single coordinate 1 give index
  // 3.
  for (std::size_t i = axes.size(); i-- > 0;) {
    if (i < n && index && stride) {
      const std::optional<uint64_t> term = base::checked_mul(coordinates[i], *stride);
      index = term ? base::checked_add(*index, *term) : std::nullopt;
    }
    if (i > 0 && stride) stride = base::checked_mul(*stride, axes[i].size);
  }
  const std::optional<uint64_t> offset = index ? base::checked_mul(*index, piece) : std::nullopt;
  if (!offset) return base::unexpected(split_overflow(*this, "inner offset"));
  return *offset;
}

std::vector<std::vector<uint64_t>> SplitShape::split_coordinates() const {
  const std::vector<TaggedAxis>& axes = split.inner;
  std::vector<std::vector<uint64_t>> tuples;
  // An empty axis has no coordinates. It must be caught before the loop, where a counter is
  // already 1 at its first comparison with the size and would miss 0. Without split axes the loop
  // yields one empty tuple, the single unsplit piece.
  if (std::any_of(axes.begin(), axes.end(), [](const TaggedAxis& axis) { return axis.size == 0; })) return tuples;
  std::vector<uint64_t> coordinates(axes.size(), 0);
  while (true) {
    tuples.push_back(coordinates);
    // Counts like an odometer: a coordinate that reaches its size returns to 0 and carries into
    // the next outer one. For sizes [2, 3], (0, 2) is followed by (1, 0), and the carry out of (1,
    // 2) leaves k at 0, which ends the walk.
    std::size_t k = axes.size();
    while (k > 0 && ++coordinates[k - 1] == axes[k - 1].size) coordinates[--k] = 0;
    if (k == 0) return tuples;
  }
}

base::Result<StridedAxes, base::Report> SplitShape::to_strided_shape() const {
  StridedAxes layout = VL_TRY(split.to_strided_shape());
  // A volume beyond the signed range leaves this empty, which becomes an error only when there is
  // a split axis whose stride needs it.
  const std::optional<int64_t> unit = base::checked_cast<int64_t>(VL_TRY(inner_volume()));
  for (StridedAxis& axis : layout.axes) {
    const std::optional<int64_t> stride = unit ? base::checked_mul(axis.stride, *unit) : std::nullopt;
    if (!stride) return base::unexpected(split_overflow(*this, "strided form"));
    // Split axes of sizes 2 and 3 have dense strides 3 and 1; with an inner volume of 10 they
    // become 30 and 10, so neighbouring pieces never overlap.
    axis.stride = *stride;
  }
  const StridedAxes pieces = VL_TRY(inner.to_buffer_strided_shape()).to_strided_axes();
  layout.axes.insert(layout.axes.end(), pieces.axes.begin(), pieces.axes.end());
  return layout;
}

base::Result<std::pair<ShapeWithStride, uint64_t>, base::Report> SplitShape::to_shape_with_stride() const {
  return StridedShape::from_signed(VL_TRY(to_strided_shape())).to_shape_with_stride();
}

BufferShape SplitShape::to_buffer_shape(bool with_split) const {
  BufferShape shape = inner;
  if (with_split) {
    std::vector<TaggedAxis>& in_slice = shape.in_slice_shape.inner;
    // The split axes go in front because they are the outermost in-slice loops: a split [s=2] over
    // an in-slice [h=3] becomes [s=2, h=3].
    in_slice.insert(in_slice.begin(), split.inner.begin(), split.inner.end());
  }
  return shape;
}

base::Result<SplitShape, base::Report> SplitShape::without_outer_loop(uint64_t ndim_outer_loop) const {
  // The check has to precede the erase, whose end iterator would otherwise run past the list.
  // Dropping all the split axes is allowed and leaves one piece.
  VL_ENSURE(ndim_outer_loop <= split.inner.size(), "ndim_outer_loop <= self.split.ndim()");
  SplitShape shape = *this;
  shape.split.inner.erase(shape.split.inner.begin(),
                          shape.split.inner.begin() + static_cast<std::ptrdiff_t>(ndim_outer_loop));
  return shape;
}

fmt::appender format_display(fmt::appender out, const SplitShape& shape) {
  const BufferShape& inner = shape.inner;
  return fmt::format_to(out, "{} | {} | {} | {} | {} | {}({})", shape.split, inner.chip_shape, inner.cluster_shape,
                        inner.partitioning_shape, inner.in_slice_shape, inner.tail_shape, inner.tail_shape_alignment);
}

// --- SplitDramShape -----------------------------------------------------------------------------

base::Result<std::vector<StridedAxis>, base::Report> SplitDramShape::axes() const {
  std::vector<StridedAxis> all = split.axes;
  const OriginalShape pieces = VL_TRY(inner.original_shape());
  all.insert(all.end(), pieces.axes.begin(), pieces.axes.end());
  return all;
}

base::Result<uint64_t, base::Report> SplitDramShape::volume() const { return layout_volume(VL_TRY(axes()), 0); }

base::Result<int64_t, base::Report> SplitDramShape::split_offset(std::span<const uint64_t> coordinates) const {
  // A wrong count panics here, while valid_sizes_at returns an error for the same mismatch.
  if (coordinates.size() != split.axes.size()) {
    base::panic_assert_eq_failed(std::to_string(coordinates.size()), std::to_string(split.axes.size()));
  }
  const int64_t chips = npu_config::global_config().num_chips;
  std::optional<int64_t> offset = 0;
  // A coordinate of 2 on an axis of stride 100 with 4 chips adds 2 * 100 * 4 = 800. The first term
  // that does not fit empties the offset and stops the loop.
  for (std::size_t i = 0; i < coordinates.size() && offset; ++i) {
    const std::optional<int64_t> coordinate = base::checked_cast<int64_t>(coordinates[i]);
    std::optional<int64_t> term = coordinate ? base::checked_mul(*coordinate, split.axes[i].stride) : std::nullopt;
    term = term ? base::checked_mul(*term, chips) : std::nullopt;
    offset = term ? base::checked_add(*offset, *term) : std::nullopt;
  }
  if (!offset) return base::unexpected(split_overflow(*this, "split offset"));
  return *offset;
}

base::Result<std::optional<ValidSizeRuns>, base::Report> SplitDramShape::valid_size_runs(uint64_t axis_index) const {
  VL_ENSURE(axis_index < split.axes.size(), "axis_index < self.split().ndim()");
  const StridedAxis& axis = split.axes[axis_index];
  const AxisTagLabel* label = axis.tag.find_label();
  if (label == nullptr) {
    return base::unexpected(
        base::Report(fmt::format("the split axis {} of {} carries no label to find its valid size by", axis, *this)));
  }
  // Labels are matched by their text, and the first entry wins if a label is listed twice.
  const auto entry = std::find_if(valid_sizes.begin(), valid_sizes.end(),
                                  [&](const auto& pair) { return pair.first.text() == label->text(); });
  if (entry == valid_sizes.end()) return std::optional<ValidSizeRuns>();
  const uint64_t e = entry->second;
  // One step along the split axis advances g positions of the label, and the whole axis spans h =
  // g * size of them. A tag without an integer stride counts as 1.
  const uint64_t g = axis.tag.integer_stride().value_or(1);
  const std::optional<uint64_t> h = base::checked_mul(g, axis.size);
  // A span of 0, from an empty axis, must be refused before the remainder below divides by it.
  if (!h || *h == 0) {
    return base::unexpected(
        base::Report(fmt::format("the split axis {} of {} spans {} positions of its label: no runs of valid sizes",
                                 axis, *this, h ? "0" : "more than 64 bits of")));
  }
  // l is what the valid size leaves over after full spans. With e = 6, g = 1 and size 4, l is 2:
  // coordinates 0 and 1 get 6, and coordinates 2 and 3 get 4.
  const uint64_t l = e % *h;
  if (l == 0) return std::optional<ValidSizeRuns>();
  ValidSizeRuns runs;
  if (l >= g) runs.emplace_back(e, l / g);
  // The one coordinate whose g positions are only partly valid. With e = 18, g = 4 and size 3, h
  // is 12 and l is 6, so coordinate 0 gets 18, coordinate 1 gets 12 + 2 = 14 and coordinate 2 gets
  // 12.
  if (const uint64_t m = l % g; m != 0) runs.emplace_back(e - l + m, 1);
  // The least multiple of g not below l; l < h = g * size, so it does not overflow.
  const uint64_t t = (l / g + (l % g != 0 ? 1 : 0)) * g;
  if (*h > t) runs.emplace_back(e - l, *h - t);
  return std::optional(std::move(runs));
}

base::Result<std::vector<std::pair<AxisTagLabel, uint64_t>>, base::Report> SplitDramShape::valid_sizes_at(
    std::span<const uint64_t> coordinates) const {
  if (coordinates.size() != split.axes.size()) {
    return base::unexpected(base::Report(
        fmt::format("coordinates.len() ({}) != self.split().ndim() ({})", coordinates.size(), split.axes.size())));
  }
  std::vector<std::pair<AxisTagLabel, uint64_t>> sizes;
  for (std::size_t i = 0; i < coordinates.size(); ++i) {
    const std::optional<ValidSizeRuns> runs = VL_TRY(valid_size_runs(i));
    // An axis without runs adds no entry, so the result can be shorter than the coordinates and is
    // matched by label, not by position.
    if (!runs) continue;
    uint64_t end = 0;
    // The predicate keeps a running end of the runs, so they must be visited in order. For runs
    // (6, 2), (4, 2) and coordinate 2, the end goes from 2 to 4 and the second run is chosen.
    const auto run = std::find_if(runs->begin(), runs->end(), [&](const auto& r) {
      end = base::saturating_add(end, r.second);
      return coordinates[i] < end;
    });
    if (run == runs->end()) {
      return base::unexpected(base::Report(
          fmt::format("cannot find position: coordinate={}, sizes= {}", coordinates[i], runs_text(*runs))));
    }
    // Runs exist only for an axis whose label valid_size_runs has found, so the label can be taken
    // here without another check.
    sizes.emplace_back(split.axes[i].tag.label(), run->first);
  }
  return sizes;
}

fmt::appender format_display(fmt::appender out, const SplitDramShape& shape) {
  return fmt::format_to(out, "{} | {}", shape.split, shape.inner);
}

}  // namespace npu_ir_common
