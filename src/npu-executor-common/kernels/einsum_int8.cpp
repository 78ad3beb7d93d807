// The Int8 path of the Einsum kernel.
#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <vector>

#include "npu-executor-common/kernels/internal/einsum_steps.h"
#include "npu-executor-common/primitive/requantize_broadcast.h"
#include "npu-ir-common/element/quantization_rules.h"
#include "vod-izodo/einsum_contractions.h"

namespace npu_executor_common {

namespace {

using npu_ir_common::ElementKind;
using npu_ir_common::QuantizationParameter;
using npu_ir_common::TensorLike;

// Subtracts in uint32_t, where overflow wraps modulo 2^32; the same subtraction on signed integers
// would be undefined on overflow.
int32_t wrapping_offset(int32_t value, int32_t zero_point) {
  return static_cast<int32_t>(static_cast<uint32_t>(value) - static_cast<uint32_t>(zero_point));
}

// The operand's values minus their zero points (one per element, broadcast), as i32.
base::NdArray<int32_t> offset_values(const base::NdView<int8_t>& values, const base::NdView<int32_t>& zero_points) {
  // Both views are copied into dense arrays so that their elements pair up one to one in row-major
  // order, even when a view is broadcast or strided. The two shapes must therefore be equal. The
  // result is wider than i8 because a value of -128 with zero point 3 gives -131.
  base::NdArray<int32_t> out = base::NdArray<int32_t>::for_overwrite(values.shape()).value();
  const base::NdArray<int8_t> stored = base::NdArray<int8_t>::copy_of(values);
  const base::NdArray<int32_t> zeros = base::NdArray<int32_t>::copy_of(zero_points);
  std::ranges::transform(stored.elements(), zeros.elements(), out.elements().begin(), wrapping_offset);
  return out;
}

// The rhs parameters' zero points and scales on their grid (the rhs's rank, size 1 on the axes
// that are not quantized).
struct RhsParameters {
  // Both arrays share the grid's shape. The zero points are spread over the rhs values before the
  // contraction, whereas the scales stay on the grid until the output multipliers are built.
  base::NdArray<int32_t> zero_points;
  base::NdArray<double> scales;
};

base::Result<RhsParameters, base::Report> rhs_parameters(const TensorLike& rhs) {
  const std::vector<uint64_t> sizes = rhs.shape.to_sizes();
  const base::NdView<QuantizationParameter> grid =
      VL_TRY(rhs.element_type.quantization_info()->parameters_for_shape(sizes, true));
  RhsParameters out{base::NdArray<int32_t>::for_overwrite(grid.shape()).value(),
                    base::NdArray<double>::for_overwrite(grid.shape()).value()};
  const base::NdArray<QuantizationParameter> parameters = base::NdArray<QuantizationParameter>::copy_of(grid);
  for (size_t k = 0; k < parameters.size(); ++k) {
    const QuantizationParameter& parameter = parameters.elements()[k];
    // The zero point is the checked half: the first parameter that fails ends the loop with its
    // error.
    out.zero_points.elements()[k] = VL_TRY(npu_ir_common::checked_parameter_zero_point(ElementKind::Int8, parameter));
    out.scales.elements()[k] = npu_ir_common::parameter_scale(ElementKind::Int8, parameter);
  }
  return out;
}

// The real multiplier of every output position, lhs scale x rhs scale / output scale, on a
// grid of the output's rank: an rhs axis of more than one parameter must be kept by the output.
base::Result<base::NdArray<double>, base::Report> output_multipliers(const base::NdArray<double>& rhs_scales,
                                                                     const EinsumLabels& labels, double lhs_scale,
                                                                     double output_scale) {
  // For rhs "bc" with four parameters along c and output "ac", the grid becomes [1, 4]: the
  // multiplier is the same along a and differs along c.
  const size_t rank = labels.output.size();
  base::NdDims grid(rank, 1);
  // The value labels.rhs.size() marks an output axis that no multi-parameter rhs axis feeds, as it
  // is one past the last valid rhs axis.
  std::vector<size_t> rhs_axis_of(rank, labels.rhs.size());
  for (size_t axis = 0; axis < labels.rhs.size(); ++axis) {
    const size_t length = rhs_scales.shape()[axis];
    // An axis with a single parameter has the same scale for all of its terms, so it may be summed
    // over freely.
    if (length == 1) continue;
    const auto kept = std::ranges::find(labels.output, labels.rhs[axis]);
    // Summing over an axis with several scales would mix terms of different units in one
    // accumulator, and no single multiplier could requantize that sum.
    if (kept == labels.output.end()) {
      return base::unexpected(base::Report(
          fmt::format("{}: the rhs is quantized along axis {}, which the output does not keep", labels.text, axis)));
    }
    const auto position = static_cast<size_t>(kept - labels.output.begin());
    grid[position] = length;
    rhs_axis_of[position] = axis;
  }
  base::NdArray<double> multipliers = base::NdArray<double>::for_overwrite(grid).value();
  // The scales lie in the rhs's axis order, which the output may permute, so each position is
  // looked up through strides. With scales of shape [2, 3] for "bc" and output "cb", the strides
  // are 3 and 1, and output index (2, 1) reads element 2 x 1 + 1 x 3 = 5.
  const base::NdStrides scale_strides = base::row_major_strides(rhs_scales.shape());
  std::vector<size_t> index(rank, 0);
  for (double& multiplier : multipliers.elements()) {
    ptrdiff_t at = 0;
    for (size_t axis = 0; axis < rank; ++axis) {
      if (rhs_axis_of[axis] < labels.rhs.size())
        at += static_cast<ptrdiff_t>(index[axis]) * scale_strides[rhs_axis_of[axis]];
    }
    multiplier = lhs_scale * rhs_scales.elements()[static_cast<size_t>(at)] / output_scale;
    // Advances the index like an odometer, last axis fastest, to stay in step with the row-major
    // order in which the multipliers are visited.
    for (size_t axis = rank; axis-- > 0;) {
      if (++index[axis] < grid[axis]) break;
      index[axis] = 0;
    }
  }
  return multipliers;
}

}  // namespace

// Errors surface in a fixed order: per-tensor check, quantization parameters, operand views,
// equation, contraction, bias, output shape, and last an rhs axis the output drops.
base::Result<npu_ir_common::IrBuffer, base::Report> calculate_einsum_int8(
    const TensorLike& lhs, const TensorLike& rhs, const TensorLike& output, const TensorLike* bias,
    const base::Result<EinsumLabels, base::Report>& read, std::string_view output_tags, std::string_view bias_tags) {
  // Must come first, since a single zero point and scale are read below for the lhs and for the
  // output.
  if (!lhs.element_type.quantization_info()->axes.empty() || !output.element_type.quantization_info()->axes.empty()) {
    return base::unexpected(base::Report("input/output tensors should be per-tensor quantized"));
  }
  const auto [lhs_zero_point, lhs_scale] = VL_TRY(lhs.element_type.checked_zero_point_and_scale());
  const RhsParameters parameters = VL_TRY(rhs_parameters(rhs));
  const auto [output_zero_point, output_scale] = VL_TRY(output.element_type.checked_zero_point_and_scale());

  const base::NdView<int8_t> lhs_values = VL_TRY(lhs.view<int8_t>());
  const base::NdView<int8_t> rhs_values = VL_TRY(rhs.view<int8_t>());
  // The one lhs zero point is spread to the full shape so that both operands can go through
  // offset_values.
  const base::NdArray<int32_t> lhs_offsets =
      offset_values(lhs_values, base::NdArray<int32_t>::filled(lhs_values.shape(), lhs_zero_point).value().view());
  // Axes of size 1 in the grid repeat over the rhs's size. The unchecked value() relies on each
  // grid axis being either 1 or the rhs's own size.
  const base::NdArray<int32_t> rhs_offsets =
      offset_values(rhs_values, parameters.zero_points.view().broadcast_to(rhs_values.shape()).value());

  if (!read) return base::unexpected(read.error());
  const EinsumLabels& labels = *read;
  using Operand = vod_izodo::EinsumOperand<int32_t>;
  base::Result<base::NdArray<int32_t>, base::Report> contracted = vod_izodo::einsum_fold<int32_t>(
      vod_izodo::Einsum<int32_t, int32_t>::make(Operand::make(lhs_offsets.view(), labels.lhs),
                                                Operand::make(rhs_offsets.view(), labels.rhs), labels.output),
      vod_izodo::ReduceMode::Add);
  if (!contracted) {
    return base::unexpected(base::Report(fmt::format("{}: {}", labels.text, contracted.error().message())));
  }
  base::NdArray<int32_t> accumulators = *std::move(contracted);
  // The bias joins the raw accumulators before requantization, so it is in units of lhs scale x
  // rhs scale and gets the same multiplier as the sums.
  if (bias != nullptr) {
    const base::NdView<int32_t> bias_view = VL_TRY(bias->view<int32_t>());
    accumulators = VL_TRY(accumulate_by_tags(std::move(accumulators), output_tags, bias_view, bias_tags));
  }
  VL_TRY(check_einsum_output(accumulators.shape(), output));
  // The multiplier grid has the rank of labels.output, as do the accumulators, with size 1 on axes
  // where one multiplier serves all positions.
  base::NdArray<double> multipliers = VL_TRY(output_multipliers(parameters.scales, labels, lhs_scale, output_scale));
  accumulators = requantize_broadcast(std::move(accumulators), std::move(multipliers));
  std::vector<int8_t> stored(accumulators.size());
  // The zero point goes on after scaling and before the clamp, so saturation applies to the stored
  // value: a requantized 120 with zero point 10 gives 130 and is stored as 127.
  std::ranges::transform(accumulators.elements(), stored.begin(), [&](int32_t value) {
    const auto shifted = static_cast<int32_t>(static_cast<uint32_t>(value) + static_cast<uint32_t>(output_zero_point));
    return static_cast<int8_t>(
        std::clamp<int32_t>(shifted, std::numeric_limits<int8_t>::min(), std::numeric_limits<int8_t>::max()));
  });
  return npu_ir_common::IrBuffer::from_vec(std::move(stored));
}

}  // namespace npu_executor_common
