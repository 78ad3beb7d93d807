// Slice, LowLevelSplit and Bridge: windows of the input of the output's sizes.
#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "base/arith.h"
#include "base/debug.h"
#include "base/panic.h"
#include "npu-executor-common/internal/laid_output.h"
#include "npu-executor-common/layout/layout_ops.h"
#include "npu-ir-common/access/tensor_relayout.h"
#include "npu-ir-common/access/tensor_slice.h"
#include "npu-ir/operators/operator.h"

namespace npu_executor_common {

namespace {

using npu_ir_common::IrBuffer;
using npu_ir_common::SliceEntry;
using npu_ir_common::TensorLike;

base::Report slice_error(std::string message) { return base::Report(std::move(message)); }

// The positions an entry reads must lie on its axis: the slicing service would stop on a zero
// step or a run past the end, and move a start past the end back onto the axis.
base::Result<void, base::Report> check_within(const SliceEntry& entry, uint64_t length) {
  if (entry.size == 0 || entry.size > length) return {};  // empty, or the service's own error
  if (entry.step == 0) return base::unexpected(slice_error(fmt::format("slice of axis {} by step 0", entry.axis)));
  const uint64_t magnitude = entry.step < 0 ? 0 - static_cast<uint64_t>(entry.step) : static_cast<uint64_t>(entry.step);
  const std::optional<uint64_t> reach = base::checked_mul(magnitude, entry.size - 1);
  const std::optional<uint64_t> last = reach ? base::checked_add(entry.start, *reach) : std::nullopt;
  // A reach past 64 bits leaves the axis whichever way the step goes.
  const bool inside =
      entry.start < length && (entry.step < 0 ? reach && *reach <= entry.start : last && *last < length);
  if (inside) return {};
  return base::unexpected(
      slice_error(fmt::format("slice of axis {} from {} by step {} for {} positions leaves its {} positions", entry.axis,
                        entry.start, entry.step, entry.size, length)));
}

// A copy of the input, dense when it lies strided (a strided tensor would only be re-described).
base::Result<TensorLike, base::Report> dense_copy(const TensorLike& input) {
  TensorLike source = input;
  if (source.shape.get_if<npu_ir_common::StridedShape>() != nullptr) {
    VL_TRY(npu_ir_common::to_unlabeled_contiguous(source));
  }
  return source;
}

// The entries applied to the source once they are known to stay on its axes; the data of the
// result must be the output's, and goes into the output's own layout (the cut keeps the
// source's: an aligned tail, or rows packed densely where the output's have gaps).
base::Result<IrBuffer, base::Report> cut(TensorLike source, std::span<const SliceEntry> entries,
                                         const TensorLike& output) {
  const std::vector<uint64_t> sizes = output.shape.to_sizes();
  const std::vector<uint64_t> lengths = source.shape.to_sizes();
  if (entries.size() > lengths.size()) {
    return base::unexpected(
        slice_error(fmt::format("a slice of {} axes on a tensor of {} axes", entries.size(), lengths.size())));
  }
  for (const SliceEntry& entry : entries) VL_TRY(check_within(entry, lengths[entry.axis]));
  VL_TRY(npu_ir_common::slice(source, entries));
  if (const std::vector<uint64_t> sliced = source.shape.to_sizes(); sliced != sizes) {
    return base::unexpected(
        slice_error(fmt::format("the slice has sizes {:?}, the output {:?}", base::dbg(sliced), base::dbg(sizes))));
  }
  return in_layout_of(output, std::move(source));
}

}  // namespace

base::Result<IrBuffer, base::Report> calculate_slice(const npu_ir::op::Slice& slice,
                                                     const npu_ir_common::TensorLikeMap& tensors) {
  const TensorLike* output = VL_TRY(tensors.get(slice.output));
  const TensorLike* input = VL_TRY(tensors.get(slice.input));
  TensorLike source = VL_TRY(dense_copy(*input));
  const std::vector<uint64_t> sizes = output->shape.to_sizes();
  const std::vector<SliceEntry> entries =
      VL_TRY(npu_ir_common::slice_entries_from_lists(slice.offset, sizes, slice.steps));
  return cut(std::move(source), entries, *output);
}

base::Result<IrBuffer, base::Report> calculate_low_level_split(const npu_ir::op::LowLevelSplit& split,
                                                               const npu_ir_common::TensorLikeMap& tensors) {
  const TensorLike* output = VL_TRY(tensors.get(split.output));
  const std::vector<uint64_t> sizes = output->shape.to_sizes();
  const TensorLike* input = VL_TRY(tensors.get(split.input));
  if (split.axis.value >= sizes.size()) {
    return base::unexpected(slice_error(fmt::format("invalid slice axis({})", split.axis.value)));
  }
  // As one byte, axis 256 would be cut as axis 0.
  if (!npu_ir_common::fits_axis_numbers(sizes.size())) {
    return base::unexpected(slice_error(fmt::format("cannot split {} axes: an axis number is one byte", sizes.size())));
  }
  TensorLike source = VL_TRY(dense_copy(*input));
  std::vector<SliceEntry> entries;
  for (size_t k = 0; k < sizes.size(); ++k) {
    const auto axis = static_cast<uint8_t>(k);
    entries.push_back(SliceEntry{axis, axis == split.axis.value ? split.offset : 0, sizes[k], 1});
  }
  return cut(std::move(source), entries, *output);
}

base::Result<IrBuffer, base::Report> calculate_bridge(const npu_ir::op::Bridge& bridge,
                                                      const npu_ir_common::TensorLikeMap& tensors) {
  const TensorLike* input = VL_TRY(tensors.get(bridge.input));
  const TensorLike* output = VL_TRY(tensors.get(bridge.output));
  if (input->shape == output->shape) return input->buffer;
  TensorLike source = VL_TRY(dense_copy(*input));
  // The output is a leading block of the input by construction; a crop that does not fit is a
  // broken invariant of the graph.
  const base::Result<void, base::Report> cropped = npu_ir_common::slice_to_sizes(source, output->shape.to_sizes());
  if (!cropped) base::panic(cropped.error().message());
  return std::move(source).into_buffer();
}

}  // namespace npu_executor_common
