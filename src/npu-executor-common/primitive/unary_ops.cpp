// The unary math kinds and the small one- and two-input arms of the primitive operators.
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>
#include <vector>

#include "base/debug.h"
#include "base/nd_array.h"
#include "base/nd_copy.h"
#include "base/panic.h"
#include "npu-executor-common/elementwise/binary_drivers.h"
#include "npu-executor-common/elementwise/unary_kernels.h"
#include "npu-executor-common/internal/kernel_errors.h"
#include "npu-executor-common/internal/laid_output.h"
#include "npu-executor-common/internal/zip.h"
#include "npu-executor-common/primitive/primitive_kernels.h"
#include "npu-ir-common/access/tensor_dequantize.h"
#include "npu-ir-common/access/tensor_pad.h"

namespace npu_executor_common {

namespace {

using npu_ir_aten::PrimitiveOperatorKind;
using npu_ir_common::ElementKind;
using npu_ir_common::IrBuffer;
using npu_ir_common::TensorLike;
using F64Map = base::NdArray<double> (*)(base::NdView<double>);

// Each function maps doubles to doubles; calculate_unary_op dequantizes before the call and stores
// in the output's type after it, so one entry per kind serves the different element types.
constexpr std::pair<PrimitiveOperatorKind, F64Map> kUnaryFunctions[] = {
    {PrimitiveOperatorKind::Sin, &sin_array},         {PrimitiveOperatorKind::Cos, &cos_array},
    {PrimitiveOperatorKind::Exp, &exp_array},         {PrimitiveOperatorKind::Log, &log_array},
    {PrimitiveOperatorKind::Sqrt, &sqrt_array},       {PrimitiveOperatorKind::Erf, &erf_array},
    {PrimitiveOperatorKind::Sigmoid, &sigmoid_array}, {PrimitiveOperatorKind::Tanh, &tanh_array},
};

// A kind without a row in the table breaks the caller's contract and stops the program; it is not
// returned as an error.
F64Map unary_function(PrimitiveOperatorKind kind) {
  for (const auto& [listed, function] : kUnaryFunctions) {
    if (listed == kind) return function;
  }
  base::panic_unreachable();
}

// Real values stored into a copy of `output` (its rank must be the values' rank).
PrimitiveBuffer store_values(const base::NdArray<double>& values, const TensorLike& output) {
  TensorLike result = output.clone_without_buffer();
  VL_TRY(npu_ir_common::from_dequantized_array(result, values.view()));
  return std::move(result).into_buffer();
}

// Unlike store_values, this goes through no real values: the elements are handed to write_array as
// T.
template <class T>
PrimitiveBuffer store_array(const base::NdArray<T>& values, const TensorLike& output) {
  TensorLike result = output.clone_without_buffer();
  VL_TRY(result.write_array(values.view()));
  return std::move(result).into_buffer();
}

// Stored Bool bytes put into a copy of `output` as write_array puts an array; the output must
// be Bool. The bytes go through a byte view: they need not be 0 or 1.
PrimitiveBuffer store_bool_bytes(const base::NdArray<uint8_t>& bytes, const TensorLike& output) {
  TensorLike result = output.clone_without_buffer();
  // The sizes come from the bytes, not from the output record, and must be set before the buffer
  // is allocated for them.
  VL_TRY(result.shape.set_sizes(bytes.shape()));
  VL_TRY(result.allocate_buffer());
  // Asked for only to fail when the output is not Bool; the unchecked byte view below does not
  // make that test.
  VL_TRY(result.view_mut<bool>());
  base::assign(VL_TRY(result.view_mut_unchecked<uint8_t>()), bytes.view());
  return std::move(result).into_buffer();
}

// Nearest with halves away from zero, saturated to i32; a NaN gives the extreme of its sign.
int32_t fixed_point_of(float value) {
  // NaN is handled first because std::clamp would let it through, and casting a NaN to an integer
  // is undefined.
  if (std::isnan(value)) {
    return std::signbit(value) ? std::numeric_limits<int32_t>::min() : std::numeric_limits<int32_t>::max();
  }
  // A double holds both i32 limits exactly, whereas a float would round 2147483647 up to
  // 2147483648, which no longer fits the cast. So 2.5 gives 3, -2.5 gives -3 and 3e9 gives
  // 2147483647.
  const double rounded = std::round(static_cast<double>(value));
  return static_cast<int32_t>(std::clamp(rounded, -2147483648.0, 2147483647.0));
}

// The common broadcast shape of two size lists, trailing axes aligned.
base::Result<std::vector<size_t>, base::Report> broadcast_shape(std::span<const size_t> a, std::span<const size_t> b) {
  std::vector<size_t> shape(std::max(a.size(), b.size()));
  for (size_t k = 0; k < shape.size(); ++k) {
    // k counts axes from the last one, and an axis that a list lacks counts as size 1. [4, 1, 3]
    // with [2, 1] gives [4, 2, 3].
    const size_t x = k < a.size() ? a[a.size() - 1 - k] : 1;
    const size_t y = k < b.size() ? b[b.size() - 1 - k] : 1;
    if (x != y && x != 1 && y != 1) {
      return base::unexpected(
          base::Report(fmt::format("incompatible shapes: [{}], [{}]", fmt::join(a, ", "), fmt::join(b, ", "))));
    }
    // Takes the other size when one is 1, not the larger of the two, so that 1 against 0 gives 0
    // and an empty axis stays empty.
    shape[shape.size() - 1 - k] = x == 1 ? y : x;
  }
  return shape;
}

}  // namespace

// The input is looked up and dequantized before the output is looked up, so an error on the input
// side is the one reported when both would fail.
PrimitiveBuffer calculate_unary_op(PrimitiveOperatorKind kind, npu_ir_common::TensorIndex input,
                                   npu_ir_common::TensorIndex output, const npu_ir_common::TensorLikeMap& tensors) {
  const F64Map function = unary_function(kind);
  const TensorLike* in = VL_TRY(tensors.get(input));
  const base::NdArray<double> values = VL_TRY(npu_ir_common::to_dequantized_array(*in));
  const TensorLike* out = VL_TRY(tensors.get(output));
  return store_values(function(values.view()), *out);
}

PrimitiveBuffer calculate_is_nan(const TensorLike& input, const TensorLike& output) {
  switch (input.element_type.kind()) {
    case ElementKind::Float32: return store_array(map_is_nan(VL_TRY(input.view<float>())), output);
    case ElementKind::Bfloat16: return store_array(map_is_nan(VL_TRY(input.view<npu_ir_common::bf16>())), output);
    case ElementKind::Float16: return store_array(map_is_nan(VL_TRY(input.view<npu_ir_common::f16>())), output);
    case ElementKind::Float64: return store_array(map_is_nan(VL_TRY(input.view<double>())), output);
    // An integer cannot be NaN, so the answer is false throughout, in the input's shape and
    // without reading its buffer. Kinds not listed here, Int8 among them, are refused below.
    case ElementKind::RawInt8:
    case ElementKind::RawUint8:
    case ElementKind::RawInt32:
    case ElementKind::RawInt64:
      return store_array(base::NdArray<bool>::filled(input.shape.to_sizes(), false).value(), output);
    default: return base::unexpected(base::Report("not yet implemented"));
  }
}

PrimitiveBuffer calculate_bit_not(const TensorLike& input, const TensorLike& output) {
  if (input.element_type.kind() != ElementKind::Bool) return base::unexpected(base::Report("not yet implemented"));
  // The typed view only checks the tensor. The values are then read as bytes, because reading a
  // C++ bool from a byte other than 0 or 1 is undefined.
  VL_TRY(input.view<bool>());
  return store_bool_bytes(map_bit_not(VL_TRY(input.view_unchecked<uint8_t>())), output);
}

PrimitiveBuffer fp_to_fxp(const TensorLike& input) {
  if (input.element_type.kind() != ElementKind::Float32) {
    return base::unexpected(base::Report("PrimitiveOperator::FpToFxp must have f32 input"));
  }
  const base::NdView<float> values = VL_TRY(input.view<float>());
  // f32 and i32 are both four bytes wide, so a copy of the input supplies the shape and layout for
  // the results. Only the buffer is returned, which leaves the copy's Float32 type behind.
  TensorLike result = input;
  const base::NdViewMut<int32_t> fixed = VL_TRY(result.view_mut_unchecked<int32_t>());
  zip::zip_unary<int32_t, float>(zip::operand_of(fixed), zip::operand_of(values), &fixed_point_of);
  return std::move(result).into_buffer();
}

PrimitiveBuffer fp32_to_fp8e4(const TensorLike& input, const TensorLike& output) {
  const base::NdView<float> values = VL_TRY(input.view<float>());
  if (output.element_type.kind() != ElementKind::Float8e4m3) {
    return base::unexpected(
        base::Report(fmt::format("Fp32ToFp8e4 needs a Float8e4m3 output, not {:?}", base::dbg(output.element_type))));
  }
  return store_array(f32_array_to_f8_e4m3(values), output);
}

// Both operands are raised as real values whatever their element types, and the power is converted
// to the output's type at the end. Bases of shape [2, 1] with exponents of shape [3] give [2, 3],
// so the output must have the rank of the broadcast shape.
PrimitiveBuffer calculate_pow(const TensorLike& base_tensor, const TensorLike& exponent, const TensorLike& output) {
  const base::NdArray<double> bases = VL_TRY(npu_ir_common::to_dequantized_array(base_tensor));
  const base::NdArray<double> exponents = VL_TRY(npu_ir_common::to_dequantized_array(exponent));
  const std::vector<size_t> shape = VL_TRY(broadcast_shape(bases.shape(), exponents.shape()));
  // broadcast_shape has already refused sizes that do not match, so neither broadcast is expected
  // to fail here.
  const base::NdView<double> b = bases.view().broadcast_to(shape).value();
  const base::NdView<double> e = exponents.view().broadcast_to(shape).value();
  base::NdArray<double> powers = base::NdArray<double>::for_overwrite(shape).value();
  const base::NdViewMut<double> out = powers.view_mut();
  zip::zip_binary<double, double, double>(zip::operand_of(out), zip::operand_of(b), zip::operand_of(e),
                                          [](double x, double y) { return std::pow(x, y); });
  return store_values(powers, output);
}

// Computes exp(-x) in two steps through a private tensor map: index 0 holds the negated input and
// index 1 the record to store into. Both carry the input's element type, so -x is stored in that
// type before the exponential is taken, and so is the result.
PrimitiveBuffer calculate_neg_exp(const TensorLike& input) {
  npu_ir_common::TensorLikeMap temporary;
  TensorLike negated = input.clone_without_buffer();
  IrBuffer difference = VL_TRY(calculate_neg(input, negated));
  VL_TRY(negated.set_buffer(std::move(difference)));
  temporary.insert(npu_ir_common::TensorIndex{0}, std::move(negated));
  // No buffer is needed here, as store_values reads only the record and clones it without one.
  temporary.insert(npu_ir_common::TensorIndex{1}, input.clone_without_buffer());
  return calculate_unary_op(PrimitiveOperatorKind::Exp, npu_ir_common::TensorIndex{0}, npu_ir_common::TensorIndex{1},
                            temporary);
}

PrimitiveBuffer calculate_pad(const npu_ir_aten::primitive::Pad& pad, const TensorLike& input,
                              const TensorLike& output) {
  const size_t rank = input.shape.ndim();
  // The rank check comes first, so an axis outside the tensor gets the bounds error and the byte
  // check below is left for axes that do exist.
  if (pad.axis >= rank) return index_out_of_bounds(rank, pad.axis);
  // As one byte, axis 256 would pad axis 0.
  if (!npu_ir_common::is_axis_number(pad.axis)) {
    return base::unexpected(base::Report(fmt::format("cannot pad axis {}: an axis number is one byte", pad.axis)));
  }
  // A strided input is made contiguous before padding; other shapes are padded as they are.
  // in_layout_of then brings the padded tensor to the output's layout.
  TensorLike padded =
      input.shape.get_if<npu_ir_common::StridedShape>() != nullptr ? VL_TRY(input.to_contiguous()) : input;
  const npu_ir_common::AxisPadding entry{pad.left, static_cast<uint8_t>(pad.axis), pad.right};
  VL_TRY(npu_ir_common::pad(padded, std::span(&entry, 1), pad.value));
  return in_layout_of(output, std::move(padded));
}

// Gives the position at which a slice begins on an axis of `size` elements; a missing start counts
// as 0 and a missing end as `size`.
uint64_t slice_start(const npu_ir_aten::primitive::Slice& slice, uint64_t size) {
  const auto n = static_cast<int64_t>(size);
  // Negative positions count from the end, and the rest are held within 0 and n. With n = 10, -3
  // becomes 7, -20 becomes 0 and 25 becomes 10.
  const auto normalised = [n](int64_t v) { return v < -n ? 0 : v < 0 ? v + n : std::min(v, n); };
  const int64_t start = normalised(slice.start.value_or(0));
  const int64_t end = normalised(slice.end.value_or(n));
  // An empty slice reports 0, so the result is never `size` itself: with size 10, a start of 25
  // becomes 10, which is not below the end 10, and gives 0.
  return start < end ? static_cast<uint64_t>(start) : 0;
}

}  // namespace npu_executor_common
