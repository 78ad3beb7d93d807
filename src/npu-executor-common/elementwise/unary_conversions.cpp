// The element-type conversions, the zero-point subtractions and the Int8 quantization rules.
#include <algorithm>
#include <string>

#include "base/panic.h"
#include "npu-executor-common/elementwise/bf16_rules.h"
#include "npu-executor-common/elementwise/unary_kernels.h"
#include "npu-executor-common/internal/zip.h"
#include "npu-ir-common/element/quantization_rules.h"

namespace npu_executor_common {

using npu_ir_common::bf16;
using npu_ir_common::f16;
using npu_ir_common::f8_e4;
using npu_ir_common::f8_e5;
using npu_ir_common::QuantizationParameter;

namespace {

// Subtracts in unsigned 32-bit arithmetic, where a result out of range wraps; the same subtraction
// on signed values would be undefined behaviour on overflow. The operator is a template so that
// one functor serves the i8, u8 and already widened i32 elements of the callers below.
struct MinusZeroPoint {
  int32_t zero_point;

  template <std::integral T>
  int32_t operator()(T x) const {
    // The cast of x extends by its own type first: the i8 value -128 becomes 4294967168, less a
    // zero point of 5 is 4294967163, which reads back as -133. A u8 element is zero-extended
    // instead, so 128 less 5 gives 123.
    return static_cast<int32_t>(static_cast<uint32_t>(x) - static_cast<uint32_t>(zero_point));
  }
};

}  // namespace

// Loads and stores of floats keep every bit, a signalling NaN's included.
base::NdArray<float> f32_array_to_f32(base::NdView<float> input) {
  return zip::map_unary<float>(input, [](float x) { return x; });
}

base::NdArray<int32_t> i32_array_to_i32(base::NdView<int32_t> input) {
  return zip::map_unary<int32_t>(input, [](int32_t x) { return x; });
}

base::NdArray<bf16> f32_array_to_bf16(base::NdView<float> input) {
  return zip::map_unary<bf16>(input, [](float x) { return f32_to_bf16_flushing(x); });
}

base::NdArray<f16> f32_array_to_f16(base::NdView<float> input) {
  // The lambda hands over the raw 16-bit pattern, not a number: an arithmetic conversion to
  // uint16_t would store 1 for 1.0 where the pattern is 0x3C00.
  return zip::map_unary<f16>(input, [](float x) { return npu_ir_common::f32_to_f16(x).bits; });
}

base::NdArray<f8_e4> f32_array_to_f8_e4m3(base::NdView<float> input) {
  return zip::map_unary<f8_e4>(input, [](float x) { return npu_ir_common::f32_to_f8_e4m3(x); });
}

base::NdArray<f8_e5> f32_array_to_f8_e5m2(base::NdView<float> input) {
  return zip::map_unary<f8_e5>(input, [](float x) { return npu_ir_common::f32_to_f8_e5m2(x); });
}

base::NdArray<float> f8_e4m3_array_to_f32(base::NdView<f8_e4> input) {
  return zip::map_unary<float>(input, [](uint8_t code) { return npu_ir_common::f8_e4m3_to_f32(code); });
}

base::NdArray<float> f8_e5m2_array_to_f32(base::NdView<f8_e5> input) {
  return zip::map_unary<float>(input, [](uint8_t code) { return npu_ir_common::f8_e5m2_to_f32(code); });
}

base::NdArray<float> bf16_array_to_f32(base::NdView<bf16> input) {
  return zip::map_unary<float>(input, [](uint16_t bits) { return bf16_to_f32_flushing(bits); });
}

base::NdArray<float> f16_array_to_f32(base::NdView<f16> input) {
  // The element arrives as its bit pattern and has to go through from_bits; converting the integer
  // itself would turn 0x3C00 into 15360 instead of 1.0.
  return zip::map_unary<float>(input, [](uint16_t bits) { return f16::from_bits(bits).to_f32(); });
}

base::NdArray<float> f32_array_at_bf16_precision(base::NdView<float> input) {
  // Both steps run per element, so no bf16 array is built in between. With the 7 fraction bits of
  // bf16, 1.00390625 lies halfway between 1.0 and 1.0078125 and goes to the even 1.0, while
  // 1.01171875, also halfway, goes up to 1.015625.
  return zip::map_unary<float>(input, [](float x) { return bf16_to_f32_flushing(f32_to_bf16_flushing(x)); });
}

base::NdArray<int8_t> i32_array_to_i8(base::NdView<int32_t> input) {
  // Keeps the value modulo 256: 200 becomes -56 and 300 becomes 44.
  return zip::map_unary<int8_t>(input, [](int32_t x) { return static_cast<int8_t>(x); });
}

base::NdArray<int16_t> i32_array_to_i16(base::NdView<int32_t> input) {
  return zip::map_unary<int16_t>(input, [](int32_t x) { return static_cast<int16_t>(x); });
}

base::NdArray<npu_ir_common::i4> i32_array_to_i4(base::NdView<int32_t> input) {
  // The mask leaves 0..15, and the exclusive-or with 8 followed by the subtraction copies bit 3
  // into the sign: 9 gives 1 - 8 = -7, 7 gives 15 - 8 = 7, and -1 is masked to 15 and gives 7 - 8
  // = -1. The result lies in -8..7 and is held in an int8_t.
  return zip::map_unary<npu_ir_common::i4>(input, [](int32_t x) { return static_cast<int8_t>(((x & 15) ^ 8) - 8); });
}

base::NdArray<int8_t> i32_array_to_i8_saturating(base::NdView<int32_t> input) {
  // The clamp has to come before the cast, which would wrap: 200 gives 127 here and -56 without
  // it.
  return zip::map_unary<int8_t>(input, [](int32_t x) { return static_cast<int8_t>(std::clamp(x, -128, 127)); });
}

base::NdArray<bool> i32_array_to_bool(base::NdView<int32_t> input) {
  // Compares the whole 32-bit value, so 256, whose low byte is zero, is still true.
  return zip::map_unary<bool>(input, [](int32_t x) { return x != 0; });
}

base::NdArray<int32_t> i8_array_to_i32(base::NdView<int8_t> input) {
  return zip::map_unary<int32_t>(input, [](int8_t x) { return int32_t{x}; });
}

base::NdArray<int32_t> u8_array_to_i32(base::NdView<uint8_t> input) {
  return zip::map_unary<int32_t>(input, [](uint8_t x) { return int32_t{x}; });
}

base::NdArray<int32_t> i16_array_to_i32(base::NdView<int16_t> input) {
  return zip::map_unary<int32_t>(input, [](int16_t x) { return int32_t{x}; });
}

base::NdArray<int32_t> subtract_zero_point(base::NdView<int8_t> input, int32_t zero_point) {
  return zip::map_unary<int32_t>(input, MinusZeroPoint{zero_point});
}

base::NdArray<int32_t> subtract_zero_point(base::NdView<uint8_t> input, int32_t zero_point) {
  return zip::map_unary<int32_t>(input, MinusZeroPoint{zero_point});
}

base::NdArray<int32_t> subtract_channel_zero_points(base::NdView<int32_t> filter,
                                                    std::span<const int32_t> zero_points) {
  // Has to precede the read of shape()[0], which a rank-0 filter does not have.
  if (filter.rank() == 0) base::panic_assertion_failed("the filter has an axis of output channels");
  const size_t channels = filter.shape()[0];
  // This check is what lets the loop index zero_points without one of its own. Entries beyond the
  // number of channels are ignored.
  if (!filter.is_empty() && zero_points.size() < channels) {
    // The first channel without a zero point has the list's length as its index, hence the same
    // number twice: 3 zero points for 5 channels report index 3 of length 3.
    base::panic_index_out_of_bounds(std::to_string(zero_points.size()), std::to_string(zero_points.size()));
  }
  base::NdArray<int32_t> output = base::NdArray<int32_t>::for_overwrite(filter.shape()).value();
  // An empty filter can still have channels, as shape [4, 0] does, and its list was not checked
  // above; entering the loop could read past the end of zero_points.
  if (filter.is_empty()) return output;
  const base::NdViewMut<int32_t> out = output.view_mut();
  for (size_t channel = 0; channel < channels; ++channel) {
    const base::NdViewMut<int32_t> out_channel = out.slice(0, channel, channel + 1).value();
    const base::NdView<int32_t> filter_channel = filter.slice(0, channel, channel + 1).value();
    // The two one-channel slices have the same shape, and together the slices of axis 0 cover the
    // output, so no element is left unwritten.
    zip::zip_unary<int32_t, int32_t>(zip::operand_of(out_channel), zip::operand_of(filter_channel),
                                     MinusZeroPoint{zero_points[channel]});
  }
  return output;
}

// A parameter without a zero point stops before any zero point is computed.
base::NdArray<int32_t> int8_zero_points(base::NdView<QuantizationParameter> input) {
  // A separate pass over the whole input, so a fault in the last parameter stops before the output
  // array is made. It also allows the second pass to take zero_point without looking at the fault
  // again.
  input.for_each([](const QuantizationParameter& parameter) {
    const npu_ir_common::ZeroPointFault fault =
        npu_ir_common::try_parameter_zero_point(npu_ir_common::ElementKind::Int8, parameter).fault;
    if (fault != npu_ir_common::ZeroPointFault::None) npu_ir_common::panic_zero_point_fault(fault, parameter);
  });
  return zip::map_unary<int32_t>(input, [](const QuantizationParameter& parameter) {
    return npu_ir_common::try_parameter_zero_point(npu_ir_common::ElementKind::Int8, parameter).zero_point;
  });
}

base::NdArray<double> int8_scales(base::NdView<QuantizationParameter> input) {
  // No checking pass comes first, unlike for the zero points: equal bounds have a scale even where
  // they have no zero point.
  return zip::map_unary<double>(input, [](const QuantizationParameter& parameter) {
    return npu_ir_common::parameter_scale(npu_ir_common::ElementKind::Int8, parameter);
  });
}

}  // namespace npu_executor_common
