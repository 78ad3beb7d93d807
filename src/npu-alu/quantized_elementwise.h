// Integer-only rules of binary element-wise arithmetic on quantized 8-bit data: the
// fixed-point parameters of addition and subtraction, and division complete with its
// element kernels and the broadcasting array driver.
#pragma once

#include <cstdint>

#include "base/nd_array.h"
#include "base/nd_view.h"
#include "base/reflect.h"
#include "base/report.h"
#include "base/result.h"

namespace npu_ir_common {
class ElementType;
}  // namespace npu_ir_common

namespace npu_alu {

// The first operand is the one with the larger scale (the left one on a tie). The result
// is first / 2 + second x second_multiplier, shifted up by left_shift and rescaled by
// output_multiplier (which carries the 2^-20 of the headroom).
struct AddSubParams {
  int32_t second_multiplier = 0;
  int32_t output_multiplier = 0;
  int32_t first_zero_point = 0;
  int32_t second_zero_point = 0;
  int32_t output_zero_point = 0;
  int8_t second_shift = 0;
  int8_t output_shift = 0;
  uint8_t left_shift = 20;

  // first_scale below second_scale (or a NaN scale) stops.
  static AddSubParams for_add(int32_t first_zero_point, int32_t second_zero_point, int32_t output_zero_point,
                              double first_scale, double second_scale, double output_scale);
  // `swapped`: the first (larger-scale) operand is the right operand of the subtraction. The
  // result always stands for left minus right.
  static AddSubParams for_sub(int32_t first_zero_point, int32_t second_zero_point, int32_t output_zero_point,
                              bool swapped, double first_scale, double second_scale, double output_scale);
  // The same from the scales and zero points of the operands' and the output's element types
  // (scale 1 and zero point 0 for the kinds without quantization; a quantized kind with other
  // than one parameter stops); the operand of the larger scale goes first, the left one on a tie.
  static AddSubParams from_element_types(const npu_ir_common::ElementType& lhs, const npu_ir_common::ElementType& rhs,
                                         const npu_ir_common::ElementType& output);
  static AddSubParams from_element_types_for_subtraction(const npu_ir_common::ElementType& lhs,
                                                         const npu_ir_common::ElementType& rhs,
                                                         const npu_ir_common::ElementType& output);

  friend bool operator==(const AddSubParams&, const AddSubParams&) = default;
};
VL_RECORD(AddSubParams, "AddSubParams", second_multiplier, output_multiplier, first_zero_point, second_zero_point,
          output_zero_point, second_shift, output_shift, left_shift)

struct DivParams {
  int32_t lhs_zero_point = 0;
  int32_t rhs_zero_point = 0;
  int32_t output_zero_point = 0;
  int32_t multiplier = 0;  // lhs_scale / (rhs_scale x output_scale) with `shift`
  int8_t shift = 0;

  static DivParams make(int32_t lhs_zero_point, int32_t rhs_zero_point, int32_t output_zero_point, double lhs_scale,
                        double rhs_scale, double output_scale);
  // The same from the element types of the dividend, the divisor and the output.
  static DivParams from_element_types(const npu_ir_common::ElementType& lhs, const npu_ir_common::ElementType& rhs,
                                      const npu_ir_common::ElementType& output);

  friend bool operator==(const DivParams&, const DivParams&) = default;
};
VL_RECORD(DivParams, "DivParams", lhs_zero_point, rhs_zero_point, output_zero_point, multiplier, shift)

// One quotient: a divisor at its zero point gives the range maximum for a positive
// dividend and the minimum otherwise. The 8-bit forms clamp the quotient plus the output zero
// point to their range; the 32-bit form, which the vector engine uses, has no range to clamp to
// (the addition of the zero point wraps).
uint8_t quantized_div_u8(const DivParams& params, uint8_t lhs, uint8_t rhs);
int8_t quantized_div_i8(const DivParams& params, int8_t lhs, int8_t rhs);
int32_t quantized_div_i32(const DivParams& params, int32_t lhs, int32_t rhs);

// The quotients of two arrays broadcast against each other, in row-major order of the
// common shape; incompatible shapes are an error.
template <class T>
base::Result<base::NdArray<T>, base::Report> quantized_div_arrays(const DivParams& params, base::NdView<T> lhs,
                                                                  base::NdView<T> rhs);

extern template base::Result<base::NdArray<uint8_t>, base::Report> quantized_div_arrays(const DivParams&,
                                                                                        base::NdView<uint8_t>,
                                                                                        base::NdView<uint8_t>);
extern template base::Result<base::NdArray<int8_t>, base::Report> quantized_div_arrays(const DivParams&,
                                                                                       base::NdView<int8_t>,
                                                                                       base::NdView<int8_t>);

}  // namespace npu_alu
