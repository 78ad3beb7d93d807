// The target shape and the loop levels of an address sequencer, and its rendering.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <limits>
#include <optional>
#include <utility>

#include "base/arith.h"
#include "base/debug.h"
#include "npu-config/global_config.h"
#include "npu-ir-common/shape/velmops.h"
#include "npu-ir/tu_commands/fetch_size.h"

namespace npu_ir {
namespace {

using npu_ir_common::StridedAxis;

// Both target_shape and entries call this first, because tail_start takes a remainder by the
// alignment and aligned_volume divides by it.
base::Result<uint64_t, base::Report> positive_alignment(const Sequencer& sequencer) {
  if (sequencer.target_tail_shape_alignment == 0) {
    return base::unexpected(base::Report("target_tail_shape_alignment of a sequencer should be positive"));
  }
  return sequencer.target_tail_shape_alignment;
}

// Where the target's tail begins: the innermost axis of stride 1 and the axes outside it while
// each continues the tail without a gap and the tail's volume is no multiple of `alignment`.
std::size_t tail_start(std::span<const StridedAxis> axes, uint64_t alignment) {
  // Must come first, as back() on an empty span is undefined. The next line's axes.size() stands
  // for an empty tail.
  if (axes.empty()) return 0;
  if (axes.back().stride != 1) return axes.size();
  std::size_t start = axes.size() - 1;
  while (start > 0) {
    const StridedAxis& inner = axes[start];
    const StridedAxis& outer = axes[start - 1];
    const std::optional<int64_t> size = base::checked_cast<int64_t>(inner.size);
    const std::optional<int64_t> extent = size ? base::checked_mul(*size, inner.stride) : std::nullopt;
    // An outer stride that passes this test equals the tail's volume so far, so the next test can
    // use it as that volume. For sizes 4, 8, 8 with strides 64, 8, 1 and alignment 32, stride 8 is
    // taken in, then 64 is a multiple of 32 and the tail stays the two axes of 8. The sign test
    // also stops at the zero extent of an axis of size 0.
    if (!extent || outer.stride != *extent || outer.stride <= 0) break;
    if (static_cast<uint64_t>(outer.stride) % alignment == 0) break;
    --start;
  }
  return start;
}

// stride * bits / 8, truncated toward zero.
base::Result<int64_t, base::Report> in_bytes(int64_t elements, uint64_t bits) {
  // The 128-bit product cannot overflow, so only the quotient needs a range check. For example, -3
  // elements of 4 bits are -12 bits and give -1 byte.
  const __int128 bytes = static_cast<__int128>(elements) * static_cast<__int128>(bits) / 8;
  if (bytes < std::numeric_limits<int64_t>::min() || bytes > std::numeric_limits<int64_t>::max()) {
    return base::unexpected(base::Report(fmt::format("{} elements of {} bits do not fit 64 bits", elements, bits)));
  }
  return static_cast<int64_t>(bytes);
}

// Multiplies the sizes and rounds up to whole alignment units: 6 * 3 = 18 at alignment 8 gives 24.
// An empty tail has volume 1 and so yields one full unit.
base::Result<uint64_t, base::Report> aligned_volume(std::span<const StridedAxis> tail, uint64_t alignment) {
  uint64_t volume = 1;
  for (const StridedAxis& axis : tail) {
    const std::optional<uint64_t> product = base::checked_mul(volume, axis.size);
    if (!product) return base::unexpected(base::Report("the tail volume of a sequencer exceeds 64 bits"));
    volume = *product;
  }
  const std::optional<uint64_t> aligned = base::checked_mul(volume / alignment + (volume % alignment != 0), alignment);
  if (!aligned) return base::unexpected(base::Report("the tail volume of a sequencer exceeds 64 bits"));
  return *aligned;
}

// The tail axes the innermost run covers: from the innermost outward until their product is
// the run's size.
base::Result<uint64_t, base::Report> covered_axes(std::span<const StridedAxis> tail, uint64_t run) {
  // For tail sizes 2, 4, 8 and a run of 32 the product goes 8, 32 and the count is 2. A run of 16
  // is stepped over and ends in the error.
  uint64_t product = 1;
  uint64_t count = 0;
  for (auto axis = tail.rbegin(); axis != tail.rend(); ++axis) {
    const std::optional<uint64_t> next = base::checked_mul(product, axis->size);
    if (!next) break;
    product = *next;
    ++count;
    if (product == run) return count;
    if (product > run) break;
  }
  return base::unexpected(base::Report(fmt::format("no innermost tail axes of the projection make {} elements", run)));
}

}  // namespace

base::Result<npu_ir_common::BufferShape, base::Report> Sequencer::target_shape() const {
  const uint64_t alignment = VL_TRY(positive_alignment(*this));
  const std::span<const StridedAxis> axes = projection.axes;
  const std::size_t start = tail_start(axes, alignment);
  npu_ir_common::BufferShape shape;
  shape.chip_shape = source_shape.chip_shape;
  shape.cluster_shape = source_shape.cluster_shape;
  shape.partitioning_shape = source_shape.partitioning_shape;
  // Axes keep their order on both sides of the split but drop their strides, since the shape takes
  // only tag and size.
  for (std::size_t i = 0; i < axes.size(); ++i) {
    (i < start ? shape.in_slice_shape : shape.tail_shape).inner.push_back({axes[i].tag, axes[i].size});
  }
  shape.tail_shape_alignment = alignment;
  const npu_config::Config& config = npu_config::global_config();
  const uint64_t chips = VL_TRY(shape.chip_volume());
  const uint64_t clusters = VL_TRY(shape.cluster_volume());
  if (chips != config.num_chips || clusters != config.num_clusters) {
    return base::unexpected(base::Report(fmt::format(
        "the source shape spreads over {} chips of {} clusters, the configuration has {} chips of {} clusters", chips,
        clusters, config.num_chips, config.num_clusters)));
  }
  return shape;
}

// Turns the axes outside the tail into outer levels and the tail into one innermost run, or
// several levels where `keep` names tail axes. Sizes 4, 8, 8 with strides 64, 8, 1, alignment 32,
// 16-bit elements and nothing kept give a level of 4 with stride 128 bytes, then a run of 128
// bytes covering 2 axes.
base::Result<SequencerEntries, base::Report> Sequencer::entries(
    std::span<const npu_ir_common::AxisSelector> keep) const {
  const uint64_t alignment = VL_TRY(positive_alignment(*this));
  const uint64_t bits = VL_TRY(element_bits(element_type));
  std::vector<StridedAxis> levels = projection.axes;
  const std::size_t start = tail_start(levels, alignment);
  std::vector<std::size_t> kept;
  for (const npu_ir_common::AxisSelector& selector : keep) {
    const std::optional<std::size_t> position = selector.position_in(std::span<const StridedAxis>(levels));
    if (!position || *position >= levels.size()) {
      return base::unexpected(
          base::Report(fmt::format("{:?} names no axis of the projection [{}]", selector, fmt::join(levels, ", "))));
    }
    // Kept positions count from the start of the tail from here on. A kept axis outside the tail
    // is already a level of its own and needs no entry.
    if (*position >= start) kept.push_back(*position - start);
  }
  std::vector<StridedAxis> tail(levels.begin() + static_cast<std::ptrdiff_t>(start), levels.end());
  levels.resize(start);
  SequencerEntries result;
  StridedAxis innermost;
  if (kept.empty()) {
    innermost = {npu_ir_common::NoneTag{}, VL_TRY(aligned_volume(tail, alignment)), 1};
    result.innermost_axis_count = tail.size();
  } else {
    // A zero size would hold the product in covered_axes at 0, so no run could be matched to its
    // axes.
    if (std::ranges::any_of(tail, [](const StridedAxis& axis) { return axis.size == 0; })) {
      return base::unexpected(base::Report("a tail axis of the projection has size 0"));
    }
    // Merges a copy, because covered_axes still needs the unmerged tail sizes afterwards.
    std::vector<StridedAxis> merged = tail;
    for (std::size_t i = 0; i < merged.size(); ++i) {
      if (std::ranges::find(kept, i) == kept.end()) merged[i].tag = npu_ir_common::NoneTag{};
    }
    npu_ir_common::velmops::merge_axes_between(merged, kept, true, std::nullopt);
    innermost = std::move(merged.back());
    merged.pop_back();
    // Must run while the innermost size still counts elements; it becomes bytes further down.
    result.innermost_axis_count = VL_TRY(covered_axes(tail, innermost.size));
    std::ranges::move(merged, std::back_inserter(levels));
  }
  // The innermost run is not among the levels yet, so its stride is not scaled. Outer levels get
  // byte strides and keep their sizes as counts, while the run gets a byte size.
  for (StridedAxis& level : levels) level.stride = VL_TRY(in_bytes(level.stride, bits));
  result.base_offset = VL_TRY(in_bytes(projection.base, bits));
  // Rounds a half byte up without an addition that could overflow: 5 elements of 4 bits take 5 - 2
  // = 3 bytes.
  const std::optional<uint64_t> run = bits == 4 ? std::optional<uint64_t>(innermost.size - innermost.size / 2)
                                                : base::checked_mul(innermost.size, bits / 8);
  if (!run) return base::unexpected(base::Report("the innermost run of a sequencer exceeds 64 bits"));
  innermost.size = *run;
  levels.push_back(std::move(innermost));
  result.entries = std::move(levels);
  return result;
}

bool debug_fmt(base::DebugWriter& writer, const Sequencer& sequencer) {
  // The result depends on the configured chip and cluster counts, so a mismatch shows up as the
  // error text in place of the shape.
  const base::Result<npu_ir_common::BufferShape, base::Report> target = sequencer.target_shape();
  return writer.record("Sequencer")
      .field("source_shape", [&](base::DebugWriter& w) { return base::render_debug(w, sequencer.source_shape); })
      .field("element_type", [&](base::DebugWriter& w) { return base::render_debug(w, sequencer.element_type); })
      .field("target_shape",
             [&](base::DebugWriter& w) {
               return target ? base::render_debug(w, *target) : w.write(fmt::format("<{}>", target.error().message()));
             })
      .field("target_tail_shape_alignment",
             [&](base::DebugWriter& w) { return base::render_debug(w, sequencer.target_tail_shape_alignment); })
      .field("projection", [&](base::DebugWriter& w) { return base::render_debug(w, sequencer.projection); })
      .finish();
}

}  // namespace npu_ir
