#include "npu-executor-common/aten/bcq.h"

#include <ATen/core/Tensor.h>
#include <ATen/ops/constant_pad_nd.h>
#include <ATen/ops/convolution.h>
#include <ATen/ops/mm.h>
#include <ATen/ops/squeeze_copy.h>
#include <ATen/ops/t_copy.h>
#include <ATen/ops/unsqueeze_copy.h>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <limits>
#include <string_view>
#include <vector>

#include "npu-executor-common/aten/torch_import.h"
#include "npu-executor-common/aten/torch_results.h"
#include "npu-executor-common/internal/torch_support.h"

namespace npu_executor_common {

namespace {

using npu_ir_common::IrBuffer;
using npu_ir_common::TensorIndex;
using npu_ir_common::TensorLike;
using npu_ir_common::TensorLikeMap;

// The operands of both kernels, imported in their order of lookup.
struct BcqOperands {
  at::Tensor input;
  at::Tensor signs;
  at::Tensor weight;
  at::Tensor bias;
  int64_t output_channels = 0;
};

// `signs` is kept by the caller: the imported sign tensor borrows its memory.
base::Result<BcqOperands, base::Report> import_operands(const TensorLikeMap& tensors, const BcqTensors& layer,
                                                        const TensorLike& signs) {
  BcqOperands operands;
  const TensorLike* input_tensor = VL_TRY(tensors.get(layer.input));
  operands.input = VL_TRY(import_tensor(*input_tensor));
  operands.signs = VL_TRY(import_tensor(signs));
  const TensorLike* weight_tensor = VL_TRY(tensors.get(layer.weight));
  operands.weight = VL_TRY(import_tensor(*weight_tensor));
  const TensorLike* bias_tensor = VL_TRY(tensors.get(layer.bias));
  operands.bias = VL_TRY(import_tensor(*bias_tensor));
  if (operands.bias.dim() != 1) {
    return base::unexpected(
        base::Report(fmt::format("invalid shape: expected one dim, got {}", operands.bias.sizes().vec())));
  }
  operands.output_channels = operands.bias.size(0);
  return operands;
}

base::Result<TensorLike, base::Report> looked_up_signs(const TensorLikeMap& tensors, const BcqTensors& layer) {
  VL_TRY(tensors.get(layer.input));
  const TensorLike* binary = VL_TRY(tensors.get(layer.binary_weight));
  return binary_weight_to_signs(*binary);
}

base::Result<void, base::Report> check_output(const TensorLikeMap& tensors, const BcqTensors& layer,
                                              std::string_view kind) {
  const TensorLike* output = VL_TRY(tensors.get(layer.output));
  if (output->element_type.kind() == npu_ir_common::ElementKind::Float64) return {};
  return base::unexpected(
      base::Report(fmt::format("output tensor of {} should be float64, got {}", kind, output->element_type)));
}

// The plane results clamped to the 32-bit range, cut toward zero, rounded to 32-bit floats
// and widened again.
at::Tensor through_i32_and_f32(const at::Tensor& planes) {
  return planes
      .clamp(static_cast<double>(std::numeric_limits<int32_t>::min()),
             static_cast<double>(std::numeric_limits<int32_t>::max()))
      .to(at::kInt)
      .to(at::kFloat)
      .to(at::kDouble);
}

std::vector<int64_t> signed_list(std::span<const uint64_t> values) { return {values.begin(), values.end()}; }

}  // namespace

base::Result<TensorLike, base::Report> binary_weight_to_signs(const TensorLike& binary) {
  const std::span<const uint8_t> bytes = binary.buffer.as_slice();
  std::vector<double> signs(bytes.size());
  for (size_t k = 0; k < bytes.size(); ++k) signs[k] = bytes[k] != 0 ? 1.0 : -1.0;
  return TensorLike::with_buffer(binary.shape, npu_ir_common::ElementKind::Float64,
                                 IrBuffer::from_vec(std::move(signs)));
}

base::Result<IrBuffer, base::Report> calculate_bcq_conv(const TensorLikeMap& tensors, const BcqTensors& layer,
                                                        const BcqConvGeometry& geometry) {
  const TensorLike signs = VL_TRY(looked_up_signs(tensors, layer));
  const BcqOperands operands = VL_TRY(import_operands(tensors, layer, signs));
  VL_TRY(check_output(tensors, layer, "BcqConv"));
  std::vector<int64_t> pad;
  pad.reserve(2 * geometry.paddings.size());
  for (auto pair = geometry.paddings.rbegin(); pair != geometry.paddings.rend(); ++pair) {
    pad.push_back(static_cast<int64_t>(pair->second));
    pad.push_back(static_cast<int64_t>(pair->first));
  }
  try {
    const size_t spatial = static_cast<size_t>(std::max<int64_t>(operands.input.dim() - 2, 0));
    const std::vector<int64_t> zeros(spatial, 0);
    const std::vector<int64_t> ones(spatial, 1);
    const at::Tensor padded = at::constant_pad_nd(operands.input.to(at::kDouble), pad, 0);
    const at::Tensor planes =
        at::convolution(padded, operands.signs, std::nullopt, signed_list(geometry.strides), zeros,
                        signed_list(geometry.dilations), false, zeros, static_cast<int64_t>(geometry.groups));
    const at::Tensor scaled = at::convolution(through_i32_and_f32(planes), operands.weight, operands.bias, ones, zeros,
                                              ones, false, zeros, operands.output_channels);
    return tensor_from_torch(scaled);
  } catch (const std::exception& failure) {
    return base::unexpected(torch_error(failure));
  }
}

base::Result<IrBuffer, base::Report> calculate_bcq_linear(const TensorLikeMap& tensors, const BcqTensors& layer) {
  const TensorLike signs = VL_TRY(looked_up_signs(tensors, layer));
  const BcqOperands operands = VL_TRY(import_operands(tensors, layer, signs));
  VL_TRY(check_output(tensors, layer, "BcqLinear"));
  try {
    const at::Tensor planes = through_i32_and_f32(at::mm(operands.input.to(at::kDouble), operands.signs));
    const at::Tensor channels = at::unsqueeze_copy(at::t_copy(planes), 0);
    const at::Tensor scaled =
        at::convolution(channels, operands.weight, operands.bias, {1}, {0}, {1}, false, {0}, operands.output_channels);
    return tensor_from_torch(at::t_copy(at::squeeze_copy(scaled)));
  } catch (const std::exception& failure) {
    return base::unexpected(torch_error(failure));
  }
}

}  // namespace npu_executor_common
