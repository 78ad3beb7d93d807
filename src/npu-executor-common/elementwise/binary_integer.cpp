// The integer kernels: raw integers wrap on their width, narrow products and differences widen
// exactly, quantized Int32 sums and differences saturate.
#include "npu-executor-common/elementwise/internal/binary_routes.h"
#include "npu-executor-common/elementwise/internal/element_functions.h"

namespace npu_executor_common::binary_routes {

using namespace elements;
using enum BinaryOp;
using K = ElementKind;

std::span<const BinaryRoute> integer_routes() {
  // Wrapping arithmetic has the same bits for signed and unsigned words: one kernel a width.
  static constexpr std::array kRoutes{
      uniform_route<WrappingAdd, uint8_t>(Add, K::RawInt8),
      uniform_route<WrappingAdd, uint8_t>(Add, K::RawUint8),
      uniform_route<WrappingAdd, uint16_t>(Add, K::RawInt16),
      uniform_route<WrappingAdd, uint32_t>(Add, K::RawInt32),
      uniform_route<WrappingSub, uint8_t>(Sub, K::RawInt8),
      uniform_route<WrappingSub, uint8_t>(Sub, K::RawUint8),
      // Decoded 4-bit values: the difference always fits in 5 bits.
      route<WrappingSub, uint8_t, uint8_t, uint8_t>(Sub, {K::RawInt4}, {K::RawInt4}, {K::RawInt5}),
      uniform_route<WrappingSub, uint16_t>(Sub, K::RawInt16),
      uniform_route<WrappingSub, uint32_t>(Sub, K::RawInt32),
      route<WideningSub, int16_t, int8_t, int8_t>(Sub, {K::RawInt8}, {K::RawInt8}, {K::RawInt9}),
      uniform_route<WrappingMul, uint8_t>(Mul, K::RawInt8),
      uniform_route<WrappingMul, uint8_t>(Mul, K::RawUint8),
      uniform_route<WrappingMul, uint16_t>(Mul, K::RawInt16),
      uniform_route<WrappingMul, uint32_t>(Mul, K::RawInt32),
      route<WideningMul, int32_t, int8_t, int8_t>(Mul, {K::RawInt4}, {K::RawInt4}, {K::RawInt32}),
      route<WideningMul, int32_t, int8_t, int8_t>(Mul, {K::RawInt5}, {K::RawInt5}, {K::RawInt32}),
      route<WideningMul, int32_t, int8_t, int8_t>(Mul, {K::RawInt8}, {K::RawInt8}, {K::RawInt32}),
      route<WideningMul, int32_t, int16_t, int16_t>(Mul, {K::RawInt9}, {K::RawInt9}, {K::RawInt32}),
      uniform_route<SaturatingAdd, int32_t>(Add, K::Int32),
      uniform_route<SaturatingSub, int32_t>(Sub, K::Int32),
  };
  static_assert(routes_fit_kinds(kRoutes));
  return kRoutes;
}

}  // namespace npu_executor_common::binary_routes
