// The kernels of two operators each: Max and Min, BitAnd and BitOr, LessThanOrEqual and Equal.
#include "npu-executor-common/elementwise/internal/binary_routes.h"
#include "npu-executor-common/elementwise/internal/element_functions.h"

namespace npu_executor_common::binary_routes {

using namespace elements;
using enum BinaryOp;
using K = ElementKind;
using W = npu_ir_common::BitWidth;

namespace {

template <class T>
constexpr BinaryRoute max_min_route(KindSet kinds) {
  if constexpr (std::is_same_v<T, uint16_t>) {
    return two_kind_route<Bf16MaxMin<Max>, Bf16MaxMin<Min>, T, T, T>(kinds, kinds, kinds);
  } else if constexpr (std::is_floating_point_v<T>) {
    return two_kind_route<FloatMaxMin<Max>, FloatMaxMin<Min>, T, T, T>(kinds, kinds, kinds);
  } else {
    return two_kind_route<SignedMaxMin<Max>, SignedMaxMin<Min>, T, T, T>(kinds, kinds, kinds);
  }
}

// Left, right and output of one width class, combined as words of that width.
template <class Word>
constexpr BinaryRoute bit_route(W width) {
  const KindSet kinds = KindSet::of_width(width);
  return two_kind_route<BitAndOr<BitAnd>, BitAndOr<BitOr>, Word, Word, Word>(kinds, kinds, kinds);
}

template <class T>
constexpr BinaryRoute comparison_route(ElementKind lhs, KindSet rhs) {
  return two_kind_route<Compare<LessThanOrEqual>, Compare<Equal>, bool, T, T>({lhs}, rhs, {K::Bool});
}

template <uint16_t Infinity>
constexpr BinaryRoute half_comparison_route(ElementKind kind) {
  return two_kind_route<HalfCompare<LessThanOrEqual, Infinity>, HalfCompare<Equal, Infinity>, bool, uint16_t, uint16_t>(
      {kind}, {kind}, {K::Bool});
}

}  // namespace

std::span<const BinaryRoute> primitive_routes() {
  static constexpr std::array kRoutes{
      // Kinds are compared, quantization parameters are not: Int8 against RawInt8 is no match.
      max_min_route<double>({K::Float64}),
      max_min_route<float>({K::Float32}),
      max_min_route<uint16_t>({K::Bfloat16}),
      max_min_route<int8_t>({K::RawInt8}),
      max_min_route<int8_t>({K::Int8}),
      max_min_route<int32_t>({K::RawInt32}),
      max_min_route<int32_t>({K::Int32}),
      // Bool bytes are combined as bytes, bit by bit, not as truth values.
      bit_route<uint8_t>(W::OneBit),
      bit_route<uint8_t>(W::EightBits),
      bit_route<uint16_t>(W::SixteenBits),
      bit_route<uint32_t>(W::ThirtyTwoBits),
      bit_route<uint64_t>(W::SixtyFourBits),
      // The right operand is read as the left one's scalar; a quantized twin's codes compare.
      comparison_route<float>(K::Float32, {K::Float32}),
      comparison_route<double>(K::Float64, {K::Float64}),
      half_comparison_route<0x7F80>(K::Bfloat16),
      half_comparison_route<0x7C00>(K::Float16),
      comparison_route<int8_t>(K::RawInt8, {K::RawInt8, K::Int8}),
      comparison_route<uint8_t>(K::RawUint8, {K::RawUint8, K::Uint8}),
      comparison_route<int32_t>(K::RawInt32, {K::RawInt32, K::Int32}),
      route<Compare<Equal>, bool, bool, bool>(Equal, {K::Bool}, {K::Bool}, {K::Bool}),
  };
  static_assert(routes_fit_kinds(kRoutes));
  return kRoutes;
}

}  // namespace npu_executor_common::binary_routes
