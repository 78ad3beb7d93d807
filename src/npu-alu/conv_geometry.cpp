/*
 * Validates convolution arguments and turns the shapes into offset tables, so that a convolution
 * finds its elements by addition alone. The checks return a report and are meant to run first,
 * because make indexes the shapes without testing them. make lists one offset per kernel tap and
 * one per output position; an input element is then the window's base plus the tap's offset plus
 * the channel, and the weight is addressed the same way.
 */
#include "npu-alu/conv_geometry.h"

#include <fmt/format.h>

#include "base/arith.h"
#include "npu-alu/conv_shape.h"

namespace npu_alu {

ConvGeometry ConvGeometry::make(std::span<const size_t> input, std::span<const size_t> weight,
                                std::span<const uint64_t> strides, std::span<const uint64_t> dilations,
                                uint64_t groups) {
  // Both shapes need at least two axes, or this unsigned subtraction wraps.
  const size_t spatial = input.size() - 2;
  ConvGeometry g;
  const ShapeDims output = conv_output_shape(input.subspan(1, spatial), weight.subspan(1, spatial), strides, dilations);
  g.output_spatial.assign(output.begin(), output.end());
  g.batch = input.front();
  g.in_channels = input.back();
  g.out_channels = weight.front();
  g.groups = groups;
  g.group_channels = g.in_channels / groups;
  g.group_outputs = g.out_channels / groups;

  // Row-major strides of the spatial axes of the input, counted in elements.
  std::vector<size_t> input_strides(spatial);
  // Built from the last axis outwards: input [1, 5, 6, 3] gives spatial strides 18 and 3, and the
  // remaining product, 90, is the batch stride.
  size_t stride = g.in_channels;
  for (size_t i = spatial; i-- > 0;) {
    input_strides[i] = stride;
    stride *= input[i + 1];
  }
  g.input_batch_stride = stride;
  g.weight_channel_stride = weight.back();
  for (size_t i = 0; i < spatial; ++i) g.weight_channel_stride *= weight[i + 1];

  // Odometers over the kernel positions and the output positions, last axis fastest.
  const auto walk = [](std::span<const uint64_t> extents, auto&& visit) {
    for (const uint64_t extent : extents) {
      if (extent == 0) return;
    }
    std::vector<uint64_t> index(extents.size(), 0);
    for (;;) {
      visit(index);
      size_t axis = extents.size();
      for (;;) {
        if (axis == 0) return;
        --axis;
        if (++index[axis] < extents[axis]) break;
        index[axis] = 0;
      }
    }
  };
  size_t weight_offset = 0;
  // For the input above, a 2 x 2 kernel with dilation 1 and 3 channels gives input offsets 0, 3,
  // 18, 21 and weight offsets 0, 3, 6, 9. Dilation spreads only the input side; the weight stays
  // dense.
  walk(weight.subspan(1, spatial), [&](const std::vector<uint64_t>& q) {
    size_t offset = 0;
    for (size_t i = 0; i < spatial; ++i) offset += dilations[i] * q[i] * input_strides[i];
    g.tap_input.push_back(offset);
    g.tap_weight.push_back(weight_offset);
    weight_offset += weight.back();
  });
  g.output_positions = 1;
  for (const uint64_t extent : g.output_spatial) g.output_positions *= extent;
  // The new entries are zero, which is already right for the single position of a convolution
  // without spatial axes. The early return also keeps spatial - 1 from wrapping.
  g.position_input.resize(g.output_positions);
  if (spatial == 0 || g.output_positions == 0) return g;
  // The odometer over every axis but the last, a run along the last one at each of its steps.
  const size_t last = spatial - 1;
  const size_t run = g.output_spatial[last];
  const size_t step = strides[last] * input_strides[last];
  size_t* to = g.position_input.data();
  // `to` runs on across the visits, which together write exactly output_positions entries. With
  // strides 2 and 1 on the input above, the first run is 0, 3, 6, ... and the second starts at 2 x
  // 18 = 36.
  walk(std::span<const uint64_t>(g.output_spatial).first(last), [&](const std::vector<uint64_t>& p) {
    size_t offset = 0;
    for (size_t i = 0; i < last; ++i) offset += strides[i] * p[i] * input_strides[i];
    for (size_t j = 0; j < run; ++j, offset += step) *to++ = offset;
  });
  return g;
}

// The axis order must match output_index: batch, positions, then channels.
std::vector<size_t> ConvGeometry::output_shape() const {
  std::vector<size_t> shape{batch};
  shape.insert(shape.end(), output_spatial.begin(), output_spatial.end());
  shape.push_back(out_channels);
  return shape;
}

// The order matters: the empty test has to precede back(), and the first failing check decides the
// message.
base::Result<void, base::Report> check_conv_arguments(std::span<const size_t> input, std::span<const size_t> weight,
                                                      size_t strides, size_t dilations, uint64_t groups) {
  using base::Report;
  if (input.size() != weight.size()) {
    return base::unexpected(
        Report(fmt::format("input ndim({}) is not equal to weight ndim({}).", input.size(), weight.size())));
  }
  if (input.empty()) return base::unexpected(Report("input and weight must have at least one axis"));
  // An overflowing product counts as a mismatch, so a wrapped value can never equal the input
  // depth.
  const std::optional<uint64_t> depth = base::checked_mul<uint64_t>(weight.back(), groups);
  if (!depth || input.back() != *depth) {
    return base::unexpected(Report(fmt::format("input depth({}) is not equal to weight depth({}) * groups({}).",
                                               input.back(), weight.back(), groups)));
  }
  if (strides != dilations) {
    return base::unexpected(
        Report(fmt::format("stride length({}) is not equal to dilation length({}).", strides, dilations)));
  }
  // Adding 2 on the left avoids a wrap for a one-axis input, which is rejected here.
  if (strides + 2 != input.size()) {
    return base::unexpected(
        Report(fmt::format("stride length({}) is not equal to input ndim({}) - 2.", strides, input.size())));
  }
  // Reached with groups 0 only when the input depth is 0 too; otherwise the depth check has
  // already failed.
  if (groups == 0) return base::unexpected(Report("groups must not be 0"));
  return {};
}

base::Result<void, base::Report> check_conv_2d_arguments(std::span<const size_t> input, std::span<const size_t> weight,
                                                         uint64_t groups) {
  using base::Report;
  if (input.size() != 4 || weight.size() != 4) {
    return base::unexpected(
        Report(fmt::format("input ndim({}) and weight ndim({}) should both be 4", input.size(), weight.size())));
  }
  // Index 3 exists because both ranks were checked above.
  const std::optional<uint64_t> grouped_depth = base::checked_mul<uint64_t>(weight[3], groups);
  if (!grouped_depth || *grouped_depth != input[3]) {
    return base::unexpected(Report(
        fmt::format("input depth({}) should be equal to filter depth({}) * groups({})", input[3], weight[3], groups)));
  }
  if (groups == 0) return base::unexpected(Report("groups must not be 0"));
  return {};
}

base::Result<void, base::Report> check_quantized_conv_2d_arguments(std::span<const size_t> input,
                                                                   std::span<const size_t> weight, uint64_t groups) {
  using base::Report;
  if (input.size() != 3 && input.size() != 4)
    return base::unexpected(Report("the number of dimensions should be 3 or 4."));
  if (weight.size() != 4) return base::unexpected(Report(fmt::format("weight ndim({}) should be 4", weight.size())));
  // The channels are the last axis for either accepted rank, so back() serves both.
  const size_t depth = input.back();
  // The test multiplies although the message shows a quotient, so nothing is divided by groups
  // here.
  const std::optional<uint64_t> grouped_depth = base::checked_mul<uint64_t>(weight[3], groups);
  if (!grouped_depth || *grouped_depth != depth) {
    return base::unexpected(Report(
        fmt::format("filter depth({}) should be equal to input group depth({} / {})", weight[3], depth, groups)));
  }
  return {};
}

base::Result<void, base::Report> check_conv_bias(std::span<const size_t> bias_shape, size_t channels_read) {
  if (bias_shape.size() != 1) {
    return base::unexpected(base::Report(fmt::format("bias ndim({}) should be 1", bias_shape.size())));
  }
  // A longer bias is accepted: 8 values pass for 6 channels, 5 do not.
  if (bias_shape[0] < channels_read) {
    return base::unexpected(base::Report(
        fmt::format("bias length({}) is less than the output channels computed({})", bias_shape[0], channels_read)));
  }
  return {};
}

}  // namespace npu_alu
