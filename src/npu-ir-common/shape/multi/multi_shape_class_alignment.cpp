// Padding a class of a multi-part shape to an alignment: the memory moves whole aligned
// blocks, so the class (or a run of its axes, or each axis) is padded up to them.
#include <algorithm>
#include <bit>
#include <iterator>
#include <utility>

#include <fmt/format.h>

#include "base/arith.h"
#include "base/overloaded.h"
#include "npu-ir-common/internal/multi_axis_rewrites.h"
#include "npu-ir-common/shape/multi/multi_shape.h"

namespace npu_ir_common {
namespace {

using multi_axis::product_of_volumes;

// The smallest multiple of `alignment` (not 0) not below `value`; none past 64 bits.
std::optional<uint64_t> aligned_up(uint64_t value, uint64_t alignment) {
  const uint64_t rest = value % alignment;
  if (rest == 0) return value;
  return base::checked_add(value, alignment - rest);
}

base::Report alignment_overflow(std::span<const MultiShapeAxis> axes, uint64_t alignment) {
  return base::Report(fmt::format("{} aligned to {} exceeds 64 bits", axes_text(axes), alignment));
}

base::Report zero_alignment(AxisClass axis_class) {
  return base::Report(fmt::format("the class {} cannot be aligned to 0", axis_class));
}

// An axis of volume 0 has no positions that padding could extend.
base::Result<uint64_t, base::Report> nonzero_volume(std::span<const MultiShapeAxis> axes) {
  const uint64_t volume = VL_TRY(product_of_volumes(axes));
  if (volume == 0) return base::unexpected(base::Report(fmt::format("{} has no positions to align", axes_text(axes))));
  return volume;
}

// The axis padded to a multiple of `alignment`, checked against 64 bits.
base::Result<void, base::Report> align_axis(MultiShapeAxis& axis, uint64_t alignment) {
  if (!aligned_up(axis.volume(), alignment)) return base::unexpected(alignment_overflow({&axis, 1}, alignment));
  axis.align_volume(alignment);
  return {};
}

base::Result<void, base::Report> align_whole_class(std::vector<MultiShapeAxis>& axes, Packing& packing,
                                                   uint64_t alignment) {
  const uint64_t volume = VL_TRY(nonzero_volume(axes));
  const std::optional<uint64_t> target = aligned_up(volume, alignment);
  if (!target) return base::unexpected(alignment_overflow(axes, alignment));
  MultiShapeAxis whole = MultiShapeAxis::pack_axes(std::exchange(axes, {}));
  VL_TRY(whole.slice(&packing, 0, *target));
  whole.flatten();
  SubShape folded{0, {std::move(whole)}, 0};
  folded.fold(&packing);
  if (folded.lpad != 0 || folded.rpad != 0) {
    axes.push_back(PackAxis{std::move(folded), {}});
  } else {
    axes = std::move(folded.axes);
  }
  return {};
}

base::Result<void, base::Report> align_powers_of_two(std::vector<MultiShapeAxis>& axes, uint64_t alignment) {
  if (!std::has_single_bit(alignment)) {
    return base::unexpected(base::Report("alignment.is_power_of_two() (false) != true (true)"));
  }
  // Checked before anything changes, so that an overflow leaves the class as it was.
  std::vector<MultiShapeAxis> aligned = axes;
  uint64_t remaining = alignment;
  std::size_t taken = 0;
  while (taken < aligned.size()) {
    MultiShapeAxis& axis = aligned[aligned.size() - 1 - taken];
    ++taken;
    const uint64_t volume = axis.volume();
    const uint64_t step = volume >= remaining ? remaining : std::bit_ceil(std::max<uint64_t>(volume, 1));
    VL_TRY(align_axis(axis, step));
    remaining /= step;
    if (remaining < 2) break;
  }
  if (remaining > 1 && !aligned.empty()) VL_TRY(align_axis(aligned.front(), remaining));
  axes = std::move(aligned);
  return {};
}

}  // namespace

base::Result<void, base::Report> MultiShape::pack_aligned_run(Packing& packing, std::vector<MultiShapeAxis>& axes,
                                                              std::size_t start, std::size_t count, std::size_t after,
                                                              uint64_t alignment) {
  if (alignment == 0) return base::unexpected(base::Report("a run of axes cannot be aligned to 0"));
  const std::optional<uint64_t> span = base::checked_add<uint64_t>(start, count);
  const std::optional<uint64_t> total = span ? base::checked_add<uint64_t>(*span, after) : std::nullopt;
  if (total != axes.size()) {
    return base::unexpected(
        base::Report(fmt::format("the run of {} axes at {} with {} after it does not cover the {} axes {}", count,
                                 start, after, axes.size(), axes_text(axes))));
  }
  const auto first = axes.begin() + static_cast<std::ptrdiff_t>(start);
  const auto last = first + static_cast<std::ptrdiff_t>(count);
  const uint64_t volume = VL_TRY(nonzero_volume({first, last}));
  const std::optional<uint64_t> target = aligned_up(volume, alignment);
  if (!target) return base::unexpected(alignment_overflow({first, last}, alignment));
  MultiShapeAxis run = MultiShapeAxis::pack_axes(std::vector<MultiShapeAxis>(first, last));
  VL_TRY(run.slice(&packing, 0, *target));
  run.flatten();
  const auto at = axes.erase(first, last);
  axes.insert(at, std::move(run));
  return {};
}

base::Result<void, base::Report> MultiShape::align_class(AxisClass axis_class, const ClassAlignment& mode,
                                                         uint64_t alignment) {
  std::vector<MultiShapeAxis>& axes = *VL_TRY(class_axes_mut(axis_class));
  const std::size_t n = axes.size();
  const auto run_bounds = [&](uint64_t before, uint64_t count) -> base::Result<std::size_t, base::Report> {
    const std::optional<uint64_t> end = base::checked_add(before, count);
    if (!end || *end > n) {
      return base::unexpected(base::Report(
          fmt::format("a run of {} axes after {} lies past the {} axes of class {}", count, before, n, axis_class)));
    }
    return n - static_cast<std::size_t>(*end);
  };
  return std::visit(base::Overloaded{
                        [&](const WholeClassAlignment&) -> base::Result<void, base::Report> {
                          if (alignment == 0) return base::unexpected(zero_alignment(axis_class));
                          return align_whole_class(axes, packing, alignment);
                        },
                        [&](const InnerRunAlignment& run) -> base::Result<void, base::Report> {
                          const std::size_t start = VL_TRY(run_bounds(run.skip, run.count));
                          VL_TRY(pack_aligned_run(packing, axes, start, run.count, run.skip, alignment));
                          return drain_axes_around(axis_class, start);
                        },
                        [&](const OuterRunAlignment& run) -> base::Result<void, base::Report> {
                          const std::size_t after = VL_TRY(run_bounds(run.start, run.count));
                          VL_TRY(pack_aligned_run(packing, axes, run.start, run.count, after, alignment));
                          return drain_axes_around(axis_class, run.start);
                        },
                        [&](const PowerOfTwoAxesAlignment&) { return align_powers_of_two(axes, alignment); },
                    },
                    mode);
}

}  // namespace npu_ir_common
