// Changing a tensor's element type together with its data, keeping its real value range: a
// quantized target takes the tensor's present quantization (or the present kind's value range
// as its one parameter), whatever parameters the requested type carries; a plain target drops
// the quantization.
#pragma once

#include "base/report.h"
#include "base/result.h"
#include "npu-ir-common/element/element_type.h"
#include "npu-ir-common/tensor/tensor_like.h"

namespace npu_ir_common {

// A tensor without data only changes its type. Otherwise the values go through their real
// values (to_dequantized_array, from_dequantized_array), except for the two raw targets that
// keep stored integers: Bool to RawInt32 (0 or 1) and Int8 to RawInt9 (q - zero point; "multi-
// zeropoints not supported" when the parameters disagree). Every other raw target is "not
// supported yet ({}, {})". A float tensor holding data is refused a quantized target, whose
// range would have no finite scale. Failures before the data is written leave the tensor
// unchanged.
base::Result<void, base::Report> cast_to(TensorLike& tensor, const ElementType& requested);

}  // namespace npu_ir_common
