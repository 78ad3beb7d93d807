// The element kinds that the tensor-unit contraction converts before use: its float operands
// to the tiling's element types, the epilogue's float `vrfs` tensors to Float32.
#pragma once

#include "npu-ir-common/element/element_kind.h"

namespace npu_executor_common {

constexpr bool is_contraction_float_kind(npu_ir_common::ElementKind kind) {
  using K = npu_ir_common::ElementKind;
  return kind == K::Float32 || kind == K::Bfloat16 || kind == K::Float16 || kind == K::Float8e4m3 ||
         kind == K::Float8e5m2 || kind == K::Float64;
}

}  // namespace npu_executor_common
