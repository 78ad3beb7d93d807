// The float kernels: f32 and bf16 arithmetic, f32 sums narrowed to bf16, and the products of
// bf16 and 8-bit float operands into f32.
#include "npu-executor-common/elementwise/internal/binary_routes.h"
#include "npu-executor-common/elementwise/internal/element_functions.h"
#include "npu-ir-common/element/scalar_float8.h"

namespace npu_executor_common::binary_routes {

using namespace elements;
using enum BinaryOp;
using K = ElementKind;

// Wherever the host scalars are spelled out, the output's comes first, while the kind sets end
// with the output's. The f32 sum into bf16 is thus written uint16_t, float, float but Float32,
// Float32, Bfloat16.
std::span<const BinaryRoute> float_routes() {
  // Bfloat16 elements travel as uint16_t words, so they need the Bf16 wrappers: a bare Plus would
  // add bit patterns, not values. Mul of two Bfloat16 operands is listed twice, and the output
  // kind alone decides between them.
  static constexpr std::array kRoutes{
      uniform_route<Plus, float>(Add, K::Float32),
      uniform_route<Minus, float>(Sub, K::Float32),
      uniform_route<Times, float>(Mul, K::Float32),
      uniform_route<Divided, float>(Div, K::Float32),
      route<NarrowedToBf16<Plus>, uint16_t, float, float>(Add, {K::Float32}, {K::Float32}, {K::Bfloat16}),
      uniform_route<Bf16Arithmetic<Plus>, uint16_t>(Add, K::Bfloat16),
      uniform_route<Bf16Arithmetic<Minus>, uint16_t>(Sub, K::Bfloat16),
      uniform_route<Bf16Arithmetic<Times>, uint16_t>(Mul, K::Bfloat16),
      uniform_route<Bf16Arithmetic<Divided>, uint16_t>(Div, K::Bfloat16),
      route<FlushedBf16Product, float, uint16_t, uint16_t>(Mul, {K::Bfloat16}, {K::Bfloat16}, {K::Float32}),
      route<Fp8Product<npu_ir_common::f8_e4m3_to_f32>, float, uint8_t, uint8_t>(Mul, {K::Float8e4m3}, {K::Float8e4m3},
                                                                                {K::Float32}),
      route<Fp8Product<npu_ir_common::f8_e5m2_to_f32>, float, uint8_t, uint8_t>(Mul, {K::Float8e5m2}, {K::Float8e5m2},
                                                                                {K::Float32}),
  };
  // Checked at compile time, so a table that fails stops the build.
  static_assert(routes_fit_kinds(kRoutes));
  // The span owns nothing; it stays valid because the array is static.
  return kRoutes;
}

}  // namespace npu_executor_common::binary_routes
