/*
 * Turns ratios of real scales into multiplier and shift pairs through quantize_multiplier, once
 * for a whole tensor or once per weight scale. Zero points are carried along unchanged.
 */
#include "npu-alu/requantize_params.h"

#include "base/panic.h"
#include "npu-alu/fixed_point.h"

namespace npu_alu {

RequantizeParams RequantizeParams::from_scales(int32_t input_zero_point, int32_t output_zero_point, double input_scale,
                                               double output_scale) {
  const QuantizedMultiplier rescale = quantize_multiplier(input_scale / output_scale);
  return {input_zero_point, output_zero_point, rescale.multiplier, rescale.shift};
}

ChannelRequantizeParams ChannelRequantizeParams::from_scales(const std::vector<double>& weight_scales,
                                                             int32_t input_zero_point,
                                                             std::vector<int32_t> weight_zero_points,
                                                             int32_t output_zero_point, double input_scale,
                                                             double output_scale) {
  // `slice` keeps its default of 0; the scales say nothing about it.
  ChannelRequantizeParams params;
  params.multipliers.reserve(weight_scales.size());
  params.shifts.reserve(weight_scales.size());
  for (const double weight_scale : weight_scales) {
    const double input_product_scale = weight_scale * input_scale;
    // Written as a negation so that NaN stops as well; a product of 0 passes. Weight scale 0.5
    // with input scale 0.25 gives 0.125, and an output scale of 0.5 then makes the channel's ratio
    // 0.25.
    if (!(input_product_scale >= 0)) base::panic_assertion_failed("input_product_scale >= 0.");
    const QuantizedMultiplier rescale = quantize_multiplier(input_product_scale / output_scale);
    params.multipliers.push_back(rescale.multiplier);
    params.shifts.push_back(rescale.shift);
  }
  params.weight_zero_points = std::move(weight_zero_points);
  params.input_zero_point = input_zero_point;
  params.output_zero_point = output_zero_point;
  return params;
}

}  // namespace npu_alu
