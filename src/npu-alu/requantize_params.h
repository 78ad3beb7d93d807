// The fixed-point rescaling records of quantized kernels: one multiplier for a whole tensor,
// or one per output channel of a quantized convolution.
#pragma once

#include <cstdint>
#include <vector>

#include "base/reflect.h"

namespace npu_ir_common {
class ElementType;
}  // namespace npu_ir_common

namespace npu_alu {

struct RequantizeParams {
  int32_t input_zero_point = 0;
  int32_t output_zero_point = 0;
  int32_t multiplier = 0;  // Q31
  int8_t shift = 0;

  // The multiplier of input_scale / output_scale; the scales are not checked.
  static RequantizeParams from_scales(int32_t input_zero_point, int32_t output_zero_point, double input_scale,
                                      double output_scale);
  // The same from the scales and zero points of the input's and the output's element types.
  static RequantizeParams from_element_types(const npu_ir_common::ElementType& input,
                                             const npu_ir_common::ElementType& output);

  friend bool operator==(const RequantizeParams&, const RequantizeParams&) = default;
};
VL_RECORD(RequantizeParams, "RequantizeParams", input_zero_point, output_zero_point, multiplier, shift)

struct ChannelRequantizeParams {
  std::vector<int32_t> multipliers;
  std::vector<int8_t> shifts;
  std::vector<int32_t> weight_zero_points;
  uint64_t slice = 0;
  int32_t input_zero_point = 0;
  int32_t output_zero_point = 0;

  // Channel i rescales by weight_scales[i] x input_scale / output_scale; a negative or NaN
  // product weight_scales[i] x input_scale stops.
  static ChannelRequantizeParams from_scales(const std::vector<double>& weight_scales, int32_t input_zero_point,
                                             std::vector<int32_t> weight_zero_points, int32_t output_zero_point,
                                             double input_scale, double output_scale);

  friend bool operator==(const ChannelRequantizeParams&, const ChannelRequantizeParams&) = default;
};
VL_RECORD(ChannelRequantizeParams, "ChannelRequantizeParams", multipliers, shifts, weight_zero_points, slice,
          input_zero_point, output_zero_point)

}  // namespace npu_alu
