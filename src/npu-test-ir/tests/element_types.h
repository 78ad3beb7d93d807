// Test support: the element type of a kind, quantized kinds with a default quantization.
#pragma once

#include "npu-ir-common/element/element_type.h"

namespace npu_test_ir::testing {

inline npu_ir_common::ElementType type_of(npu_ir_common::ElementKind kind) {
  if (npu_ir_common::kind_info(kind).quantized) return {kind, npu_ir_common::QuantizationInfo{}};
  return kind;
}

}  // namespace npu_test_ir::testing
