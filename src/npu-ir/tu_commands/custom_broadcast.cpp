/*
 * Derives the broadcast that turns one buffer layout into another and proves it by construction.
 * The output's in-slice axes are located in the input's layout, those that reach into its
 * partitioning become the broadcast axes, and a fetch network is built from them. The result is
 * returned only if that network's output equals the requested shape.
 */
#include "npu-ir/tu_commands/custom_broadcast.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "base/arith.h"
#include "npu-ir-common/element/element_type.h"
#include "npu-ir-common/shape/multi/multi_shape.h"
#include "npu-ir/tu_commands/fetch_network_derivation.h"
#include "npu-ir/tu_commands/fetch_unit.h"

namespace npu_ir {

using npu_ir_common::AxisClass;
using npu_ir_common::MultiShape;
using npu_ir_common::TaggedAxis;

base::Result<npu_ir_common::CustomBroadcast, base::Report> find_custom_broadcast(npu_ir_common::BufferShape input,
                                                                                 npu_ir_common::BufferShape output) {
  if (input.tail_shape.inner != output.tail_shape.inner || input.tail_shape_alignment != output.tail_shape_alignment) {
    return base::unexpected(base::Report("CustomBroadcast: input/output tail shape and alignment should be the same"));
  }
  // This volume is the threshold that separates in-slice strides from partitioning strides below,
  // so a wrapped product would keep the wrong axes.
  uint64_t in_slice_volume = 1;
  for (const TaggedAxis& axis : input.in_slice_shape.inner) {
    const std::optional<uint64_t> product = base::checked_mul(in_slice_volume, axis.size);
    if (!product)
      return base::unexpected(base::Report(fmt::format("the in-slice volume of {} exceeds 64 bits", input)));
    in_slice_volume = *product;
  }

  // Partitioning goes in front of the in-slice axes, which puts its strides at or above the
  // in-slice volume.
  std::vector<TaggedAxis> layout = input.partitioning_shape.inner;
  layout.insert(layout.end(), input.in_slice_shape.inner.begin(), input.in_slice_shape.inner.end());
  const MultiShape input_layout = MultiShape::from_axes(layout, AxisClass::InSlice, false);
  const MultiShape output_in_slice = MultiShape::from_axes(output.in_slice_shape.inner, AxisClass::InSlice, false);
  npu_ir_common::StridedAxes read =
      VL_TRY(MultiShape::stream_pack_class(input_layout, output_in_slice, AxisClass::InSlice, 1));
  // With an in-slice volume of 8, an axis of stride 1 is dropped and one of stride 8 stays.
  // Negative strides are tested first, since the cast would turn them into huge values that pass.
  std::erase_if(read.axes, [&](const npu_ir_common::StridedAxis& axis) {
    return axis.stride < 0 || static_cast<uint64_t>(axis.stride) < in_slice_volume;
  });
  // A stable sort keeps axes of equal stride in the order they were read.
  std::ranges::stable_sort(read.axes, [](const auto& a, const auto& b) { return a.stride > b.stride; });
  std::vector<TaggedAxis> broadcast;
  broadcast.reserve(read.axes.size());
  for (npu_ir_common::StridedAxis& axis : read.axes) broadcast.push_back({std::move(axis.tag), axis.size});

  npu_ir_common::CustomBroadcast kind{
      MultiShape::from_axes(output.partitioning_shape.inner, AxisClass::Partitioning, false),
      MultiShape::from_axes(broadcast, AxisClass::InSlice, false)};
  // The network serves only as the proof and is dropped afterwards; `kind` is what the caller
  // receives.
  FetchNetwork network =
      VL_TRY(make_fetch_network(input, npu_ir_common::ElementKind::Float32, kind, 1, false, nullptr));
  const npu_ir_common::BufferShape reached = VL_TRY(MultiShape(network.output_shape).to_buffer_shape());
  if (reached != output) {
    return base::unexpected(base::Report(fmt::format(
        "CustomBroadcast topology for matching input_shape({}), output_shape({}) does not exist", input, output)));
  }
  return kind;
}

}  // namespace npu_ir
