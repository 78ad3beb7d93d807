// The 32-bit values a tensor kernel computes on: every stored element becomes an f32 (the float
// kinds) or an i32 (the integer kinds), quantized integers their distance from the zero point,
// never scaled. Each conversion walks its source once, in order, and returns a fresh buffer that
// owns the converted vector.
//
//   to_evaluation_buffer<T>          bf16 and f16 widened (bf16 flushes zeros, subnormals and
//                                    NaNs; f16 keeps subnormals, NaNs 0x7FC00000), the 8-bit
//                                    floats decoded, int8_t and int16_t sign-extended, uint8_t
//                                    zero-extended (also the Bool bytes)
//   to_evaluation_buffer_packed_i4   two values a byte, the low half first, sign-extended
//   to_evaluation_buffer_shifted     per-tensor Int8: minus the type's zero point, wrapping
//   to_evaluation_buffer_quantized   each value minus the zero point of its own parameter; a
//                                    difference outside i32 is an error
//   round_to_bf16_buffer             f32 values at bf16 precision (bf16_rules.h's flushing pair)
//
// to_evaluation_type converts a tensor in place; round_to_bfloat16 rounds an f32 tensor's
// values in place. Zero points come from the model, so their faults ("zero point is infinite
// when max == min != 0", ...) are errors.
#pragma once

#include <cstdint>
#include <span>

#include "base/nd_fwd.h"
#include "base/report.h"
#include "base/result.h"
#include "npu-ir-common/buffer/ir_buffer.h"
#include "npu-ir-common/element/element_kind.h"
#include "npu-ir-common/element/quantization_info.h"
#include "npu-ir-common/element/scalar_float8.h"
#include "npu-ir-common/element/scalar_half.h"

namespace npu_ir_common {
class ElementType;
struct TensorLike;
}  // namespace npu_ir_common

namespace npu_executor_common {

// T: bf16, f16, f8_e4, f8_e5, int8_t, uint8_t, int16_t.
template <class T>
npu_ir_common::IrBuffer to_evaluation_buffer(const base::NdView<T>& stored);

npu_ir_common::IrBuffer to_evaluation_buffer_packed_i4(const npu_ir_common::IrBuffer& packed);

// `type` is a per-tensor Int8.
base::Result<npu_ir_common::IrBuffer, base::Report> to_evaluation_buffer_shifted(
    const base::NdView<int8_t>& stored, const npu_ir_common::ElementType& type);

// Values and parameters walked in row-major order side by side; their counts must agree (a
// difference stops). `kind` is the quantized kind whose zero-point rule applies (Uint8 with
// uint8_t, Int8 or Int4 with int8_t, Int32 with int32_t).
template <class T>
base::Result<npu_ir_common::IrBuffer, base::Report> to_evaluation_buffer_quantized(
    const base::NdView<T>& values, const base::NdView<npu_ir_common::QuantizationParameter>& parameters,
    npu_ir_common::ElementKind kind);

npu_ir_common::IrBuffer round_to_bf16_buffer(const base::NdView<float>& values);

// Float32, RawInt32 and an Int32 of zero point 0 stay as they are; the other float kinds become
// Float32, Bool and the raw integers up to RawInt16 RawInt32, a per-tensor Int8 RawInt32 minus
// its zero point. The whole buffer is converted, the shape kept. Any other type: "element type
// {:?} has no evaluation type", the tensor unchanged.
base::Result<void, base::Report> to_evaluation_type(npu_ir_common::TensorLike& tensor);

// Every 4-byte word of the buffer at bf16 precision, in a fresh buffer.
base::Result<void, base::Report> round_to_bfloat16(npu_ir_common::TensorLike& tensor);
// The refusal of round_to_bfloat16 for the tensor, if any, without rounding anything.
base::Result<void, base::Report> check_bfloat16_words(const npu_ir_common::TensorLike& tensor);
// Each value at bf16 precision in place, as round_to_bfloat16 rounds a word.
void round_words_to_bfloat16(std::span<float> values);

#define NPU_EXECUTOR_EVALUATION_BUFFER_INSTANCE_(T) \
  extern template npu_ir_common::IrBuffer to_evaluation_buffer(const base::NdView<T>&);
NPU_EXECUTOR_EVALUATION_BUFFER_INSTANCE_(npu_ir_common::bf16)
NPU_EXECUTOR_EVALUATION_BUFFER_INSTANCE_(npu_ir_common::f16)
NPU_EXECUTOR_EVALUATION_BUFFER_INSTANCE_(npu_ir_common::f8_e4)
NPU_EXECUTOR_EVALUATION_BUFFER_INSTANCE_(npu_ir_common::f8_e5)
NPU_EXECUTOR_EVALUATION_BUFFER_INSTANCE_(int8_t)
NPU_EXECUTOR_EVALUATION_BUFFER_INSTANCE_(uint8_t)
NPU_EXECUTOR_EVALUATION_BUFFER_INSTANCE_(int16_t)
#undef NPU_EXECUTOR_EVALUATION_BUFFER_INSTANCE_

#define NPU_EXECUTOR_QUANTIZED_EVALUATION_INSTANCE_(T)                                                \
  extern template base::Result<npu_ir_common::IrBuffer, base::Report> to_evaluation_buffer_quantized( \
      const base::NdView<T>&, const base::NdView<npu_ir_common::QuantizationParameter>&, npu_ir_common::ElementKind);
NPU_EXECUTOR_QUANTIZED_EVALUATION_INSTANCE_(uint8_t)
NPU_EXECUTOR_QUANTIZED_EVALUATION_INSTANCE_(int8_t)
NPU_EXECUTOR_QUANTIZED_EVALUATION_INSTANCE_(int32_t)
#undef NPU_EXECUTOR_QUANTIZED_EVALUATION_INSTANCE_

}  // namespace npu_executor_common
