/*
 * Computes the two BCQ kernels as chains of libtorch calls that share their start and their
 * middle. Each expands the binary weight to signs, imports the operands, checks the output's type,
 * combines the input with the signs, passes the result through through_i32_and_f32 and ends in a
 * grouped convolution with the scales and the bias. The convolution kernel pads its input first
 * and keeps its spatial axes, while the linear kernel uses a matrix product and has to turn its
 * result so that the planes become channels. The order of the steps also decides which error is
 * reported when several operands are bad.
 */
#include "npu-executor-common/aten/bcq.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <limits>
#include <string_view>
#include <vector>

#include "npu-executor-common/aten/internal/torch_support.h"
#include "npu-executor-common/aten/torch_import.h"
#include "npu-executor-common/aten/torch_results.h"

namespace npu_executor_common {

namespace {

using npu_ir_common::IrBuffer;
using npu_ir_common::TensorIndex;
using npu_ir_common::TensorLike;
using npu_ir_common::TensorLikeMap;

// The operands of both kernels, imported in their order of lookup.
struct BcqOperands {
  TorchTensor input;
  TorchTensor signs;
  TorchTensor weight;
  TorchTensor bias;
};

const TorchOperator kBcqTo{"aten::to", "dtype"};
const TorchOperator kBcqClamp{"aten::clamp", ""};
const TorchOperator kBcqPad{"aten::constant_pad_nd", ""};
const TorchOperator kBcqConvolution{"aten::convolution", ""};
const TorchOperator kBcqMm{"aten::mm", ""};
// The _copy forms return tensors with memory of their own, not views of their operand.
const TorchOperator kBcqTransposed{"aten::t_copy", ""};
const TorchOperator kBcqUnsqueezed{"aten::unsqueeze_copy", ""};
const TorchOperator kBcqSqueezed{"aten::squeeze_copy", ""};

using OneTensor = base::Result<TorchTensor, base::Report>;

// With `copy` false, libtorch returns the operand itself when it already has the type, so the
// result may share the operand's memory. The kernels here only read such results.
OneTensor as_type(const TorchTensor& tensor, torch_abi::ScalarType type) {
  // to(dtype, non_blocking, copy, memory_format)
  const torch_abi::Arg args[] = {tensor.arg(), int_arg(static_cast<int8_t>(type)), bool_arg(false), bool_arg(false),
                                 none_arg()};
  return kBcqTo.one(args);
}

OneTensor unary(const TorchOperator& op, const TorchTensor& tensor) {
  const torch_abi::Arg args[] = {tensor.arg()};
  return op.one(args);
}

// convolution(input, weight, bias, stride, padding, dilation, transposed, output_padding, groups)
OneTensor convolution(const TorchTensor& input, const TorchTensor& weight, const TorchTensor* bias,
                      std::span<const int64_t> strides, std::span<const int64_t> zeros, std::span<const int64_t> dilations,
                      int64_t groups) {
  // `zeros` serves as both padding and output_padding: the callers pad beforehand or not at all,
  // and output_padding matters only to transposed convolutions. A null `bias` is passed as none.
  const torch_abi::Arg args[] = {input.arg(),          weight.arg(),    bias != nullptr ? bias->arg() : none_arg(),
                                 int_list_arg(strides), int_list_arg(zeros), int_list_arg(dilations),
                                 bool_arg(false),       int_list_arg(zeros), int_arg(groups)};
  return kBcqConvolution.one(args);
}

// Every operand is looked up before any is imported. `signs` is kept by the caller: the
// imported sign tensor borrows its memory.
base::Result<BcqOperands, base::Report> import_operands(const TensorLikeMap& tensors, const BcqTensors& layer,
                                                        const TensorLike& signs) {
  const TensorLike* input_tensor = VL_TRY(tensors.get(layer.input));
  const TensorLike* weight_tensor = VL_TRY(tensors.get(layer.weight));
  const TensorLike* bias_tensor = VL_TRY(tensors.get(layer.bias));
  BcqOperands operands;
  operands.input = VL_TRY(import_tensor(*input_tensor));
  operands.signs = VL_TRY(import_tensor(signs));
  operands.weight = VL_TRY(import_tensor(*weight_tensor));
  operands.bias = VL_TRY(import_tensor(*bias_tensor));
  return operands;
}

// The groups of the scaling convolution: one per output channel, the one axis of the bias.
base::Result<int64_t, base::Report> output_channels(const TorchTensor& bias) {
  // The size of the bias becomes the group count, so a bias of sizes [16] gives 16 groups. A
  // scalar or a matrix has no single channel count and is refused.
  if (bias.sizes().size() != 1) {
    return base::unexpected(base::Report(fmt::format("invalid shape: expected one dim, got {}", bias.sizes())));
  }
  return bias.sizes()[0];
}

base::Result<TensorLike, base::Report> looked_up_signs(const TensorLikeMap& tensors, const BcqTensors& layer) {
  // Looked up only for its error, so that a missing input is reported ahead of a missing binary
  // weight; import_operands fetches it again for use.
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
OneTensor through_i32_and_f32(const TorchTensor& planes) {
  // The clamp has to come before the cast, since converting a double outside the 32-bit range to
  // an integer has no defined result. For example, -2.7 ends as -2.0, and 3e9 is clamped to
  // 2147483647, which the 32-bit float rounds to 2147483648.0. Widening at the end keeps that
  // rounded value and restores the type of the Float64 scales.
  const torch_abi::Arg args[] = {planes.arg(), double_arg(static_cast<double>(std::numeric_limits<int32_t>::min())),
                                 double_arg(static_cast<double>(std::numeric_limits<int32_t>::max()))};
  const TorchTensor clamped = VL_TRY(kBcqClamp.one(args));
  const TorchTensor cut = VL_TRY(as_type(clamped, torch_abi::ScalarType::Int));
  const TorchTensor rounded = VL_TRY(as_type(cut, torch_abi::ScalarType::Float));
  return as_type(rounded, torch_abi::ScalarType::Double);
}

std::vector<int64_t> signed_list(std::span<const uint64_t> values) { return {values.begin(), values.end()}; }

}  // namespace

base::Result<TensorLike, base::Report> binary_weight_to_signs(const TensorLike& binary) {
  const std::span<const uint8_t> bytes = binary.buffer.as_slice();
  // One sign is made per byte, so the buffer needs as many bytes as the shape has elements. Bytes
  // 0, 1, 255 become -1.0, 1.0, 1.0.
  std::vector<double> signs(bytes.size());
  for (size_t k = 0; k < bytes.size(); ++k) signs[k] = bytes[k] != 0 ? 1.0 : -1.0;
  return TensorLike::with_buffer(binary.shape, npu_ir_common::ElementKind::Float64,
                                 IrBuffer::from_vec(std::move(signs)));
}

base::Result<IrBuffer, base::Report> calculate_bcq_conv(const TensorLikeMap& tensors, const BcqTensors& layer,
                                                        const BcqConvGeometry& geometry) {
  // Declared before `operands`, and so destroyed after it: the imported sign tensor points into
  // this buffer.
  const TensorLike signs = VL_TRY(looked_up_signs(tensors, layer));
  const BcqOperands operands = VL_TRY(import_operands(tensors, layer, signs));
  VL_TRY(check_output(tensors, layer, "BcqConv"));
  // constant_pad_nd wants (before, after) pairs starting from the last axis, so the list is walked
  // backwards and each pair is swapped. Paddings {(1, 2), (3, 4)} become {4, 3, 2, 1}: 4 before
  // and 3 after on the last axis, then 2 before and 1 after on the one outside it.
  std::vector<int64_t> pad;
  pad.reserve(2 * geometry.paddings.size());
  for (auto pair = geometry.paddings.rbegin(); pair != geometry.paddings.rend(); ++pair) {
    pad.push_back(static_cast<int64_t>(pair->second));
    pad.push_back(static_cast<int64_t>(pair->first));
  }
  // The axes after batch and channel: an input of sizes [1, 8, 32, 32] has 2. The test keeps the
  // unsigned subtraction from wrapping for inputs of rank 0 or 1.
  const size_t spatial = operands.input.sizes().size() > 2 ? operands.input.sizes().size() - 2 : 0;
  const std::vector<int64_t> zeros(spatial, 0);
  const std::vector<int64_t> ones(spatial, 1);
  const TorchTensor wide = VL_TRY(as_type(operands.input, torch_abi::ScalarType::Double));
  // constant_pad_nd(self, pad, value)
  const torch_abi::Arg pad_args[] = {wide.arg(), int_list_arg(pad), int_arg(0)};
  const TorchTensor padded = VL_TRY(kBcqPad.one(pad_args));
  // Padding is zero here because `padded` already holds it; the convolution takes one amount per
  // axis and could not express different amounts before and after. The bias is left out, as it
  // belongs to the scaled sum and not to the single planes.
  const TorchTensor planes = VL_TRY(convolution(padded, operands.signs, nullptr, signed_list(geometry.strides), zeros,
                                                signed_list(geometry.dilations), static_cast<int64_t>(geometry.groups)));
  const TorchTensor narrowed = VL_TRY(through_i32_and_f32(planes));
  // A bias of the wrong rank is reported only here, after any error of the sign convolution.
  const int64_t groups = VL_TRY(output_channels(operands.bias));
  // Groups take consecutive channels. With 64 plane channels and 16 bias entries, output channel 0
  // is planes 0 to 3 times their scales plus the first bias entry, channel 1 uses planes 4 to 7,
  // and so on. Unit strides and no padding leave the spatial sizes unchanged for a kernel of
  // extent 1.
  const TorchTensor scaled = VL_TRY(convolution(narrowed, operands.weight, &operands.bias, ones, zeros, ones, groups));
  return tensor_from_torch(scaled);
}

base::Result<IrBuffer, base::Report> calculate_bcq_linear(const TensorLikeMap& tensors, const BcqTensors& layer) {
  const TensorLike signs = VL_TRY(looked_up_signs(tensors, layer));
  const BcqOperands operands = VL_TRY(import_operands(tensors, layer, signs));
  VL_TRY(check_output(tensors, layer, "BcqLinear"));
  const TorchTensor wide = VL_TRY(as_type(operands.input, torch_abi::ScalarType::Double));
  const torch_abi::Arg mm_args[] = {wide.arg(), operands.signs.arg()};
  const TorchTensor product = VL_TRY(kBcqMm.one(mm_args));
  const TorchTensor planes = VL_TRY(through_i32_and_f32(product));
  // The product has one row per input row and one column per plane, but the convolution wants
  // planes as channels. With 2 rows, 3 outputs and 4 planes each, [2, 12] becomes [12, 2] here and
  // [1, 12, 2] below, so the rows act as the one spatial axis.
  const TorchTensor transposed = VL_TRY(unary(kBcqTransposed, planes));
  // unsqueeze_copy(self, dim)
  const torch_abi::Arg unsqueeze_args[] = {transposed.arg(), int_arg(0)};
  const TorchTensor channels = VL_TRY(kBcqUnsqueezed.one(unsqueeze_args));
  const int64_t groups = VL_TRY(output_channels(operands.bias));
  constexpr int64_t kOne[] = {1};
  constexpr int64_t kZero[] = {0};
  const TorchTensor scaled = VL_TRY(convolution(channels, operands.weight, &operands.bias, kOne, kZero, kOne, groups));
  // Continuing that example, [1, 3, 2] is squeezed to [3, 2] and transposed to [2, 3]. Every axis
  // of size 1 is dropped, not just the leading one: a single row gives [1, 3, 1], then [3], which
  // the transpose leaves as it is.
  const TorchTensor squeezed = VL_TRY(unary(kBcqSqueezed, scaled));
  const TorchTensor rows = VL_TRY(unary(kBcqTransposed, squeezed));
  return tensor_from_torch(rows);
}

}  // namespace npu_executor_common
