// Scalar quantize and dequantize of the reference arithmetic. They live with the element
// types (npu-ir-common/scalar_quantize.h), whose conversions use them; this header gives them
// their place in the ALU's namespace.
#pragma once

#include "npu-ir-common/element/scalar_quantize.h"

namespace npu_alu {

using npu_ir_common::check_scale;
using npu_ir_common::dequantize_i16;
using npu_ir_common::dequantize_i32;
using npu_ir_common::dequantize_i4;
using npu_ir_common::dequantize_i5;
using npu_ir_common::dequantize_i8;
using npu_ir_common::dequantize_i9;
using npu_ir_common::dequantize_u8;
using npu_ir_common::dequantize_value;
using npu_ir_common::is_normal_scale;
using npu_ir_common::quantize_i16;
using npu_ir_common::quantize_i32;
using npu_ir_common::quantize_i4;
using npu_ir_common::quantize_i64;
using npu_ir_common::quantize_i8;
using npu_ir_common::quantize_u8;
using npu_ir_common::quantize_value;
using npu_ir_common::round_to_i64;

}  // namespace npu_alu
